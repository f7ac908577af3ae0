// Process control: detaching, the work loop, the stop switch, the probe and the hour gate.
#include "daemon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config.hpp"
#include "db-sqlite.hpp"
#include "stats.hpp"
#include "utils.hpp"

int create_daemon() {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) return 1;

    umask(0);
    [[maybe_unused]] const int ignored = chdir("/");
    // One call closes them all, however high the open-files limit; a kernel without close_range
    // gets the loop, highest first.
    if (close_range(0, ~0U, 0) != 0)
        for (long fd = sysconf(_SC_OPEN_MAX); fd >= 0; --fd) close(static_cast<int>(fd));
    // Messages go to the null device, and no file opened later can take descriptor 0, 1 or 2.
    for (int fd = 0; fd < 3; ++fd) open("/dev/null", O_RDWR);
    return 0;
}

void daemon_work() {
    write_pid_file();
    if (db_connect() != 0) return;

    int keep_working = 1;
    while (keep_working != 0) {
        ping_request();
        send_check();
        keep_working = check_keep_working();
        usleep(config::pause_us);
    }
    db_disconnect();
}

int check_keep_working() {
    file_ptr file(std::fopen(config::status_path, "r"));
    if (!file) {
        std::puts("Err");
        return 0;
    }
    char head[5] = {};  // zero-filled: a zero byte among those read ends the text early
    if (std::fread(head, 1, 4, file.get()) == 0) {
        std::puts("Nothing to read");
        return 1;
    }
    file.reset();
    if (std::strcmp(head, "STOP") == 0) {
        std::puts("Stop");
        return 0;
    }
    std::printf("%s : Continue\n", head);
    return 1;
}

void ping_request() {
    // LC_ALL=C keeps the reply line in the "time=12.3 ms" form whatever the launcher's language;
    // umask 022 gives the output file, which the shell's redirection creates, mode 0644.
    static const std::string command = std::string("umask 022; LC_ALL=C ping -c 1 ") +
                                       config::ping_target + " > " + config::last_ping_path;
    [[maybe_unused]] const int status = std::system(command.c_str());
    write_ping_log(get_ping_from_temp_log());
}

bool step_hour_gate(int& flag, int minute) {
    if (minute != 0) {
        flag = 1;
        return false;
    }
    if (flag == 0) return false;
    flag = 0;
    return true;
}

void send_check() {
    static int flag = 1;  // armed from the start: a start in minute 0 fires at once
    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    if (!local || !step_hour_gate(flag, local->tm_min)) return;
    set_stats_ping();
    // Also after a failed summary: an hour's records are never carried into the next one.
    remove_file(config::sample_log_path);
}
