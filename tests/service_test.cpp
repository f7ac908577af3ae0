// Black-box tests of the service binary: really forked, real files, a fake ping first on PATH.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "brindlemoor.hpp"
#include "config.hpp"
#include "service.hpp"

namespace fs = std::filesystem;

namespace {

using service::counting_ping;
using service::reply_line;
using Service = service::service_test;

// Runs the real service binary in a sandbox and judges it from outside, by exit statuses, the
// files it writes, its open descriptors and its database. A test first writes the control file,
// since the service ends after one cycle without one, then starts the service and gets back the
// launcher's result and the daemon's pid. It waits for records in the sample log and stops the
// daemon before reading final results. Tests that loop over cases reset the sandbox and install
// the fake ping again before each start. The fake ping counts its own calls, so probes can be
// compared with records.
mode_t mode_of(const char* path) {
    struct stat info {};
    // If stat fails, the zeroed struct gives mode 0, which cannot pass for 0644.
    stat(path, &info);
    // The mask drops the file type bits, so the result compares directly with an octal permission.
    return info.st_mode & 07777;
}

TEST_F(Service, StartsDetachedFromTheLauncher) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    // Two levels up from the control file is the sandbox root. The inherited file and the trace
    // lie there, outside the service's own directory, so the directory test further down cannot
    // excuse them.
    const fs::path sandbox = fs::path(config::status_path).parent_path().parent_path();
    const fs::path extra = sandbox / "inherited", trace = sandbox / "closes";
    // Linux's highest limit on open files by default, with an inherited descriptor at its top:
    // closing one number at a time would take a million calls before the pid file is written.
    // Traced, the service runs on the real clock; nothing here depends on the hour.
    const service::launch run =
        service::start({.open_files_limit = 1 << 20, .inherited_file = extra, .close_trace = trace});
    EXPECT_EQ(run.launcher_status, exit_started);
    EXPECT_EQ(run.pid_file_at_exit, std::to_string(run.daemon));
    // The /proc paths and the trace search below need a real pid, so the test ends here without
    // one.
    ASSERT_GT(run.daemon, 0);
    ASSERT_TRUE(service::wait_for_records(2)) << "the service must go on after its launcher ended";

    EXPECT_EQ(service::read_file(config::pid_path), std::to_string(run.daemon));
    const std::string proc = "/proc/" + std::to_string(run.daemon);
    EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/");
    for (const char* fd : {"0", "1", "2"}) {
        // With an error_code, a closed descriptor gives an empty path instead of an exception: the
        // comparison fails for that number and the loop goes on.
        std::error_code closed;
        EXPECT_EQ(fs::read_symlink(proc + "/fd/" + fd, closed), "/dev/null") << "descriptor " << fd;
    }
    for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
        std::error_code gone;  // a file opened for one step may close while we look
        const fs::path target = fs::read_symlink(entry.path(), gone);
        if (gone) continue;
        // Descriptors 0 to 2 were checked above, and /dev/null would match none of the places
        // allowed below.
        if (std::stoi(entry.path().filename()) <= 2) continue;
        // Beyond the null device the service holds only its own files open, and where the host
        // has one, its connection to syslog.
        EXPECT_NE(target, extra) << "an inherited descriptor is open";
        EXPECT_TRUE(target.string().starts_with(fs::path(config::status_path).parent_path().string()) ||
                    target == config::db_path || target.string().starts_with("socket:"))
            << entry.path() << " is " << target;
    }
    // The trace shows the exit line searched for below once the process has ended, so the stop
    // comes first.
    EXPECT_EQ(service::stop(run.daemon), exit_service_done);

    // strace pads each line's pid to five columns, "812   +++ exited with 0 +++": read the pid as a number.
    const auto reports_exit = [&](const std::string& line) {
        // For "812   +++ exited with 0 +++" this reads 812, skips the padding and keeps the rest
        // as the event. A line that starts with no number leaves pid 0, which never equals the
        // daemon's.
        std::istringstream words(line);
        pid_t pid = 0;
        std::string event;
        words >> pid >> std::ws;
        std::getline(words, event);
        return pid == run.daemon && event == "+++ exited with 0 +++";
    };
    // strace is a process of its own and may write its last lines after the service is gone, so
    // the trace is polled for up to 30 seconds.
    const bool traced = service::wait_until(
        [&] { return std::ranges::any_of(service::read_lines(trace), reports_exit); }, std::chrono::seconds(30));
    // Prints at most the last 2000 bytes. A trace of 5000 bytes starts at 3000 and one of 500 at
    // 0; without max the unsigned subtraction would wrap around.
    ASSERT_TRUE(traced) << "strace did not see the service end; strace still runs: "
                        << (std::system("pgrep -x strace > /dev/null") == 0) << "; the trace ends with:\n"
                        << service::read_file(trace).substr(std::max<size_t>(service::read_file(trace).size(), 2000) - 2000);
    const std::vector<std::string> calls = service::read_lines(trace);
    // EBADF marks a close of a number that was not open. Closing each number up to the limit would
    // give about a million of these; a handful is tolerated.
    const auto misses = std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.find("close(") != std::string::npos && call.find("EBADF") != std::string::npos;
    });
    EXPECT_LT(misses, 10) << "close calls that found no descriptor";
}

