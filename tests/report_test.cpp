// The report command: rows read back from fixture databases through every format, rows it
// cannot read, the hours of clock changes, consolidation, and the real binary's options and errors.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "brindlemoor.hpp"
#include "buckets.hpp"
#include "config.hpp"
#include "export.hpp"
#include "history.hpp"
#include "outages.hpp"
#include "report_harness.hpp"
#include "service.hpp"
#include "utils.hpp"

namespace fs = std::filesystem;
using report::run_report;

namespace {

// Checks the report command against databases whose rows are known, mostly by running the real
// binary and searching what it prints, in places by calling read_history, find_outages,
// consolidate and latest_prometheus in this process. SetUp of Report writes the seven rows of the
// night to this one path; a test that needs other rows adds them there, starts again after
// reset_sandbox, or uses a database of its own. The time zone is set twice, in SetUp for this
// process and in the prefix of run_report for the binary, and that prefix can also pin the clock.
// The tests on ReportWhileRunning start the service itself.
const std::string fixture = report::work_path("history.db");

// That a report's output holds every text of contains and none of absent; name tells the case.
void expect_texts(const report::run_result& run, const std::string& name, const std::vector<std::string>& contains,
                  const std::vector<std::string>& absent) {
    // Both loops use EXPECT and not ASSERT, so that a single run names each wrong text of the
    // case.
    for (const std::string& text : contains)
        EXPECT_NE(run.out.find(text), std::string::npos) << name << ": " << text << "\n" << run.out;
    for (const std::string& text : absent)
        EXPECT_EQ(run.out.find(text), std::string::npos) << name << ": " << text << "\n" << run.out;
}

// A night across the new year: a slow hour, an outage of no reply, a lossy hour, a missing hour.
const char* const night =
    "INSERT INTO HourlyReport VALUES (120.5,9.8,14.2,3,12,35000,'2023-12-31',21);"
    "INSERT INTO HourlyReport VALUES (80.25,10.1,13.9,0,0,35100,'2023-12-31',22);"
    "INSERT INTO HourlyReport VALUES (250.0,11.0,31.5,40,3500,31500,'2023-12-31',23);"
    "INSERT INTO HourlyReport VALUES (NULL,NULL,NULL,0,360,0,'2024-1-1',0);"
    "INSERT INTO HourlyReport VALUES (400.0,15.0,88.0,20,600,400,'2024-1-1',1);"
    "INSERT INTO HourlyReport VALUES (60.0,9.9,12.5,0,3,35200,'2024-1-1',3);"
    "INSERT INTO HourlyReport VALUES (70.0,9.7,12.9,0,0,35150,'2024-1-1',4);";

// The tests that call the report's functions read local time as UTC.
class Report : public service::sandbox_test {
protected:
    // tzset has to follow setenv, since the functions called in this process turn instants into
    // local time by the zone it loads. Commands that a test hands to std::system without a TZ of
    // their own inherit this zone too, as the colour test's do.
    void SetUp() override {
        sandbox_test::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        report::write_database(fixture, night);
    }
};

// A failed read is recorded as a failure and gives an empty vector, and the test goes on. Code
// that takes rows by index or offset from the result depends on all seven being there.
std::vector<hour_row> read_fixture() {
    std::string error;
    const std::optional<history> read = read_history(fixture, error);
    EXPECT_TRUE(read) << error;
    return read ? read->rows : std::vector<hour_row>{};
}

// A row is stamped with the hour at which it ends: the one stamped 21 covers 20:00 to 21:00. The
// row stamped hour 0 of 2024-01-01 therefore belongs to the evening before, and its label keeps
// that date and ends at 24:00. No row is stamped hour 2, so the labels go from 00:00–01:00
// straight to 02:00–03:00.
TEST_F(Report, LabelsTheHourEachRowCovers) {
    const std::vector<hour_row> rows = read_fixture();
    const char* labels[] = {"2023-12-31 20:00\u201321:00", "2023-12-31 21:00\u201322:00", "2023-12-31 22:00\u201323:00",
                            "2023-12-31 23:00\u201324:00", "2024-01-01 00:00\u201301:00", "2024-01-01 02:00\u201303:00",
                            "2024-01-01 03:00\u201304:00"};
    ASSERT_EQ(rows.size(), std::size(labels));
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(covered_label(rows[i]), labels[i]);
}

// These rows carry no probe times, so the share of lost probes decides, and a share equal to the
// threshold is enough: the hour of no reply still counts at 100. In stored order the shares are
// 0.03 % (12 of 35012), 0, 10 % (3500 of 35000), 100 %, 60 % (600 of 1000), then after the missing
// hour 0.009 % (3 of 35203) and 0.
TEST_F(Report, MergesConsecutiveLossyHoursIntoOutages) {
    const std::vector<hour_row> rows = read_fixture();
    const struct {
        double threshold;
        std::vector<std::pair<std::string, std::string>> spans;  // start, end
    } cases[] = {
        // 10 %, no reply and 60 % run on into one span.
        {5.0, {{"2023-12-31 22:00", "2024-01-01 01:00"}}},
        // The outage hour of no reply stands alone.
        {50.0, {{"2023-12-31 23:00", "2024-01-01 01:00"}}},
        {100.0, {{"2023-12-31 23:00", "2024-01-01 00:00"}}},
        // Every hour with any loss: a clean hour splits them, and so does the missing hour.
        {0.001,
         {{"2023-12-31 20:00", "2023-12-31 21:00"},
          {"2023-12-31 22:00", "2024-01-01 01:00"},
          {"2024-01-01 02:00", "2024-01-01 03:00"}}},
    };
    for (const auto& c : cases) {
        // The threshold is the only limit set here; the others keep their defaults through the
        // designated initialiser.
        const std::vector<outage_span> spans = find_outages(rows, {.loss_threshold_percent = c.threshold});
        ASSERT_EQ(spans.size(), c.spans.size()) << c.threshold;
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(format_local(spans[i].start), c.spans[i].first) << c.threshold;
            EXPECT_EQ(format_local(spans[i].end), c.spans[i].second) << c.threshold;
        }
    }
    // The default limits take in the hours of 10 %, 100 % and 60 % loss. A span's probes are the
    // replies and losses of its rows added up: 31500 + 3500, 0 + 360 and 400 + 600.
    const outage_span night_span = find_outages(rows, {}).front();
    EXPECT_EQ(night_span.probes, 35000 + 360 + 1000);
    EXPECT_EQ(night_span.losses, 3500 + 360 + 600);
}

