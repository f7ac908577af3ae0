// The report reading the rows back: each placed at its own hour, across clock changes and
// maintenance, through an index, with what it cannot read named and skipped.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "brindlemoor.hpp"
#include "config.hpp"
#include "format-text.hpp"
#include "history.hpp"
#include "report_harness.hpp"
#include "service.hpp"

namespace fs = std::filesystem;
using namespace report;

namespace {

using Report = report_test;
TEST_F(Report, LabelsTheHourEachRowCovers) {
    const std::vector<hour_row> rows = read_fixture();
    const char* labels[] = {"2023-12-31 20:00\u201321:00", "2023-12-31 21:00\u201322:00", "2023-12-31 22:00\u201323:00",
                            "2023-12-31 23:00\u201324:00", "2024-01-01 00:00\u201301:00", "2024-01-01 02:00\u201303:00",
                            "2024-01-01 03:00\u201304:00"};
    ASSERT_EQ(rows.size(), std::size(labels));
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(covered_label(rows[i]), labels[i]);
}

TEST_F(Report, SkipsARowItCannotReadAndReportsTheRest) {
    // Tables that other tools made: no declared types, so values stay as they were written.
    const std::string untyped = "CREATE TABLE HourlyReport (max_latency_ms, min_latency_ms, mean_latency_ms, "
                                "over_100ms, losses, replies, report_date, report_hour)";
    const struct {
        const char* name;
        std::string values;    // of the row added to the night
        std::string skipped;   // what the skip line says; empty: the row is read
        std::string read = {};  // otherwise, what the CSV holds of it
        std::string table = {};
        std::string prefix = "TZ=UTC";
    } cases[] = {
        {"negative mean", "20,10,-5,0,0,100,'2024-1-1',5", "mean_latency_ms '-5.0' is no round-trip time"},
        {"maximum NULL, mean not", "NULL,10,15,0,0,100,'2024-1-1',5",
         "its latencies are NULL in part: max_latency_ms NULL, min_latency_ms '10.0', mean_latency_ms '15.0'"},
        {"infinite maximum", "9e999,10,15,0,0,100,'2024-1-1',5", "max_latency_ms 'Inf' is no round-trip time"},
        {"three billion replies", "20,10,15,0,0,3000000000,'2024-1-1',5", "",
         ",3000000000,3000000000,0,0,0,10,15,20,"},
        {"INT_MAX replies and a loss", "20,10,15,0,1,2147483647,'2024-1-1',5", "", ",2147483648,2147483647,1,"},
        {"replies and losses beyond any count", "20,10,15,0,1,9223372036854775807,'2024-1-1',5",
         "its replies and losses add up to more than a count can hold"},
        {"negative losses", "20,10,15,0,-3,100,'2024-1-1',5", "losses '-3' is no count"},
        {"hour 2^32 + 3", "20,10,15,0,0,100,'2024-1-1',4294967299", "report_hour '4294967299' is no hour of the day"},
        {"no such month", "20,10,15,0,0,100,'2024-13-1',5", "report_date '2024-13-1' is no date"},
        {"negative year", "20,10,15,0,0,100,'-999-1-1',5", "report_date '-999-1-1' is no date"},
        {"more slow replies than replies", "200,150,180,101,0,100,'2024-1-1',5",
         "it has more replies over 100 ms than replies"},
        {"latencies without a reply", "20,10,15,0,5,0,'2024-1-1',5", "it has latencies but no valid reply"},
        {"an hour the clock skipped", "20,10,15,0,0,100,'2024-3-31',2",
         "2024-03-31 02:00 is no local time here: the clock skipped it", {}, {}, "TZ=Europe/Berlin"},
        {"clean numbers as text", "'20','10','15.5','0','0','100','2024-01-01','5'", "", ",100,100,0,0,0,10,15.5,20,",
         untyped},
        {"a whole real as a count", "20,10,15,0,0,100.0,'2024-1-1',5", "", ",100,100,0,0,0,10,15,20,", untyped},
        {"a count with a fraction", "20,10,15,0,0,100.5,'2024-1-1',5", "replies '100.5' is no count", {}, untyped},
        {"text that is no number", "'20','10','15','0','0','100abc','2024-1-1','5'", "replies '100abc' is no count",
         {}, untyped},
    };
    for (const auto& c : cases) {
        service::reset_sandbox();
        write_database(fixture, std::string(night) + "INSERT INTO HourlyReport VALUES (" + c.values + ")",
                               c.table);
        for (const std::string& arguments : {std::string("--format csv"), std::string(), std::string("--format json"),
                                             std::string("--outages"), std::string("--by day"),
                                             std::string("--format prometheus"), "--svg " + work_path("chart.svg")}) {
            // The latest row for Prometheus, whatever the window.
            const std::string window = arguments == "--format prometheus" ? "" : " --since 2023-12-31 --until 2024-12-31";
            const run_result run = run_report("--db " + fixture + window + " " + arguments, c.prefix);
            ASSERT_EQ(run.status, 0) << c.name << ", " << arguments << ": " << run.err;
            const std::string skip_line =
                c.skipped.empty() ? "" : "brindlemoor-report: " + fixture + ": row 8 skipped: " + c.skipped + "\n";
            EXPECT_EQ(run.err, skip_line) << c.name;
            if (arguments == "--format csv") {
                EXPECT_NE(run.out.find(",35150,35150,0,0,0,9.7,12.9,70,,,,,,,,,,,,,,,,\n"), std::string::npos)
                    << c.name << ": the other rows are reported";
                if (!c.read.empty()) {
                    EXPECT_NE(run.out.find(c.read), std::string::npos) << c.name << "\n" << run.out;
                }
            }
            if (arguments == "--format json") {
                const std::string json = work_path("report.json");
                service::write_file(json, run.out);
                EXPECT_EQ(std::system(("python3 -c 'import json, sys; json.load(open(sys.argv[1]))' " + json).c_str()), 0)
                    << c.name << ": " << run.out;
            }
        }
    }
}

TEST_F(Report, PlacesRowsOnRealTimeAcrossClockChanges) {
    struct stamp {
        const char* date;
        int hour;
        bool outage;  // no reply at all, else 30,000 replies
    };
    const struct {
        const char* name;
        std::vector<stamp> rows;  // stored in this order
        std::string window;
        std::vector<std::string> lines, absent;
    } cases[] = {
        // Berlin went from 02:00 +01:00 to 03:00 +02:00: the row stamped 3 covers 01:00 to 02:00.
        {"summer time begins", {{"2024-3-31", 1, false}, {"2024-3-31", 3, false}, {"2024-3-31", 4, false}},
         "--since 2024-03-31 --until '2024-03-31 04:00'",
         {"2024-03-31 00:00\u201301:00 +01:00", "2024-03-31 01:00\u201302:00 +01:00",
          "2024-03-31 03:00\u201304:00 +02:00"},
         {"no row", "02:00\u201303:00"}},
        // From 03:00 +02:00 back to 02:00 +01:00: the second row stamped 2 is the later hour.
        {"summer time ends",
         {{"2024-10-27", 1, false}, {"2024-10-27", 2, false}, {"2024-10-27", 2, true}, {"2024-10-27", 3, false}},
         "--since 2024-10-27 --until '2024-10-27 03:00'",
         {"2024-10-27 00:00\u201301:00 +02:00", "2024-10-27 01:00\u201302:00 +02:00",
          "2024-10-27 02:00\u201303:00 +02:00      360   100.0       0   no reply: outage",
          "2024-10-27 02:00\u201303:00 +01:00"},
         {"no row"}},
        {"outages on that day", {{"2024-10-27", 2, false}, {"2024-10-27", 2, true}, {"2024-10-27", 3, true}},
         "--since 2024-10-27 --until '2024-10-27 03:00' --outages",
         {"2024-10-27 02:00 +02:00  2024-10-27 03:00 +01:00      2              720   100.0"}, {}},
        {"for scripts, the offset always", {{"2024-10-27", 2, false}, {"2024-10-27", 2, true}},
         "--since 2024-10-27 --until '2024-10-27 03:00' --format csv",
         {"2024-10-27T01:00+02:00,2024-10-27T02:00+02:00,30000,", "2024-10-27T02:00+02:00,2024-10-27T02:00+01:00,360,"},
         {}},
        {"the latest row for Prometheus", {{"2024-10-27", 2, false}, {"2024-10-27", 2, true}}, "--format prometheus",
         {"brindlemoor_hour_end_timestamp_seconds 1729990800\n"}, {}},
        {"a day without a change", {{"2024-7-14", 15, false}}, "--since 2024-07-14 --until 2024-07-15",
         {"2024-07-14 14:00\u201315:00    30000"}, {"+02:00"}},
    };
    for (const auto& c : cases) {
        std::string sql;
        for (const stamp& row : c.rows) {
            sql += std::string("INSERT INTO HourlyReport VALUES (") +
                   (row.outage ? "NULL,NULL,NULL,0,360,0" : "20,10,15,0,0,30000") + ",'" + row.date + "'," +
                   std::to_string(row.hour) + ");";
        }
        service::reset_sandbox();
        write_database(fixture, sql);
        const run_result run = run_report("--db " + fixture + " " + c.window, "TZ=Europe/Berlin");
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.name;
        expect_texts(run, c.name, c.lines, c.absent);
    }
}

// Latencies of an hour: count of them, evenly from low to high, in the order given.
std::vector<std::string> replies(int count, double low, double high) {
    std::vector<std::string> records;
    for (int i = 0; i < count; ++i) records.push_back(format_text("%.3f", low + (high - low) * i / (count - 1)));
    return records;
}

TEST_F(Report, ShowsEachHoursDistributionWhereItExists) {
    // An hour from before the distributions, then two with theirs: 10, 14, 12 and 20 ms with a
    // loss among them, and 1,000 replies from 20 to 40 ms.
    std::vector<std::string> first = {"10", "LOSS", "14", "12", "20"};
    write_database(fixture, "INSERT INTO HourlyReport VALUES (30,9,15,0,0,30000,'2024-5-1',10);" +
                                        hour_sql(first, "2024-5-1", 11, 1714561200, 0) +
                                        hour_sql(replies(1000, 20, 40), "2024-5-1", 12, 1714564800, 0));
    const std::string window = "--db " + fixture + " --since 2024-05-01T09:00 --until 2024-05-01T12:00";
    const struct {
        const char* arguments;
        std::vector<std::string> contains;
    } cases[] = {
        {"", {"Max ms Median ms   p95 ms Jitter ms  Mean\n",
              "2024-05-01 09:00\u201310:00    30000     0.0       0     9.00    15.00    30.00                               \u2588",
              // Nearest rank: the median of four is the second, 12, and the p95 the fourth, 20, each
              // within half a percent; of 1,000 replies the 500th, 29.99 ms, and the 950th, 39.00 ms.
              "2024-05-01 10:00\u201311:00        5    20.0       0    10.00    14.00    20.00     12.04    20.00      4.67  ",
              "2024-05-01 11:00\u201312:00     1000     0.0       0    20.00    30.00    40.00     30.08    38.96      0.02  "}},
        {"--format csv",
         {"2024-05-01T10:00+00:00,2024-05-01T11:00+00:00,5,4,1,20,0,10,14,20,12.04",
          ",3.7416573867739413,4.666666666666667,", "2024-05-01T09:00+00:00,2024-05-01T10:00+00:00,30000,30000,0,0,0,9,15,30,,,,,,,,,,,,,,,,\n"}},
        {"--format json", {"\"median_ms\": null", "\"stddev_ms\": 3.7416573867739413, \"jitter_ms\": 4.666666666666667, "}},
        {"--format prometheus",
         {"brindlemoor_hour_latency_seconds{stat=\"p50\"} 0.03008", "brindlemoor_hour_latency_seconds{stat=\"p99\"} 0.03974",
          "# TYPE brindlemoor_hour_jitter_seconds gauge\nbrindlemoor_hour_jitter_seconds 0.00002002002002",
          "# TYPE brindlemoor_hour_latency_stddev_seconds gauge\nbrindlemoor_hour_latency_stddev_seconds 0.00577"}},
        // The day's median from both histograms merged: the 502nd of all 1,004 replies, 29.95 ms;
        // the jitter of both hours, weighted by their pairs of replies: (4.67 * 3 + 0.02 * 999) / 1002.
        {"--by day", {"2024-05-01      3     31005     0.0       0     9.00    15.48    40.00     30.08    38.96      0.03  "}},
    };
    for (const auto& c : cases) {
        const std::string arguments = std::string(c.arguments) == "--format prometheus" ? "--db " + fixture + " " + c.arguments
                                                                                          : window + " " + c.arguments;
        const run_result run = run_report(arguments);
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.arguments;
        for (const std::string& text : c.contains)
            EXPECT_NE(run.out.find(text), std::string::npos) << c.arguments << ": " << text << "\n" << run.out;
    }
}

TEST_F(Report, DistributionsStayWithTheirHoursThroughMaintenance) {
    // The README's sample day, then the hours a report shows of it after what operators do.
    const std::string day = work_path("day.db"), copy = work_path("copy.db");
    write_database(day, service::read_file(BRINDLEMOOR_SOURCE_DIR "/docs/sample-history.sql"));
    const std::string window = " --since 2024-03-04T12:00 --until 2024-03-05T12:00 --format csv";
    const run_result before = run_report("--db " + day + window);
    ASSERT_EQ(before.status, 0) << before.err;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = before.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(before.out.substr(at, end - at + 1));
    ASSERT_EQ(lines.size(), 25u);  // the heading and 24 hours
    const std::string after_pruning = lines[0] + [&] {
        std::string rest;
        for (size_t i = 6; i < lines.size(); ++i) rest += lines[i];
        return rest;
    }();
    const struct {
        const char* name;
        std::string command;  // run on the copy of the day
        std::string shown;
    } cases[] = {
        {"old rows deleted, then VACUUM",
         "cp " + day + " " + copy + " && sqlite3 " + copy + " 'DELETE FROM HourlyReport WHERE rowid <= 5; VACUUM'",
         after_pruning},
        {".dump into a new file", "sqlite3 " + day + " .dump | sqlite3 " + copy, before.out},
        {".backup", "sqlite3 " + day + " '.backup " + copy + "'", before.out},
    };
    for (const auto& c : cases) {
        fs::remove(copy);
        ASSERT_EQ(std::system(c.command.c_str()), 0) << c.name;
        const run_result after = run_report("--db " + copy + window);
        EXPECT_EQ(after.status, 0) << c.name;
        EXPECT_EQ(after.err, "") << c.name;
        EXPECT_EQ(after.out, c.shown) << c.name;
    }
}

TEST_F(Report, PlacesARowByTheInstantItsDistributionWasStored) {
    // One row stamped 02:00 on the day the clock goes back: the instant says it is the second one.
    write_database(fixture, hour_sql({"15"}, "2024-10-27", 2, 1729990800, 3600));
    const run_result run = run_report("--db " + fixture + " --since 2024-10-27 --until '2024-10-27 04:00'",
                                              "TZ=Europe/Berlin");
    EXPECT_NE(run.out.find("2024-10-27 02:00\u201303:00 +02:00        1"), std::string::npos) << run.out;
}

TEST_F(Report, ShowsARowWithoutADistributionThatCannotBeItsOwn) {
    const struct {
        const char* name;
        std::string distribution;  // the values after report_rowid
        std::string shown;
    } cases[] = {
        {"no histogram", "1714561200,0,12,20,20,20,1,1,'x','2024-5-1',11,4,1", "histogram 'x' is no histogram"},
        {"another hour's histogram", "1714561200,0,12,20,20,20,1,1,'1000:7','2024-5-1',11,4,1", "its histogram counts 7 replies, the row 4"},
        {"a negative median", "1714561200,0,-12,20,20,20,1,1,'1000:4','2024-5-1',11,4,1", "median_latency_ms '-12.0' is no round-trip time"},
        {"no offset", "1714561200,99999,12,20,20,20,1,1,'1000:4','2024-5-1',11,4,1", "utc_offset_s '99999' is no UTC offset"},
    };
    for (const auto& c : cases) {
        service::reset_sandbox();
        write_database(fixture, "INSERT INTO HourlyReport VALUES (20,10,14,0,1,4,'2024-5-1',11);"
                                        "INSERT INTO HourlyDistribution " + distribution_columns + " VALUES (1," +
                                        c.distribution + ")");
        const run_result run = run_report("--db " + fixture + " --since 2024-05-01 --format csv");
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.err, "brindlemoor-report: " + fixture + ": row 1 shown without its distribution: " + c.shown + "\n")
            << c.name;
        EXPECT_NE(run.out.find(",5,4,1,20,0,10,14,20,,,,,,,,,,,,,,,,\n"), std::string::npos) << c.name << "\n" << run.out;
    }
}

