// The running service across stops, restarts and a sleeping host: every record stored in the row
// of its own hour, and one row for each hour.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "brindlemoor.hpp"
#include "config.hpp"
#include "db-sqlite.hpp"
#include "service.hpp"
#include "stats.hpp"

namespace {

using Recovery = service::service_test;
using service::berlin;

// A sample log of two replies and a loss, with their probe times, from the local time given.
void write_old_log(const std::string& time) {
    const long long start = service::utc_ms(time);
    service::write_file(config::sample_log_path, "12.5\nLOSS\n14.5\n");
    service::write_file(config::probe_times_path, std::to_string(start) + " 110 R\n" + std::to_string(start + 110) +
                                                      " 10100 N\n" + std::to_string(start + 10210) + " 110 R\n");
}

long long probes_of(const service::report_row& row) { return row.valid + row.losses; }

TEST_F(Recovery, LogFromBeforeAStopIsStoredAsTheHourItBelongsTo) {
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
    EXPECT_EQ(rows[0].losses, 1);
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

TEST_F(Recovery, AHostThatSleptStoresTheHourBeforeItsSleep) {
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

TEST_F(Recovery, ARestartInMinuteZeroStoresNoSecondRow) {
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

TEST_F(Recovery, ALogLeftAfterItsRowWasStoredIsNotCountedAgain) {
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

}  // namespace
