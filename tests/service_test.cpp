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

mode_t mode_of(const char* path) {
    struct stat info {};
    stat(path, &info);
    return info.st_mode & 07777;
}

TEST_F(Service, StartsDetachedFromTheLauncher) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const fs::path sandbox = fs::path(config::status_path).parent_path().parent_path();
    const fs::path extra = sandbox / "inherited", trace = sandbox / "closes";
    // Linux's highest limit on open files by default, with an inherited descriptor at its top:
    // closing one number at a time would take a million calls before the pid file is written.
    // Traced, the service runs on the real clock; nothing here depends on the hour.
    const service::launch run =
        service::start({.open_files_limit = 1 << 20, .inherited_file = extra, .close_trace = trace});
    EXPECT_EQ(run.launcher_status, exit_started);
    EXPECT_EQ(run.pid_file_at_exit, std::to_string(run.daemon));
    ASSERT_GT(run.daemon, 0);
    ASSERT_TRUE(service::wait_for_records(2)) << "the service must go on after its launcher ended";

    EXPECT_EQ(service::read_file(config::pid_path), std::to_string(run.daemon));
    const std::string proc = "/proc/" + std::to_string(run.daemon);
    EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/");
    for (const char* fd : {"0", "1", "2"}) {
        std::error_code closed;
        EXPECT_EQ(fs::read_symlink(proc + "/fd/" + fd, closed), "/dev/null") << "descriptor " << fd;
    }
    for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
        std::error_code gone;  // a file opened for one step may close while we look
        const fs::path target = fs::read_symlink(entry.path(), gone);
        if (gone) continue;
        if (std::stoi(entry.path().filename()) <= 2) continue;
        // Beyond the null device the service holds only its own files open, and where the host
        // has one, its connection to syslog.
        EXPECT_NE(target, extra) << "an inherited descriptor is open";
        EXPECT_TRUE(target.string().starts_with(fs::path(config::status_path).parent_path().string()) ||
                    target == config::db_path || target.string().starts_with("socket:"))
            << entry.path() << " is " << target;
    }
    EXPECT_EQ(service::stop(run.daemon), exit_service_done);

    // strace pads each line's pid to five columns, "812   +++ exited with 0 +++": read the pid as a number.
    const auto reports_exit = [&](const std::string& line) {
        std::istringstream words(line);
        pid_t pid = 0;
        std::string event;
        words >> pid >> std::ws;
        std::getline(words, event);
        return pid == run.daemon && event == "+++ exited with 0 +++";
    };
    const bool traced = service::wait_until(
        [&] { return std::ranges::any_of(service::read_lines(trace), reports_exit); }, std::chrono::seconds(30));
    ASSERT_TRUE(traced) << "strace did not see the service end; strace still runs: "
                        << (std::system("pgrep -x strace > /dev/null") == 0) << "; the trace ends with:\n"
                        << service::read_file(trace).substr(std::max<size_t>(service::read_file(trace).size(), 2000) - 2000);
    const std::vector<std::string> calls = service::read_lines(trace);
    const auto misses = std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.find("close(") != std::string::npos && call.find("EBADF") != std::string::npos;
    });
    EXPECT_LT(misses, 10) << "close calls that found no descriptor";
}

TEST_F(Service, CreatesFilesWithMode0644WhateverTheMask) {
    for (const mode_t mask : {000, 077}) {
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
        if (c.content) service::write_file(config::status_path, *c.content);
        const service::launch run = service::start();
        ASSERT_GT(run.daemon, 0) << c.name;
        if (c.stops) {
            EXPECT_EQ(service::wait_for_exit(run.daemon), exit_service_done) << c.name;
            EXPECT_EQ(service::read_lines(config::sample_log_path).size(), 1u) << c.name << ": one full cycle";
        } else {
            EXPECT_TRUE(service::wait_for_records(3)) << c.name;
            EXPECT_EQ(service::stop(run.daemon), exit_service_done) << c.name;
        }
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
    ASSERT_TRUE(service::wait_for_records(8));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::vector<std::string> records = service::read_lines(config::sample_log_path);
    ASSERT_EQ(static_cast<int>(records.size()), service::fake_ping_calls());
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
        {"no route", "echo 'ping: connect: Network is unreachable' >&2; exit 2", "LOSS\n",
         " F ping: connect: Network is unreachable"},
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
        EXPECT_TRUE(!record.empty() && std::isdigit(static_cast<unsigned char>(record.front())) &&
                    std::isdigit(static_cast<unsigned char>(record.back())) &&
                    record.find_first_not_of("0123456789.") == std::string::npos && std::ranges::count(record, '.') <= 1)
            << record;
    }
}

}  // namespace

