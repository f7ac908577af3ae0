// The running service across stops, restarts and a sleeping host: every record stored in the row
// of its own hour, and one row for each hour.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <string>

#include "brindlemoor.hpp"
#include "config.hpp"
#include "db-sqlite.hpp"
#include "service.hpp"
#include "stats.hpp"

namespace {

using Recovery = service::store_test;
using service::berlin;

// A sample log of two replies and a loss, with their probe times, from the local time given.
void write_old_log(const std::string& time) {
    const long long start = service::utc_ms(time);
    service::write_file(config::sample_log_path, "12.5\nLOSS\n14.5\n");
    service::write_file(config::probe_times_path, std::to_string(start) + " 110 R\n" + std::to_string(start + 110) +
                                                      " 10100 N\n" + std::to_string(start + 10210) + " 110 R\n");
}

long long probes_of(const service::report_row& row) { return row.valid + row.loss_records; }

TEST_P(Recovery, LogFromBeforeAStopIsStoredAsTheHourItBelongsTo) {
    // The service stopped at 10:30 and starts again at 12:59:55: the records of 10:30 belong to
    // the row of 11:00, not to that of 13:00.
    service::create_report_table();
    write_old_log("2023-07-14 10:30:00");
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.fake_time = "2023-07-14 12:59:55"});
    ASSERT_TRUE(service::wait_for_rows(2, std::chrono::seconds(15)));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::vector<service::report_row> rows = service::read_report_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].date, "2023-7-14");
    EXPECT_EQ(rows[0].hour, 11);
    EXPECT_EQ(rows[0].valid, 2);
    EXPECT_EQ(rows[0].loss_records, 1);
    EXPECT_EQ(rows[0].maximum, 14.5);
    EXPECT_EQ(service::query("SELECT stamp_utc, first_probe_utc, last_probe_utc, probe_s FROM HourlyDistribution "
                             "WHERE report_rowid = 1"),
              std::vector<std::string>{"1689332400|1689330600.0|1689330610.32|10.32"});
    // The row of 13:00 holds the probes of this run alone, the fake ping's replies.
    EXPECT_EQ(rows[1].hour, 13);
    EXPECT_EQ(rows[1].minimum, 1.5);
    EXPECT_EQ(probes_of(rows[1]) + static_cast<long long>(service::read_lines(config::sample_log_path).size()),
              service::fake_ping_calls());
}

TEST_P(Recovery, AHostThatSleptStoresTheHourBeforeItsSleep) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.fake_time = "2023-07-14 10:49:58", .movable_clock = true});
    ASSERT_TRUE(service::wait_for_records(5));
    // Asleep from 10:50 to 12:20: the service stands still, and its clock moves on.
    ASSERT_EQ(kill(run.daemon, SIGSTOP), 0);
    service::set_clock("2023-07-14 12:20:00");
    ASSERT_EQ(kill(run.daemon, SIGCONT), 0);
    ASSERT_TRUE(service::wait_for_rows(1));
    const size_t asleep_calls = static_cast<size_t>(service::fake_ping_calls());
    ASSERT_TRUE(service::wait_for_records(3));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::vector<service::report_row> rows = service::read_report_rows();
    ASSERT_EQ(rows.size(), 1u) << "no row for 12:00: no probe of the hour before it";
    EXPECT_EQ(rows[0].hour, 11);
    EXPECT_GE(static_cast<size_t>(probes_of(rows[0])), 5u);
    EXPECT_LE(static_cast<size_t>(probes_of(rows[0])), asleep_calls);
    const std::vector<std::string> last = service::query("SELECT last_probe_utc < 1689331860 FROM HourlyDistribution");
    EXPECT_EQ(last, std::vector<std::string>{"1"}) << "the row holds the probes before the sleep alone";
    // The rest, from 12:20 on, wait for the row of 13:00.
    for (const std::string& line : service::read_lines(config::probe_times_path))
        EXPECT_GE(std::stoll(line), service::utc_ms("2023-07-14 12:20:00")) << line;
    EXPECT_EQ(probes_of(rows[0]) + static_cast<long long>(service::read_lines(config::sample_log_path).size()),
              service::fake_ping_calls());
}

