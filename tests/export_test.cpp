// The report for scripts: CSV, JSON and Prometheus, and every file it writes written whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <sstream>

#include "export.hpp"
#include "history.hpp"
#include "report_harness.hpp"
#include "service.hpp"

namespace fs = std::filesystem;
using namespace report;

namespace {

using Report = report_test;
// Runs the report program on small SQLite histories and holds its exit status, its two output
// streams and the files it leaves against fixed expectations. run_report takes the command line
// and returns what the run printed, while write_database and work_path prepare the inputs. The
// tests go from the content of the formats, through how a named output file is replaced or
// refused, to the exact decimals of the metrics. The last test bypasses the program and hands
// chosen rows straight to latest_prometheus, because the fixture's own latest hour has replies.
TEST_F(Report, ReadsBackThroughEveryFormat) {
    // The other bars scale to that mean: 14.20 ms against 88.00 ms is 14.20 / 88 * 20 = 3.23
    // cells, expected below as three full blocks and a quarter block.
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
         {"start,end,down_from,down_to,hours,down_s,probes,losses,loss_percent,down_from_utc,down_to_utc,seen,gateway\n"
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
    // The night as the schema's table holds it, and as an operator's table with a generated column
    // of its own beside the eight, which the service fills by position and never touches, holds it.
    const std::string generated = work_path("generated.db");
    // SQLite leaves generated columns out of an INSERT that names no columns, so the night's eight
    // values per row still land in the eight plain ones. Their names differ from the usual ones,
    // so a report that looked columns up by name would fail here.
    write_database(generated, night,
                   "CREATE TABLE HourlyReport (worst, best, average, slow, lost, answered, day, hour, "
                   "loss_pct REAL GENERATED ALWAYS AS (100.0 * lost / (lost + answered)) VIRTUAL);" +
                       service::read_file(BRINDLEMOOR_SCHEMA));
    for (const std::string& db : {fixture, generated}) {
        // Both databases must give the same texts. In the outage cases, hours of 35000, 360 and
        // 1000 probes join into one outage of 36360. With a threshold of 50 the hour at 10 percent
        // loss drops out, leaving 360 + 1000 = 1360 probes and 360 + 600 = 960 losses.
        for (const auto& c : cases) {
            const run_result run = run_report("--db " + db + " " + c.arguments);
            EXPECT_EQ(run.status, 0) << db << " " << c.arguments << "\n" << run.err;
            EXPECT_EQ(run.err, "") << db << " " << c.arguments;
            for (const std::string& text : c.contains)
                EXPECT_NE(run.out.find(text), std::string::npos) << db << " " << c.arguments << "\n" << run.out;
        }
        // The pictures are checked by exit status and silence on stderr alone. Every run writes to
        // the same path, so the later ones also replace an existing file.
        for (const char* picture : {"--svg", "--html"}) {
            const run_result run = run_report("--db " + db + " --since 2023-12-31 --until 2024-01-01 " + picture + " " +
                                              work_path("picture"));
            EXPECT_EQ(run.status, 0) << db << " " << picture << "\n" << run.err;
            EXPECT_EQ(run.err, "") << db << " " << picture;
        }
    }
}

// --output writes the whole output to a new file beside the one named, and renames it over it.
TEST_F(Report, EveryFileItWritesIsReplacedWhole) {
    const std::string window = " --since 2023-12-31T20:00 --until 2024-01-01T05:00 ";
    // A rename would replace whatever is at the path: a link (planted there, or /dev/stdout), a
    // device, a pipe. Only a regular file is replaced; anything else is refused and left as it is,
    // and the file a link names too.
    const std::string other = work_path("another"), pipe = work_path("pipe"), link = work_path("link"),
                      link_to_device = work_path("null");
    service::write_file(other, "another's\n");
    // Fatal on failure, since the refusals below need a real pipe at this path.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    fs::create_symlink(other, link);
    fs::create_symlink("/dev/null", link_to_device);
    // Each string ends in the option that takes a path, so a space and a file name complete the
    // command. The metrics need no window, as they describe the latest hour.
    for (const std::string& output : {std::string(" --format prometheus --output"), window + "--svg",
                                      window + "--html"}) {
        const std::string file = work_path("written");
        // Put back in every round, so each format replaces an existing file. The old text is 12
        // bytes, so the size check of more than 100 cannot pass on what was there before.
        service::write_file(file, "the old one\n");
        const run_result written = run_report("--db " + fixture + output + " " + file);
        EXPECT_EQ(written.status, 0) << output << ": " << written.err;
        EXPECT_EQ(written.out, "") << output;
        EXPECT_GT(fs::file_size(file), 100u) << output;
        // Exactly 0644: a new file left with owner-only permissions would replace the old one but
        // shut other users out.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
            << output;
        // The first pair is spelled out to give the list its element type; the bare braces after
        // it could not.
        for (const auto& [path, why] : {std::pair{pipe, "not a regular file"}, {link, "a link, not a regular file"},
                                        {link_to_device, "a link, not a regular file"}}) {
            // Nothing reads from the pipe, so a plain open for writing would block here instead of
            // returning an error.
            const run_result refused = run_report("--db " + fixture + output + " " + path);
            EXPECT_EQ(refused.status, 1) << output << " " << path;
            EXPECT_EQ(refused.err, "brindlemoor-report: cannot write " + path + ": " + why + "\n") << output;
        }
        // symlink_status and read_symlink look at the path itself and not at what it leads to, so
        // a replaced pipe or link shows up.
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe))) << output;
        EXPECT_EQ(fs::read_symlink(link), other) << output;
        EXPECT_EQ(service::read_file(other), "another's\n") << output << ": the link was followed";
        EXPECT_EQ(fs::read_symlink(link_to_device), "/dev/null") << output;
        // No temporary file may stay behind, after a success or a refusal. The trailing dot keeps
        // the finished file, named just "written", from matching.
        for (const auto& entry : fs::directory_iterator(work_path("")))
            for (const char* name : {"written.", "pipe.", "link.", "null."})
                EXPECT_FALSE(entry.path().filename().string().starts_with(name)) << output << ": " << entry.path();
    }
    const std::string metrics = work_path("brindlemoor.prom");
    const run_result printed = run_report("--db " + fixture + " --format prometheus");
    const run_result written = run_report("--db " + fixture + " --format prometheus --output " + metrics);
    // Two separate runs must agree byte for byte, so the file gets exactly what stdout would.
    EXPECT_EQ(service::read_file(metrics), printed.out);
    const run_result nowhere = run_report("--db " + fixture + " --output /nonexistent/brindlemoor.prom");
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find("cannot write /nonexistent/brindlemoor.prom: No such file or directory"), std::string::npos)
        << nowhere.err;
}

