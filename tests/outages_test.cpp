// Outages: consecutive outage hours merged into spans, by downtime where the rows have it.
#include <gtest/gtest.h>

#include "history.hpp"
#include "outages.hpp"
#include "report_harness.hpp"

using namespace report;

namespace {

using Report = report_test;
// Raising the threshold can only shorten or drop spans: at 5 % the night starts at 22:00 with the
// hour of 10 % loss, at 50 % that hour falls out and the start moves to 23:00, and at 100 % only
// the hour without a reply is left.
TEST_F(Report, MergesConsecutiveLossyHoursIntoOutages) {
    const std::vector<hour_row> rows = read_fixture();
    const struct {
        double threshold;
        // The end is the end of the last hour, not its start, so a single hour from 23:00 ends at
        // 00:00.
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
        const std::vector<outage_span> spans = find_outages(rows, {}, {.loss_threshold_percent = c.threshold});
        // Stops the test on a wrong count, because the loop below indexes the expected spans by
        // the position of the found ones.
        ASSERT_EQ(spans.size(), c.spans.size()) << c.threshold;
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(format_local(spans[i].start), c.spans[i].first) << c.threshold;
            EXPECT_EQ(format_local(spans[i].end), c.spans[i].second) << c.threshold;
        }
    }
    // With the default thresholds the first span is the same three hours. Its probes and losses
    // are sums over them, 36360 and 4460, so its loss is about 12.3 %, not the average of 10, 100
    // and 60 %.
    const outage_span night_span = find_outages(rows, {}, {}).front();
    EXPECT_EQ(night_span.probes, 35000 + 360 + 1000);
    EXPECT_EQ(night_span.losses, 3500 + 360 + 600);
}

TEST_F(Report, AnHourIsAnOutageOnlyWithLossesAndNoValidReply) {
    // Replies all under 0.1 ms count nowhere: no loss, and no valid reply either.
    write_database(fixture, "INSERT INTO HourlyReport VALUES (NULL,NULL,NULL,0,0,0,'2024-2-1',10);"
                                    "INSERT INTO HourlyReport VALUES (NULL,NULL,NULL,0,360,0,'2024-2-1',11);");
    // A row carries the hour at which it ends: the one stored with 10 covers 09:00 to 10:00. The
    // window therefore starts at 09:00 to take in both rows.
    const run_result table = run_report("--db " + fixture + " --since 2024-02-01T09:00 --until 2024-02-01T11:00");
    // No probe was counted as answered or lost, so there is no loss to call an outage, but no
    // latency to show either.
    EXPECT_NE(table.out.find("2024-02-01 09:00\u201310:00        0     0.0       0   no valid reply\n"), std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("2024-02-01 10:00\u201311:00      360   100.0       0   no reply: outage\n"),
              std::string::npos)
        << table.out;
    const run_result outages =
        run_report("--db " + fixture + " --since 2024-02-01T09:00 --until 2024-02-01T11:00 --outages --format csv");
    // Only the second hour is listed. Its row has no timing, so the fields for when the line went
    // down, for how long and where it was seen stay empty, while the hour's own start and end are
    // given.
    EXPECT_EQ(outages.out, "start,end,down_from,down_to,hours,down_s,probes,losses,loss_percent,down_from_utc,down_to_utc,seen,gateway\n"
                           "2024-02-01T10:00+00:00,2024-02-01T11:00+00:00,,,1,,360,360,100,,,,\n");
}