// Each case runs the binary on the same seven rows and looks for fragments of its output, while
// stderr has to be empty, so a stray warning fails a case as well. Figures for a day weigh each
// hour by its replies: 2024-01-01 has a mean of (88.0 * 400 + 12.5 * 35200 + 12.9 * 35150) / 70750
// = 13.13 ms, where the plain mean of its three hours would be 37.8 ms.
TEST_F(Report, ReadsBackThroughEveryFormat) {
    // Bars have steps finer than a cell: 14.20 of 88.00 ms is 3.23 of twenty cells, drawn as three
    // full blocks and the quarter block U+258E.
    std::string full_bar;  // the highest mean of the window fills the bar's twenty cells
    for (int i = 0; i < 20; ++i) full_bar += "\u2588";
    const struct {
        const char* arguments;
        std::vector<std::string> contains;
    } cases[] = {
        {"--since 2023-12-31T20:00 --until '2024-01-01 05:00'",
         {"2023-12-31 23:00\u201324:00      360   100.0       0   no reply: outage\n",
          "2023-12-31 20:00\u201321:00    35012     0.0       3     9.80    14.20   120.50  \u2588\u2588\u2588\u258e\n",
          "2024-01-01 00:00\u201301:00     1000    60.0      20    15.00    88.00   400.00  " + full_bar + "\n",
          "2024-01-01 01:00 \u2013 no row for 1 hour\n", "2024-01-01 04:00 \u2013 no row for 1 hour\n"}},
        {"--since 2023-12-31 --until 2024-01-01 --format csv",
         {"start,end,probes,replies,losses,loss_percent,over_100ms,min_ms,mean_ms,max_ms,median_ms,p90_ms,p95_ms,"
          "p99_ms,stddev_ms,jitter_ms,first_probe_utc,last_probe_utc,probe_s,down_s,no_reply_s,longest_gap_start_utc,"
          "longest_gap_s,failed_probes,failed_s,last_failure\n",
          "2023-12-31T23:00+00:00,2024-01-01T00:00+00:00,360,0,360,100,0,,,,,,,,,,,,,,,,,,,\n",
          "2023-12-31T22:00+00:00,2023-12-31T23:00+00:00,35000,31500,3500,10,40,11,31.5,250,,,,,,,,,,,,,,,,\n"}},
        {"--since 2023-12-31 --until 2024-01-01 --format json",
         {"{\"format_version\": 2, \"start\": \"2023-12-31T23:00+00:00\", \"end\": \"2024-01-01T00:00+00:00\", "
          "\"so_far\": false, \"probes\": 360, "
          "\"replies\": 0, \"losses\": 360, \"loss_percent\": 100, \"over_100ms\": 0, \"min_ms\": null, "
          "\"mean_ms\": null, \"max_ms\": null, \"median_ms\": null, \"p90_ms\": null, \"p95_ms\": null, "
          "\"p99_ms\": null, \"stddev_ms\": null, \"jitter_ms\": null, \"first_probe_utc\": null, "
          "\"last_probe_utc\": null, \"probe_s\": null, \"down_s\": null, \"no_reply_s\": null, "
          "\"longest_gap_start_utc\": null, \"longest_gap_s\": null, \"failed_probes\": null, \"failed_s\": null, "
          "\"last_failure\": null}"}},
        {"--since 2023-12-31 --until 2024-01-01 --outages",
         {"2023-12-31 22:00  2024-01-01 01:00      3            36360    12.3\n"}},
        {"--since 2023-12-31 --until 2024-01-01 --outages --loss-threshold 50 --format csv",
         {"start,end,down_from,down_to,hours,down_s,probes,losses,loss_percent\n"
          "2023-12-31T23:00+00:00,2024-01-01T01:00+00:00,,,2,,1360,960,"}},
        {"--since 2023-12-31 --until 2024-01-02 --by day",
         {"Day         Hours    Probes  Loss %  >100ms   Min ms  Mean ms   Max ms  Mean\n",
          "2023-12-31      4    105472     3.7      43     9.80    19.46   250.00  " + full_bar + "\n",
          "2024-01-01      3     71353     0.8      20     9.70    13.13   400.00  ",
          "2024-01-02 \u2013 no row for 1 day\n"}},
        {"--format prometheus",
         {"# TYPE brindlemoor_hour_probes gauge\nbrindlemoor_hour_probes 35150\n",
          "brindlemoor_hour_latency_seconds{stat=\"mean\"} 0.0129\n", "brindlemoor_hour_loss_ratio 0\n",
          "brindlemoor_hour_end_timestamp_seconds 1704081600\n"}},
    };
    for (const auto& c : cases) {
        const report::run_result run = run_report("--db " + fixture + " " + c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments << "\n" << run.err;
        EXPECT_EQ(run.err, "") << c.arguments;
        for (const std::string& text : c.contains)
            EXPECT_NE(run.out.find(text), std::string::npos) << c.arguments << "\n" << run.out;
    }
}

// A row belongs to the day in which its hour begins. The outage row is stamped 2024-01-01 hour 0
// but covers the last hour of December 31, so that day has four rows and the next day three, and
// the first day ends exactly at midnight.
TEST_F(Report, ConsolidatesDaysAndWeeks) {
    const std::vector<hour_row> rows = read_fixture();
    const std::vector<bucket> days = consolidate(rows, period::day, {}, merge_histograms(rows, period::day));
    ASSERT_EQ(days.size(), 2u);
    const bucket& last_day = days[0];
    EXPECT_EQ(format_local(last_day.start), "2023-12-31 00:00");
    EXPECT_EQ(format_local(last_day.end), "2024-01-01 00:00");
    EXPECT_EQ(last_day.rows, 4);
    EXPECT_EQ(last_day.min_ms, 9.8);
    EXPECT_EQ(last_day.max_ms, 250.0);
    // The mean weighs each hour's by its replies; the outage hour has none.
    EXPECT_NEAR(*last_day.mean_ms, (14.2 * 35000 + 13.9 * 35100 + 31.5 * 31500) / (35000 + 35100 + 31500), 1e-9);
    EXPECT_EQ(last_day.losses, 12 + 3500 + 360);
    // Probes are replies and losses together: the outage hour adds 360 probes here though it adds
    // nothing to the mean above.
    EXPECT_EQ(probes(last_day), 35012 + 35100 + 35000 + 360);
    EXPECT_TRUE(last_day.outage);
    // The whole day lost 603 of its 71353 probes, 0.8 %, so the flag comes from one of its hours
    // and not from the share of the day.
    EXPECT_TRUE(days[1].outage) << "the 60 % hour";
    // The last row lost nothing, so a day made of it alone is no outage. Empty histograms are
    // allowed: a bucket can be built without them.
    EXPECT_FALSE(consolidate({rows.back()}, period::day, {}, {}).front().outage);

    // 2023-12-31 is a Sunday: two weeks.
    const std::vector<bucket> weeks = consolidate(rows, period::week, {}, merge_histograms(rows, period::week));
    // Weeks start on Monday. The first begins on 2023-12-25 and takes in the four rows of the
    // Sunday, the second begins on 2024-01-01 with the other three.
    ASSERT_EQ(weeks.size(), 2u);
    EXPECT_EQ(format_local(weeks[0].start), "2023-12-25 00:00");
    EXPECT_EQ(format_local(weeks[1].start), "2024-01-01 00:00");
    EXPECT_EQ(weeks[1].rows, 3);
}

// A row that cannot be read costs one line on stderr that names the column and the value, while
// the status stays 0 and the other rows are reported. The cases cover both values that are wrong
// in themselves, such as a negative count, and values that contradict each other, such as
// latencies in an hour without a reply.
TEST_F(Report, SkipsARowItCannotReadAndReportsTheRest) {
    // Tables that other tools made: no declared types, so values stay as they were written.
    const std::string untyped = "CREATE TABLE HourlyReport (max_latency_ms, min_latency_ms, mean_latency_ms, "
                                "over_100ms, losses, replies, report_date, report_hour)";
    // The values stand in the table's order: maximum, minimum, mean, replies over 100 ms, losses,
    // replies, date, hour. So '20,10,15,0,1,2147483647' is one loss and 2147483647 replies,
    // together 2147483648 probes, one more than a 32-bit int holds. Hour 4294967299 is 2^32 + 3
    // and would pass for hour 3 if it were cut to 32 bits.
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
        // Starting again for each case makes the added row the eighth once more, which is the
        // number the skip line has to name.
        service::reset_sandbox();
        report::write_database(fixture, std::string(night) + "INSERT INTO HourlyReport VALUES (" + c.values + ")",
                               c.table);
        // Seven outputs read the same rows, and each has to skip the bad one in the same words;
        // none may fail or stay silent because it uses fewer columns.
        for (const std::string& arguments : {std::string("--format csv"), std::string(), std::string("--format json"),
                                             std::string("--outages"), std::string("--by day"),
                                             std::string("--format prometheus"), "--svg " + report::work_path("chart.svg")}) {
            // The latest row for Prometheus, whatever the window.
            const std::string window = arguments == "--format prometheus" ? "" : " --since 2023-12-31 --until 2024-12-31";
            const report::run_result run = run_report("--db " + fixture + window + " " + arguments, c.prefix);
            ASSERT_EQ(run.status, 0) << c.name << ", " << arguments << ": " << run.err;
            const std::string skip_line =
                c.skipped.empty() ? "" : "brindlemoor-report: " + fixture + ": row 8 skipped: " + c.skipped + "\n";
            // Compared whole: a row that can be read must leave stderr empty, and a skipped row
            // must be named once, even where an output goes over the rows several times.
            EXPECT_EQ(run.err, skip_line) << c.name;
            if (arguments == "--format csv") {
                // The text begins after the start and end columns, so it holds in the Berlin case
                // as well as in UTC.
                EXPECT_NE(run.out.find(",35150,35150,0,0,0,9.7,12.9,70,,,,,,,,,,,,,,,,\n"), std::string::npos)
                    << c.name << ": the other rows are reported";
                if (!c.read.empty()) {
                    EXPECT_NE(run.out.find(c.read), std::string::npos) << c.name << "\n" << run.out;
                }
            }
            if (arguments == "--format json") {
                const std::string json = report::work_path("report.json");
                service::write_file(json, run.out);
                // json.load takes the whole output or fails, so a skipped row must not leave a
                // stray comma behind, nor an infinite value a bare inf. The exit status of python3
                // comes back through std::system.
                EXPECT_EQ(std::system(("python3 -c 'import json, sys; json.load(open(sys.argv[1]))' " + json).c_str()), 0)
                    << c.name << ": " << run.out;
            }
        }
    }
}

// A row's date and hour are local time without an offset, so on the day the clock goes back the
// stamp 2 fits two instants. These rows have no distribution and thus no stored instant, and the
// order of storage has to tell them apart: the first row stamped 2 covers 01:00–02:00 +02:00, the
// second 02:00–03:00 +02:00, and the row stamped 3 covers 02:00–03:00 +01:00.
TEST_F(Report, PlacesRowsOnRealTimeAcrossClockChanges) {
    struct stamp {
        const char* date;
        int hour;
        bool outage;  // no reply at all, else 30,000 replies
    };
    // Table lines carry the offset only on a day with a change, as the July case shows by its
    // absent +02:00, while CSV has it in all its times. A change must not look like a missing hour
    // either, hence the absent \"no row\".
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
            // A lost hour has NULL latencies, 360 losses and no reply; the other kind has 30,000
            // replies and no loss, so a probe count in the output tells which of two rows stamped
            // alike is shown.
            sql += std::string("INSERT INTO HourlyReport VALUES (") +
                   (row.outage ? "NULL,NULL,NULL,0,360,0" : "20,10,15,0,0,30000") + ",'" + row.date + "'," +
                   std::to_string(row.hour) + ");";
        }
        service::reset_sandbox();
        report::write_database(fixture, sql);
        // The zone is set for the binary alone; this process stays on UTC, in which no hour comes
        // twice.
        const report::run_result run = run_report("--db " + fixture + " " + c.window, "TZ=Europe/Berlin");
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.name;
        expect_texts(run, c.name, c.lines, c.absent);
    }
}

