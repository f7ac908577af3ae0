// Latency extraction from probe output, the sample log and its hourly summary, on small fixture
// files and a real report database.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "config.hpp"
#include "db-sqlite.hpp"
#include "service.hpp"
#include "stats.hpp"

namespace {

using Sampling = service::sandbox_test;

// Builds long logs for the block-boundary case: 30000 times "12.5\n" is 150000 bytes of five-byte
// lines. A count of zero or less gives an empty string.
std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// The header and footer are there as decoys. The footer has "time 0ms" without an equals sign and
// a line ending in " ms", so an expected "12.3\n" means the match needs "time=" and stays on its
// own line.
TEST_F(Sampling, ExtractsLatencyFromProbeOutput) {
    const char* header = "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n";
    const char* footer = "\n--- 127.0.0.1 ping statistics ---\n"
                         "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
                         "rtt min/avg/max/mdev = 0.045/0.045/0.045/0.000 ms\n";
    const struct {
        const char* name;
        std::string output;  // the probe output file, unless missing
        bool missing;
        // The latency carries its line end, in the form write_ping_log takes it. nullopt stands
        // for a probe without a time, whether the file is empty, lacks "time=" or is absent.
        std::optional<std::string> latency;
    } cases[] = {
        {"reply", std::string(header) + "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=12.3 ms\n" + footer,
         false, "12.3\n"},
        {"sub-millisecond", std::string(header) + "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n" + footer,
         false, "0.045\n"},
        {"no reply line", std::string(header) + "\n--- 127.0.0.1 ping statistics ---\n"
                                                "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n",
         false, std::nullopt},
        {"empty output", "", false, std::nullopt},
        {"missing output", "", true, std::nullopt},
        {"first reply counts", "time=1.5 ms\ntime=2.5 ms\n", false, "1.5\n"},
        {"greedy group", "time=7 ms, then 8 ms\n", false, "7 ms, then 8\n"},
        {"no line end", "time=3.25 ms", false, "3.25\n"},
    };
    for (const auto& c : cases) {
        // All cases share one path, so without this the "missing output" case would read the file
        // of the case before it. Removing a file that does not exist is no error here.
        std::filesystem::remove(config::last_ping_path);
        if (!c.missing) service::write_file(config::last_ping_path, c.output);
        EXPECT_EQ(get_ping_from_temp_log(), c.latency) << c.name;
    }
}

// strtod is the yardstick. A summary fed a single record has that latency as its maximum, so the
// maximum shows how the text was read, down to the last bit. "9007199254740993" lies halfway
// between two doubles and must round to the even one, 9007199254740992.
TEST(Statistics, ReadLatenciesAsStrtodDoes) {
    std::vector<std::string> texts = {"12.3", "0.045", "0.1", "100", "100.0", "1.", ".5", "007.50", "123456789012345",
                                      "1234567890123456", "0.000000000000001", "9007199254740993", "12e3", "1.5E-1",
                                      "1.7e308", "12.3abc", "12.3.4", " \t7.5", "+3.25"};
    // The fixed seed gives the same texts on every run, so a failing text can be reproduced.
    std::mt19937 random(4);
    for (int i = 0; i < 20000; ++i) {
        // One to 17 digits, enough to pass the 2^53 up to which doubles hold every integer. With 4
        // digits and point 2 the text looks like "12.34"; a point of 0, or one equal to digits,
        // leaves a whole number. Leading zeros may occur.
        const int digits = static_cast<int>(random() % 17) + 1, point = static_cast<int>(random() % (digits + 1));
        std::string text;
        for (int d = 0; d < digits; ++d) text += (d == point && d > 0 ? "." : "") + std::to_string(random() % 10);
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        hourly_summary summary;
        // The record goes in with its line end, which the length counts too.
        add_record(summary, (text + "\n").c_str(), text.size() + 1);
        const double read = std::strtod(text.c_str(), nullptr);
        // Latencies under 0.1 are too small to count, so the maximum would not show them. Exactly
        // 0.1 does count and is compared.
        if (read < 0.1) continue;
        EXPECT_EQ(summary.maximum, read) << text;
    }
}

TEST(Statistics, SumsStayExactOverMillionsOfRecords) {
    // Latencies far from 0 that hardly vary: their squares' sum cancels the mean's all but the last
    // digits, where a plain sum of doubles has already rounded them away (it reads a deviation of 3.4).
    hourly_summary summary;
    for (int i = 0; i < 2000000; ++i) {
        const char* record = i % 2 == 0 ? "1000000.5\n" : "1000000.25\n";
        add_record(summary, record, std::strlen(record));
    }
    // Half the records are 1000000.5 and half 1000000.25, so the mean is 1000000.375, each record
    // is 0.125 away from it, and each step between neighbours is 0.25. These values are exact in
    // binary, which allows plain equality for mean and jitter.
    const hour_record hour = make_hour_record(summary, hour_time{});
    EXPECT_EQ(hour.mean_ms, 1000000.375);
    ASSERT_TRUE(hour.distribution.stddev_ms);
    // The tolerance also tells the divisor: dividing by n - 1 instead of n would raise the
    // deviation by about 3e-8, far more than 1e-9.
    EXPECT_NEAR(*hour.distribution.stddev_ms, 0.125, 1e-9);
    EXPECT_EQ(hour.distribution.jitter_ms, 0.25);
}

// nullopt is written as "LOSS" with a line end added, while a latency is written as given, since
// it brings its own. The first call also has to create the log.
TEST_F(Sampling, AppendsOneRecordPerCall) {
    write_ping_log(std::nullopt);
    write_ping_log(std::nullopt);
    write_ping_log("12.3\n");
    write_ping_log(std::nullopt);
    EXPECT_EQ(service::read_file(config::sample_log_path), "LOSS\nLOSS\n12.3\nLOSS\n");
}

TEST_F(Sampling, UnwritableSampleLogHoldsTheRecordWithAMessage) {
    const std::filesystem::path log_dir = std::filesystem::path(config::sample_log_path).parent_path();
    // With its directory gone the log cannot be opened even by root, whom file permissions would
    // not stop.
    std::filesystem::remove_all(log_dir);
    testing::internal::CaptureStderr();
    write_ping_log("12.3\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "write ping : : No such file or directory\n");
    EXPECT_FALSE(service::file_exists(config::sample_log_path));
    // Held, and written before the next record once the log can be written.
    std::filesystem::create_directories(log_dir);
    write_ping_log(std::nullopt);
    EXPECT_EQ(service::read_lines(config::sample_log_path), (std::vector<std::string>{"12.3", "LOSS"}));
}

// Fixture for the tests that store through the database. Each starts with the report table made
// and the connection open, and takes them down in reverse order.
class HourlySummary : public service::on_both_tables<service::sandbox_test> {
protected:
    void SetUp() override {
        on_both_tables::SetUp();
        service::create_report_table();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
        // connection. TearDown still runs.
        ASSERT_EQ(db_connect(), 0) << db_failure();
    }
    void TearDown() override {
        db_disconnect();
        on_both_tables::TearDown();
    }
};

TEST_P(HourlySummary, CondensesTheSampleLogIntoOneRow) {
    constexpr std::optional<double> null;
    const struct {
        const char* name;
        std::string log;
        // A latency below 0.1 is in none of these counts: the five lines of "mixed hour" give 3
        // valid, 1 loss and 1 over 100, with 0.05 left out. Exactly 100.0 is valid but not over
        // 100.
        int valid, losses, over_100;
        // The mean must not overflow on the way: 1.7e308 and 1.5e308 add up to more than a double
        // holds, yet 1.6e308 is expected. Without a valid latency all three are NULL, not zero.
        std::optional<double> maximum, minimum, mean;
    } cases[] = {
        {"mixed hour", "12.3\n45.6\nLOSS\n0.05\n150.2\n", 3, 1, 1, 150.2, 12.3, 208.1 / 3},
        {"last LOSS without line end", "20\nLOSS", 1, 1, 0, 20.0, 20.0, 20.0},
        {"too small to count", "0.05\n0.0\n0.099\n10\n", 1, 0, 0, 10.0, 10.0, 10.0},
        {"thresholds are strict", "0.1\n100.0\n", 2, 0, 0, 100.0, 0.1, 50.05},
        {"all above 100: minimum stays 100", "150\n250\n", 2, 0, 2, 250.0, 100.0, 200.0},
        {"not a finite decimal number", "inf\nnan\n-inf\n0x40\nLOSS \nabc\n\n5\n", 1, 0, 0, 5.0, 5.0, 5.0},
        {"huge values", "1.7e308\n1.5e308\n", 2, 0, 2, 1.7e308, 100.0, 1.6e308},
        {"garbage lines", "12abc\n\xff\xfe\n--5\n \t7.5\n", 2, 0, 0, 12.0, 7.5, 9.75},
        {"megabyte lines", "7" + std::string(1 << 20, 'x') + "\n" + std::string(1 << 20, '1') + "\n", 1, 0, 0,
         7.0, 7.0, 7.0},
        {"lines across the blocks it is read in", repeated("12.5\n", 30000) + "LOSS\n12.5", 30001, 1, 0, 12.5, 12.5,
         12.5},
        {"only losses: NULL latencies", "LOSS\nLOSS\nLOSS\n", 0, 3, 0, null, null, null},
        {"empty log", "", 0, 0, 0, null, null, null},
    };
    for (const auto& c : cases) {
        service::write_file(config::sample_log_path, c.log);
        set_stats_ping();
        const std::vector<service::report_row> rows = service::read_report_rows();
        // Fatal, since front() on an empty vector is undefined. An empty log also has to give a
        // row, with zero counts.
        ASSERT_EQ(rows.size(), 1u) << c.name;
        const service::report_row& row = rows.front();
        EXPECT_EQ(row.valid, c.valid) << c.name;
        EXPECT_EQ(row.loss_records, c.losses) << c.name;
        EXPECT_EQ(row.over_100, c.over_100) << c.name;
        for (const auto& [stored, expected] : {std::pair{row.maximum, c.maximum}, {row.minimum, c.minimum},
                                               {row.mean, c.mean}}) {
            ASSERT_EQ(stored.has_value(), expected.has_value()) << c.name;
            // The statement carries six decimals.
            if (expected) {
                // Half a unit of the sixth decimal is 5e-7. Above 500000 the relative part is the
                // larger, which the huge values need, as a double near 1e308 has no such fine
                // digits.
                EXPECT_NEAR(*stored, *expected, std::max(5e-7, std::abs(*expected) * 1e-12)) << c.name;
            }
        }
        // Leaves the table empty so that the next case again finds exactly one row. The shell is a
        // second connection, so it would fail on a lock if the test's own still had a write
        // transaction open.
        ASSERT_EQ(std::system(("sqlite3 '" + std::string(config::db_path) + "' 'DELETE FROM HourlyReport'").c_str()), 0);
    }
}

TEST_P(HourlySummary, StoresTheHoursDistributionBesideIt) {
    constexpr std::optional<double> null;
    const struct {
        const char* name;
        std::string log;
        // Percentiles are latencies that occurred, not values between them: of 10, 12, 14, 20 the
        // median is the second, 12, and p90 the fourth, 20. The deviation divides by n: 16 + 0 + 4
        // + 36 is 56, over 4 is 14. One reply has a deviation of 0 but no step, hence no jitter.
        std::optional<double> median, p90, stddev, jitter;
    } cases[] = {
        // 10, 14, 12, 20: a mean of 14; steps of 4, 2 and 8, whatever was lost between them.
        {"losses between replies", "10\nLOSS\n14\n12\nLOSS\nLOSS\n20\n0.05\n", 12.0, 20.0, std::sqrt(14.0), 14.0 / 3},
        {"one reply", "LOSS\n25\n", 25.0, 25.0, 0.0, null},
        {"only losses", "LOSS\nLOSS\n", null, null, null, null},
        {"only replies too fast to count", "0.05\n0.01\n", null, null, null, null},
    };
    for (const auto& c : cases) {
        service::write_file(config::sample_log_path, c.log);
        // Taken after the log is written, so the next full hour is at most 3600 seconds ahead. If
        // the hour turns between the two, the stamp may equal this time or fall just behind it,
        // which the ten seconds below allow for.
        const std::time_t before = std::time(nullptr);
        set_stats_ping();
        const std::vector<service::distribution_row> rows = service::read_distribution_rows();
        ASSERT_EQ(rows.size(), 1u) << c.name;
        const service::distribution_row& row = rows.front();
        // The distribution points to its hourly row. It is 1 in every case because both tables are
        // emptied after each, and SQLite numbers an empty table from 1 again.
        EXPECT_EQ(row.report_rowid, 1) << c.name;
        // A log without probe times dates from its last change: its row is stamped with the top of
        // the next hour, of local time, which is not one of UTC where the zone is half an hour off.
        std::tm local{};
        const std::time_t stamp = row.stamp_utc;
        localtime_r(&stamp, &local);
        EXPECT_EQ(local.tm_min * 60 + local.tm_sec, 0) << c.name;
        EXPECT_GT(row.stamp_utc, before - 10) << c.name;
        EXPECT_LE(row.stamp_utc, before + 3600) << c.name;
        EXPECT_EQ(row.utc_offset_s, local.tm_gmtoff) << c.name;
        // With so few replies p95 and p99 fall on the same one as p90, so they share its expected
        // value. Percentiles may be off by half a percent, 0.06 for 12; deviation and jitter have
        // to match almost exactly.
        for (const auto& [stored, expected, tolerance] :
             {std::tuple{row.median, c.median, 0.005}, {row.p90, c.p90, 0.005}, {row.p95, c.p90, 0.005},
              {row.p99, c.p90, 0.005}, {row.stddev, c.stddev, 1e-12}, {row.jitter, c.jitter, 1e-12}}) {
            ASSERT_EQ(stored.has_value(), expected.has_value()) << c.name;
            if (expected) {
                EXPECT_NEAR(*stored, *expected, *expected * tolerance + 1e-12) << c.name;
            }
        }
        EXPECT_EQ(row.histogram.empty(), !c.median) << c.name << ": " << row.histogram;
        ASSERT_EQ(std::system(("sqlite3 '" + std::string(config::db_path) +
                               "' 'DELETE FROM HourlyReport; DELETE FROM HourlyDistribution'").c_str()), 0);
    }
}

TEST_P(HourlySummary, HourlyRowLandsWithoutTheDistributionTable) {
    ASSERT_EQ(std::system(("sqlite3 '" + std::string(config::db_path) + "' 'DROP TABLE HourlyDistribution'").c_str()), 0);
    service::write_file(config::sample_log_path, "12.3\n45.6\nLOSS\n0.05\n150.2\n");
    testing::internal::CaptureStderr();
    set_stats_ping();
    // The whole of stderr is compared, so the missing table must give this one message and the
    // hourly insert none.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "distribution : no such table: HourlyDistribution\n");
    const std::vector<service::report_row> rows = service::read_report_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].valid, 3);
}

