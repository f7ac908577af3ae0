// The hour so far: the sample log and its probe times read as the service will store them.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "brindlemoor.hpp"
#include "config.hpp"
#include "report_harness.hpp"
#include "service.hpp"

using namespace report;

namespace {

using Report = report_test;
TEST_F(Report, AnOutageInTheHourSoFarStartsWithItsFirstLostProbe) {
    // From 10:00, a reply a second until 10:12:30; from then on no reply, a probe every ten seconds.
    const std::string sample_log = work_path("all-ping.log");
    std::string records, times;
    for (long long at = 1704103200; at < 1704103950; ++at)
        records += "12.5\n", times += std::to_string(at * 1000) + " 1000 R\n";
    for (long long at = 1704103950; at < 1704104400; at += 10)
        records += "LOSS\n", times += std::to_string(at * 1000) + " 10000 N\n";
    service::write_file(sample_log, records);
    service::write_file(work_path("all-ping-times.log"), times);
    const run_result run = run_report("--db " + fixture + " --sample-log " + sample_log +
                                                  " --since 2024-01-01T05:00 --outages --format json",
                                              clock_at("2024-01-01 10:20:05"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"start\": \"2024-01-01T10:00+00:00\", \"end\": \"2024-01-01T10:20+00:00\", "
                           "\"down_from\": \"2024-01-01T10:12+00:00\", \"down_to\": \"2024-01-01T10:20+00:00\""),
              std::string::npos)
        << run.out;
}

// A sample log and the probe times beside it, as the service writes them: one probe a second
// from start_utc, the last record still being written.
void write_hour_so_far(const std::string& sample_log, long long start_utc) {
    service::write_file(sample_log, "12.5\nLOSS\n14.5\n0.05\n13.");
    std::string times;
    for (const char* outcome : {"R", "N", "R", "R"})
        times += std::to_string(start_utc * 1000) + " 1000 " + outcome + "\n", start_utc += 1;
    service::write_file(work_path("all-ping-times.log"), times);
}

// A process the pid file names that is called brindlemoor, as the service is; it ends with the test.
struct running_service {
    int pid = 0;
    running_service() {
        const std::string binary = work_path("brindlemoor");
        std::filesystem::copy_file("/bin/sleep", binary, std::filesystem::copy_options::overwrite_existing);
        pid = fork();
        if (pid == 0) {
            execl(binary.c_str(), "brindlemoor", "60", nullptr);
            _exit(127);
        }
        service::write_file(config::pid_path, std::to_string(pid) + "\n");
    }
    running_service(const running_service&) = delete;
    ~running_service() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::filesystem::remove(config::pid_path);
    }
};

TEST_F(Report, EndsWithTheHourSoFar) {
    // Two replies, a loss, one too quick to count, and a last record still being written; the
    // last probe's cycle ends at 10:37:00.
    const std::string sample_log = work_path("all-ping.log");
    write_hour_so_far(sample_log, 1704105416);
    const std::string window = "--db " + fixture + " --sample-log " + sample_log;
    const running_service probing;
    const struct {
        std::string arguments;
        std::vector<std::string> contains, absent;
    } cases[] = {
        // The median by nearest rank is the first of the two replies, 12.5 ms, read within half a
        // percent; the p95, the second, is no more than the hour's maximum.
        {"", {"2024-01-01 10:00\u201310:37 so far        3    33.3      0.0       0    12.50    13.50    14.50     12.53    14.50      2.00  "}, {}},
        {"--format json", {"{\"format_version\": 2, \"start\": \"2024-01-01T10:00+00:00\", \"end\": \"2024-01-01T10:37+00:00\", "
                           "\"so_far\": true, \"probes\": 3, \"replies\": 2, \"losses\": 1,",
                           "\"so_far\": false", "\"first_probe_utc\": 1704105416, \"last_probe_utc\": 1704105420,"}, {}},
        {"--format prometheus", {"brindlemoor_current_hour_probes 3\n", "brindlemoor_current_hour_start_timestamp_seconds 1704103200\n",
                                 "brindlemoor_current_hour_latency_seconds{stat=\"mean\"} 0.0135\n", "brindlemoor_hour_probes 35150\n",
                                 "brindlemoor_service_up 1\n"}, {}},
        // The hour so far goes with the table, JSON and Prometheus alone, and a window up to now.
        {"--until 2024-01-01T05:00", {}, {"so far"}},
        {"--sample-log " + work_path("none.log"), {}, {"so far"}},
    };
    for (const auto& c : cases) {
        const run_result run = run_report(window + " " + c.arguments, clock_at("2024-01-01 10:37:00"));
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.arguments;
        expect_texts(run, c.arguments, c.contains, c.absent);
    }
}

