// Process control: detaching, the work loop, the stop switch, the probe and the hour gate.
#include "daemon.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config.hpp"
#include "db-sqlite.hpp"
#include "downtime.hpp"
#include "format-text.hpp"
#include "held-lines.hpp"
#include "hour-files.hpp"
#include "probe-times.hpp"
#include "stats.hpp"
#include "utils.hpp"

namespace {

// The pipe between the launcher and the background process: the launcher reads "R" once the
// service is ready, or "F" and why it could not start; nothing if it ended before either.
int ready_fd = -1;
constexpr char ready[] = "R", not_started = 'F';

void tell_launcher(const std::string& message) {
    [[maybe_unused]] const ssize_t written = write(ready_fd, message.data(), message.size());
    close(ready_fd);
    ready_fd = -1;
}

// How often the service tries again to store the hours kept aside, seconds.
constexpr std::time_t retry_s = 60;

// Stores the sample log as the row of its hour, and starts a new one. An hour the database cannot
// take is kept aside, its records never removed: hours kept aside are stored first, oldest first.
// An hour that can be neither stored nor kept aside stays in the sample log, and is tried again a
// minute later.
void close_hour() {
    static std::time_t not_before = 0;
    const std::time_t now = std::time(nullptr);
    if (now < not_before && now >= not_before - retry_s) return;
    const std::time_t when = sample_log_row_stamp();
    bool closed = true;
    if (hours_kept_aside()) {
        closed = keep_hour_aside(when, "older hours wait to be stored first");
        store_hours_kept_aside(hour_busy_timeout_ms);
    } else {
        const int result = set_stats_ping();
        // Also when there was no log to read: an hour's records are never carried into the next one.
        if (result == SQLITE_OK || result == SQLITE_NOTFOUND) remove_sample_log();
        else closed = keep_hour_aside(when, last_store_failure());
    }
    not_before = closed ? 0 : now + retry_s;
    name_hours_kept_aside();
}

// Says so in the journal when the clock has gone back a minute or more since it was last read.
void watch_clock() {
    using namespace std::chrono;
    static std::int64_t latest_ms = 0;
    const std::int64_t now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    if (latest_ms - now_ms >= 60'000)
        syslog(LOG_WARNING, "the clock went back from %s to %s", moment_label(latest_ms).c_str(),
               moment_label(now_ms).c_str());
    latest_ms = now_ms;
}

// Whether a clock that reads now has gone back before the start of the hour that ends at end: the
// records of that hour are complete then too, and no later record may join them.
bool went_back_before(std::time_t now, std::time_t end) { return now < end - 3600; }

// A running service stores the records of an hour at the top of the next one. When the service
// finds them later than that hour's minute 0 (it has just started, or the host slept), or the
// clock has gone back before their hour, it stores them before the next probe, as the row of
// their own hour, stamped with its date and hour.
void store_overdue_hour() {
    watch_clock();
    const std::optional<std::time_t> end = sample_log_hour_end();
    const std::time_t now = std::time(nullptr);
    // Within the next hour's minute 0, the hour gate stores them with this cycle's record, as it
    // always has.
    if (end && (now >= *end + 60 || went_back_before(now, *end))) close_hour();
}

// Why a probe could not probe: ping's first line on standard error, or how it ended.
std::string probe_failure(int status, int system_error) {
    if (status == -1) return std::string("could not start the probe: ") + std::strerror(system_error);
    std::string first_line;
    if (const file_ptr errors{std::fopen(config::last_ping_errors_path, "r")}) {
        for_each_line(errors.get(), [&](const char* line, size_t length) {
            first_line.assign(line, length - (line[length - 1] == '\n'));
            return false;
        });
    }
    if (!first_line.empty()) return first_line;
    if (WIFSIGNALED(status)) return format_text("the probe ended by signal %d", WTERMSIG(status));
    if (WEXITSTATUS(status) == 0) return "ping printed no round-trip time";
    // As the shell reports a command it cannot find, and the C library a shell it cannot start.
    if (WEXITSTATUS(status) == 127) return "the probe's shell or ping could not be run (status 127)";
    return format_text("the probe ended with status %d", WEXITSTATUS(status));
}

// Whether ping itself ran to its end: exit status 0 with a reply, 1 without one.
bool ping_ran(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) <= 1; }

// Whether ping ran, and said that the kernel had no route to the target, or that the target's
// name could not be resolved: the probe was made and lost, as one without a reply is. Other
// failures (ping missing or not allowed, killed, or not started, its output files not writable)
// are this host's own.
bool target_unreachable(int status, const std::string& failure) {
    static const char* const causes[] = {"Network is unreachable", "No route to host",
                                         "Temporary failure in name resolution", "Name or service not known",
                                         "No address associated with hostname"};
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) != 126 && WEXITSTATUS(status) != 127 &&
           std::ranges::any_of(causes, [&](const char* cause) { return failure.find(cause) != std::string::npos; });
}

}  // namespace

