// The running service and its store: a row for each hour, in the operator's table read and written
// by position, and hours kept aside while the database cannot take them.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "brindlemoor.hpp"
#include "config.hpp"
#include "report_harness.hpp"
#include "service.hpp"

namespace {

using service::berlin;
using service::wait_for_rows;
using Store = service::store_test;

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

TEST_P(Store, StoresOneRowAtTheTopOfTheHour) {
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
    EXPECT_EQ(row.loss_records, 0);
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

TEST_P(Store, StartInMinuteZeroFiresInTheFirstCycle) {
    // Records left by an earlier run in the hour before are counted in the first summary, with
    // the first probe's.
    service::write_file(config::sample_log_path, "LOSS\n20.5\n");
    set_modified(config::sample_log_path, "2023-12-31 22:50:00");  // 23:50 in Berlin
    const std::vector<service::report_row> rows = rows_of_one_cycle("2024-01-01 00:00:30");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].date, "2024-1-1");
    EXPECT_EQ(rows[0].hour, 0);
    EXPECT_EQ(rows[0].valid, 2);
    EXPECT_EQ(rows[0].loss_records, 1);
    EXPECT_EQ(rows[0].maximum, 20.5);
    EXPECT_EQ(rows[0].minimum, 1.5);
    EXPECT_FALSE(service::file_exists(config::sample_log_path));
}

TEST_P(Store, StoresAnOutageHourWithNullLatencies) {
    service::install_fake_ping("count_call > /dev/null; echo 'no answer'; exit 1");
    service::write_file(config::sample_log_path, "LOSS\n");
    set_modified(config::sample_log_path, "2023-07-14 07:59:00");  // 09:59 in Berlin
    const std::vector<service::report_row> rows = rows_of_one_cycle("2023-07-14 10:00:30");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].loss_records, 2);
    EXPECT_EQ(rows[0].valid, 0);
    EXPECT_FALSE(rows[0].maximum || rows[0].minimum || rows[0].mean);
}

TEST_P(Store, RowWaitsForADatabaseHeldByAnotherConnection) {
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

long long probes_of(const service::report_row& row) { return row.valid + row.loss_records; }

// Every probe the fake ping made is in a row or in the sample log, once.
void expect_every_probe_once() {
    long long counted = static_cast<long long>(service::read_lines(config::sample_log_path).size());
    for (const service::report_row& row : service::read_report_rows()) counted += probes_of(row);
    EXPECT_EQ(counted, service::fake_ping_calls());
}

TEST_P(Store, RowsGoIntoTheOperatorsTableByPositionAndTheReportReadsThemBack) {
    service::create_report_table();
    const std::vector<std::string> columns = service::query("SELECT * FROM pragma_table_info('HourlyReport')");
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.fake_time = "2023-07-14 10:59:58", .movable_clock = true});
    for (const char* top : {"2023-07-14 11:59:58", "2023-07-14 12:59:58", ""}) {
        ASSERT_TRUE(wait_for_rows(service::read_report_rows().size() + 1));
        if (*top) service::set_clock(top);
    }
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::vector<service::report_row> rows = service::read_report_rows();
    ASSERT_EQ(rows.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].date, "2023-7-14");
        EXPECT_EQ(rows[i].hour, 11 + i);
        EXPECT_EQ(rows[i].loss_records, 0);
        EXPECT_GT(rows[i].valid, 0);
    }
    EXPECT_EQ(rows[0].minimum, 1.5);
    EXPECT_EQ(service::query("SELECT * FROM pragma_table_info('HourlyReport')"), columns) << "the table was changed";
    expect_every_probe_once();

    // The report pairs each row with its distribution, whatever the table's names.
    const report::run_result shown = report::run_report(
        "--db " + std::string(config::db_path) + " --since '2023-07-14 10:00' --until '2023-07-14 13:00' --format csv");
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    for (int i = 0; i < 3; ++i) {
        const std::string start = "2023-07-14T1" + std::to_string(i) + ":00+00:00,";
        const size_t line = shown.out.find("\n" + start);
        ASSERT_NE(line, std::string::npos) << start << "\n" << shown.out;
        const std::string fields = shown.out.substr(line + 1, shown.out.find('\n', line + 1) - line - 1);
        // start, end, probes, replies, losses, loss_percent, over_100ms, min, mean, max, median, ...
        EXPECT_TRUE(fields.find("," + std::to_string(probes_of(rows[i])) + "," + std::to_string(rows[i].valid) +
                                ",0,0,") != std::string::npos)
            << fields;
        int commas = 0;
        size_t median = 0;
        for (size_t at = 0; at < fields.size() && commas < 10; ++at)
            if (fields[at] == ',' && ++commas == 10) median = at + 1;
        EXPECT_NE(fields[median], ',') << "no median, so no distribution: " << fields;
    }
}