TEST_F(Report, TheHourSoFarIsLabelledToTheMinuteBegun) {
    // Four probes from 16:00:42: the hour so far ends at 16:00:46, in its first minute.
    const std::string sample_log = work_path("all-ping.log");
    write_hour_so_far(sample_log, 1704124842);
    const run_result run =
        run_report("--db " + fixture + " --sample-log " + sample_log, clock_at("2024-01-01 16:00:46"));
    EXPECT_EQ(run.status, 0) << run.err;
    expect_texts(run, "in its first minute", {"2024-01-01 16:00\u201316:01 so far"}, {"16:00\u201316:00"});
}

// A log whose records ended long ago, or with no service running, is no hour so far.
TEST_F(Report, AStaleLogIsNoHourSoFar) {
    const std::string sample_log = work_path("all-ping.log");
    write_hour_so_far(sample_log, 1704105416);
    const std::string window = "--db " + fixture + " --sample-log " + sample_log;
    const struct {
        const char* name;
        std::string when, arguments;
        bool service_runs;
        std::vector<std::string> contains, absent;
    } cases[] = {
        {"a minute after its last probe", "2024-01-01 10:38:00", "", true,
         {"2024-01-01 10:00\u201310:37   service not probing since 2024-01-01 10:37\n"}, {"so far", "33.3"}},
        {"days later", "2024-01-05 12:20:00", "", true,
         {"service not probing since 2024-01-01 10:37\n", "brindlemoor, 2024-01-04 12:00 to 2024-01-05 12:00"},
         {"so far", "2024-01-05 12:00\u2013"}},
        {"days later, for scripts", "2024-01-05 12:20:00", "--format json", true, {"[]"}, {"so_far"}},
        {"days later, for Prometheus", "2024-01-05 12:20:00", "--format prometheus", true,
         {"brindlemoor_service_up 1\n"}, {"current_hour"}},
        {"the service stopped", "2024-01-01 10:37:00", "--format prometheus", false,
         {"brindlemoor_service_up 0\n", "brindlemoor_hour_probes 35150\n"}, {"current_hour"}},
    };
    for (const auto& c : cases) {
        std::optional<running_service> service;
        if (c.service_runs) service.emplace();
        const run_result run = run_report(window + " " + c.arguments, clock_at(c.when));
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        expect_texts(run, c.name, c.contains, c.absent);
    }
}

// No log is no hour so far, without a word; a path that names none that can be read (a
// directory, say, for the log's own) is said so, and the rows are shown without it.
TEST_F(Report, ALogThatCannotBeReadIsSaidSo) {
    const std::string directory = work_path("log");
    std::filesystem::create_directory(directory);
    const struct {
        std::string path, error;
    } cases[] = {
        {work_path("none.log"), ""},
        {directory, "brindlemoor-report: the hour so far is left out: cannot read " + directory + ": Is a directory\n"},
        {fixture + "/all-ping.log",
         "brindlemoor-report: the hour so far is left out: cannot read " + fixture + "/all-ping.log: Not a directory\n"},
    };
    for (const auto& c : cases) {
        const run_result run = run_report("--db " + fixture + " --sample-log " + c.path, clock_at("2024-01-01 05:30:00"));
        EXPECT_EQ(run.status, 0) << c.path << ": " << run.err;
        EXPECT_EQ(run.err, c.error) << c.path;
        expect_texts(run, c.path, {"2024-01-01 03:00\u201304:00 "}, {"so far"});
    }
}

// At the top of the hour, before the service stores the hour, the log still holds that hour: it
// is shown as that hour, once, and no hour goes without a row.
TEST_F(Report, AtTheTopOfTheHourTheLogIsStillTheHourBefore) {
    const std::string sample_log = work_path("all-ping.log");
    write_hour_so_far(sample_log, 1704106796);  // its last cycle ends at 11:00:00
    const std::string rows = "INSERT INTO HourlyReport VALUES (20,10,15,0,0,30000,'2024-1-1',10);";
    const std::string stored = rows + "INSERT INTO HourlyReport VALUES (20,10,15,0,0,3,'2024-1-1',11);";
    const struct {
        const char* name;
        std::string sql, arguments;
        std::vector<std::string> contains, absent;
    } cases[] = {
        {"before the row", rows, "", {"2024-01-01 10:00\u201311:00 so far        3"}, {"no row", "11:00\u2013"}},
        {"before the row, for Prometheus", rows, "--format prometheus",
         {"brindlemoor_current_hour_start_timestamp_seconds 1704103200\n", "brindlemoor_hour_end_timestamp_seconds 1704103200\n"},
         {}},
        {"before the row, outages", rows, "--outages", {"none"}, {}},
        {"after the row", stored, "", {"2024-01-01 10:00\u201311:00        3"}, {"so far", "no row"}},
        {"after the row, for Prometheus", stored, "--format prometheus", {"brindlemoor_hour_probes 3\n"}, {"current_hour"}},
    };
    for (const auto& c : cases) {
        service::reset_sandbox();
        write_hour_so_far(sample_log, 1704106796);
        write_database(fixture, c.sql);
        const running_service probing;
        // Prometheus gives the latest row, whatever the window.
        const std::string window = c.arguments == "--format prometheus" ? "" : " --hours 2";
        const run_result run = run_report("--db " + fixture + " --sample-log " + sample_log + window + " " +
                                                      c.arguments, clock_at("2024-01-01 11:00:05"));
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        expect_texts(run, c.name, c.contains, c.absent);
        EXPECT_EQ(run.out.find("2024-01-01 10:00\u201311:00"), run.out.rfind("2024-01-01 10:00\u201311:00"))
            << c.name << ": the hour is shown twice\n" << run.out;
    }
}