namespace {

using service::berlin;
using service::wait_for_rows;

// Sets the file's last change to a time in UTC.
void set_modified(const char* path, const std::string& time) {
    const timespec when[2] = {{service::utc_ms(time) / 1000, 0}, {service::utc_ms(time) / 1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path, when, 0), 0) << path;
}

// One cycle of the service, started at fake_time with a report table and a control file that
// stops it after that cycle; returns the rows stored.
std::vector<service::report_row> rows_of_one_cycle(const std::string& fake_time) {
    service::create_report_table();
    service::write_file(config::status_path, "STOP");
    const service::launch run = service::start({.env = berlin, .fake_time = fake_time});
    EXPECT_EQ(service::wait_for_exit(run.daemon), exit_service_done);
    return service::read_report_rows();
}

TEST_F(Service, StoresOneRowAtTheTopOfTheHour) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.env = berlin, .fake_time = "2023-07-14 14:59:58"});
    ASSERT_TRUE(wait_for_rows(1));
    // Later cycles of minute 0 append to a new sample log and add no row.
    const int n = service::read_report_rows().front().valid;
    ASSERT_TRUE(service::wait_until([&] {
        const std::vector<std::string> records = service::read_lines(config::sample_log_path);
        return records.size() >= 3 && records.front() == std::to_string(n + 1) + ".5";
    }));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::vector<service::report_row> rows = service::read_report_rows();
    ASSERT_EQ(rows.size(), 1u);
    const service::report_row& row = rows.front();
    EXPECT_EQ(row.date, "2023-7-14");
    EXPECT_EQ(row.hour, 15);
    EXPECT_EQ(row.losses, 0);
    // The row sums probes 1 to n (replies of 1.5 to n + 0.5 ms); the sample log holds the rest.
    ASSERT_GT(n, 0);
    EXPECT_EQ(row.minimum, 1.5);
    EXPECT_EQ(row.maximum, n + 0.5);
    EXPECT_NEAR(*row.mean, (n + 1) / 2.0 + 0.5, 1e-6);
    const std::vector<std::string> left = service::read_lines(config::sample_log_path);
    EXPECT_EQ(n + static_cast<int>(left.size()), service::fake_ping_calls());

    // Beside it, the distribution of 1.5, 2.5, ... n + 0.5 ms, stored at 15:00 in Berlin's summer.
    const std::vector<service::distribution_row> distribution = service::read_distribution_rows();
    ASSERT_EQ(distribution.size(), 1u);
    const service::distribution_row& hour = distribution.front();
    EXPECT_EQ(hour.report_rowid, 1);
    const long long fifteen_hundred_utc = 1689339600;
    EXPECT_GE(hour.stamp_utc, fifteen_hundred_utc);
    EXPECT_LT(hour.stamp_utc, fifteen_hundred_utc + 10);
    EXPECT_EQ(hour.utc_offset_s, 7200);
    const double median = std::ceil(n / 2.0) + 0.5;
    EXPECT_NEAR(hour.median.value_or(0), median, median * 0.005);
    EXPECT_NEAR(hour.stddev.value_or(0), std::sqrt((n * n - 1) / 12.0), 1e-9);
    if (n > 1) {
        EXPECT_NEAR(hour.jitter.value_or(0), 1.0, 1e-9);
    }
    // And the time of its probes: from 14:59:58, every one of them answered.
    const std::vector<std::string> time = service::query(
        "SELECT first_probe_utc - 1689339598 < 1, last_probe_utc - first_probe_utc BETWEEN probe_s AND probe_s + 0.1, "
        "probe_s BETWEEN 1.5 AND 4, down_s, no_reply_s, longest_gap_s IS NULL, failed_probes, failed_s, "
        "last_failure IS NULL, min_latency_ms FROM HourlyDistribution");
    EXPECT_EQ(time, std::vector<std::string>{"1|1|1|0.0|0.0|1|0|0.0|1|1.5"});
}