int create_daemon() {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return -1;
    }
    if (pid > 0) {
        close(pipe_ends[1]);
        ready_fd = pipe_ends[0];
        return 1;
    }

    close(pipe_ends[0]);
    umask(0);
    [[maybe_unused]] const int ignored = chdir("/");
    // Above the three standard descriptors, which are opened anew below.
    ready_fd = fcntl(pipe_ends[1], F_DUPFD_CLOEXEC, 3);
    // Two calls close the rest, however high the open-files limit; a kernel without close_range
    // gets the loop, highest first.
    const unsigned keep = static_cast<unsigned>(ready_fd);
    if (close_range(0, keep - 1, 0) != 0 || close_range(keep + 1, ~0U, 0) != 0)
        for (long fd = sysconf(_SC_OPEN_MAX); fd >= 0; --fd)
            if (fd != ready_fd) close(static_cast<int>(fd));
    // Messages go to the null device, and no file opened later can take descriptor 0, 1 or 2.
    for (int fd = 0; fd < 3; ++fd) open("/dev/null", O_RDWR);
    return 0;
}

bool wait_until_ready() {
    std::string said;
    char part[512];
    for (ssize_t length; (length = read(ready_fd, part, sizeof part)) != 0;) {
        if (length > 0) said.append(part, static_cast<size_t>(length));
        else if (errno != EINTR) break;
    }
    close(ready_fd);
    if (said == ready) return true;
    std::fprintf(stderr, "brindlemoor: %s\n",
                 said.empty() ? "the service ended before it was ready" : said.c_str() + 1);
    return false;
}

bool daemon_work() {
    openlog("brindlemoor", LOG_PID, LOG_DAEMON);
    syslog(LOG_INFO, "starting, version %s: probing %s with \"ping -c 1%s\", a pause of %u us after each probe; "
           "control file %s, sample log %s, database %s",
           config::version, config::ping_target, config::ping_options, config::pause_us, config::status_path,
           config::sample_log_path, config::db_path);
    write_pid_file();
    if (db_connect() != 0) {
        syslog(LOG_ERR, "stopping: %s", db_failure().c_str());
        tell_launcher(not_started + db_failure());
        return false;
    }
    tell_launcher(ready);
    recover_hour_files();
    recover_downtime();

    int keep_working = 1;
    while (keep_working != 0) {
        store_overdue_hour();
        ping_request();
        send_check();
        keep_working = check_keep_working();
        usleep(config::pause_us);
    }
    // What a full disk left in memory goes to the files, if they take it now, before it is gone.
    write_held_lines_at_stop();
    db_disconnect();
    return true;
}

int check_keep_working() {
    file_ptr file(std::fopen(config::status_path, "r"));
    if (!file) {
        syslog(LOG_NOTICE, "stopping: the control file %s cannot be read: %m", config::status_path);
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
        syslog(LOG_NOTICE, "stopping: the control file %s says STOP", config::status_path);
        std::puts("Stop");
        return 0;
    }
    std::printf("%s : Continue\n", head);
    return 1;
}