TEST_F(Report, SkipsARowWhoseStampCannotBePlaced) {
    // Milliseconds for seconds, the largest integer, and a time before 1970: no window holds them.
    for (const char* stamp : {"1714561200000", "9223372036854775807", "-1"}) {
        service::reset_sandbox();
        write_database(fixture, std::string("INSERT INTO HourlyReport VALUES (20,10,14,0,1,4,'2024-5-1',11);"
                                                    "INSERT INTO HourlyDistribution ") +
                                            distribution_columns + " VALUES (1," + stamp +
                                            ",3600,12,20,20,20,1,1,'1000:4','2024-5-1',11,4,1)");
        const run_result run = run_report("--db " + fixture + " --since 2024-05-01 --format csv");
        EXPECT_EQ(run.status, 0) << stamp;
        EXPECT_EQ(run.err, "brindlemoor-report: " + fixture + ": row 1 skipped: stamp_utc '" + stamp +
                               "' cannot be placed: it is no time in seconds from 1970 to 9999\n")
            << stamp;
        EXPECT_EQ(run.out.find("2024-05-01T10:00"), std::string::npos) << stamp << "\n" << run.out;
    }
}

// Rows without distributions, as older versions stored them, were stored in time order: a window
// reads its own rows alone, so that a row that cannot be read, years before, is not even looked at.
TEST_F(Report, AWindowReadsOnlyItsOwnRows) {
    std::string sql = "INSERT INTO HourlyReport VALUES (20,10,-5,0,0,100,'2020-1-1',5);";
    for (int day = 1; day <= 28; ++day)
        for (int hour = 0; hour < 24; ++hour)
            sql += format_text("INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-2-%d',%d);", day, hour);
    const std::string db = work_path("window.db");
    write_database(db, sql);
    const run_result day = run_report("--db " + db + " --since 2024-02-10 --until 2024-02-11");
    EXPECT_EQ(day.status, 0) << day.err;
    EXPECT_EQ(day.err, "");
    EXPECT_NE(day.out.find("2024-02-10 23:00\u201324:00      100"), std::string::npos) << day.out;
    EXPECT_EQ(day.out.find("no row"), std::string::npos) << day.out;
    const run_result latest = run_report("--db " + db + " --format prometheus");
    EXPECT_EQ(latest.err, "");
    EXPECT_NE(latest.out.find("brindlemoor_hour_end_timestamp_seconds 1709161200\n"), std::string::npos) << latest.out;
    const run_result all = run_report("--db " + db + " --since 2019-12-31 --until 2024-02-29 --format csv");
    EXPECT_NE(all.err.find("row 1 skipped: mean_latency_ms '-5.0' is no round-trip time"), std::string::npos) << all.err;
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 1 + 28 * 24);
}