TEST_F(Service, StartInMinuteZeroFiresInTheFirstCycle) {
    // Records left by an earlier run in the hour before are counted in the first summary, with
    // the first probe's.
    service::write_file(config::sample_log_path, "LOSS\n20.5\n");
    set_modified(config::sample_log_path, "2023-12-31 22:50:00");  // 23:50 in Berlin
    const std::vector<service::report_row> rows = rows_of_one_cycle("2024-01-01 00:00:30");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].date, "2024-1-1");
    EXPECT_EQ(rows[0].hour, 0);
    EXPECT_EQ(rows[0].valid, 2);
    EXPECT_EQ(rows[0].losses, 1);
    EXPECT_EQ(rows[0].maximum, 20.5);
    EXPECT_EQ(rows[0].minimum, 1.5);
    EXPECT_FALSE(service::file_exists(config::sample_log_path));
}

TEST_F(Service, StoresAnOutageHourWithNullLatencies) {
    service::install_fake_ping("count_call > /dev/null; echo 'no answer'; exit 1");
    service::write_file(config::sample_log_path, "LOSS\n");
    set_modified(config::sample_log_path, "2023-07-14 07:59:00");  // 09:59 in Berlin
    const std::vector<service::report_row> rows = rows_of_one_cycle("2023-07-14 10:00:30");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].losses, 2);
    EXPECT_EQ(rows[0].valid, 0);
    EXPECT_FALSE(rows[0].maximum || rows[0].minimum || rows[0].mean);
}

TEST_F(Service, WithoutItsDatabaseDirectoryItFailsBeforeTheFirstCycle) {
    fs::remove_all(fs::path(config::db_path).parent_path());
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start();
    EXPECT_EQ(run.launcher_status, exit_not_started);
    EXPECT_EQ(run.launcher_errors,
              "brindlemoor: cannot open " + std::string(config::db_path) + ": unable to open database file\n");
    ASSERT_GT(run.daemon, 0) << "the pid file comes first";
    EXPECT_EQ(service::wait_for_exit(run.daemon), exit_service_failed);
    EXPECT_EQ(service::fake_ping_calls(), 0);
    EXPECT_FALSE(service::file_exists(config::sample_log_path));
}

TEST_F(Service, LauncherEndsOnceTheServiceIsReady) {
    // Its pid file is whole, and its database open with its tables, before the launcher ends:
    // nothing to wait for.
    service::write_file(config::status_path, "RUN");
    for (int start = 0; start < 5; ++start) {
        const service::launch run = service::start();
        ASSERT_EQ(run.launcher_status, exit_started);
        EXPECT_EQ(run.launcher_errors, "");
        EXPECT_EQ(run.pid_file_at_exit, std::to_string(run.daemon)) << "start " << start;
        EXPECT_EQ(service::query("SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
                  std::vector<std::string>{"2"});
        ASSERT_EQ(service::stop(run.daemon), exit_service_done);
        service::write_file(config::status_path, "RUN");
    }
    EXPECT_FALSE(service::file_exists(std::string(config::pid_path) + ".new"));
}

TEST_F(Service, RowWaitsForADatabaseHeldByAnotherConnection) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.env = berlin, .fake_time = "2023-07-14 14:59:59"});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(config::db_path, &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Hold the database across the top of the hour, for longer than a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_TRUE(wait_for_rows(1));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    EXPECT_EQ(service::read_report_rows().size(), 1u);
}

}  // namespace
