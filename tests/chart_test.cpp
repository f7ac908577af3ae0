// The report's chart, rendered by headless Chromium: a night of hours, and windows of a year and
// of ten years, in which every outage must still be seen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "format-text.hpp"
#include "report_harness.hpp"
#include "service.hpp"

namespace fs = std::filesystem;

namespace {

// Six hex digits without a "#", as colour_counts and stripes are given them. They have to match
// what the report draws: a colour changed on one side only makes the counts below fall short.
const std::string mean_colour = "1f77b4", band_colour = "aec7e8", loss_colour = "d62728",
                  outage_colour = "67000d", text_colour = "000000", median_colour = "ff7f0e", smoke_colour = "6baed6";
// The size handed to the browser for the picture. The strip's rows below are pixels of a picture
// of this size, so a change to the chart's height or top margin means measuring them again.
constexpr int chart_width = 960, chart_height = 440;
// The strip above the plot where outages are marked.
constexpr int outage_strip_top = 38, outage_strip_bottom = 49;

using Chart = service::sandbox_test;

// Checks the chart first as text and then as pixels, since an element that stands in the SVG may
// still be covered by another or lie outside the picture.
TEST_F(Chart, NightRendersInABrowser) {
    const std::string db = report::work_path("night.db");
    // The values are the maximum, minimum and mean latency, a count of slow replies, the lost
    // probes, the replies, and the date and hour. Hour 23 loses 3500 of 35000 probes, 10 %, and
    // hour 1 loses 600 of 1000, 60 %. Hour 0 has no reply, hence its NULL latencies, and hour 2
    // has no row at all.
    report::write_database(db, "INSERT INTO HourlyReport VALUES (120.5,9.8,14.2,3,12,35000,'2023-12-31',21);"
                               "INSERT INTO HourlyReport VALUES (80.25,10.1,13.9,0,0,35100,'2023-12-31',22);"
                               "INSERT INTO HourlyReport VALUES (250.0,11.0,31.5,40,3500,31500,'2023-12-31',23);"
                               "INSERT INTO HourlyReport VALUES (NULL,NULL,NULL,0,360,0,'2024-1-1',0);"
                               "INSERT INTO HourlyReport VALUES (400.0,15.0,88.0,20,600,400,'2024-1-1',1);"
                               "INSERT INTO HourlyReport VALUES (60.0,9.9,12.5,0,3,35200,'2024-1-1',3);");
    const std::string svg = report::work_path("chart.svg"), png = report::work_path("chart.png");
    const report::run_result run =
        report::run_report("--db " + db + " --since '2023-12-31 12:00' --until '2024-01-01 06:00' --svg " + svg);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const std::string chart = service::read_file(svg);
    EXPECT_TRUE(chart.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << chart.substr(0, 100);
    EXPECT_TRUE(chart.ends_with("</svg>\n"));
    for (const char* part : {"latency (ms)", "loss (%)", "2023-12-31", "2024-01-01", "<polyline", "<polygon"})
        EXPECT_NE(chart.find(part), std::string::npos) << part;

    // An assertion that ends the test, because every count after it is read from the picture that
    // this call makes.
    ASSERT_TRUE(report::render_in_chromium(svg, png, chart_width, chart_height));
    // The counts come back in the order of the colours given, so the indices below follow this
    // list.
    const std::vector<long> counts =
        report::colour_counts(png, {mean_colour, band_colour, loss_colour, outage_colour, text_colour});
    // Each element shows: the line, the band, the bars, the outage's mark, and the labels.
    EXPECT_GT(counts[0], 100);
    // Lower bounds, not exact counts: smoothed edges and fonts may differ from one browser to
    // another.
    EXPECT_GT(counts[1], 5000);
    EXPECT_GT(counts[2], 5000);
    EXPECT_GT(counts[3], 200);
    // The outage of no reply, and the lossy hours around it (10 % and 60 %), merged into one mark.
    EXPECT_EQ(report::stripes(png, outage_colour, outage_strip_top, outage_strip_bottom), 1);
    EXPECT_GT(counts[4], 300);
}

TEST_F(Chart, DistributionsShowAsAMedianLineAndSmoke) {
    std::mt19937 random(5);
    // The median is e^2.7, about 14.9 ms, and the mean e^(2.7 + 0.4²/2), about 16.1 ms, so the two
    // lines lie apart and both can be seen. The 90th and 99th percentiles, about 25 and 38 ms,
    // leave room for the smoke between them.
    std::lognormal_distribution<double> latency(2.7, 0.4);
    std::string sql;
    // A row is stamped with the end of its hour, so hours 1 to 6 fill the window from midnight to
    // 06:00.
    for (int hour = 1; hour <= 6; ++hour) {
        std::vector<std::string> records;
        for (int i = 0; i < 3000; ++i) records.push_back(format_text("%.3f", latency(random)));
        // The date and hour label the hourly row and the stamp in seconds its distribution, so
        // both must advance together, by 3600 seconds an hour.
        sql += report::hour_sql(records, "2024-5-1", hour, 1714521600 + hour * 3600, 0);
    }
    const std::string db = report::work_path("distributions.db");
    report::write_database(db, sql);
    const std::string svg = report::work_path("chart.svg"), png = report::work_path("chart.png");
    const report::run_result run = report::run_report("--db " + db + " --since 2024-05-01 --until 2024-05-01T06:00 --svg " + svg);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(report::render_in_chromium(svg, png, chart_width, chart_height));
    const std::vector<long> counts = report::colour_counts(png, {median_colour, smoke_colour, band_colour, mean_colour});
    EXPECT_GT(counts[0], 500) << "the median";
    EXPECT_GT(counts[1], 5000) << "the smoke from p90 to p99";
    EXPECT_GT(counts[2], 5000) << "the band from minimum to maximum";
    EXPECT_GT(counts[3], 200) << "the mean, beside the median";
}

// At 960 pixels for ten years an hour is about a hundredth of a pixel wide, so an outage drawn to
// scale would vanish. Both cases must still show each one as a mark of its own.
TEST_F(Chart, LongWindowsShowEveryOutage) {
    const struct {
        const char* name;
        long hours, outage_every;  // one row an hour; an hour of no reply every outage_every hours
        const char* window;
        const char* consolidated;
        size_t most_bytes;
    } cases[] = {
        {"a year, an outage every 500 hours", 8760, 500, "--since 2023-01-01 --until 2023-12-31", ", by day", 300000},
        {"ten years, an outage every 5000 hours", 87600, 5000, "--since 2023-01-01 --until 2032-12-31", ", by week",
         300000},
    };
    for (const auto& c : cases) {
        // Both cases use the same file names; without this the second would start among the files
        // of the first.
        service::reset_sandbox();
        const std::string db = report::work_path("long.db");
        // SQLite generates the rows itself, n counting the hours from 2023-01-01. With an outage
        // every 500 hours, n = 500 gives NULL latencies, 360 losses and no replies, stamped
        // '2023-1-21', hour 20; n = 501 gives a maximum of 41, a mean of 18 and no loss. The casts
        // to INTEGER drop the leading zeros of month and day, the form in which the rows' dates
        // are written.
        report::write_database(
            db, "WITH RECURSIVE hours(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM hours WHERE n < " +
                    std::to_string(c.hours) +
                    "), stamps(n, at) AS (SELECT n, datetime('2023-01-01', '+' || n || ' hours') FROM hours) "
                    "INSERT INTO HourlyReport SELECT "
                    "CASE WHEN n % " + std::to_string(c.outage_every) + " = 0 THEN NULL ELSE 40 + n % 50 END, "
                    "CASE WHEN n % " + std::to_string(c.outage_every) + " = 0 THEN NULL ELSE 9.5 END, "
                    "CASE WHEN n % " + std::to_string(c.outage_every) + " = 0 THEN NULL ELSE 14 + n % 7 END, "
                    "0, CASE WHEN n % " + std::to_string(c.outage_every) + " = 0 THEN 360 ELSE 0 END, "
                    "CASE WHEN n % " + std::to_string(c.outage_every) + " = 0 THEN 0 ELSE 34000 END, "
                    "strftime('%Y', at) || '-' || CAST(strftime('%m', at) AS INTEGER) || '-' || "
                    "CAST(strftime('%d', at) AS INTEGER), CAST(strftime('%H', at) AS INTEGER) FROM stamps");
        const std::string svg = report::work_path("long.svg"), png = report::work_path("long.png");
        // After the window: no hour of it is still to come.
        const report::run_result run =
            report::run_report("--db " + db + " " + c.window + " --svg " + svg, report::clock_at("2033-01-02 00:00:00"));
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        const std::string chart = service::read_file(svg);
        // The limit is the same for both cases although the second has ten times the rows: the
        // size must follow the consolidated buckets, not the hours.
        EXPECT_LE(chart.size(), c.most_bytes) << c.name;
        EXPECT_NE(chart.find(c.consolidated), std::string::npos) << c.name;

        ASSERT_TRUE(report::render_in_chromium(svg, png, chart_width, chart_height)) << c.name;
        // Whole division counts the multiples of outage_every: 8760 / 500 and 87600 / 5000 both
        // give 17. Neighbouring outages lie at most some 55 pixels apart, so marks drawn wide
        // enough to touch would merge and fail this too.
        EXPECT_EQ(report::stripes(png, outage_colour, outage_strip_top, outage_strip_bottom), c.hours / c.outage_every)
            << c.name << ": an outage is hidden";
        const std::vector<long> counts = report::colour_counts(png, {mean_colour, band_colour, loss_colour});
        EXPECT_GT(counts[0], 500) << c.name;
        EXPECT_GT(counts[1], 5000) << c.name;
        // A far lower bound than the night's 5000, since only the 17 outage hours have any loss to
        // draw.
        EXPECT_GT(counts[2], 100) << c.name;
    }
}

}  // namespace