// Both rows have NULL latencies, so the latencies cannot tell a dead line from an hour in which
// nothing counted: the losses have to. The rows are added to those of the night, which the window
// on February 1 leaves out.
TEST_F(Report, AnHourIsAnOutageOnlyWithLossesAndNoValidReply) {
    // Replies all under 0.1 ms count nowhere: no loss, and no valid reply either.
    report::write_database(fixture, "INSERT INTO HourlyReport VALUES (NULL,NULL,NULL,0,0,0,'2024-2-1',10);"
                                    "INSERT INTO HourlyReport VALUES (NULL,NULL,NULL,0,360,0,'2024-2-1',11);");
    const report::run_result table = run_report("--db " + fixture + " --since 2024-02-01T09:00 --until 2024-02-01T11:00");
    EXPECT_NE(table.out.find("2024-02-01 09:00\u201310:00        0     0.0       0   no valid reply\n"), std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("2024-02-01 10:00\u201311:00      360   100.0       0   no reply: outage\n"),
              std::string::npos)
        << table.out;
    const report::run_result outages =
        run_report("--db " + fixture + " --since 2024-02-01T09:00 --until 2024-02-01T11:00 --outages --format csv");
    // The whole output is compared, so the hour without losses may appear neither as a span of its
    // own nor as part of the one after it.
    EXPECT_EQ(outages.out, "start,end,down_from,down_to,hours,down_s,probes,losses,loss_percent\n"
                           "2024-02-01T10:00+00:00,2024-02-01T11:00+00:00,,,1,,360,360,100\n");
}

// Latencies of an hour: count of them, evenly from low to high, in the order given.
std::vector<std::string> replies(int count, double low, double high) {
    std::vector<std::string> records;
    // Dividing by count - 1 puts the last value on high itself, so count has to be 2 or more. A
    // call with 1000, 20 and 40 steps by 20 / 999 = 0.02002 ms, which is also the jitter expected
    // of that hour.
    for (int i = 0; i < count; ++i) records.push_back(format_text("%.3f", low + (high - low) * i / (count - 1)));
    return records;
}

// The small hour can be worked out by hand. Its mean is (10 + 14 + 12 + 20) / 4 = 14; the squared
// deviations 16, 0, 4 and 36 add up to 56, and the root of 56 / 4 is 3.7417. Jitter is the mean
// step between successive replies, (4 + 2 + 8) / 3 = 4.667: the loss between 10 and 14 is passed
// over and does not break the pair.
TEST_F(Report, ShowsEachHoursDistributionWhereItExists) {
    // An hour from before the distributions, then two with theirs: 10, 14, 12 and 20 ms with a
    // loss among them, and 1,000 replies from 20 to 40 ms.
    std::vector<std::string> first = {"10", "LOSS", "14", "12", "20"};
    report::write_database(fixture, "INSERT INTO HourlyReport VALUES (30,9,15,0,0,30000,'2024-5-1',10);" +
                                        report::hour_sql(first, "2024-5-1", 11, 1714561200, 0) +
                                        report::hour_sql(replies(1000, 20, 40), "2024-5-1", 12, 1714564800, 0));
    // The stamps passed to hour_sql are the ends of the hours: 1714561200 is 11:00 UTC, so that
    // row shows as 10:00–11:00. The oldest row has no distribution, so its median, p95 and jitter
    // stay blank; in the day it still counts towards the probes and the mean.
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
        // The Prometheus case goes without the window, because the command refuses --until
        // together with that format.
        const std::string arguments = std::string(c.arguments) == "--format prometheus" ? "--db " + fixture + " " + c.arguments
                                                                                          : window + " " + c.arguments;
        const report::run_result run = run_report(arguments);
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.arguments;
        for (const std::string& text : c.contains)
            EXPECT_NE(run.out.find(text), std::string::npos) << c.arguments << ": " << text << "\n" << run.out;
    }
}

// A distribution names its row by report_rowid, but rowids may change: VACUUM can number the rows
// of a table without an integer primary key anew, and a .dump leaves rowids out. Each distribution
// also holds its hour's date, hour and counts. What the report prints after such a change has to
// be, byte for byte, what it printed before, less the hours deleted.
TEST_F(Report, DistributionsStayWithTheirHoursThroughMaintenance) {
    // The README's sample day, then the hours a report shows of it after what operators do.
    const std::string day = report::work_path("day.db"), copy = report::work_path("copy.db");
    report::write_database(day, service::read_file(BRINDLEMOOR_SOURCE_DIR "/docs/sample-history.sql"));
    const std::string window = " --since 2024-03-04T12:00 --until 2024-03-05T12:00 --format csv";
    const report::run_result before = run_report("--db " + day + window);
    ASSERT_EQ(before.status, 0) << before.err;
    std::vector<std::string> lines;
    // Each line keeps its newline, so lines put together again can be compared with the output of
    // a later run as they are. A last piece without a newline would be dropped, and the count of
    // lines below would show it.
    for (size_t at = 0, end; (end = before.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(before.out.substr(at, end - at + 1));
    ASSERT_EQ(lines.size(), 24u);  // the heading and 23 hours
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
        // The dump creates its tables, which would fail on those that the case before left in the
        // copy.
        fs::remove(copy);
        ASSERT_EQ(std::system(c.command.c_str()), 0) << c.name;
        const report::run_result after = run_report("--db " + copy + window);
        EXPECT_EQ(after.status, 0) << c.name;
        EXPECT_EQ(after.err, "") << c.name;
        EXPECT_EQ(after.out, c.shown) << c.name;
    }
}

// 1729990800 is 01:00 UTC, in Berlin 02:00 at +01:00, the second time that clock shows 2 on this
// day. The hour that ends there began at 02:00 while the offset was still +02:00, which is the
// label expected. With one row stored, the order of storage could not decide between the two
// hours.
TEST_F(Report, PlacesARowByTheInstantItsDistributionWasStored) {
    // One row stamped 02:00 on the day the clock goes back: the instant says it is the second one.
    report::write_database(fixture, report::hour_sql({"15"}, "2024-10-27", 2, 1729990800, 3600));
    const report::run_result run = run_report("--db " + fixture + " --since 2024-10-27 --until '2024-10-27 04:00'",
                                              "TZ=Europe/Berlin");
    EXPECT_NE(run.out.find("2024-10-27 02:00\u201303:00 +02:00        1"), std::string::npos) << run.out;
}

// The row itself is sound in each case, so only its distribution goes: the status stays 0, a line
// on stderr says why, and the CSV has the row's own figures followed by empty cells. A histogram
// that can be read is still checked against the row, as with the 7 replies it counts where the row
// has 4.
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
        // report_rowid is written as 1, which fits because the sandbox was reset and this is the
        // first row stored.
        report::write_database(fixture, "INSERT INTO HourlyReport VALUES (20,10,14,0,1,4,'2024-5-1',11);"
                                        "INSERT INTO HourlyDistribution " + report::distribution_columns + " VALUES (1," +
                                        c.distribution + ")");
        const report::run_result run = run_report("--db " + fixture + " --since 2024-05-01 --format csv");
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.err, "brindlemoor-report: " + fixture + ": row 1 shown without its distribution: " + c.shown + "\n")
            << c.name;
        EXPECT_NE(run.out.find(",5,4,1,20,0,10,14,20,,,,,,,,,,,,,,,,\n"), std::string::npos) << c.name << "\n" << run.out;
    }
}

// Here the whole row is left out, where a bad median or histogram costs only the distribution: the
// instant is what places the row. The date and hour stamped on it, 2024-5-1 and 11, do not take
// the instant's place, so the hour from 10:00 must be absent from the output.
TEST_F(Report, SkipsARowWhoseStampCannotBePlaced) {
    // Milliseconds for seconds, the largest integer, and a time before 1970: no window holds them.
    for (const char* stamp : {"1714561200000", "9223372036854775807", "-1"}) {
        service::reset_sandbox();
        report::write_database(fixture, std::string("INSERT INTO HourlyReport VALUES (20,10,14,0,1,4,'2024-5-1',11);"
                                                    "INSERT INTO HourlyDistribution ") +
                                            report::distribution_columns + " VALUES (1," + stamp +
                                            ",3600,12,20,20,20,1,1,'1000:4','2024-5-1',11,4,1)");
        const report::run_result run = run_report("--db " + fixture + " --since 2024-05-01 --format csv");
        EXPECT_EQ(run.status, 0) << stamp;
        EXPECT_EQ(run.err, "brindlemoor-report: " + fixture + ": row 1 skipped: stamp_utc '" + stamp +
                               "' cannot be placed: it is no time in seconds from 1970 to 9999\n")
            << stamp;
        EXPECT_EQ(run.out.find("2024-05-01T10:00"), std::string::npos) << stamp << "\n" << run.out;
    }
}

// An hour as the service stores it, with the time of its probes: replies of 15 ms and losses,
// and its times as the columns hold them (seconds; the longest gap's start and the last failure
// may be NULL).
std::string timed_hour_sql(const std::string& date, int hour, long long stamp_utc, int replies, int losses,
                           const std::string& times) {
    // All replies are 15 ms, so minimum, mean and maximum agree and hours differ only in their
    // counts and times. Probes that failed have to be passed in among the losses, since a log
    // record is either a latency or LOSS.
    std::vector<std::string> records(static_cast<size_t>(replies), "15");
    records.insert(records.end(), static_cast<size_t>(losses), "LOSS");
    // After hour_sql the last row inserted is the one in HourlyDistribution, which the update
    // finds by its rowid; another insert in between would send the times to the wrong row. times
    // needs ten values in the order of the columns named.
    return report::hour_sql(records, date, hour, stamp_utc, 0) +
           "UPDATE HourlyDistribution SET (first_probe_utc, last_probe_utc, probe_s, down_s, no_reply_s, "
           "longest_gap_start_utc, longest_gap_s, failed_probes, failed_s, last_failure) = (" + times +
           ") WHERE rowid = last_insert_rowid();";
}