TEST_P(Recovery, ARestartInMinuteZeroStoresNoSecondRow) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    service::launch run = service::start({.env = berlin, .fake_time = "2023-07-14 14:59:58"});
    ASSERT_TRUE(service::wait_for_rows(1));
    ASSERT_TRUE(service::wait_for_records(2));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    // As systemctl restart at 15:00:20 does: the row of 15:00 is stored already.
    service::write_file(config::status_path, "RUN");
    const size_t left = service::read_lines(config::sample_log_path).size();
    run = service::start({.env = berlin, .fake_time = "2023-07-14 15:00:20"});
    ASSERT_TRUE(service::wait_for_records(left + 3));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const std::vector<service::report_row> rows = service::read_report_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].hour, 15);
    // The records of both runs after 15:00 wait for the row of 16:00.
    EXPECT_EQ(probes_of(rows[0]) + static_cast<long long>(service::read_lines(config::sample_log_path).size()),
              service::fake_ping_calls());
}

TEST_P(Recovery, ALogLeftAfterItsRowWasStoredIsNotCountedAgain) {
    // The service stored the hour and ended before it removed the sample log.
    service::create_report_table();
    write_old_log("2023-07-14 10:00:00");
    ASSERT_EQ(db_connect(), 0);
    store_sample_log_as_hour(service::utc_ms("2023-07-14 10:00:01") / 1000);
    db_disconnect();
    ASSERT_EQ(service::read_report_rows().size(), 1u);

    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start();  // at 10:20, within the same hour
    ASSERT_TRUE(service::wait_for_records(3));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    const std::vector<std::string> records = service::read_lines(config::sample_log_path);
    EXPECT_EQ(static_cast<int>(records.size()), service::fake_ping_calls());
    EXPECT_EQ(records.front(), "1.5") << "the stored records are gone";
    EXPECT_EQ(service::read_report_rows().size(), 1u);
}

TEST_P(Recovery, AProbeTimeLeftWithoutItsRecordIsDroppedWithTheProbe) {
    // The service ended between the two writes of a new log's first probe: its time alone is left.
    service::create_report_table();
    service::write_file(config::probe_times_path, std::to_string(service::utc_ms("2023-07-14 09:30:00")) + " 110 R\n");
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start();  // at 10:20, an hour later
    ASSERT_TRUE(service::wait_for_records(3));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    EXPECT_TRUE(service::read_report_rows().empty()) << "no row for an hour without a record";
    const std::vector<std::string> times = service::read_lines(config::probe_times_path);
    EXPECT_EQ(static_cast<int>(times.size()), service::fake_ping_calls());
    for (const std::string& line : times) EXPECT_GE(std::stoll(line), service::utc_ms(service::mid_hour)) << line;
}

TEST_P(Recovery, ARecordCutByAPowerLossIsDroppedNotMergedWithTheNext) {
    // A power loss as the service wrote its third probe: the record cut short, and after the
    // probe times a block of zeros, as some file systems leave a file that grew before the loss.
    service::create_report_table();
    write_old_log("2023-07-14 10:00:00");
    service::write_file(config::sample_log_path, "12.5\nLOSS\n14");
    service::write_file(config::probe_times_path,
                        service::read_file(config::probe_times_path) + std::string(6, '\0'));
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.journal = true});  // at 10:20, within the same hour
    ASSERT_TRUE(service::wait_for_records(5));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    const auto cut = [](const std::string& bytes, const char* path) {
        return service::journal_lines_from("cut off the last " + bytes + " bytes of " + path).size();
    };
    EXPECT_EQ(cut("2", config::sample_log_path), 1u);
    EXPECT_EQ(cut("6", config::probe_times_path), 1u);
    const std::vector<std::string> records = service::read_lines(config::sample_log_path);
    ASSERT_EQ(static_cast<int>(records.size()), 2 + service::fake_ping_calls());
    // The cut record is dropped, as the probe in flight is at any end; the fake ping's replies follow.
    EXPECT_EQ(records[1], "LOSS");
    for (size_t i = 2; i < records.size(); ++i) EXPECT_EQ(records[i], std::to_string(i - 1) + ".5");
    const std::vector<std::string> times = service::read_lines(config::probe_times_path);
    ASSERT_EQ(static_cast<int>(times.size()), 3 + service::fake_ping_calls());
    for (const std::string& time : times) EXPECT_GE(std::stoll(time), service::utc_ms("2023-07-14 10:00:00")) << time;
}