// 2024-06-01, UTC: a service started at 09:54; 30 minutes down with about 2 % of probes lost; an
// hour in which no probe could probe; scattered losses; and 25 minutes down across 14:00.
std::string timed_day() {
    // Each row names the hour it ends in, then its end as a Unix time, replies and losses. The
    // quoted part holds the covered start and end, seconds covered, seconds down, seconds without
    // a reply, start and length of the longest gap, failed probes, seconds failed and the last
    // failure. The first row starts at 1717235650, 350 s before 10:00, which is 09:54:10.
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

// Failed probes are stored among the losses but are not the line's fault, so they count neither as
// losses nor as probes when a loss percentage is made. In the last hour 2 of the 33 losses failed:
// 31 of 3031 is 1.0 %.
TEST_F(Report, DowntimeDecidesOutagesAndFailuresStandApart) {
    write_database(fixture, timed_day());
    const std::string window = "--db " + fixture + " --since 2024-06-01T09:00 --until 2024-06-01T15:00 ";
    // Spans come from the longest gap, widened to whole minutes: 10:12:30 plus 1800.5 s ends at
    // 10:42:30.5 and shows as 10:43. The gap from 13:40 reaches 14:00, where the next begins, so
    // both hours join: 1200 + 330 s is 25.5 min. The limit of 21 minutes applies to each hour, not
    // to the span, so 20 and 5.5 min both fall short. The day's loss is 336 of 19288 - 3602
    // probes, 2.1 %.
    const struct {
        std::string arguments;
        // The absent texts matter as much: every row here has timing, so the note on lines without
        // a Down figure must not appear, and the hour in which all probes failed must not be
        // called an outage.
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
         {"start,end,down_from,down_to,hours,down_s,probes,losses,loss_percent,down_from_utc,down_to_utc,seen,gateway\n",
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
    for (const auto& c : cases) {
        const run_result run = run_report(window + c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
        // These rows are all valid, so a warning of any kind is a failure even when the output is
        // right.
        EXPECT_EQ(run.err, "") << c.arguments;
        expect_texts(run, c.arguments, c.contains, c.absent);
    }
    // Run without the window, since this format gives only the latest row, the hour from 14:00.
    // Its losses are 31: the 33 stored less the 2 probes that failed.
    const run_result metrics = run_report("--db " + fixture + " --format prometheus");
    for (const char* sample : {"brindlemoor_hour_down_seconds 330\n", "brindlemoor_hour_failed_probes 2\n",
                               "brindlemoor_hour_failed_seconds 1.5\n", "brindlemoor_hour_losses 31\n",
                               "brindlemoor_hour_longest_gap_seconds 330\n"})
        EXPECT_NE(metrics.out.find(sample), std::string::npos) << sample << "\n" << metrics.out;
}

// Where a kept outage reaches into an hour, it replaces the span worked out from that hour's row,
// so the same downtime is not listed twice.
TEST_F(Report, KeptOutagesShowToTheSecondWithWhereTheyWereSeen) {
    // 10:12:00.25 to 10:42:30.5 beyond the gateway; 13:40 to 13:59:50 at it; a blip of 20 s.
    write_database(fixture, timed_day() +
                                "INSERT INTO Outage VALUES (1717236720.25, 1717238550.5, 180, 'beyond the gateway', "
                                "'192.168.1.1', 10, 10);"
                                "INSERT INTO Outage VALUES (1717239000, 1717239020, 4, 'mixed', '192.168.1.1', 3, 1);"
                                "INSERT INTO Outage VALUES (1717249200, 1717250390, 125, 'at the gateway', "
                                "'fe80::1%eth0', 120, 0);");
    const std::string window = "--db " + fixture + " --since 2024-06-01T09:00 --until 2024-06-01T15:00 ";
    // The first lasts 1830.25 s, shown as 30.5 min, the last 1190 s, shown as 19.8. The blip at
    // 10:50 is under the default minute and is not listed. No kept outage reaches past 14:00, so
    // that hour still gives a span of its own, now starting at 14:00 and not joined to 13:40. A
    // limit of 25 minutes is held against each kept outage's own length and leaves only the first.
    const struct {
        std::string arguments;
        std::vector<std::string> contains, absent;
    } cases[] = {
        // The hours the kept outages reach into are theirs; the hour after keeps its own span.
        {"--outages",
         {"Outages: runs of probes without a reply, 1 min or more, and where they were seen; hours stored before",
          "2024-06-01 10:12:00  2024-06-01 10:42:31      1     30.5     180   100.0  beyond the gateway 192.168.1.1\n",
          "2024-06-01 13:40:00  2024-06-01 13:59:50      1     19.8     125   100.0  at the gateway fe80::1%eth0\n",
          "2024-06-01 14:00     2024-06-01 14:06         1      5.5    3031     1.0\n"},
         {"10:50", "2024-06-01 10:12  ", "13:40  "}},
        {"--outages --format csv",
         {",1717236720.25,1717238550.5,beyond the gateway,192.168.1.1\n", ",1717249200,1717250390,at the gateway,fe80::1%eth0\n"},
         {"mixed"}},
        {"--outages --format json", {"\"down_from_utc\": 1717236720.25, \"down_to_utc\": 1717238550.5, \"seen\": "
                                     "\"beyond the gateway\", \"gateway\": \"192.168.1.1\"}"},
         {}},
        {"--outages --outage-minutes 25", {"10:12:00"}, {"13:40:00"}},
    };
    for (const auto& c : cases) {
        const run_result run = run_report(window + c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.arguments;
        expect_texts(run, c.arguments, c.contains, c.absent);
    }
    // The page says, for the period, how much was beyond the gateway and how much at it.
    const std::string page = work_path("page.html");
    ASSERT_EQ(run_report(window + "--html " + page).status, 0);
    const std::string html = service::read_file(page);
    // Only kept outages count here, the 20 s blip among them although the list leaves it out:
    // 1830.25 + 1190 + 20 s is 50.7 min, shown as 51. Each part is rounded by itself, so the parts
    // need not add up to the total. The 5.5 min of the hour from 14:00 have no known place and are
    // not included.
    EXPECT_NE(html.find("<p class=\"where\">Of 51 min down in outages: 31 min beyond the gateway: this network's "
                        "router answered, the line past it did not; 20 min at the gateway: this network's router did "
                        "not answer either; 20 s with the router answering only some of the time.</p>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<td>2024-06-01 10:12:00</td><td>2024-06-01 10:42:31</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>at the gateway fe80::1%eth0</td>"), std::string::npos);

    // An outage row that cannot be one is left out, and said so.
    write_database(fixture, "INSERT INTO Outage VALUES (1717240000, 1717239990, 5, 'beyond the gateway', NULL, 1, 1);"
                            "INSERT INTO Outage VALUES (1717241000, 1717241100, 5, 'elsewhere', NULL, 1, 1);",
                   "SELECT 1");
    // The three outages stored before are still there, so the two bad rows are numbers 4 and 5.
    // The first ends 10 s before it starts, the second names an unknown place.
    const run_result bad = run_report(window + "--outages");
    // A bad row is reported on the error output with its number and the reason, and the reading
    // goes on: the message for outage 5 shows that outage 4 did not stop it.
    EXPECT_NE(bad.err.find(": outage 4 skipped: it ends before it starts\n"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find(": outage 5 skipped: seen 'elsewhere' is no place an outage is seen\n"), std::string::npos)
        << bad.err;
}

TEST_F(Report, EveryOutageThatOverlapsTheWindowIsListedHoweverEarlyItBegan) {
    // 09:00 to 14:00 at the gateway, and within it 11:00 to 11:05 beyond it: a clock set back, or
    // the one outage's file kept aside and stored late beside the other.
    write_database(fixture, "INSERT INTO Outage VALUES (1717232400, 1717250400, 2000, 'at the gateway', '10.0.0.1', "
                            "1999, 0);"
                            "INSERT INTO Outage VALUES (1717239600, 1717239900, 50, 'beyond the gateway', '10.0.0.1', "
                            "49, 49);");
    const std::string long_one = "2024-06-01 09:00:00  2024-06-01 14:00:00      5    300.0",
                      short_one = "2024-06-01 11:00:00  2024-06-01 11:05:00      1      5.0",
                      kept_heading = "Outages: runs of probes without a reply, 1 min or more, and where they were seen\n\n";
    const struct {
        const char* since;
        std::vector<std::string> contains, absent;
    } cases[] = {
        // No hour without a kept outage is listed, so the heading explains none.
        {"2024-06-01 10:00", {kept_heading, long_one, short_one}, {"hours stored before"}},
        {"2024-06-01 12:00", {kept_heading, long_one}, {short_one}},
        {"2024-06-01 14:00", {"none"}, {long_one}},
    };
    for (const auto& c : cases) {
        const run_result run =
            run_report("--db " + fixture + " --outages --since '" + c.since + "' --until '2024-06-01 18:00'");
        EXPECT_EQ(run.status, 0) << c.since << ": " << run.err;
        expect_texts(run, c.since, c.contains, c.absent);
    }
}

TEST_F(Report, OutagesSayNoneAloneAndNeverShowAYearAfter9999) {
    // A new install: nothing stored yet, and nothing said of hours from before probe times.
    write_database(fixture, "DELETE FROM HourlyReport");
    const run_result none = run_report("--db " + fixture + " --outages");
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "Outages of 1 min or more: none\n");
    // An outage that ends in the last second of 9999 ends there, rounded up or not.
    kept_outage last;
    last.start_utc = 253402300700;
    last.end_utc = 253402300799.5;
    const outage_span span = span_of(last);
    EXPECT_EQ(edge_text(span, *span.down_to), "9999-12-31 23:59:59");
    EXPECT_EQ(format_local(span.end), "9999-12-31 23:59");
}

}  // namespace