// 2024-06-01, UTC: a service started at 09:54; 30 minutes down with about 2 % of probes lost; an
// hour in which no probe could probe; scattered losses; and 25 minutes down across 14:00.
std::string timed_day() {
    // 1717236000 is 10:00 UTC, and each row's stamp is also the end of its last probe. The first
    // outage starts at 1717236750, 10:12:30, and lasts 1800.5 s, to 10:43:00.5. The second starts
    // at 1717249200, 13:40:00, runs for 1200 s to the top of the hour and goes on there for
    // another 330 s, to 14:05:30, as two rows that have to be joined.
    return timed_hour_sql("2024-6-1", 10, 1717236000, 350, 0, "1717235650, 1717236000, 350, 0, 0, NULL, NULL, 0, 0, NULL") +
    timed_hour_sql("2024-6-1", 11, 1717239600, 9000, 180,
                   "1717236000, 1717239600, 3600, 1800, 1810, 1717236750, 1800.5, 0, 0, NULL") +
    timed_hour_sql("2024-6-1", 12, 1717243200, 0, 3600,
                   "1717239600, 1717243200, 3600, 0, 0, NULL, NULL, 3600, 3600, 'ping: connect: Network is unreachable'") +
    timed_hour_sql("2024-6-1", 13, 1717246800, 1000, 5, "1717243200, 1717246800, 3600, 0, 10, 1717244000, 2, 0, 0, NULL") +
    timed_hour_sql("2024-6-1", 14, 1717250400, 2000, 120,
                   "1717246800, 1717250400, 3600, 1200, 1200, 1717249200, 1200, 0, 0, NULL") +
    timed_hour_sql("2024-6-1", 15, 1717254000, 3000, 33, "1717250400, 1717254000, 3600, 330, 330, 1717250400, 330, 2, 1.5, "
                                                         "'sh: 1: ping: not found'");
}

// Where a row has probe times, the time the line was down decides and not the share of losses: the
// hour from 10:00 is an outage with 2 % lost, while the hour whose 3600 probes all failed is none,
// as nothing was measured in it. Failed probes are stored among the losses and taken out again for
// the loss figures.
TEST_F(Report, DowntimeDecidesOutagesAndFailuresStandApart) {
    report::write_database(fixture, timed_day());
    const std::string window = "--db " + fixture + " --since 2024-06-01T09:00 --until 2024-06-01T15:00 ";
    // The limit in minutes is held against each hour and not against the joined span: with 21
    // minutes the span of 25.5 goes, since its hours were down for 20 and 5.5. That span has 2120
    // + 3033 - 2 failed = 5151 probes, of which 120 + 31 were lost, 2.9 %.
    const struct {
        std::string arguments;
        std::vector<std::string> contains, absent;
    } cases[] = {
        {"",
         {"Hour                     Probes  Loss % Down min  >100ms",
          // Started at 09:54: the part of the hour it covers.
          "2024-06-01 09:54\u201310:00      350     0.0      0.0       0    15.00",
          "2024-06-01 10:00\u201311:00     9180     2.0     30.0       0    15.00",
          "2024-06-01 11:00\u201312:00     3600     0.0      0.0       0   not measured   could not probe: ping: connect: "
          "Network is unreachable (3600 probes, 3600.0 s)\n",
          "2024-06-01 14:00\u201315:00     3033     1.0      5.5       0    15.00",
          "could not probe: sh: 1: ping: not found (2 probes, 1.5 s)\n"},
         {"Lines without a Down figure", "no reply: outage"}},
        // The spans from when the line went down to when it came back: neither the failed hour nor
        // the scattered losses.
        {"--outages",
         {"Outages: hours down 1 min or more",
          "2024-06-01 10:12  2024-06-01 10:43      1     30.0    9180     2.0\n",
          "2024-06-01 13:40  2024-06-01 14:06      2     25.5    5151     2.9\n"},
         {"11:00", "12:00  "}},
        {"--outages --outage-minutes 21", {"2024-06-01 10:12  2024-06-01 10:43"}, {"13:40"}},
        {"--outages --format csv",
         {"start,end,down_from,down_to,hours,down_s,probes,losses,loss_percent\n",
          "2024-06-01T10:00+00:00,2024-06-01T11:00+00:00,2024-06-01T10:12+00:00,2024-06-01T10:43+00:00,1,1800,9180,180,"},
         {}},
        {"--format csv",
         {",1717236000,1717239600,3600,1800,1810,1717236750,1800.5,0,0,\n",
          "2024-06-01T11:00+00:00,2024-06-01T12:00+00:00,3600,0,0,,0,",
          ",3600,3600,ping: connect: Network is unreachable\n"},
         {}},
        {"--format json", {"\"down_s\": 1800, \"no_reply_s\": 1810, \"longest_gap_start_utc\": 1717236750, \"longest_gap_s\": 1800.5, "
                           "\"failed_probes\": 0, \"failed_s\": 0, \"last_failure\": null}",
                           "\"failed_probes\": 3600, \"failed_s\": 3600, \"last_failure\": \"ping: connect: Network is unreachable\"}"},
         {}},
        {"--by day", {"2024-06-01      6     19288     2.1     55.5       0", "could not probe (3602 probes, 3601.5 s)"}, {}},
    };
    // The day's line shows the two ways of counting side by side: its 19288 probes include the
    // 3602 that failed, but its loss is taken over the rest, 336 / 15686 = 2.1 %.
    for (const auto& c : cases) {
        const report::run_result run = run_report(window + c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.arguments;
        expect_texts(run, c.arguments, c.contains, c.absent);
    }
    // The latest row ends at 15:00. Of its 33 stored losses 2 are failed probes, hence 31 losses.
    const report::run_result metrics = run_report("--db " + fixture + " --format prometheus");
    for (const char* sample : {"brindlemoor_hour_down_seconds 330\n", "brindlemoor_hour_failed_probes 2\n",
                               "brindlemoor_hour_failed_seconds 1.5\n", "brindlemoor_hour_losses 31\n",
                               "brindlemoor_hour_longest_gap_seconds 330\n"})
        EXPECT_NE(metrics.out.find(sample), std::string::npos) << sample << "\n" << metrics.out;
}

// Rows without distributions, as older versions stored them, were stored in time order: a window
// reads its own rows alone, so that a row that cannot be read, years before, is not even looked at.
TEST_F(Report, AWindowReadsOnlyItsOwnRows) {
    // The mean of -5 makes this row unreadable, so reading it would put a line on stderr. An empty
    // stderr in the first two runs thus proves that it was left alone, and the last run, whose
    // window reaches back to 2020, shows that the line does come when the row is read.
    std::string sql = "INSERT INTO HourlyReport VALUES (20,10,-5,0,0,100,'2020-1-1',5);";
    for (int day = 1; day <= 28; ++day)
        for (int hour = 0; hour < 24; ++hour)
            sql += format_text("INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-2-%d',%d);", day, hour);
    const std::string db = report::work_path("window.db");
    report::write_database(db, sql);
    const report::run_result day = run_report("--db " + db + " --since 2024-02-10 --until 2024-02-11");
    EXPECT_EQ(day.status, 0) << day.err;
    EXPECT_EQ(day.err, "");
    EXPECT_NE(day.out.find("2024-02-10 23:00\u201324:00      100"), std::string::npos) << day.out;
    EXPECT_EQ(day.out.find("no row"), std::string::npos) << day.out;
    const report::run_result latest = run_report("--db " + db + " --format prometheus");
    EXPECT_EQ(latest.err, "");
    // 1709161200 is 2024-02-28 23:00 UTC, the stamp of the last row stored.
    EXPECT_NE(latest.out.find("brindlemoor_hour_end_timestamp_seconds 1709161200\n"), std::string::npos) << latest.out;
    const report::run_result all = run_report("--db " + db + " --since 2019-12-31 --until 2024-02-29 --format csv");
    EXPECT_NE(all.err.find("row 1 skipped: mean_latency_ms '-5.0' is no round-trip time"), std::string::npos) << all.err;
    // One line for the heading and one for each of the 672 hours of February: the skipped row
    // gives no line, and neither do the hours without a row in the four years between.
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 1 + 28 * 24);
}

// The local date and hour that a row ending at end is stamped with, in UTC.
std::pair<std::string, int> stamp_of(long long end) {
    const std::time_t seconds = end;
    std::tm utc{};
    // tm_year counts from 1900 and tm_mon from 0. %d leaves single digits without a zero, as in
    // the dates of the other rows, such as 2024-5-1.
    gmtime_r(&seconds, &utc);
    return {format_text("%d-%d-%d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday), utc.tm_hour};
}

// May 2024 in UTC, an hour a row with its distribution as the service stores them, but for three
// odd rows: the hour that ends on the 15th at 12:00 stored last, as by a clock set back by days; a
// row ten days ahead, stored on the 29th by a clock that ran ahead for a day; and one stamped hour
// 24, by hand, on the 5th.
std::string odd_month() {
    // 2024-05-01 00:00 UTC. h counts the hours that have ended since, so h = 1 is the row stamped
    // 01:00, and h = 14 * 24 + 12 the one that ends on the 15th at 12:00.
    const long long may = 1714521600;
    std::string sql, late;
    for (int h = 1; h <= 30 * 24; ++h) {
        const auto [date, hour] = stamp_of(may + h * 3600LL);
        const std::string row = report::hour_sql({"12", "14"}, date, hour, may + h * 3600LL, 0);
        (h == 14 * 24 + 12 ? late : sql) += row;
        // 120 rows are stored by now, so this one becomes row 121, the number that the expected
        // skip lines name.
        if (h == 5 * 24) sql += "INSERT INTO HourlyReport VALUES (20,10,15,0,0,2,'2024-5-5',24);";
        // 39 days and 12 hours after the start of May is June 9, 12:00. The rows of the 30th of
        // May follow it, so from here on neither the last row stored nor the highest rowid is the
        // latest hour.
        if (h == 29 * 24) sql += report::hour_sql({"30"}, "2024-6-9", 12, may + (39 * 24 + 12) * 3600LL, 0);
    }
    // The row held back comes after all others, so a search that expects rowids to rise with time
    // would miss it.
    return sql + late;
}

// A row with a distribution stands at the instant stored with it, so none of the odd rows may move
// its neighbours, hide them or leave a gap. The row stamped 24 has no distribution and cannot be
// placed; it is named where the window reads the rows around it, and the window of the 14th to the
// 16th says nothing of it.
TEST_F(Report, EveryRowStandsAtItsOwnHourWhateverTheOrderItWasStoredIn) {
    const std::string db = report::work_path("odd-month.db");
    report::write_database(db, odd_month());
    // Later than the row of June 9, because the command refuses a --since that lies in the future.
    const std::string after_all = report::clock_at("2024-06-20 00:00:00");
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
        {"--format prometheus", report::clock_at("2024-05-31 00:20:00"),
         {"brindlemoor_hour_end_timestamp_seconds 1717113600\n"}, {}, ""},
    };
    for (const auto& c : cases) {
        // Under the clock of 2024-05-31 00:20 the row of June 9 is still to come, so the latest
        // hour is the one that ended at 1717113600, midnight of May 31.
        const report::run_result run = run_report("--db " + db + " " + c.arguments, c.clock);
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.err, c.err) << c.arguments;
        expect_texts(run, c.arguments, c.contains, c.absent);
    }
    const report::run_result month =
        run_report("--db " + db + " --since 2024-05-01 --until 2024-05-31 --format csv", after_all);
    // The heading and 720 hours: the row stored last must be neither lost nor given twice.
    EXPECT_EQ(std::count(month.out.begin(), month.out.end(), '\n'), 1 + 30 * 24) << "every hour of the month, once";
}

