// The hourly row's statement, and the layout of the database's tables brought up to date.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>

#include "config.hpp"
#include "db-sqlite.hpp"
#include "service.hpp"
#include "stats.hpp"

namespace {

// Builds the broken-down time by hand, without mktime(). tm counts years from 1900 and months from
// 0, so 2023, 7, 14, 15 is held as tm_year 123, tm_mon 6, tm_mday 14, tm_hour 15. The expected
// statements thus also prove that both offsets are undone when the date is written.
std::tm local_time(int year, int month, int day, int hour) {
    std::tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    return when;
}

TEST(ReportStatement, CarriesSummaryDateAndHour) {
    // The last case passes a NaN mean, a maximum of 0 and a minimum of 100 with no valid reply:
    // none of the three is a measurement, so each must come out as NULL. The first case's mean,
    // 208.1 / 3, shows the rounding to six decimals, 69.366667.
    const struct {
        const char* name;
        int over_100, losses, valid;
        double mean, maximum, minimum;
        std::tm when;
        const char* statement;
    } cases[] = {
        {"summer afternoon", 1, 1, 3, 208.1 / 3, 150.2, 12.3, local_time(2023, 7, 14, 15),
         "INSERT INTO HourlyReport VALUES (150.200000,12.300000,69.366667,1,1,3,'2023-7-14',15)"},
        {"new year", 0, 0, 2, 20.0, 30.0, 10.0, local_time(2024, 1, 1, 0),
         "INSERT INTO HourlyReport VALUES (30.000000,10.000000,20.000000,0,0,2,'2024-1-1',0)"},
        {"only losses", 0, 36000, 0, std::nan(""), 0.0, 100.0, local_time(2023, 12, 31, 23),
         "INSERT INTO HourlyReport VALUES (NULL,NULL,NULL,0,36000,0,'2023-12-31',23)"},
    };
    for (const auto& c : cases) {
        // The arguments go mean, maximum, minimum, but the statement stores maximum, minimum,
        // mean. The three differ in every case with replies, so a swap would show.
        EXPECT_EQ(format_hourly_report(c.over_100, c.losses, c.valid, c.mean, c.maximum, c.minimum, c.when),
                  c.statement)
            << c.name;
    }
}

TEST(ReportStatement, IsNeverCutShort) {
    // Written with six decimals, a value near 1e308 takes 309 digits, a point and 6 more: 316
    // characters, or 948 for the three. A buffer sized for ordinary latencies would lose the end
    // of the statement, which the second check looks for.
    const std::string statement = format_hourly_report(2, 0, 2, 1.5e308, 1.7e308, 1.3e308, local_time(2023, 7, 14, 15));
    EXPECT_GT(statement.size(), 900u);
    EXPECT_TRUE(statement.ends_with(",2,0,2,'2023-7-14',15)")) << statement;
}

}  // namespace

namespace {

using Layout = service::on_both_tables<service::sandbox_test>;

// The tables as older versions made them, HourlyReport as the table in use has it.
std::string hourly_rows_alone() {
    const std::string table =
        service::table_in_use == service::report_table::operators
            ? service::operators_table
            : "CREATE TABLE HourlyReport (max_latency_ms REAL, min_latency_ms REAL, mean_latency_ms REAL, "
              "over_100ms INTEGER NOT NULL, losses INTEGER NOT NULL, replies INTEGER NOT NULL, "
              "report_date TEXT NOT NULL, report_hour INTEGER NOT NULL);";
    // The values go in by position, without column names, so that the same two rows fit either
    // table. They get rowids 1 and 2, which two_tables() refers to.
    return table + "INSERT INTO HourlyReport VALUES (20,10,15,0,3,100,'2024-1-1',5);"
                   "INSERT INTO HourlyReport VALUES (NULL,NULL,NULL,0,360,0,'2024-1-1',6);";
}
// This HourlyDistribution has no date, hour, replies or losses of its own: it is tied to its hour
// by report_rowid alone. The stamps are 05:00 and 06:00 UTC on 2024-01-01, in step with the hourly
// rows.
std::string two_tables() {
    return hourly_rows_alone() +
           "CREATE TABLE HourlyDistribution (report_rowid INTEGER NOT NULL, stamp_utc INTEGER NOT NULL, "
           "utc_offset_s INTEGER NOT NULL, median_latency_ms REAL, p90_latency_ms REAL, p95_latency_ms REAL, "
           "p99_latency_ms REAL, stddev_latency_ms REAL, jitter_ms REAL, histogram TEXT NOT NULL);"
           "INSERT INTO HourlyDistribution VALUES (1,1704085200,0,14,18,19,20,2,1,'1000:100');"
           "INSERT INTO HourlyDistribution VALUES (2,1704088800,0,NULL,NULL,NULL,NULL,NULL,NULL,'');";
}

// Uses a connection of its own, closed before it returns, so the caller may go on to db_connect()
// or read the file's bytes. The ASSERT leaves only this helper, not the test that called it.
void run_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(config::db_path, &db), SQLITE_OK);
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    EXPECT_EQ(result, SQLITE_OK) << sqlite3_errmsg(db) << ": " << sql;
    sqlite3_close(db);
}