TEST_F(Service, CreatesFilesWithMode0644WhateverTheMask) {
    // Both masks are needed. Under 000 a file created with 0666 would keep 0666, and under 077 one
    // created with 0644 would end as 0600.
    for (const mode_t mask : {000, 077}) {
        // An existing file keeps its mode when it is opened again, so the second mask must start
        // without the first one's files.
        service::reset_sandbox();
        service::install_fake_ping(counting_ping);
        service::write_file(config::status_path, "RUN");
        const service::launch run = service::start({.mask = mask});
        ASSERT_TRUE(service::wait_for_records(2));
        EXPECT_EQ(service::stop(run.daemon), exit_service_done);
        for (const char* path : {config::pid_path, config::sample_log_path, config::last_ping_path})
            EXPECT_EQ(mode_of(path), 0644u) << path << " under mask 0" << std::oct << mask;
    }
}

TEST_F(Service, ControlFileStopsOrLetsItGoOn) {
    // The first four bytes decide: "STOPPED" stops the service, while " STOP" and the binary text
    // with STOP further in do not. A missing file stops it, but an empty one lets it go on.
    const struct {
        const char* name;
        std::optional<std::string> content;  // nullopt: no control file at all
        bool stops;
    } cases[] = {
        {"missing", std::nullopt, true},
        {"STOP", "STOP", true},
        {"STOP and a line end", "STOP\n", true},
        {"STOPPED", "STOPPED", true},
        {"lower case", "stop", false},
        {"leading blank", " STOP", false},
        {"three letters", "STO", false},
        {"empty", "", false},
        {"zero bytes", std::string(8, '\0'), false},
        {"binary", "\xff\xfe\x01S\x80STOP", false},
    };
    for (const auto& c : cases) {
        service::reset_sandbox();
        service::install_fake_ping(counting_ping);
        // Skipping the write keeps "missing" apart from "empty", which creates a file of no bytes.
        if (c.content) service::write_file(config::status_path, *c.content);
        const service::launch run = service::start();
        ASSERT_GT(run.daemon, 0) << c.name;
        if (c.stops) {
            // The service ends by itself here, with one record in the log: the control file takes
            // effect after a cycle, not before the first.
            EXPECT_EQ(service::wait_for_exit(run.daemon), exit_service_done) << c.name;
            EXPECT_EQ(service::read_lines(config::sample_log_path).size(), 1u) << c.name << ": one full cycle";
        } else {
            EXPECT_TRUE(service::wait_for_records(3)) << c.name;
            EXPECT_EQ(service::stop(run.daemon), exit_service_done) << c.name;
        }
        // Counted after the service has ended, so no probe can be between its call and its record.
        EXPECT_EQ(service::fake_ping_calls(), static_cast<int>(service::read_lines(config::sample_log_path).size()))
            << c.name;
    }
}

TEST_F(Service, RecordsEveryProbeInOrder) {
    // Every third probe gets no reply.
    service::install_fake_ping("n=$(count_call)\n"
                               "[ $((n % 3)) -eq 0 ] && { echo 'no answer'; exit 1; }\n"
                               "echo \"" + reply_line + "$n.5 ms\"\n");
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start();
    // Eight records cover two losses, the third and the sixth, with replies after each.
    ASSERT_TRUE(service::wait_for_records(8));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::vector<std::string> records = service::read_lines(config::sample_log_path);
    ASSERT_EQ(static_cast<int>(records.size()), service::fake_ping_calls());
    // Counting starts at 1 like the fake ping's calls, so the log must read 1.5, 2.5, LOSS, 4.5
    // and so on. A swapped, doubled or dropped record breaks the match.
    for (size_t i = 1; i <= records.size(); ++i)
        EXPECT_EQ(records[i - 1], i % 3 == 0 ? "LOSS" : std::to_string(i) + ".5") << "record " << i;
}