// Statements the report's connections prepare, with their values, as they run.
std::vector<std::string> traced;
// For SQLITE_TRACE_STMT the third argument is the prepared statement. sqlite3_expanded_sql puts
// the bound values into its text, so that the text can be run again on its own. The string belongs
// to the caller and goes back through sqlite3_free; null comes when memory runs out or the text
// would be too long, and such a statement is left out.
int trace_statement(unsigned, void*, void* statement, void*) {
    if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement))) {
        traced.emplace_back(sql);
        sqlite3_free(sql);
    }
    return 0;
}
// SQLite calls this for each connection opened while it is registered. It adds no functions to the
// connection, only the trace, and has to return SQLITE_OK, as an error here would make the opening
// fail.
int trace_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace_statement, nullptr);
    return SQLITE_OK;
}

// The number of rows returned does not show how many were looked at, so the test takes the
// statements read_history really runs and asks SQLite for the plan of each. Both ways of reading
// are covered, a window of one day out of a month and the latest row alone.
TEST_F(Report, ReadsAWindowWithoutScanningATable) {
    const std::string db = report::work_path("odd-month.db");
    report::write_database(db, odd_month());
    // sqlite3_auto_extension takes a pointer to a function without arguments, yet SQLite calls it
    // with the three that trace_connection declares, hence the cast.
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
        // Taken back before the ASSERT, which could otherwise leave the test with the hook in
        // place. Connections opened from here on are not traced, so traced does not grow while the
        // loop below walks over it.
        sqlite3_cancel_auto_extension(entry);
        ASSERT_TRUE(read) << error;
        EXPECT_FALSE(read->rows.empty());
        EXPECT_LT(read->rows.size(), 100u) << "more rows read than the window holds";
        // Guards the loop below: if the hook had recorded nothing, there would be no plan to check
        // and the test would pass.
        ASSERT_GE(traced.size(), 5u);
        for (const std::string& statement : traced) {
            // The plan of each statement that reads a table of rows searches it, by its rowid or an index.
            if (statement.find("HourlyReport") == std::string::npos &&
                statement.find("HourlyDistribution") == std::string::npos)
                continue;
            for (const std::string& step : service::query("EXPLAIN QUERY PLAN " + statement, db)) {
                for (const char* table : {"SCAN HourlyReport", "SCAN HourlyDistribution", "SCAN r", "SCAN d"}) {
                    // The name has to be followed by a blank or the end of the step; otherwise
                    // \"SCAN r\" would also match a longer table name that begins with r.
                    const size_t at = step.find(table);
                    EXPECT_FALSE(at != std::string::npos &&
                                 (at + std::strlen(table) == step.size() || step[at + std::strlen(table)] == ' '))
                        << statement << "\n" << step;
                }
            }
        }
    }
}

// The first two hours would change places under another rule. By share of losses the second is
// worse, 1 of 50 or 2 % against 18 of 30000 or 0.06 %; by downtime the first is, 180 s against
// none. Between the two hours without downtime, the one with a lost probe has to come before the
// calm one.
TEST_F(Report, PageRanksHoursByTheirDowntime) {
    // A three-minute outage and a few probes lost around it; a single lost probe in a calm hour,
    // a larger share of its fewer probes; an hour in which no probe could probe; a calm hour.
    const std::string db = report::work_path("downtime.db"), html = report::work_path("downtime.html");
    report::write_database(
        db, timed_hour_sql("2024-6-1", 11, 1717239600, 29982, 18,
                           "1717236000, 1717239600, 3600, 180, 190, 1717237000, 180, 0, 0, NULL") +
                timed_hour_sql("2024-6-1", 12, 1717243200, 49, 1,
                               "1717239600, 1717243200, 3600, 0, 10, 1717240000, 10, 0, 0, NULL") +
                timed_hour_sql("2024-6-1", 13, 1717246800, 0, 3600,
                               "1717243200, 1717246800, 3600, 0, 0, NULL, NULL, 3600, 3600, 'sh: 1: ping: not found'") +
                timed_hour_sql("2024-6-1", 14, 1717250400, 30000, 0,
                               "1717246800, 1717250400, 3600, 0, 0, NULL, NULL, 0, 0, NULL"));
    const report::run_result run =
        run_report("--db " + db + " --since 2024-06-01T10:00 --until 2024-06-01T14:00 --html " + html);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string page = service::read_file(html);
    const size_t outage = page.find("<li>2024-06-01 10:00\u201311:00: down 3 min, ");
    const size_t lost_probe = page.find("<li>2024-06-01 11:00\u201312:00: down 0 min, ");
    const size_t calm = page.find("<li>2024-06-01 13:00\u201314:00: down 0 min, ");
    ASSERT_NE(outage, std::string::npos) << page;
    ASSERT_NE(lost_probe, std::string::npos) << page;
    ASSERT_NE(calm, std::string::npos) << page;
    // Positions in the page stand for the ranking, so the three ASSERTs above have to come first:
    // npos is the largest size_t and would satisfy this comparison for an entry that is not there.
    EXPECT_LT(outage, lost_probe) << "the outage is the worst hour";
    EXPECT_LT(lost_probe, calm);
    EXPECT_EQ(page.find("<li>2024-06-01 12:00\u201313:00"), std::string::npos) << "an hour not measured is no worst hour";
    // In the heatmap, each cell's colour once, and each again in the legend.
    const size_t heatmap = page.find("<h2>Loss and latency by hour of the day</h2>");
    const std::string cells = page.substr(heatmap, page.find("</section>", heatmap) - heatmap);
    for (const char* colour : {"#fb6a4a\"", "#fcae91\"", "#9e9ac8\""}) {
        // Two is one cell and one legend box, so a colour given to a second hour fails as surely
        // as one given to none.
        size_t count = 0;
        for (size_t at = cells.find(colour); at != std::string::npos; at = cells.find(colour, at + 1)) ++count;
        EXPECT_EQ(count, 2u) << colour;
    }
}

// One bad value drops all ten of a row's times but neither the row nor the rest of its
// distribution. The four rows fail in different ways: a number too large for a time, text that is
// no number, a duration out of range, and two sound times in the wrong order.
TEST_F(Report, ProbeTimesThatAreNoTimeAreLeftOutOfTheirRow) {
    const std::string db = report::work_path("times.db");
    report::write_database(
        db, timed_hour_sql("2024-6-1", 11, 1717239600, 100, 0, "1e300, 1717239600, 3600, 0, 0, NULL, NULL, 0, 0, NULL") +
                timed_hour_sql("2024-6-1", 12, 1717243200, 100, 0, "'nan', 1717243200, 3600, 0, 0, NULL, NULL, 0, 0, NULL") +
                timed_hour_sql("2024-6-1", 13, 1717246800, 100, 0,
                               "1717243200, 1717246800, 3600, 0, 0, 1717243300, 1e300, 0, 0, NULL") +
                timed_hour_sql("2024-6-1", 14, 1717250400, 100, 0,
                               "1717250400, 1717246800, 3600, 0, 0, NULL, NULL, 0, 0, NULL"));
    for (const char* format : {"", "--format csv", "--outages", "--format json"}) {
        const report::run_result run =
            run_report("--db " + db + " --since 2024-06-01T10:00 --until 2024-06-01T14:00 " + format);
        // The lines are the same for each of the four outputs and come in the order of the rows.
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
            // The heading and four rows.
            EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 5) << run.out;
            // The four times 15 are the minimum, the mean, the maximum and the median; the last of
            // them comes from the distribution, which stays although its times are left out.
            EXPECT_NE(run.out.find("2024-06-01T10:00+00:00,2024-06-01T11:00+00:00,100,100,0,0,0,15,15,15,15,"),
                      std::string::npos)
                << run.out;
        }
    }
}