// The local date and hour that a row ending at end is stamped with, in UTC.
std::pair<std::string, int> stamp_of(long long end) {
    const std::time_t seconds = end;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return {format_text("%d-%d-%d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday), utc.tm_hour};
}

// May 2024 in UTC, an hour a row with its distribution as the service stores them, but for three
// odd rows: the hour that ends on the 15th at 12:00 stored last, as by a clock set back by days; a
// row ten days ahead, stored on the 29th by a clock that ran ahead for a day; and one stamped hour
// 24, by hand, on the 5th.
std::string odd_month() {
    const long long may = 1714521600;
    std::string sql, late;
    for (int h = 1; h <= 30 * 24; ++h) {
        const auto [date, hour] = stamp_of(may + h * 3600LL);
        const std::string row = hour_sql({"12", "14"}, date, hour, may + h * 3600LL, 0);
        (h == 14 * 24 + 12 ? late : sql) += row;
        if (h == 5 * 24) sql += "INSERT INTO HourlyReport VALUES (20,10,15,0,0,2,'2024-5-5',24);";
        if (h == 29 * 24) sql += hour_sql({"30"}, "2024-6-9", 12, may + (39 * 24 + 12) * 3600LL, 0);
    }
    return sql + late;
}

TEST_F(Report, EveryRowStandsAtItsOwnHourWhateverTheOrderItWasStoredIn) {
    const std::string db = work_path("odd-month.db");
    write_database(db, odd_month());
    const std::string after_all = clock_at("2024-06-20 00:00:00");
    const struct {
        std::string arguments, clock;
        std::vector<std::string> contains, absent;
        std::string err;
    } cases[] = {
        // The row stored last, at its own hour among the rest.
        {"--since 2024-05-14 --until 2024-05-16", after_all,
         {"2024-05-15 11:00\u201312:00        2", "2024-05-15 10:00\u201311:00        2", "2024-05-14 00:00\u201301:00"},
         {"no row"}, ""},
        {"--since 2024-05-01 --until 2024-05-31 --format csv", after_all,
         {"2024-05-15T11:00+00:00,2024-05-15T12:00+00:00,2,2,", "2024-05-30T23:00+00:00,2024-05-31T00:00+00:00,"},
         {"2024-06-09"}, "brindlemoor-report: " + db + ": row 121 skipped: report_hour '24' is no hour of the day\n"},
        // The hour stamped 24 is named where its neighbours are read, and hides none of them.
        {"--since 2024-05-04 --until 2024-05-06", after_all, {"2024-05-05 23:00\u201324:00"}, {"no row"},
         "brindlemoor-report: " + db + ": row 121 skipped: report_hour '24' is no hour of the day\n"},
        // The row of a clock that ran ahead stands at its own hour once that comes, and is no
        // latest hour before it does.
        {"--since 2024-06-09 --until 2024-06-10 --format csv", after_all,
         {"2024-06-09T11:00+00:00,2024-06-09T12:00+00:00,1,1,"}, {}, ""},
        {"--format prometheus", clock_at("2024-05-31 00:20:00"),
         {"brindlemoor_hour_end_timestamp_seconds 1717113600\n"}, {}, ""},
    };
    for (const auto& c : cases) {
        const run_result run = run_report("--db " + db + " " + c.arguments, c.clock);
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.err, c.err) << c.arguments;
        expect_texts(run, c.arguments, c.contains, c.absent);
    }
    const run_result month =
        run_report("--db " + db + " --since 2024-05-01 --until 2024-05-31 --format csv", after_all);
    EXPECT_EQ(std::count(month.out.begin(), month.out.end(), '\n'), 1 + 30 * 24) << "every hour of the month, once";
    // Written as they are read, and in time order all the same.
    std::istringstream lines(month.out);
    std::string line, previous;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        EXPECT_LT(previous, line.substr(0, line.find(','))) << line;
        previous = line.substr(0, line.find(','));
    }
}