TEST_F(Service, EachProbeOutputGivesOneRecord) {
    const struct {
        const char* name;
        std::string script;  // the fake ping's body after counting its call
        std::string record;  // the sample log after one cycle
        std::string outcome = " R";  // how its probe time ends
        std::vector<std::string> env = {};
    } cases[] = {
        {"reply", "echo 'PING 127.0.0.1'; echo '" + reply_line + "12.3 ms'", "12.3\n"},
        {"no reply", "echo 'no answer'; exit 1", "LOSS\n", " N"},
        // ping made the probe and found no way to the target: lost, as one without a reply.
        {"no route", "echo 'ping: connect: Network is unreachable' >&2; exit 2", "LOSS\n", " N"},
        {"name not resolved", "echo 'ping: one.example: Temporary failure in name resolution' >&2; exit 2", "LOSS\n",
         " N"},
        {"not allowed", "echo 'ping: socket: Operation not permitted' >&2; echo '" + reply_line + "1 ms'; exit 2",
         "LOSS\n", " F ping: socket: Operation not permitted"},
        {"killed", "kill -KILL $$", "LOSS\n", " F Killed"},
        // Like a ping that honours the language settings: a decimal comma unless LC_ALL is C.
        {"launched in German",
         "if [ \"$LC_ALL\" = C ]; then t=12.3; else t=12,3; fi; echo \"" + reply_line + "$t ms\"", "12.3\n",
         " R", {"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"}},
        // The cycle waits for the probe: had it not, the output file would still be empty.
        {"three seconds late", "sleep 3; echo '" + reply_line + "3000 ms'", "3000\n"},
        {"a megabyte line before the reply",
         "head -c 1048576 /dev/zero | tr '\\0' x; echo; echo '" + reply_line + "8.25 ms'", "8.25\n"},
        {"a megabyte line around the time", "printf 'time=9'; head -c 1048576 /dev/zero | tr '\\0' 1; echo ' ms'",
         "9" + std::string(1048576, '1') + "\n"},
        {"several time= fields", "echo 'time=1.5 ms time=2.5 ms'", "1.5 ms time=2.5\n"},
        {"no line end", "printf '" + reply_line + "4.5 ms'", "4.5\n"},
        {"binary", "printf '\\\\377\\\\000\\\\001time\\\\n'", "LOSS\n", " F ping printed no round-trip time"},
    };
    for (const auto& c : cases) {
        service::reset_sandbox();
        service::install_fake_ping("count_call > /dev/null\n" + c.script);
        service::write_file(config::status_path, "STOP");
        const service::launch run = service::start({.env = c.env});
        ASSERT_EQ(service::wait_for_exit(run.daemon), exit_service_done) << c.name;
        const std::string log = service::read_file(config::sample_log_path);
        EXPECT_TRUE(log == c.record) << c.name << ": " << log.substr(0, 100);
        const std::vector<std::string> times = service::read_lines(config::probe_times_path);
        ASSERT_EQ(times.size(), 1u) << c.name;
        EXPECT_TRUE(times[0].ends_with(c.outcome)) << c.name << ": " << times[0];
    }
}

TEST_F(Service, ReadsTheRealPingOfThisHost) {
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.real_ping = true});
    ASSERT_TRUE(service::wait_for_records(3));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    // Each a round-trip time as ping prints it: digits, perhaps with a point among them.
    for (const std::string& record : service::read_lines(config::sample_log_path)) {
        // The empty check comes first because front and back need a character. "0.045" passes;
        // "LOSS", "1." and "1.2.3" fail. The casts keep isdigit defined for bytes above 127.
        EXPECT_TRUE(!record.empty() && std::isdigit(static_cast<unsigned char>(record.front())) &&
                    std::isdigit(static_cast<unsigned char>(record.back())) &&
                    record.find_first_not_of("0123456789.") == std::string::npos && std::ranges::count(record, '.') <= 1)
            << record;
    }
}

TEST_F(Service, WithoutItsDatabaseDirectoryItFailsBeforeTheFirstCycle) {
    fs::remove_all(fs::path(config::db_path).parent_path());
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start();
    EXPECT_EQ(run.launcher_status, exit_not_started);
    // The daemon's reason for failing must reach the launcher's own error output, where the caller
    // can see it.
    EXPECT_EQ(run.launcher_errors,
              "brindlemoor: cannot open " + std::string(config::db_path) + ": unable to open database file\n");
    ASSERT_GT(run.daemon, 0) << "the pid file comes first";
    // The daemon ends with a status of its own, apart from the one its launcher returned.
    EXPECT_EQ(service::wait_for_exit(run.daemon), exit_service_failed);
    // No probe and no sample log: the database is opened before the first cycle begins.
    EXPECT_EQ(service::fake_ping_calls(), 0);
    EXPECT_FALSE(service::file_exists(config::sample_log_path));
}

TEST_F(Service, LauncherEndsOnceTheServiceIsReady) {
    // Its pid file is whole, and its database open with its tables, before the launcher ends:
    // nothing to wait for.
    service::write_file(config::status_path, "RUN");
    // Repeated because a launcher that ended too early could still win the race once.
    for (int start = 0; start < 5; ++start) {
        const service::launch run = service::start();
        ASSERT_EQ(run.launcher_status, exit_started);
        EXPECT_EQ(run.launcher_errors, "");
        EXPECT_EQ(run.pid_file_at_exit, std::to_string(run.daemon)) << "start " << start;
        // Asked right after the launcher ended, without waiting, so tables created any later would
        // be missed.
        EXPECT_EQ(service::query("SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
                  std::vector<std::string>{"3"});
        ASSERT_EQ(service::stop(run.daemon), exit_service_done);
        // Puts RUN back after the stop, so that each start meets the same control file.
        service::write_file(config::status_path, "RUN");
    }
    EXPECT_FALSE(service::file_exists(std::string(config::pid_path) + ".new"));
}

}  // namespace