// HourlyReport's rows and their columns renamed by position, whatever the table calls them.
constexpr char rows_by_position[] = "WITH r (rid, max_ms, min_ms, mean_ms, slow, loss_records, replies, day, hour) "
                                    "AS (SELECT rowid, * FROM HourlyReport) ";

TEST_P(Layout, OlderFilesAreBroughtUpToDateWithEveryRow) {
    const struct {
        const char* name;
        std::string tables;
        // Each is report_rowid, date, hour, replies and losses, the last four copied from the
        // hourly row that report_rowid names: 2 leads to hour 6 with 0 replies and 360 losses.
        // Hourly rows that had no distribution are given none.
        std::vector<std::string> distributions;  // their rows' values after the update
    } cases[] = {
        {"the hourly rows alone", hourly_rows_alone(), {}},
        {"the two tables", two_tables(), {"1|2024-1-1|5|100|3", "2|2024-1-1|6|0|360"}},
        {"made by hand from the schema, with no mark", "", {}},
    };
    for (const auto& c : cases) {
        service::reset_sandbox();
        if (c.tables.empty()) service::create_report_table();
        else run_sql(c.tables);
        // Taken before the first connect, so that the checks below compare with what the operator
        // had, not with what an update left.
        const std::vector<std::string> rows = service::query("SELECT * FROM HourlyReport ORDER BY rowid");
        const std::vector<std::string> columns = service::query("SELECT * FROM pragma_table_info('HourlyReport')");
        // Twice: the second connect finds nothing to do.
        for (int connect = 0; connect < 2; ++connect) {
            ASSERT_EQ(db_connect(), 0) << c.name << ": " << db_failure();
            db_disconnect();
            EXPECT_EQ(service::query("PRAGMA application_id"), std::vector<std::string>{"1651666287"}) << c.name;
            EXPECT_EQ(service::query("PRAGMA user_version"), std::vector<std::string>{"6"}) << c.name;
            EXPECT_EQ(service::query("SELECT * FROM HourlyReport ORDER BY rowid"), rows) << c.name;
            EXPECT_EQ(service::query("SELECT * FROM pragma_table_info('HourlyReport')"), columns)
                << c.name << ": the operator's table is left as it is";
            EXPECT_EQ(service::query("SELECT report_rowid, report_date, report_hour, replies, losses "
                                     "FROM HourlyDistribution ORDER BY rowid"),
                      c.distributions)
                << c.name;
            EXPECT_EQ(service::query("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
                      (std::vector<std::string>{"HourlyDistributionByFirstProbe", "HourlyDistributionByRow",
                                                "HourlyDistributionByStamp", "OutageByLength", "OutageByStart"}))
                << c.name;
        }
    }
    // What the service stores after it goes in with them, tied to its row.
    service::write_file(config::sample_log_path, "12.5\nLOSS\n");
    // The database is still that of the loop's last case, which began without distributions. The
    // log has no probe times beside it, so its stamp is no fixed hour: the query joins the two
    // tables on date and hour instead of naming them.
    ASSERT_EQ(db_connect(), 0);
    set_stats_ping();
    db_disconnect();
    EXPECT_EQ(service::query(std::string(rows_by_position) +
                             "SELECT r.max_ms, r.slow, r.loss_records, r.replies FROM r JOIN HourlyDistribution AS d "
                             "ON d.report_date = r.day AND d.report_hour = r.hour AND d.replies = r.replies AND "
                             "d.losses = r.loss_records"),
              std::vector<std::string>{"12.5|0|1|1"});
}

TEST_P(Layout, FilesItDoesNotKnowAreLeftAsTheyAre) {
    const struct {
        const char* name;
        std::string tables;
        std::string failure;
    } cases[] = {
        {"a newer layout", hourly_rows_alone() + "PRAGMA application_id = 1651666287; PRAGMA user_version = 7",
         " has layout 7, newer than this brindlemoor knows (6): it is left as it is"},
        {"another program's", hourly_rows_alone() + "PRAGMA application_id = 7",
         " is no brindlemoor database (its application id is 7): it is left as it is"},
        {"an HourlyReport of seven columns", "CREATE TABLE HourlyReport (a, b, c, d, e, f, g)",
         " has 7 columns: brindlemoor stores its rows in exactly 8, by position, and leaves the table as it is"},
        {"an HourlyReport of nine columns", "CREATE TABLE HourlyReport (a, b, c, d, e, f, g, h, i)",
         " has 9 columns: brindlemoor stores its rows in exactly 8, by position, and leaves the table as it is"},
    };
    for (const auto& c : cases) {
        service::reset_sandbox();
        run_sql(c.tables);
        // Read after run_sql() has closed the file. Comparing all its bytes also catches a mark or
        // an index written before the refusal.
        const std::string before = service::read_file(config::db_path);
        EXPECT_NE(db_connect(), 0) << c.name;
        // The two column counts are refused with a message that names the table before the path.
        // The choice hangs on the case's name, so a new case of that kind must begin with the same
        // words.
        const std::string table = std::string(c.name).starts_with("an HourlyReport") ? "table HourlyReport of " : "";
        EXPECT_EQ(db_failure(), table + config::db_path + c.failure) << c.name;
        EXPECT_EQ(service::read_file(config::db_path), before) << c.name;
    }
}

TEST_P(Layout, DistributionsArePairedAgainWithRowsThatAVacuumRenumbered) {
    service::create_report_table();
    for (int hour = 11; hour <= 14; ++hour) {
        // The constructor takes a count and a character: hour 11 gives eleven sevens, so each
        // hour's log holds a different latency.
        service::write_file(config::sample_log_path, std::string(static_cast<size_t>(hour), '7') + "\nLOSS\n");
        ASSERT_EQ(db_connect(), 0);
        store_sample_log_as_hour(service::utc_ms("2024-01-01 00:00:00") / 1000 + hour * 3600);
        db_disconnect();
    }
    // Pruned and vacuumed: the rows that are left come to other rowids.
    run_sql("DELETE FROM HourlyReport WHERE rowid = 1; DELETE FROM HourlyDistribution WHERE rowid = 1; VACUUM");
    // Counts a pair only where the rowid and the hour's own values both agree. The rows of hours
    // 12, 13 and 14 move from rowids 2, 3, 4 to 1, 2, 3 while report_rowid stays: 2 now names hour
    // 13 and 4 names nothing.
    const std::string paired = std::string(rows_by_position) +
                               "SELECT count(*) FROM r JOIN HourlyDistribution AS d ON r.rid = d.report_rowid AND "
                               "d.report_date = r.day AND d.report_hour = r.hour AND d.replies = r.replies AND "
                               "d.losses = r.loss_records";
    // Zero shows that the vacuum did renumber the rows; without it, the 3 below could be reached
    // with nothing repaired.
    EXPECT_EQ(service::query(paired), std::vector<std::string>{"0"});
    ASSERT_EQ(db_connect(), 0) << db_failure();
    db_disconnect();
    EXPECT_EQ(service::query(paired), std::vector<std::string>{"3"});
}

STORE_TESTS(Layout);

}  // namespace