TEST_F(Report, AnOutageInTheHourSoFarStartsWithItsFirstLostProbe) {
    // From 10:00, a reply a second until 10:12:30; from then on no reply, a probe every ten seconds.
    const std::string sample_log = report::work_path("all-ping.log");
    // The two logs have to keep step, one line each for a probe. From 10:00:00 come 750 replies a
    // second apart, then from 10:12:30 45 losses of ten seconds each, so the last cycle ends at
    // 10:20:00, five seconds before the faked clock. The times file is in milliseconds, hence the
    // factor of 1000.
    std::string records, times;
    for (long long at = 1704103200; at < 1704103950; ++at)
        records += "12.5\n", times += std::to_string(at * 1000) + " 1000 R\n";
    for (long long at = 1704103950; at < 1704104400; at += 10)
        records += "LOSS\n", times += std::to_string(at * 1000) + " 10000 N\n";
    service::write_file(sample_log, records);
    // The command is given the sample log alone; the probe times stand in the same directory under
    // this name.
    service::write_file(report::work_path("all-ping-times.log"), times);
    const report::run_result run = run_report("--db " + fixture + " --sample-log " + sample_log +
                                                  " --since 2024-01-01T05:00 --outages --format json",
                                              report::clock_at("2024-01-01 10:20:05"));
    EXPECT_EQ(run.status, 0) << run.err;
    // start is the beginning of the hour that holds the outage, while down_from is the first lost
    // probe at 10:12:30, shown to the minute. The line is still down, so down_to is where the
    // probes end and not a recovery.
    EXPECT_NE(run.out.find("\"start\": \"2024-01-01T10:00+00:00\", \"end\": \"2024-01-01T10:20+00:00\", "
                           "\"down_from\": \"2024-01-01T10:12+00:00\", \"down_to\": \"2024-01-01T10:20+00:00\""),
              std::string::npos)
        << run.out;
}

// At 10:37 the last whole hour ended at 10:00, and the window is cut there although --until names
// a later day. The last row ends at 04:00, so six hours lack a row. Without the cut, hours and
// days that have not yet happened would be reported as missing.
TEST_F(Report, HoursStillToComeAreNoHoursWithoutARow) {
    // At 10:37, with no hour so far: the service is not probing.
    const std::string no_log = " --sample-log " + report::work_path("none.log");
    const struct {
        std::string arguments;
        std::vector<std::string> contains, absent;
    } cases[] = {
        {"--since 2024-01-01 --until 2024-01-03" + no_log, {"2024-01-01 04:00 \u2013 no row for 6 hours\n"},
         {"no row for 4", "2024-01-02"}},
        {"--since 2024-01-01 --until 2024-01-03 --by day", {"to 2024-01-01 10:00", "2024-01-01      3"}, {"no row"}},
    };
    for (const auto& c : cases) {
        const report::run_result run =
            run_report("--db " + fixture + " " + c.arguments, report::clock_at("2024-01-01 10:37:00"));
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
        expect_texts(run, c.arguments, c.contains, c.absent);
    }
}

// A quantile stored as a bucket's middle, before the service kept them within the hour's range,
// reads as no less than the hour's minimum: a single reply of 25 ms has a median of 25 ms.
TEST_F(Report, StoredQuantilesStayWithinTheHoursRange) {
    // The stored median and p90 of 24.8998 lie below the only reply, the p95 and p99 of 25.1 above
    // it; held between the minimum and the maximum, all four become 25. Jitter takes two replies,
    // so here it is NULL and its cell is empty.
    const std::string db = report::work_path("quantiles.db");
    report::write_database(db, "INSERT INTO HourlyReport VALUES (25,25,25,0,0,1,'2024-5-1',11);"
                               "INSERT INTO HourlyDistribution " + report::distribution_columns +
                               " VALUES (1,1714561200,0,24.8998,24.8998,25.1,25.1,0,NULL,'1028:1','2024-5-1',11,1,0)");
    const report::run_result run = run_report("--db " + db + " --since 2024-05-01 --until 2024-05-02 --format csv");
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(",1,1,0,0,0,25,25,25,25,25,25,25,0,"), std::string::npos) << run.out;
}

// --output writes the whole output to a new file beside the one named, and renames it over it.
TEST_F(Report, EveryFileItWritesIsReplacedWhole) {
    // Each file is written new beside its path and renamed over it: a link planted there is
    // replaced, and the file it names left as it was.
    const std::string window = " --since 2023-12-31T20:00 --until 2024-01-01T05:00 ";
    for (const std::string& output : {std::string(" --format prometheus --output"), window + "--svg",
                                      window + "--html"}) {
        const std::string file = report::work_path("written"), other = report::work_path("another");
        // Removes the file or link at the path itself and not what a link points to, which makes
        // room for the link planted two lines on: creating one fails where something already has
        // the name.
        fs::remove(file);
        service::write_file(other, "another's\n");
        fs::create_symlink(other, file);
        const report::run_result written = run_report("--db " + fixture + output + " " + file);
        EXPECT_EQ(written.status, 0) << output << ": " << written.err;
        EXPECT_EQ(written.out, "") << output;
        // Had the output been opened by its path and written in place, the link would have led to
        // this file.
        EXPECT_EQ(service::read_file(other), "another's\n") << output << ": the link was followed";
        EXPECT_FALSE(fs::is_symlink(file)) << output;
        EXPECT_GT(fs::file_size(file), 100u) << output;
        // Mode 0644. A rename keeps the mode of the new file, so it has to be readable for other
        // accounts by then.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
            << output;
        // A name that begins with \"written.\" would be a new file left lying beside its target.
        for (const auto& entry : fs::directory_iterator(report::work_path("")))
            EXPECT_FALSE(entry.path().filename().string().starts_with("written.")) << output << ": " << entry.path();
    }
    const std::string metrics = report::work_path("brindlemoor.prom");
    const report::run_result printed = run_report("--db " + fixture + " --format prometheus");
    const report::run_result written = run_report("--db " + fixture + " --format prometheus --output " + metrics);
    // Written to a file, the metrics are the same bytes that go to standard output without
    // --output.
    EXPECT_EQ(service::read_file(metrics), printed.out);
    const report::run_result nowhere = run_report("--db " + fixture + " --output /nonexistent/brindlemoor.prom");
    // 1 and not 2, which stands for a wrong command line: the options are sound, and the writing
    // fails.
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find("cannot write /nonexistent/brindlemoor.prom: No such file or directory"), std::string::npos)
        << nowhere.err;
}

// Days and weeks without a row are counted on the calendar: one of 23 or 25 hours is a day.
TEST_F(Report, DaysWithoutRowsAreCalendarDays) {
    // Counting by hours would go wrong in each case. March 31 has 23 hours, less than one day of
    // 24; October 27 and 28 have 25 + 24 = 49 for two days; and the week from March 25 has 167,
    // one short of seven times 24. A count rounded down would say 0 days or 0 weeks, which the
    // last check of the loop looks for.
    const struct {
        const char* name;
        std::string sql, window, line;
    } cases[] = {
        {"the spring change", "INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-3-30',12);"
                              "INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-4-1',12);",
         "--since 2024-03-30 --until 2024-04-01 --by day", "2024-03-31 \u2013 no row for 1 day\n"},
        {"the autumn change", "INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-10-26',12);"
                              "INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-10-29',12);",
         "--since 2024-10-26 --until 2024-10-29 --by day", "2024-10-27 \u2013 no row for 2 days\n"},
        {"a week with a change", "INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-3-20',12);"
                                 "INSERT INTO HourlyReport VALUES (20,10,15,0,0,100,'2024-4-3',12);",
         "--since 2024-03-18 --until 2024-04-07 --by week", "2024-03-25 \u2013 no row for 1 week\n"},
    };
    for (const auto& c : cases) {
        service::reset_sandbox();
        report::write_database(fixture, c.sql);
        const report::run_result run = run_report("--db " + fixture + " " + c.window, "TZ=Europe/Berlin");
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_NE(run.out.find(c.line), std::string::npos) << c.name << "\n" << run.out;
        EXPECT_EQ(run.out.find("for 0 "), std::string::npos) << c.name << "\n" << run.out;
    }
}

// Every value of the metrics reads back as the number the database holds, in its shortest plain
// decimals: milliseconds become seconds without the noise of a division.
TEST_F(Report, PrometheusValuesReadBackExactly) {
    // The row comes after those of the night and is the latest, so the metrics are its own. Its
    // loss ratio is 3 / 1003, which has no short decimal form and tests the other end from 0.7003.
    report::write_database(fixture, "INSERT INTO HourlyReport VALUES (700.3,0.7,61.87,9,3,1000,'2024-6-1',10);");
    const report::run_result run = run_report("--db " + fixture + " --format prometheus");
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* sample : {"{stat=\"mean\"} 0.06187\n", "{stat=\"max\"} 0.7003\n", "{stat=\"min\"} 0.0007\n",
                               "brindlemoor_hour_loss_ratio 0.0029910269192422734\n"})
        EXPECT_NE(run.out.find(sample), std::string::npos) << sample << "\n" << run.out;
    std::istringstream lines(run.out);
    int values = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#")) continue;
        // The value is what follows the last blank of a sample line.
        const std::string text = line.substr(line.rfind(' ') + 1);
        double value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars reads no leading blank or plus sign, and the check of end rejects anything
        // left over after the number.
        ASSERT_TRUE(error == std::errc() && end == text.data() + text.size()) << line;
        char shortest[64];
        const auto written = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::fixed);
        // to_chars without a precision gives the fewest digits that read back as the same double,
        // here without an exponent. If the text equals that, it carries no digits of rounding
        // noise.
        EXPECT_EQ(std::string(shortest, written.ptr), text) << line << ": not the shortest plain form";
        ++values;
    }
    // Keeps the loop from passing on output without samples.
    EXPECT_GE(values, 10);
}