TEST_P(Store, AnHourTheDatabaseCannotTakeIsKeptAsideAndStoredLate) {
    // Another connection holds the database for 10 seconds across the top of the hour, longer than
    // the hour's store waits for it: a writer keeps the store from beginning, a reader from
    // committing.
    for (const char* holding : {"BEGIN IMMEDIATE", "BEGIN; SELECT count(*) FROM HourlyReport"}) {
        service::reset_sandbox();
        service::install_fake_ping(service::counting_ping);
        service::create_report_table();
        service::write_file(config::status_path, "RUN");
        const service::launch run =
            service::start({.fake_time = "2023-07-14 10:59:58", .movable_clock = true, .journal = true});
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(config::db_path, &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, holding, nullptr, nullptr, nullptr), SQLITE_OK) << holding;
        const auto held = std::chrono::steady_clock::now();
        const bool kept = service::wait_until([] { return !service::kept_aside().empty(); }, std::chrono::seconds(15));
        std::this_thread::sleep_until(held + std::chrono::seconds(10));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        ASSERT_TRUE(kept) << holding;
        const std::string pending = std::string(config::pending_log_prefix) + "2023-07-14T11+0000.log";
        EXPECT_EQ(service::kept_aside(), std::vector<std::string>{pending}) << holding;
        EXPECT_TRUE(service::read_report_rows().empty()) << holding;

        // Tried again about once a minute: a minute later, the database takes it.
        service::set_clock("2023-07-14 11:01:30");
        ASSERT_TRUE(wait_for_rows(1)) << holding;
        ASSERT_EQ(service::stop(run.daemon), exit_service_done);
        const std::vector<service::report_row> rows = service::read_report_rows();
        ASSERT_EQ(rows.size(), 1u) << holding;
        EXPECT_EQ(rows[0].date, "2023-7-14") << holding;
        EXPECT_EQ(rows[0].hour, 11) << holding << ": its own hour, not that of its store";
        EXPECT_EQ(rows[0].minimum, 1.5) << holding << ": the first probes are in it";
        EXPECT_EQ(service::query("SELECT stamp_utc, first_probe_utc < 1689332400 FROM HourlyDistribution"),
                  std::vector<std::string>{"1689332400|1"})
            << holding;
        EXPECT_TRUE(service::kept_aside().empty()) << holding;
        EXPECT_FALSE(service::file_exists(std::string(config::pending_probe_times_prefix) + "2023-07-14T11+0000.log"));
        expect_every_probe_once();
        // Said once each, not a line a cycle.
        EXPECT_EQ(service::journal_lines_from("kept the row of 2023-7-14 11:00 aside"),
                  std::vector<std::string>{"kept the row of 2023-7-14 11:00 aside, in " + pending +
                                           ": database is locked; it is stored once the database takes it"})
            << holding;
        const std::vector<std::string> late =
            service::journal_lines_from("stored the row of 2023-7-14 11:00 late, from " + pending);
        ASSERT_EQ(late.size(), 1u) << holding << ": " << testing::PrintToString(service::journal());
        EXPECT_NE(late[0].find(": " + std::to_string(rows[0].valid) + " replies, 0 lost probes and 0 failed probes"),
                  std::string::npos)
            << late[0];
        service::kill_leftover();
    }
}

TEST_P(Store, HoursOfADatabaseMadeReadOnlyWaitAndAreStoredInOrder) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start(
        {.fake_time = "2023-07-14 10:59:55", .movable_clock = true, .journal = true, .private_mounts = true});
    ASSERT_TRUE(service::wait_for_records(2));
    // Read-only for the service alone, in its own mounts, from 10:59 to past 12:00.
    const std::string dir = std::filesystem::path(config::db_path).parent_path();
    ASSERT_TRUE(service::make_read_only_for(run.daemon, dir));
    ASSERT_TRUE(service::wait_until([] { return service::kept_aside().size() == 1; }));
    service::set_clock("2023-07-14 11:59:58");
    ASSERT_TRUE(service::wait_until([] { return service::kept_aside().size() == 2; }));
    ASSERT_EQ(std::system((service::in_mounts_of(run.daemon) + "umount " + dir).c_str()), 0);
    EXPECT_EQ(service::journal_lines_from("2 hours kept aside wait to be stored"),
              std::vector<std::string>{"2 hours kept aside wait to be stored, the rows of 2023-7-14 11:00 to "
                                       "2023-7-14 12:00, in " + std::string(config::pending_log_prefix) +
                                       "*.log: unable to open database file"});

    service::set_clock("2023-07-14 12:01:30");
    ASSERT_TRUE(wait_for_rows(2));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    const std::vector<service::report_row> rows = service::read_report_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].hour, 11) << "oldest first";
    EXPECT_EQ(rows[1].hour, 12);
    EXPECT_TRUE(service::kept_aside().empty());
    expect_every_probe_once();
}