// Every value of the metrics reads back as the number the database holds, in its shortest plain
// decimals: milliseconds become seconds without the noise of a division.
TEST_F(Report, PrometheusValuesReadBackExactly) {
    // Dated after the night's rows, so this is the latest hour. Its loss ratio is 3 / (3 + 1000),
    // and its mean of 61.87 ms must print as 0.06187 seconds.
    write_database(fixture, "INSERT INTO HourlyReport VALUES (700.3,0.7,61.87,9,3,1000,'2024-6-1',10);");
    const run_result run = run_report("--db " + fixture + " --format prometheus");
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* sample : {"{stat=\"mean\"} 0.06187\n", "{stat=\"max\"} 0.7003\n", "{stat=\"min\"} 0.0007\n",
                               "brindlemoor_hour_loss_ratio 0.0029910269192422734\n"})
        EXPECT_NE(run.out.find(sample), std::string::npos) << sample << "\n" << run.out;
    std::istringstream lines(run.out);
    int values = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#")) continue;
        // The value follows the last space, after any labels. On a line without a space, npos + 1
        // wraps to 0 and the whole line is taken, which then fails to parse as a number.
        const std::string text = line.substr(line.rfind(' ') + 1);
        double value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be consumed, so a number with anything trailing it fails too.
        ASSERT_TRUE(error == std::errc() && end == text.data() + text.size()) << line;
        char shortest[64];
        // Without a precision, to_chars gives the fewest digits that read back as the same double.
        // The fixed format rules out exponents, so a sample written as 1e-05 would parse above and
        // still fail the comparison.
        const auto written = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::fixed);
        EXPECT_EQ(std::string(shortest, written.ptr), text) << line << ": not the shortest plain form";
        ++values;
    }
    // Without this, output holding no samples would pass, as the loop would have checked nothing.
    EXPECT_GE(values, 10);
}

TEST_F(Report, LatestOutageHourHasNoLatencyMetrics) {
    const std::vector<hour_row> rows = read_fixture();
    // The first four rows end with the hour from 23:00 to 24:00, in which all 360 probes were
    // lost, so that hour becomes the latest and its loss ratio is 360 / 360 = 1.
    const std::string metrics = latest_prometheus({rows.begin(), rows.begin() + 4}, std::nullopt, false);
    EXPECT_NE(metrics.find("brindlemoor_hour_losses 360\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("brindlemoor_hour_loss_ratio 1\n"), std::string::npos) << metrics;
    // Searches for the bare word, so a leftover TYPE line for a latency metric fails as well as a
    // sample.
    EXPECT_EQ(metrics.find("latency"), std::string::npos) << metrics;
    // With no rows there is no latest hour, and no hour metric may appear, not even with a zero.
    EXPECT_EQ(latest_prometheus({}, std::nullopt, false).find("brindlemoor_hour"), std::string::npos);
}

}  // namespace