void ping_request() {
    // LC_ALL=C keeps the reply line in the "time=12.3 ms" form whatever the launcher's language;
    // umask 022 gives the output files, which the shell's redirections create, mode 0644. Standard
    // error is redirected first, so that it also catches the shell's own complaints.
    static const std::string command = std::string("umask 022; LC_ALL=C ping -c 1") + config::ping_options + " " +
                                       config::ping_target + " 2> " + config::last_ping_errors_path + " > " +
                                       config::last_ping_path;
    using namespace std::chrono;
    probe_time time;
    time.start_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // The monotonic clock stands still while the host sleeps: a probe it interrupts stays short.
    const auto started = steady_clock::now();
    // While the line is down the cycle also asks the gateway, at the moment it asks the target, and
    // lasts until both have answered.
    std::optional<gateway_asking> asking;
    if (line_down_at(time.start_ms)) asking = ask_gateway();
    // ping's errors of an earlier probe are never taken for this one's: where the file cannot be
    // emptied (a file system gone read-only), the shell cannot make it either, and runs no ping.
    std::string unwritable;
    if (!open_created_file(config::last_ping_errors_path, false))
        unwritable = format_text("cannot write %s: %s", config::last_ping_errors_path, std::strerror(errno));
    const int status = std::system(command.c_str());
    const int system_error = errno;
    const gateway_look look = asking ? gateway_answer(*asking) : gateway_look::not_asked;
    time.cycle_ms = duration_cast<milliseconds>(steady_clock::now() - started).count() + config::pause_us / 1000;
    // After any other end the probe output file may still hold the last probe's reply.
    std::optional<std::string> latency = ping_ran(status) ? get_ping_from_temp_log() : std::nullopt;
    if (!latency) {
        time.outcome = probe_outcome::no_reply;
        if (!ping_ran(status) || WEXITSTATUS(status) != 1) {
            std::string failure = unwritable.empty() ? probe_failure(status, system_error) : unwritable;
            if (!target_unreachable(status, failure)) {
                time.outcome = probe_outcome::failed;
                time.failure = std::move(failure);
            }
        }
    }
    // The time first: an end between the two writes leaves a time without a record (the probe in
    // flight, dropped), never a record without the time that stamps its hour and marks it stored.
    write_probe_time(time);
    write_ping_log(std::move(latency));
    watch_downtime(time, look, asking ? asking->gateway : std::string());
    // A run of failed probes is told once as it begins and once as it ends, not a line a cycle.
    static long long failed_in_a_row = 0;
    if (time.outcome == probe_outcome::failed && failed_in_a_row++ == 0)
        syslog(LOG_WARNING, "probes fail: %s", time.failure.c_str());
    if (time.outcome != probe_outcome::failed && failed_in_a_row > 0) {
        syslog(LOG_NOTICE, "probes work again, after %lld that failed", failed_in_a_row);
        failed_in_a_row = 0;
    }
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
    // Armed from the start, so that a start in minute 0 fires at once.
    static int flag = 1;
    static std::time_t next_retry = 0;
    static bool waited = true;  // so that what waits from before the start is tried at once
    watch_clock();
    const std::time_t now = std::time(nullptr);
    // What was kept aside just now was tried just now: again in a minute, not at the next cycle.
    const bool waiting = hours_kept_aside() || outages_kept_aside();
    if (waiting && !waited) next_retry = now + retry_s;
    waited = waiting;
    const std::tm* local = std::localtime(&now);
    const bool minute_zero = local && step_hour_gate(flag, local->tm_min);
    // Where there is a sample log, its own hour decides: the first cycle that ends in a later hour
    // than its first probe closes it, in minute 0 or, after a cycle that lasted past minute 0,
    // later. It may so have been made by a start in minute 0, and waits for the next hour. A clock
    // gone back before its hour closes it too: no row holds the probes of two hours of the clock.
    const std::optional<std::time_t> end = sample_log_hour_end();
    if (end ? now >= *end || went_back_before(now, *end) : minute_zero) {
        flag = 0;
        close_hour();
        next_retry = now + retry_s;
    } else if (waiting && (now >= next_retry || now < next_retry - retry_s)) {
        // Quickly, about once a minute: a database still held must not hold up the probes.
        write_held_lines();
        store_hours_kept_aside(retry_busy_timeout_ms);
        store_outages_kept_aside(retry_busy_timeout_ms);
        next_retry = now + retry_s;
    }
}