TEST_P(Store, AnHourStoredWhileTheLogIsReadOnlyIsStoredOnce) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start(
        {.fake_time = "2023-07-14 10:59:50", .movable_clock = true, .journal = true, .private_mounts = true});
    ASSERT_TRUE(service::wait_for_records(3));
    // The log's directory read-only for the service, across 11:00, but for ping's output files, so
    // that the probes go on; the database's stays writable. The stored log cannot be removed. The
    // files are writable before the directory is read-only, and until it is writable again.
    const std::string dir = std::filesystem::path(config::sample_log_path).parent_path();
    const std::string in_service = service::in_mounts_of(run.daemon);
    std::string mounts = in_service + "mount --bind " + dir + " " + dir;
    std::string unmounts = in_service + "mount -o remount,rw,bind " + dir;
    for (const char* output : {config::last_ping_path, config::last_ping_errors_path}) {
        const std::string writable = std::filesystem::path(dir).parent_path() / std::filesystem::path(output).filename();
        service::write_file(writable, "");
        mounts += " && " + in_service + "mount --bind " + writable + " " + output;
        // Lazily: a probe's shell may have it open.
        unmounts += " && " + in_service + "umount --lazy " + output;
    }
    ASSERT_EQ(std::system((mounts + " && " + in_service + "mount -o remount,ro,bind " + dir).c_str()), 0);
    service::set_clock("2023-07-14 11:00:05");
    ASSERT_TRUE(wait_for_rows(1));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(std::system((unmounts + " && " + in_service + "umount --lazy " + dir).c_str()), 0);
    const size_t seen = service::read_lines(config::sample_log_path).size();
    ASSERT_TRUE(service::wait_for_records(seen + 3));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::vector<service::report_row> rows = service::read_report_rows();
    ASSERT_EQ(rows.size(), 1u) << testing::PrintToString(service::journal());
    EXPECT_EQ(rows[0].hour, 11);
    expect_every_probe_once();
    EXPECT_EQ(service::journal_lines_from("cannot remove " + std::string(config::sample_log_path) +
                                          ", whose lines are stored: Read-only file system").size(),
              1u);
    EXPECT_EQ(service::journal_lines_from("removed " + std::string(config::sample_log_path)).size(), 1u);
}

TEST_P(Store, AProbeThatLastsPastMinuteZeroStillEndsItsHour) {
    // The third probe starts at 10:59:55 and ends at 11:01:05, in minute 1.
    service::install_fake_ping("n=$(count_call)\n"
                               "[ $n -eq 3 ] && echo '@2023-07-14 11:01:05' > \"$FAKE_CLOCK.new\" && "
                               "mv \"$FAKE_CLOCK.new\" \"$FAKE_CLOCK\"\n"
                               "echo \"" + service::reply_line + "$n.5 ms\"\n");
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.fake_time = "2023-07-14 10:59:55", .movable_clock = true});
    ASSERT_TRUE(wait_for_rows(1));
    service::set_clock("2023-07-14 11:59:58");
    ASSERT_TRUE(wait_for_rows(2));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::vector<service::report_row> rows = service::read_report_rows();
    ASSERT_EQ(rows.size(), 2u) << "one row for each hour, never one for both";
    EXPECT_EQ(rows[0].hour, 11);
    EXPECT_EQ(probes_of(rows[0]), 3);
    EXPECT_EQ(rows[0].maximum, 3.5);
    EXPECT_EQ(rows[1].hour, 12);
    EXPECT_EQ(rows[1].minimum, 4.5);
    expect_every_probe_once();
}

TEST_P(Store, AStartInMinuteZeroWithoutALogStoresNothingForTheHourBefore) {
    EXPECT_TRUE(rows_of_one_cycle("2024-01-01 00:00:30").empty());
    // Its probe waits for the row of 01:00.
    EXPECT_EQ(service::read_lines(config::sample_log_path), std::vector<std::string>{"1.5"});
}

