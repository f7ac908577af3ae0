// Entry point: turns one foreground start into the background service.
#include "brindlemoor.hpp"

#include "daemon.hpp"

int main() {
    switch (create_daemon()) {
    case 0:
        return daemon_work() ? exit_service_done : exit_service_failed;
    case 1:
        return wait_until_ready() ? exit_started : exit_not_started;
    case -1:
        return exit_not_started;
    default:
        return exit_unexpected;
    }
}