TEST_P(Recovery, ALogOfACutRecordAloneLeavesNoRow) {
    // The power loss cut the first record of the hour before; the service starts an hour later.
    service::create_report_table();
    service::write_file(config::sample_log_path, "14");
    service::write_file(config::probe_times_path, std::to_string(service::utc_ms("2023-07-14 09:30:00")) + " 110 R\n");
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start();  // at 10:20
    ASSERT_TRUE(service::wait_for_records(3));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);
    EXPECT_TRUE(service::read_report_rows().empty()) << "no row for an hour without a whole record";
    EXPECT_EQ(static_cast<int>(service::read_lines(config::sample_log_path).size()), service::fake_ping_calls());
    EXPECT_EQ(static_cast<int>(service::read_lines(config::probe_times_path).size()), service::fake_ping_calls());
}

TEST_P(Recovery, CrashesNeverMoveMergeDoubleOrLoseAnHour) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    // A fast clock: minute 0 lasts half a second, an hour half a minute.
    constexpr int rate = 120;
    std::mt19937 random(26);
    const auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    long long clock_ms = service::utc_ms("2023-07-14 10:59:40");  // where the next start's clock begins
    const auto next_top = [&] { return (clock_ms / 3'600'000 + 1) * 3'600'000; };
    int kills = 0;
    service::launch run{};
    std::chrono::steady_clock::time_point started;
    const auto start_at = [&](long long ms) {
        clock_ms = ms;
        started = std::chrono::steady_clock::now();
        run = service::start({.fake_time = service::utc_text(ms), .clock_rate = rate});
        ASSERT_GT(run.daemon, 0) << service::utc_text(ms);
    };
    // Kills the service, with whatever it left running, and moves on the next start's clock past
    // its last record.
    const auto kill_it = [&] {
        ASSERT_EQ(kill(run.daemon, SIGKILL), 0);
        service::wait_for_exit(run.daemon);
        ASSERT_TRUE(service::wait_for_orphans());
        ++kills;
        const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        clock_ms += real.count() * rate + 1000;
    };

    // Killed at random, every third time around the top of the hour.
    for (int i = 0; i < 30; ++i) {
        start_at(i % 3 == 0 ? next_top() - between(500, 5000) : clock_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 == 0 ? between(5, 80) : between(5, 300)));
        kill_it();
    }

    // Killed inside the transaction of an hour's rows, which a trigger draws out; started again two
    // hours later.
    const char* const slow = "CREATE TABLE slow (x); INSERT INTO slow SELECT value FROM generate_series(1, 400);"
                             "CREATE TRIGGER slowly AFTER INSERT ON HourlyDistribution BEGIN "
                             "SELECT count(*) FROM slow AS a, slow AS b, slow AS c; END";
    ASSERT_EQ(std::system(("sqlite3 '" + std::string(config::db_path) + "' '" + slow + "'").c_str()), 0);
    const size_t rows_before = service::read_report_rows().size();
    start_at(next_top() - 2000);
    const std::string journal = std::string(config::db_path) + "-journal";
    ASSERT_TRUE(service::wait_until([&] { return service::file_exists(journal); }));
    kill_it();
    ASSERT_TRUE(service::file_exists(journal)) << "the transaction is left unfinished";
    start_at(clock_ms + 2 * 3'600'000);
    ASSERT_TRUE(service::wait_for_rows(rows_before + 1, std::chrono::seconds(30)));
    ASSERT_EQ(std::system(("sqlite3 -cmd '.timeout 5000' '" + std::string(config::db_path) +
                           "' 'DROP TRIGGER slowly; DROP TABLE slow'").c_str()),
              0);
    kill_it();

    // Killed after the hour's rows are committed, before its records are removed.
    const std::string removing = std::filesystem::path(config::db_path).parent_path() / "removing";
    // Only the removal of a file that is there is cut short: a start tidying up after a kill also
    // removes the log of probe times left without one.
    service::install_fake_command("rm", "[ -e \"$2\" ] || exec /bin/rm \"$@\"\ntouch '" + removing + "'\nsleep " +
                                            std::to_string(rate) +
                                            "\n# After a kill, the files stay as the kill left them.\n"
                                            "kill -0 \"$(cat '" + config::pid_path + "')\" 2> /dev/null || exit 0\n"
                                            "exec /bin/rm \"$@\"");
    start_at(next_top() - 2000);
    ASSERT_TRUE(service::wait_until([&] { return service::file_exists(removing); }));
    kill_it();
    service::remove_fake_command("rm");
    ASSERT_GT(service::read_lines(config::sample_log_path).size(), 0u);

    // A last run, stopped cleanly.
    start_at(clock_ms);
    ASSERT_TRUE(service::wait_for_records(3));
    ASSERT_EQ(service::stop(run.daemon), exit_service_done);

    // Every probe is in one row, or still in a log, but for the one in flight at each kill.
    const std::vector<service::report_row> rows = service::read_report_rows();
    long long counted = static_cast<long long>(service::read_lines(config::sample_log_path).size());
    for (const std::string& kept : service::kept_aside()) counted += static_cast<long long>(service::read_lines(kept).size());
    std::set<std::pair<std::string, int>> hours;
    for (const service::report_row& row : rows) {
        counted += probes_of(row);
        EXPECT_TRUE(hours.insert({row.date, row.hour}).second) << row.date << " " << row.hour << " stored twice";
    }
    EXPECT_LE(counted, service::fake_ping_calls());
    EXPECT_GE(counted, service::fake_ping_calls() - kills);
    // The run with a slow transaction, and the one with a slow removal, each store a row; how many
    // of the random kills let a row through depends on how quickly this machine starts a service.
    EXPECT_GE(rows.size(), 2u);
    // Each row holds the probes of its own hour, its first probe in it: none moved to another
    // hour, and none merged with another hour's. (The record of the cycle that closes an hour in
    // its minute 0 is counted in it.) The hours follow each other without overlapping.
    const std::vector<std::string> times = service::query(
        "SELECT stamp_utc, first_probe_utc, last_probe_utc FROM HourlyDistribution ORDER BY stamp_utc");
    ASSERT_EQ(times.size(), rows.size());
    double previous_end = 0;
    for (const std::string& time : times) {
        long long stamp = 0;
        double first = 0, last = 0;
        ASSERT_EQ(std::sscanf(time.c_str(), "%lld|%lf|%lf", &stamp, &first, &last), 3) << time;
        EXPECT_EQ(stamp % 3600, 0) << time;
        EXPECT_GE(first, static_cast<double>(stamp - 3600)) << time << ": probes of an hour before";
        EXPECT_LT(first, static_cast<double>(stamp)) << time << ": probes of a later hour";
        EXPECT_GE(first, previous_end - 1) << time << ": overlaps the hour before";
        previous_end = last;
    }
}

STORE_TESTS(Recovery);

}  // namespace