// A sample log and the probe times beside it, as the service writes them: one probe a second
// from start_utc, the last record still being written.
void write_hour_so_far(const std::string& sample_log, long long start_utc) {
    // Five records stand against four times. The last record lacks its newline and its probe has
    // no time yet, as when the file is read in the middle of a write. 0.05 is a reply, R in the
    // times, but too quick to count among the valid ones.
    service::write_file(sample_log, "12.5\nLOSS\n14.5\n0.05\n13.");
    std::string times;
    // Each cycle lasts 1000 ms and start_utc moves on a second with it, so the last one ends four
    // seconds after the start given.
    for (const char* outcome : {"R", "N", "R", "R"})
        times += std::to_string(start_utc * 1000) + " 1000 " + outcome + "\n", start_utc += 1;
    service::write_file(report::work_path("all-ping-times.log"), times);
}

// A process the pid file names that is called brindlemoor, as the service is; it ends with the test.
struct running_service {
    int pid = 0;
    running_service() {
        // A copy of sleep under this file name makes the kernel list the process as brindlemoor.
        // It ends by itself after 60 seconds, so the runs that need it have to be done by then.
        const std::string binary = report::work_path("brindlemoor");
        std::filesystem::copy_file("/bin/sleep", binary, std::filesystem::copy_options::overwrite_existing);
        pid = fork();
        if (pid == 0) {
            execl(binary.c_str(), "brindlemoor", "60", nullptr);
            // Reached only if execl fails. _exit leaves without the exit handlers and buffered
            // output that the child shares with the test, which exit would run and write a second
            // time.
            _exit(127);
        }
        // Only the parent gets here, and pid is the child's number.
        service::write_file(config::pid_path, std::to_string(pid) + "\n");
    }
    // A copy would kill and wait for the same process twice, the second time perhaps one that has
    // been given the number since.
    running_service(const running_service&) = delete;
    ~running_service() {
        kill(pid, SIGKILL);
        // Until it is waited for, the killed child stays in the process table, and a look for its
        // pid would still find it.
        waitpid(pid, nullptr, 0);
        std::filesystem::remove(config::pid_path);
    }
};

// Three probes count: 12.5, the loss and 14.5, which gives 33.3 % lost, a mean of 13.50 and a
// jitter of 2.00. The record of 0.05 adds to none of these, yet its time does count:
// last_probe_utc is 1704105420, the end of the fourth cycle.
TEST_F(Report, EndsWithTheHourSoFar) {
    // Two replies, a loss, one too quick to count, and a last record still being written; the
    // last probe's cycle ends at 10:37:00.
    const std::string sample_log = report::work_path("all-ping.log");
    write_hour_so_far(sample_log, 1704105416);
    const std::string window = "--db " + fixture + " --sample-log " + sample_log;
    // Lives to the end of the test, so the pid file names a running process in each of the runs.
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
        {"--sample-log " + report::work_path("none.log"), {}, {"so far"}},
    };
    for (const auto& c : cases) {
        // The last case gives --sample-log a second time, and the later one, a file that does not
        // exist, takes effect.
        const report::run_result run = run_report(window + " " + c.arguments, report::clock_at("2024-01-01 10:37:00"));
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.arguments;
        expect_texts(run, c.arguments, c.contains, c.absent);
    }
}

// A log whose records ended long ago, or with no service running, is no hour so far.
TEST_F(Report, AStaleLogIsNoHourSoFar) {
    const std::string sample_log = report::work_path("all-ping.log");
    write_hour_so_far(sample_log, 1704105416);
    const std::string window = "--db " + fixture + " --sample-log " + sample_log;
    // The log is the same in all cases and its last cycle ends at 10:37:00; only the clock and the
    // service change. At that very minute the stopped service alone rules the hour out, a minute
    // later the age of the log does so although the service runs. The table then says since when
    // no probe was made, while JSON and the metrics leave the hour out.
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
        // Made anew in each turn where the case asks for it; at the end of the turn its destructor
        // ends the process and removes the pid file, so the case without a service finds neither.
        std::optional<running_service> service;
        if (c.service_runs) service.emplace();
        const report::run_result run = run_report(window + " " + c.arguments, report::clock_at(c.when));
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        expect_texts(run, c.name, c.contains, c.absent);
    }
}

// At the top of the hour, before the service stores the hour, the log still holds that hour: it
// is shown as that hour, once, and no hour goes without a row.
TEST_F(Report, AtTheTopOfTheHourTheLogIsStillTheHourBefore) {
    const std::string sample_log = report::work_path("all-ping.log");
    write_hour_so_far(sample_log, 1704106796);  // its last cycle ends at 11:00:00
    // Stamped 10, this row covers the hour before the one in the log. stored adds the row for
    // 10:00 to 11:00 with three replies, after which the log, still there, must not show that hour
    // a second time.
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
        // Both the log and the database have to be written again after this, for each case.
        service::reset_sandbox();
        write_hour_so_far(sample_log, 1704106796);
        report::write_database(fixture, c.sql);
        const running_service probing;
        // Prometheus gives the latest row, whatever the window.
        const std::string window = c.arguments == "--format prometheus" ? "" : " --hours 2";
        const report::run_result run = run_report("--db " + fixture + " --sample-log " + sample_log + window + " " +
                                                      c.arguments, report::clock_at("2024-01-01 11:00:05"));
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        expect_texts(run, c.name, c.contains, c.absent);
        // The first and the last place of the label are the same when it occurs once, and also
        // when it does not occur, as in the metrics.
        EXPECT_EQ(run.out.find("2024-01-01 10:00\u201311:00"), run.out.rfind("2024-01-01 10:00\u201311:00"))
            << c.name << ": the hour is shown twice\n" << run.out;
    }
}

