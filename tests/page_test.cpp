// The report as a page: self-contained, and as headless Chromium shows it and prints it to PDF.
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "format-text.hpp"
#include "report_harness.hpp"
#include "service.hpp"

namespace {

using Page = service::sandbox_test;

// A week of hours as the service stores them, from Monday 2024-03-04 in UTC: replies around 14 ms,
// slower in the evenings, a lossy hour on Wednesday night, and two hours without a reply after it.
std::string week_sql() {
    std::mt19937 random(6);
    std::lognormal_distribution<double> latency(2.6, 0.3);
    std::string sql;
    for (int hour = 1; hour <= 7 * 24; ++hour) {
        const std::time_t end = 1709510400 + hour * 3600;
        std::tm utc{};
        gmtime_r(&end, &utc);
        std::vector<std::string> records(hour == 60 || hour == 61 ? 360 : hour == 59 ? 60 : 0, "LOSS");
        for (int i = 0; i < (hour == 60 || hour == 61 ? 0 : 600); ++i) {
            const double evening = utc.tm_hour >= 19 && utc.tm_hour <= 22 ? 1.6 : 1.0;
            records.push_back(format_text("%.3f", latency(random) * evening));
        }
        sql += report::hour_sql(records, format_text("%d-%d-%d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday),
                                utc.tm_hour, end, 0);
    }
    return sql;
}

TEST_F(Page, IsSelfContainedAndPrintsOnOneToThreeA4Pages) {
    const std::string db = report::work_path("week.db"), html = report::work_path("week.html");
    report::write_database(db, week_sql());
    const report::run_result run = report::run_report("--db " + db + " --since 2024-03-04 --until 2024-03-10 --html " + html);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const std::string page = service::read_file(html);
    // Nothing fetched, nothing run: everything it shows is in the file.
    for (const char* absent : {"<script", "src=", "href=", "@import", "url(h"})
        EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    // 165 of the 168 hours had less than 5 % loss: the 9 % hour and the two of no reply did not.
    for (const char* part : {"<style>", "168</span><span class=\"name\">hours in the period",
                             "98.21 %</span><span class=\"name\">availability", "The three worst hours",
                             "2024-03-06 11:00\u201312:00: loss 100.00 % of 360 probes: no reply",
                             "<td>2024-03-06 10:00</td><td>2024-03-06 13:00</td>", "How this was measured",
                             "UTC offset +00:00", "Generated "})
        EXPECT_NE(page.find(part), std::string::npos) << part;

    // On the screen: the chart's band and mean, the heatmap's green hours and red outage.
    const std::string png = report::work_path("week.png");
    ASSERT_TRUE(report::render_in_chromium(html, png, 1100, 1700));
    const std::vector<long> counts = report::colour_counts(png, {"aec7e8", "1f77b4", "238b45", "bae4b3", "a50f15"});
    EXPECT_GT(counts[0], 20000) << "the chart's band";
    EXPECT_GT(counts[1], 300) << "the chart's mean";
    EXPECT_GT(counts[2] + counts[3], 3000) << "the heatmap's hours";
    EXPECT_GT(counts[4], 500) << "the heatmap's outage";

    // In print: A4, one to three pages, with the headline figures.
    const std::string pdf = report::work_path("week.pdf"), info = report::work_path("week.info"),
                      text = report::work_path("week.txt");
    ASSERT_TRUE(report::print_in_chromium(html, pdf));
    ASSERT_EQ(std::system(("pdfinfo " + pdf + " > " + info + " && pdftotext -layout " + pdf + " " + text).c_str()), 0);
    const std::string pages = service::read_file(info);
    const size_t at = pages.find("Pages:");
    ASSERT_NE(at, std::string::npos) << pages;
    const int count = std::stoi(pages.substr(at + 6));
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 3);
    EXPECT_NE(pages.find("(A4)"), std::string::npos) << pages;
    const std::string printed = service::read_file(text);
    for (const char* words : {"Connection quality", "hours in the period", "98.21 %", "Outages", "How this was measured"})
        EXPECT_NE(printed.find(words), std::string::npos) << words << "\n" << printed;
}

// A window of decades over a week of rows: the heatmap is as large as the rows, not the window.
TEST_F(Page, HeatmapHoldsNoMoreCellsThanRows) {
    const std::string db = report::work_path("week.db"), html = report::work_path("long.html");
    report::write_database(db, week_sql());
    const report::run_result run = report::run_report("--db " + db + " --since 1970-01-02 --until 2024-03-11 --html " + html);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string page = service::read_file(html);
    const size_t heatmap = page.find("<h2>Loss and latency by hour of the day</h2>");
    ASSERT_NE(heatmap, std::string::npos);
    const std::string section = page.substr(heatmap, page.find("</section>", heatmap) - heatmap);
    size_t cells = 0;
    for (size_t at = section.find("<rect"); at != std::string::npos; at = section.find("<rect", at + 1)) ++cells;
    // 168 hours, the grid's background and the legend's ten boxes.
    EXPECT_LE(cells, 168u + 1 + 10);
    EXPECT_GE(cells, 168u);
    EXPECT_LT(page.size(), 300'000u);
}

TEST_F(Page, RanksHoursByTheirDowntime) {
    // A three-minute outage and a few probes lost around it; a single lost probe in a calm hour,
    // a larger share of its fewer probes; an hour in which no probe could probe; a calm hour.
    const std::string db = report::work_path("downtime.db"), html = report::work_path("downtime.html");
    report::write_database(
        db, report::timed_hour_sql("2024-6-1", 11, 1717239600, 29982, 18,
                           "1717236000, 1717239600, 3600, 180, 190, 1717237000, 180, 0, 0, NULL") +
                report::timed_hour_sql("2024-6-1", 12, 1717243200, 49, 1,
                               "1717239600, 1717243200, 3600, 0, 10, 1717240000, 10, 0, 0, NULL") +
                report::timed_hour_sql("2024-6-1", 13, 1717246800, 0, 3600,
                               "1717243200, 1717246800, 3600, 0, 0, NULL, NULL, 3600, 3600, 'sh: 1: ping: not found'") +
                report::timed_hour_sql("2024-6-1", 14, 1717250400, 30000, 0,
                               "1717246800, 1717250400, 3600, 0, 0, NULL, NULL, 0, 0, NULL"));
    const report::run_result run =
        report::run_report("--db " + db + " --since 2024-06-01T10:00 --until 2024-06-01T14:00 --html " + html);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string page = service::read_file(html);
    const size_t outage = page.find("<li>2024-06-01 10:00\u201311:00: down 3 min, ");
    const size_t lost_probe = page.find("<li>2024-06-01 11:00\u201312:00: down 0 min, ");
    const size_t calm = page.find("<li>2024-06-01 13:00\u201314:00: down 0 min, ");
    ASSERT_NE(outage, std::string::npos) << page;
    ASSERT_NE(lost_probe, std::string::npos) << page;
    ASSERT_NE(calm, std::string::npos) << page;
    EXPECT_LT(outage, lost_probe) << "the outage is the worst hour";
    EXPECT_LT(lost_probe, calm);
    EXPECT_EQ(page.find("<li>2024-06-01 12:00\u201313:00"), std::string::npos) << "an hour not measured is no worst hour";
    // In the heatmap, each cell's colour once, and each again in the legend.
    const size_t heatmap = page.find("<h2>Loss and latency by hour of the day</h2>");
    const std::string cells = page.substr(heatmap, page.find("</section>", heatmap) - heatmap);
    for (const char* colour : {"#fb6a4a\"", "#fcae91\"", "#9e9ac8\""}) {
        size_t count = 0;
        for (size_t at = cells.find(colour); at != std::string::npos; at = cells.find(colour, at + 1)) ++count;
        EXPECT_EQ(count, 2u) << colour;
    }
}

}  // namespace