// Statements the report's connections prepare, with their values, as they run.
std::vector<std::string> traced;
int trace_statement(unsigned, void*, void* statement, void*) {
    if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement))) {
        traced.emplace_back(sql);
        sqlite3_free(sql);
    }
    return 0;
}
int trace_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace_statement, nullptr);
    return SQLITE_OK;
}

TEST_F(Report, ReadsAWindowWithoutScanningATable) {
    const std::string db = work_path("odd-month.db");
    write_database(db, odd_month());
    const auto entry = reinterpret_cast<void (*)()>(trace_connection);
    rows_wanted window;
    window.from = instant(std::chrono::seconds(1715731200));  // 2024-05-15
    window.to = *window.from + std::chrono::hours(24);
    rows_wanted latest;
    latest.latest_only = true;
    for (const rows_wanted& wanted : {window, latest}) {
        traced.clear();
        sqlite3_auto_extension(entry);
        std::string error;
        const std::optional<history> read = read_history(db, error, wanted);
        sqlite3_cancel_auto_extension(entry);
        ASSERT_TRUE(read) << error;
        EXPECT_FALSE(read->rows.empty());
        EXPECT_LT(read->rows.size(), 100u) << "more rows read than the window holds";
        ASSERT_GE(traced.size(), 5u);
        for (const std::string& statement : traced) {
            // The plan of each statement that reads a table of rows searches it, by its rowid or an index.
            if (statement.find("HourlyReport") == std::string::npos &&
                statement.find("HourlyDistribution") == std::string::npos && statement.find("Outage") == std::string::npos)
                continue;
            for (const std::string& step : service::query("EXPLAIN QUERY PLAN " + statement, db)) {
                for (const char* table : {"SCAN HourlyReport", "SCAN HourlyDistribution", "SCAN Outage", "SCAN r", "SCAN d"}) {
                    const size_t at = step.find(table);
                    EXPECT_FALSE(at != std::string::npos &&
                                 (at + std::strlen(table) == step.size() || step[at + std::strlen(table)] == ' '))
                        << statement << "\n" << step;
                }
            }
        }
    }
}