TEST_F(Report, AnOutageStoredMinutesAgoIsListedWithWhereItWasSeen) {
    // From 10:00 a reply a second, none from 10:20:01 to 10:21:16, then replies until 10:21:28;
    // the service has stored the outage as it ended.
    const std::string sample_log = work_path("all-ping.log");
    std::string records, times;
    for (long long at = 1704103200; at < 1704104488; ++at) {
        const bool lost = at >= 1704104401 && at < 1704104476;
        records += lost ? "LOSS\n" : "12.5\n";
        times += std::to_string(at * 1000) + (lost ? " 1000 N\n" : " 1000 R\n");
    }
    service::write_file(sample_log, records);
    service::write_file(work_path("all-ping-times.log"), times);
    write_database(fixture, "INSERT INTO Outage VALUES (1704104401, 1704104476, 75, 'beyond the gateway', "
                            "'192.168.1.1', 74, 74);");
    const std::string report = "--db " + fixture + " --sample-log " + sample_log + " --outages";
    const run_result text = run_report(report, clock_at("2024-01-01 10:21:30"));
    EXPECT_EQ(text.status, 0) << text.err;
    expect_texts(text, "the list",
                 {"2024-01-01 10:20:01  2024-01-01 10:21:16      1      1.2      75   100.0  beyond the gateway "
                  "192.168.1.1\n"},
                 {"2024-01-01 10:20  "});
    const run_result json = run_report(report + " --format json", clock_at("2024-01-01 10:21:30"));
    // Not the hour so far's span of the minutes it covers, which ends at 10:22.
    expect_texts(json, "JSON", {"\"down_from_utc\": 1704104401, \"down_to_utc\": 1704104476, \"seen\": \"beyond the gateway\""},
                 {"\"down_to\": \"2024-01-01T10:22+00:00\""});
}

TEST_F(Report, AServiceThatEndedIsDownThoughNotReapedYet) {
    // Named brindlemoor, it ends at once, and this process, its parent, does not reap it: a zombie.
    const std::string binary = work_path("brindlemoor");
    std::filesystem::copy_file("/bin/true", binary, std::filesystem::copy_options::overwrite_existing);
    const pid_t ended = fork();
    if (ended == 0) {
        execl(binary.c_str(), "brindlemoor", nullptr);
        _exit(127);
    }
    service::write_file(config::pid_path, std::to_string(ended) + "\n");
    ASSERT_TRUE(service::wait_until([&] {
        const std::string stat = service::read_file("/proc/" + std::to_string(ended) + "/stat");
        return stat.find(") Z ") != std::string::npos;
    }));
    EXPECT_EQ(service::read_file("/proc/" + std::to_string(ended) + "/comm"), "brindlemoor\n");
    const run_result run = run_report("--db " + fixture + " --format prometheus");
    waitpid(ended, nullptr, 0);
    std::filesystem::remove(config::pid_path);
    EXPECT_EQ(run.status, 0) << run.err;
    expect_texts(run, "a zombie", {"brindlemoor_service_up 0\n"}, {"brindlemoor_service_up 1"});
}

using ReportWhileRunning = service::service_test;

TEST_F(ReportWhileRunning, ShowsTheHourSoFarWithinSecondsOfTheStart) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start();
    ASSERT_TRUE(service::wait_for_records(2));
    const run_result report = run_report("--db " + std::string(config::db_path),
                                                  "TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" FAKETIME_LIBRARY
                                                  " FAKETIME='@" + service::mid_hour + "'");
    EXPECT_EQ(report.status, 0) << report.err;
    // The counting fake ping's replies: 1.5 ms, 2.5 ms, ...
    EXPECT_NE(report.out.find("2023-07-14 10:00\u201310:20 so far"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("     1.50 "), std::string::npos) << report.out;
    EXPECT_EQ(service::stop(run.daemon), exit_service_done);
}

}  // namespace
