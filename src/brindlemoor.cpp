// Entry point: turns one foreground start into the background service.
#include "brindlemoor.hpp"

#include "daemon.hpp"

int main() {
    switch (create_daemon()) {
    case 0:
        daemon_work();
        return exit_service_done;
    case 1:
        return exit_started;
    case -1:
        return exit_fork_failed;
    default:
        return exit_unexpected;
    }
}