TEST_F(Report, ProbeTimesThatAreNoTimeAreLeftOutOfTheirRow) {
    const std::string db = work_path("times.db");
    write_database(
        db, timed_hour_sql("2024-6-1", 11, 1717239600, 100, 0, "1e300, 1717239600, 3600, 0, 0, NULL, NULL, 0, 0, NULL") +
                timed_hour_sql("2024-6-1", 12, 1717243200, 100, 0, "'nan', 1717243200, 3600, 0, 0, NULL, NULL, 0, 0, NULL") +
                timed_hour_sql("2024-6-1", 13, 1717246800, 100, 0,
                               "1717243200, 1717246800, 3600, 0, 0, 1717243300, 1e300, 0, 0, NULL") +
                timed_hour_sql("2024-6-1", 14, 1717250400, 100, 0,
                               "1717250400, 1717246800, 3600, 0, 0, NULL, NULL, 0, 0, NULL"));
    for (const char* format : {"", "--format csv", "--outages", "--format json"}) {
        const run_result run =
            run_report("--db " + db + " --since 2024-06-01T10:00 --until 2024-06-01T14:00 " + format);
        EXPECT_EQ(run.status, 0) << format;
        const std::string said = "brindlemoor-report: " + db + ": row ";
        EXPECT_EQ(run.err, said + "1: its probe times are left out: first_probe_utc '1.0e+300' is no time from 1970 to "
                                  "9999\n" +
                               said + "2: its probe times are left out: first_probe_utc 'nan' is no time from 1970 to "
                                      "9999\n" +
                               said + "3: its probe times are left out: longest_gap_s '1.0e+300' is no duration in "
                                      "seconds\n" +
                               said + "4: its probe times are left out: last_probe_utc '1717246800.0' is before "
                                      "first_probe_utc '1717250400.0'\n")
            << format;
        // Each row stays, with its latencies.
        if (std::string(format) == "--format csv") {
            EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 5) << run.out;
            EXPECT_NE(run.out.find("2024-06-01T10:00+00:00,2024-06-01T11:00+00:00,100,100,0,0,0,15,15,15,15,"),
                      std::string::npos)
                << run.out;
        }
    }
}