// The fourth row is the hour of no reply, and with the rows after it cut off it is the latest. Its
// latencies are NULL, so their samples have to be missing altogether: a 0 would read as a very
// fast line. The loss ratio is 360 / 360 = 1.
TEST_F(Report, LatestOutageHourHasNoLatencyMetrics) {
    const std::vector<hour_row> rows = read_fixture();
    const std::string metrics = latest_prometheus({rows.begin(), rows.begin() + 4}, std::nullopt, false);
    EXPECT_NE(metrics.find("brindlemoor_hour_losses 360\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("brindlemoor_hour_loss_ratio 1\n"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("latency"), std::string::npos) << metrics;
    // Without a row there is no sample of an hour at all, rather than samples of 0.
    EXPECT_EQ(latest_prometheus({}, std::nullopt, false).find("brindlemoor_hour"), std::string::npos);
}

// The window is the 24 hours up to the last whole hour, so at 05:30 it runs from 05:00 to 05:00.
// The first row covers 20:00 to 21:00, which leaves 15 hours without a row before it.
TEST_F(Report, DefaultWindowIsTheLastDay) {
    const report::run_result run = run_report("--db " + fixture, report::clock_at("2024-01-01 05:30:00"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("brindlemoor, 2023-12-31 05:00 to 2024-01-01 05:00"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2023-12-31 05:00 \u2013 no row for 15 hours\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2024-01-01 03:00\u201304:00"), std::string::npos) << run.out;
}

// script runs the command on a pseudo-terminal, which makes it see a terminal although the output
// ends in a file; -e passes on its exit status, and /dev/null takes the recording. The last case
// runs the command directly with its output sent to a file. The zone comes from SetUp, as no
// prefix here sets one.
TEST_F(Report, ColourOnlyOnATerminalWithoutNoColor) {
    const std::string command = BRINDLEMOOR_REPORT_BINARY " --db " + fixture + " --since 2023-12-31 --until 2024-01-02";
    const struct {
        const char* name;
        std::string prefix, arguments;
        bool colour;
    } cases[] = {
        {"terminal", "", "script -qec '" + command + "' /dev/null", true},
        {"terminal, NO_COLOR", "NO_COLOR=1", "script -qec '" + command + "' /dev/null", false},
        {"pipe", "", command, false},
    };
    for (const auto& c : cases) {
        const std::string out = report::work_path("colour.out");
        ASSERT_EQ(std::system((c.prefix + " " + c.arguments + " > " + out).c_str()), 0) << c.name;
        const std::string text = service::read_file(out);
        EXPECT_NE(text.find("no reply: outage"), std::string::npos) << c.name;
        // ESC followed by a bracket begins a terminal control sequence, so its presence tells
        // coloured output from plain.
        EXPECT_EQ(text.find("\033[") != std::string::npos, c.colour) << c.name;
    }
}

// Status 2 is for a wrong command line, status 1 for a database that cannot be read. In both cases
// stdout has to stay empty, so that a script which takes the output gets no half report. Numbers
// have to be plain decimals, so 0x10 is refused and not read as 16 or 0.
TEST_F(Report, ErrorsSayWhatIsWrong) {
    const std::string no_table = report::work_path("empty.db");
    const std::string five_columns = report::work_path("five.db");
    ASSERT_EQ(std::system(("sqlite3 " + no_table + " 'CREATE TABLE Other (x)'").c_str()), 0);
    report::write_database(five_columns, "", "CREATE TABLE HourlyReport (a, b, c, d, e)");
    const std::string interrupted = report::work_path("interrupted.db");
    // A copy, so that the other cases still find the fixture without a journal.
    fs::copy_file(fixture, interrupted);
    // SQLite has to roll a hot journal back before it reads, and that takes a write to the
    // database, which a read-only connection cannot do.
    service::leave_hot_journal(interrupted);

    const struct {
        std::string arguments;
        int status;
        std::string message;
    } cases[] = {
        // Where the service has not yet made it: say so, and how to see whether it runs.
        {"--db /nonexistent/brindlemoor.db", 1,
         "brindlemoor-report: cannot open database /nonexistent/brindlemoor.db: unable to open database file; "
         "brindlemoor makes it when it starts: see whether it runs with 'systemctl status brindlemoor'\n"},
        {"--db " + no_table, 1, "brindlemoor-report: " + no_table + " has no table HourlyReport\n"},
        {"--db " + five_columns, 1, "brindlemoor-report: " + five_columns + ": table HourlyReport has 5 columns, not 8\n"},
        {"--db " + interrupted, 1,
         "brindlemoor-report: " + interrupted + ": an interrupted write left a hot journal (" + interrupted +
             "-journal) that a read-only reader cannot roll back; it clears when brindlemoor starts or stores its "
             "next row: restart the service to clear it now\n"},
        {"--bogus", 2, "unknown option --bogus"},
        {"-x", 2, "unknown option -x"},
        {"--hours", 2, "brindlemoor-report: --hours needs a value\n"},
        {"--db " + fixture + " --since", 2, "brindlemoor-report: --since needs a value\n"},
        {"--hours 0", 2, "--hours takes a whole number"},
        {"--hours 0x10", 2, "--hours takes a whole number of hours from 1 to 878400, not '0x10'"},
        {"--hours 12.5", 2, "--hours takes a whole number"},
        {"--since 2024-02-30", 2, "--since takes a date"},
        {"--since -999-01-01", 2, "--since takes a date such as 2024-01-31 or 2024-01-31 15:00, not '-999-01-01'"},
        {"--since dddd-dd-dd", 2, "--since takes a date such as 2024-01-31 or 2024-01-31 15:00, not 'dddd-dd-dd'"},
        {"--since 2999-01-01", 2, "brindlemoor-report: --since 2999-01-01 00:00 is in the future\n"},
        {"--until '2024-01-01 15:30'", 2, "--until takes a date"},
        {"--format xml", 2, "--format takes table, csv, json or prometheus"},
        {"--loss-threshold 101", 2, "--loss-threshold takes a percentage"},
        {"--loss-threshold 0x10", 2, "--loss-threshold takes a percentage"},
        {"--since 2024-01-02 --until 2024-01-01", 2, "--since must come before --until"},
        {"--format prometheus --outages", 2, "--format prometheus gives the latest row alone"},
        {"--svg chart.svg --outages", 2, "--svg draws the chart alone, without --outages, --format or --html"},
        {"--svg chart.svg --format csv", 2, "--svg draws the chart alone, without --outages, --format or --html"},
        {"--svg chart.svg --html page.html", 2, "--svg draws the chart alone"},
        {"--html page.html --by day", 2, "--html writes the page alone, without --outages, --format or --by"},
        {"--html page.html --format json", 2, "--html writes the page alone"},
        {"--sample-log", 2, "--sample-log needs a value"},
        {"--svg chart.svg --format table", 2, "--svg draws the chart alone"},
        {"--by month", 2, "--by takes hour, day or week, not 'month'"},
        {"--by day --format csv", 2, "--by consolidates the table alone"},
        {"extra", 2, "unexpected argument 'extra'"},
        // Thresholds that would make every hour an outage, and options the output has no use for.
        {"--loss-threshold 0", 2, "--loss-threshold takes a percentage above 0"},
        {"--outage-minutes 0", 2, "--outage-minutes takes minutes above 0"},
        {"--outage-minutes 61", 2, "--outage-minutes takes minutes above 0, up to 60"},
        {"--format prometheus --until 2024-01-01", 2, "--until does not apply to --format prometheus"},
        {"--format prometheus --hours 3", 2, "--hours does not apply to --format prometheus"},
        {"--hours 3 --since 2024-01-01", 2, "--hours and --since both say where the window starts"},
        {"--format csv --loss-threshold 3", 2, "--loss-threshold does not apply to --format csv"},
        {"--format json --outage-minutes 3", 2, "--outage-minutes does not apply to --format json"},
        {"--format prometheus --outage-minutes 3", 2, "--outage-minutes does not apply to --format prometheus"},
        {"--format csv --sample-log x.log", 2, "--sample-log does not apply to --format csv"},
        {"--svg chart.svg --sample-log x.log", 2, "--sample-log does not apply to --svg"},
        {"--by week --sample-log x.log", 2, "--sample-log does not apply to --by week"},
        {"--svg chart.svg --output x.svg", 2, "--svg names its own file: without --output"},
    };
    for (const auto& c : cases) {
        const report::run_result run = run_report(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments;
        // Searched and not compared, so a case may give only the start of a message; those that
        // end in a newline pin the end of the line as well.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.arguments;
    }
    // Opening the missing database must not create it: an empty file in its place would turn this
    // error into one about a missing table.
    EXPECT_FALSE(fs::exists("/nonexistent/brindlemoor.db"));
}

// A window that starts at the current hour holds no whole hour: the table still shows the hour
// so far, but a chart of it would have no width.
TEST_F(Report, AWindowOfNoLengthIsNoNumber) {
    // The last whole hour ended at 10:00, so a window from 10:00 has the same start and end, and a
    // position within it would be a division by zero.
    const std::string at_10_37 = report::clock_at("2024-01-01 10:37:00");
    const report::run_result table = run_report("--db " + fixture + " --since 2024-01-01T10:00", at_10_37);
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("brindlemoor, 2024-01-01 10:00 to 2024-01-01 10:00"), std::string::npos) << table.out;
    for (const char* output : {"--svg", "--html"}) {
        const report::run_result run =
            run_report("--db " + fixture + " --since 2024-01-01T10:00 " + output + " " + report::work_path("out"), at_10_37);
        EXPECT_EQ(run.status, 2) << output;
        EXPECT_NE(run.err.find(std::string(output) + " needs a window of an hour or more"), std::string::npos) << run.err;
        // The window is refused before the output is opened, so no empty file is left.
        EXPECT_FALSE(fs::exists(report::work_path("out"))) << output;
    }
    // An hour is the least that can be drawn. The rows of the night end at 04:00, so this chart
    // has no data at all, and its coordinates still have to be numbers.
    const report::run_result chart = run_report(
        "--db " + fixture + " --since 2024-01-01T09:00 --svg " + report::work_path("chart.svg"), at_10_37);
    EXPECT_EQ(chart.status, 0) << chart.err;
    EXPECT_EQ(service::read_file(report::work_path("chart.svg")).find("nan"), std::string::npos);
}

// The options are looked for together with the name of their value, so a change of either in the
// help text shows here.
TEST_F(Report, HelpDocumentsEveryOption) {
    const report::run_result run = run_report("--help");
    EXPECT_EQ(run.status, 0);
    for (const char* option : {"--db PATH", "--sample-log PATH", "--hours N", "--since DATE", "--until DATE",
                               "--outages", "--outage-minutes M", "--loss-threshold P", "--svg FILE", "--output FILE", "--html FILE", "--format F", "--by P",
                               "--help", "NO_COLOR", "Exit status"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

// The bytes and the time of the last change are both compared, since writing the same content
// again would show in the time alone. A journal, WAL or shared-memory file left beside the
// database would mean that the reader had opened it for more than reading.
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

// The real service writes the log here, in place of a test that writes it by hand. The report gets
// the same faked time as the service, since by the real clock the hour would be long past and the
// log stale.
TEST_F(ReportWhileRunning, ShowsTheHourSoFarWithinSecondsOfTheStart) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start();
    // The service starts in the background, so the report has to wait until there are records to
    // show.
    ASSERT_TRUE(service::wait_for_records(2));
    const report::run_result report = run_report("--db " + std::string(config::db_path),
                                                  "TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" FAKETIME_LIBRARY
                                                  " FAKETIME='@" + service::mid_hour + "'");
    EXPECT_EQ(report.status, 0) << report.err;
    // The counting fake ping's replies: 1.5 ms, 2.5 ms, ...
    EXPECT_NE(report.out.find("2023-07-14 10:00\u201310:20 so far"), std::string::npos) << report.out;
    // 1.50 ms is the first reply and so the minimum of the hour, however many probes have run by
    // now.
    EXPECT_NE(report.out.find("     1.50 "), std::string::npos) << report.out;
    EXPECT_EQ(service::stop(run.daemon), exit_service_done);
}

TEST_F(ReportWhileRunning, ServiceStoresItsRowWhileReportsRun) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    // The clock starts one second before the hour, so the service stores its row soon after the
    // first reports have run.
    const service::launch run = service::start({.env = service::berlin, .fake_time = "2023-07-14 14:59:59"});
    // Report after report across the top of the hour, each with the hour so far: the service
    // sums up and removes the sample log at 15:00 while reports read it, which gives the new
    // hour's records or none, never an error.
    int reports = 0;
    // Each call runs a report and then looks for the row, so reports fall before, around and after
    // the moment of storing, and the one that ends the loop began before the row was seen. EXPECT
    // inside the lambda records a failure without ending the wait.
    const bool stored = service::wait_until([&] {
        const report::run_result report = run_report("--db " + std::string(config::db_path),
                                                     "TZ=Europe/Berlin ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD="
                                                     FAKETIME_LIBRARY " FAKETIME='@2023-07-14 14:59:59'");
        EXPECT_EQ(report.status, 0) << report.err;
        EXPECT_EQ(report.err, "");
        ++reports;
        return !service::read_report_rows().empty();
    });
    EXPECT_TRUE(stored) << "after " << reports << " reports";
    // A handful of reports at least, so that a pass does not rest on a single one that ran well
    // before the hour.
    EXPECT_GT(reports, 5);
    EXPECT_EQ(service::stop(run.daemon), exit_service_done);
    // The hour is stored exactly once, also when reports were reading the database at that moment.
    EXPECT_EQ(service::read_report_rows().size(), 1u);
}

}  // namespace