TEST_P(Store, AClockSteppedBackKeepsEachRowWithinOneHourAndOutagesApart) {
    // The line is down from the 4th probe to the 13th; the 8th steps the clock back three hours,
    // from 14:00:3x to 11:10:30. Then the clock runs through the hours, by steps to their ends.
    service::install_fake_ping("n=$(count_call)\n"
                               "[ $n -eq 8 ] && echo '@2023-07-14 11:10:30' > \"$FAKE_CLOCK.new\" && "
                               "mv \"$FAKE_CLOCK.new\" \"$FAKE_CLOCK\"\n"
                               "if [ $n -ge 4 ] && [ $n -le 13 ]; then echo 'no answer'; exit 1; fi\n"
                               "echo \"" + service::reply_line + "$n.5 ms\"\n");
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run =
        service::start({.fake_time = "2023-07-14 14:00:30", .movable_clock = true, .journal = true});
    ASSERT_TRUE(wait_for_rows(1));
    ASSERT_TRUE(service::wait_until([] { return service::fake_ping_calls() >= 16; }));
    for (const char* end : {"2023-07-14 11:59:58", "2023-07-14 12:59:58", "2023-07-14 13:59:58", "2023-07-14 14:59:58"}) {
        service::set_clock(end);
        ASSERT_TRUE(wait_for_rows(service::read_report_rows().size() + 1)) << end;
    }
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    // The hour the step cut short is stored as its own, then each hour of the clock as it comes.
    std::vector<int> hours;
    for (const service::report_row& row : service::read_report_rows()) hours.push_back(row.hour);
    EXPECT_EQ(hours, (std::vector<int>{15, 12, 13, 14, 15}));
    EXPECT_EQ(service::query("SELECT count(*) FROM HourlyDistribution WHERE last_probe_utc - first_probe_utc > 3600 "
                             "OR first_probe_utc < stamp_utc - 3600 OR first_probe_utc >= stamp_utc"),
              std::vector<std::string>{"0"})
        << "no row holds the probes of two hours";
    EXPECT_EQ(service::query("SELECT probe_s < 2 FROM HourlyDistribution ORDER BY rowid LIMIT 1"),
              std::vector<std::string>{"1"}) << "the probes of 14:00 alone";
    expect_every_probe_once();
    // The outage ends at the step: two, which never overlap, with all ten lost probes.
    EXPECT_EQ(service::query("SELECT count(*), sum(lost_probes) FROM Outage"), std::vector<std::string>{"2|10"});
    EXPECT_EQ(service::query("SELECT count(*) FROM Outage AS a JOIN Outage AS b ON a.rowid < b.rowid "
                             "WHERE a.start_utc < b.end_utc AND b.start_utc < a.end_utc"),
              std::vector<std::string>{"0"});
    const std::vector<std::string> back = service::journal_lines_from("the clock went back from ");
    ASSERT_EQ(back.size(), 1u) << testing::PrintToString(service::journal());
    // libfaketime reads a clock just stepped a millisecond short of the time it was stepped to.
    EXPECT_TRUE(back[0].starts_with("the clock went back from 14:00:3") &&
                (back[0].ends_with(" to 11:10:30") || back[0].ends_with(" to 11:10:29")))
        << back[0];
}

TEST_P(Store, TheEndOfSummerTimeIsNoClockStep) {
    // In Berlin the clocks go from 03:00 back to 02:00 on 2023-10-29, at 01:00 UTC: the two hours
    // of 02:00 are two rows of their own, each stamped 02 with its own offset from UTC.
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run =
        service::start({.env = berlin, .fake_time = "2023-10-29 01:59:58", .movable_clock = true, .journal = true});
    for (const char* end : {"2023-10-29 00:59:58", "2023-10-29 01:59:58", ""}) {
        ASSERT_TRUE(wait_for_rows(service::read_report_rows().size() + 1)) << end;
        if (*end) service::set_clock_utc(service::utc_ms(end));
    }
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    std::vector<std::string> stamps;
    for (const service::report_row& row : service::read_report_rows())
        stamps.push_back(row.date + " " + std::to_string(row.hour));
    EXPECT_EQ(stamps, (std::vector<std::string>{"2023-10-29 2", "2023-10-29 2", "2023-10-29 3"}));
    // Stamped at 00:00, 01:00 and 02:00 UTC, each with the probes of the hour before it alone.
    const std::string midnight_utc = std::to_string(service::utc_ms("2023-10-29 00:00:00") / 1000);
    EXPECT_EQ(service::query("SELECT (CAST(stamp_utc AS INTEGER) - " + midnight_utc + ") / 3600, utc_offset_s, "
                             "first_probe_utc >= stamp_utc - 3600, last_probe_utc < stamp_utc + 1 "
                             "FROM HourlyDistribution ORDER BY rowid"),
              (std::vector<std::string>{"0|7200|1|1", "1|3600|1|1", "2|3600|1|1"}));
    EXPECT_EQ(service::journal_lines_from("the clock went back"), std::vector<std::string>{});
    expect_every_probe_once();
}

STORE_TESTS(Store);

}  // namespace