// A quantile stored as a bucket's middle, before the service kept them within the hour's range,
// reads as no less than the hour's minimum: a single reply of 25 ms has a median of 25 ms.
TEST_F(Report, StoredQuantilesStayWithinTheHoursRange) {
    const std::string db = work_path("quantiles.db");
    write_database(db, "INSERT INTO HourlyReport VALUES (25,25,25,0,0,1,'2024-5-1',11);"
                               "INSERT INTO HourlyDistribution " + distribution_columns +
                               " VALUES (1,1714561200,0,24.8998,24.8998,25.1,25.1,0,NULL,'1028:1','2024-5-1',11,1,0)");
    const run_result run = run_report("--db " + db + " --since 2024-05-01 --until 2024-05-02 --format csv");
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(",1,1,0,0,0,25,25,25,25,25,25,25,0,"), std::string::npos) << run.out;
}

TEST_F(Report, ReadsWithoutChangingTheDatabase) {
    const std::string before = service::read_file(fixture);
    const auto modified = fs::last_write_time(fixture);
    for (const char* arguments : {"", "--format json", "--outages", "--format prometheus"})
        EXPECT_EQ(run_report("--db " + fixture + " " + arguments).status, 0) << arguments;
    EXPECT_EQ(service::read_file(fixture), before);
    EXPECT_EQ(fs::last_write_time(fixture), modified);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(fixture + suffix)) << suffix;
}

using ReportWhileRunning = service::service_test;

TEST_F(ReportWhileRunning, ServiceStoresItsRowWhileReportsRun) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.env = service::berlin, .fake_time = "2023-07-14 14:59:59"});
    // Report after report across the top of the hour, each with the hour so far: the service
    // sums up and removes the sample log at 15:00 while reports read it, which gives the new
    // hour's records or none, never an error.
    int reports = 0;
    const bool stored = service::wait_until([&] {
        const run_result report = run_report("--db " + std::string(config::db_path),
                                                     "TZ=Europe/Berlin ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD="
                                                     FAKETIME_LIBRARY " FAKETIME='@2023-07-14 14:59:59'");
        EXPECT_EQ(report.status, 0) << report.err;
        EXPECT_EQ(report.err, "");
        ++reports;
        return !service::read_report_rows().empty();
    });
    EXPECT_TRUE(stored) << "after " << reports << " reports";
    EXPECT_GT(reports, 5);
    EXPECT_EQ(service::stop(run.daemon), exit_service_done);
    EXPECT_EQ(service::read_report_rows().size(), 1u);
}

}  // namespace