TEST_P(HourlySummary, DistributionKeepsTheTrueMinimum) {
    // The hourly row's minimum never exceeds 100; the distribution's is the latency itself.
    for (const auto& [log, minimum] : {std::pair{"150\n250\n", "150.0"}, {"LOSS\n", ""}, {"0.5\n120\n", "0.5"}}) {
        service::write_file(config::sample_log_path, log);
        set_stats_ping();
        // The query returns text: a NULL minimum reads as an empty string, and there is still one
        // row for an hour of losses.
        EXPECT_EQ(service::query("SELECT min_latency_ms FROM HourlyDistribution"), std::vector<std::string>{minimum})
            << log;
        ASSERT_EQ(std::system(("sqlite3 '" + std::string(config::db_path) +
                               "' 'DELETE FROM HourlyReport; DELETE FROM HourlyDistribution'").c_str()), 0);
    }
}

TEST_P(HourlySummary, RefusedDistributionStillStoresTheHourlyRow) {
    // Both rows go in one transaction; a distribution that fails takes back itself alone.
    ASSERT_EQ(std::system(("sqlite3 '" + std::string(config::db_path) +
                           "' \"CREATE TRIGGER refuse BEFORE INSERT ON HourlyDistribution "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END\"").c_str()), 0);
    service::write_file(config::sample_log_path, "12.3\nLOSS\n");
    testing::internal::CaptureStderr();
    set_stats_ping();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "distribution : refused\n");
    EXPECT_EQ(service::read_report_rows().size(), 1u);
    EXPECT_TRUE(service::read_distribution_rows().empty());
    // The connection is left out of any transaction: the next hour stores both rows.
    ASSERT_EQ(std::system(("sqlite3 '" + std::string(config::db_path) + "' 'DROP TRIGGER refuse'").c_str()), 0);
    // The sample log is still in place, so this call condenses the same lines again. Together with
    // the refused hour that makes two hourly rows but one distribution.
    set_stats_ping();
    EXPECT_EQ(service::read_report_rows().size(), 2u);
    EXPECT_EQ(service::read_distribution_rows().size(), 1u);
}

TEST_P(HourlySummary, NoDistributionWithoutItsHourlyRow) {
    ASSERT_EQ(std::system(("sqlite3 '" + std::string(config::db_path) + "' 'DROP TABLE HourlyReport'").c_str()), 0);
    service::write_file(config::sample_log_path, "12.3\n");
    // The distribution refers to its hourly row by rowid, so when that row cannot be stored there
    // is nothing for it to belong to.
    set_stats_ping();
    EXPECT_TRUE(service::read_distribution_rows().empty());
}

// No log is written here, and the fixture makes none. A missing log differs from an empty one,
// which stores a row of zero counts.
TEST_P(HourlySummary, MissingSampleLogStoresNothing) {
    testing::internal::CaptureStderr();
    set_stats_ping();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "stats : : No such file or directory\n");
    EXPECT_TRUE(service::read_report_rows().empty());
}

STORE_TESTS(HourlySummary);

}  // namespace
