// The report command: rows read back from a fixture database through every format, the covered
// intervals, outage spans, and the real binary's errors and read-only behaviour.
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <sstream>

#include "brindlemoor.hpp"
#include "config.hpp"
#include "export.hpp"
#include "history.hpp"
#include "outages.hpp"
#include "service.hpp"

namespace fs = std::filesystem;

namespace {

const std::string fixture = (fs::path(config::db_path).parent_path() / "history.db").string();

// A night across the new year: a slow hour, an outage of no reply, a lossy hour, a missing hour.
void write_fixture() {
    service::create_report_table(fixture);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(fixture.c_str(), &db), SQLITE_OK);
    const char* rows =
        "INSERT INTO HourlyReport VALUES (120.5,9.8,14.2,3,12,35000,'2023-12-31',21);"
        "INSERT INTO HourlyReport VALUES (80.25,10.1,13.9,0,0,35100,'2023-12-31',22);"
        "INSERT INTO HourlyReport VALUES (250.0,11.0,31.5,40,3500,31500,'2023-12-31',23);"
        "INSERT INTO HourlyReport VALUES (NULL,NULL,NULL,0,360,0,'2024-1-1',0);"
        "INSERT INTO HourlyReport VALUES (400.0,15.0,88.0,20,600,400,'2024-1-1',1);"
        "INSERT INTO HourlyReport VALUES (60.0,9.9,12.5,0,3,35200,'2024-1-1',3);"
        "INSERT INTO HourlyReport VALUES (70.0,9.7,12.9,0,0,35150,'2024-1-1',4);";
    EXPECT_EQ(sqlite3_exec(db, rows, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

std::vector<hour_row> read_fixture() {
    std::string error;
    const std::optional<std::vector<hour_row>> rows = read_history(fixture, error);
    EXPECT_TRUE(rows) << error;
    return rows.value_or(std::vector<hour_row>{});
}

struct run_result {
    int status;
    std::string out, err;
};

// Runs the real report command through the shell.
run_result run_report(const std::string& arguments, const std::string& prefix = "") {
    const fs::path out = fs::path(fixture).parent_path() / "report.out";
    const fs::path err = fs::path(fixture).parent_path() / "report.err";
    const std::string command = prefix + " " BRINDLEMOOR_REPORT_BINARY " " + arguments + " > " + out.string() +
                                " 2> " + err.string();
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, service::read_file(out), service::read_file(err)};
}

class Report : public service::sandbox_test {
protected:
    void SetUp() override {
        sandbox_test::SetUp();
        write_fixture();
    }
};

TEST_F(Report, LabelsTheHourEachRowCovers) {
    const std::vector<hour_row> rows = read_fixture();
    const char* labels[] = {"2023-12-31 20:00\u201321:00", "2023-12-31 21:00\u201322:00", "2023-12-31 22:00\u201323:00",
                            "2023-12-31 23:00\u201324:00", "2024-01-01 00:00\u201301:00", "2024-01-01 02:00\u201303:00",
                            "2024-01-01 03:00\u201304:00"};
    ASSERT_EQ(rows.size(), std::size(labels));
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(covered_label(rows[i]), labels[i]);
}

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
        const std::vector<outage_span> spans = find_outages(rows, c.threshold);
        ASSERT_EQ(spans.size(), c.spans.size()) << c.threshold;
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(format_civil_hour(spans[i].start), c.spans[i].first) << c.threshold;
            EXPECT_EQ(format_civil_hour(spans[i].end), c.spans[i].second) << c.threshold;
        }
    }
    const outage_span night = find_outages(rows, 5.0).front();
    EXPECT_EQ(night.probes, 35000 + 360 + 1000);
    EXPECT_EQ(night.losses, 3500 + 360 + 600);
}

TEST_F(Report, ReadsBackThroughEveryFormat) {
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
         {"start,end,probes,replies,losses,loss_percent,over_100ms,min_ms,mean_ms,max_ms\n",
          "2023-12-31T23:00,2024-01-01T00:00,360,0,360,100,0,,,\n",
          "2023-12-31T22:00,2023-12-31T23:00,35000,31500,3500,10,40,11,31.5,250\n"}},
        {"--since 2023-12-31 --until 2024-01-01 --format json",
         {"{\"start\": \"2023-12-31T23:00\", \"end\": \"2024-01-01T00:00\", \"probes\": 360, \"replies\": 0, "
          "\"losses\": 360, \"loss_percent\": 100, \"over_100ms\": 0, \"min_ms\": null, \"mean_ms\": null, "
          "\"max_ms\": null}"}},
        {"--since 2023-12-31 --until 2024-01-01 --outages",
         {"2023-12-31 22:00  2024-01-01 01:00      3   36360    12.3\n"}},
        {"--since 2023-12-31 --until 2024-01-01 --outages --loss-threshold 50 --format csv",
         {"start,end,hours,probes,losses,loss_percent\n2023-12-31T23:00,2024-01-01T01:00,2,1360,960,"}},
        {"--format prometheus",
         {"# TYPE brindlemoor_hour_probes gauge\nbrindlemoor_hour_probes 35150\n",
          "brindlemoor_hour_latency_seconds{stat=\"mean\"} 0.0129\n", "brindlemoor_hour_loss_ratio 0\n"}},
    };
    for (const auto& c : cases) {
        const run_result run = run_report("--db " + fixture + " " + c.arguments, "TZ=UTC");
        EXPECT_EQ(run.status, 0) << c.arguments << "\n" << run.err;
        for (const std::string& text : c.contains)
            EXPECT_NE(run.out.find(text), std::string::npos) << c.arguments << "\n" << run.out;
    }
}

TEST_F(Report, LatestOutageHourHasNoLatencyMetrics) {
    const std::vector<hour_row> rows = read_fixture();
    const std::string metrics = latest_prometheus({rows.begin(), rows.begin() + 4});
    EXPECT_NE(metrics.find("brindlemoor_hour_losses 360\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("brindlemoor_hour_loss_ratio 1\n"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("latency"), std::string::npos) << metrics;
    EXPECT_EQ(latest_prometheus({}), "");
}

TEST_F(Report, DefaultWindowIsTheLastDay) {
    const run_result run = run_report("--db " + fixture, "TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" FAKETIME_LIBRARY
                                                               " FAKETIME='@2024-01-01 05:30:00'");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("brindlemoor, 2023-12-31 05:00 to 2024-01-01 05:00"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2023-12-31 05:00 \u2013 no row for 15 hours\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2024-01-01 03:00\u201304:00"), std::string::npos) << run.out;
}

TEST_F(Report, ColourOnlyOnATerminalWithoutNoColor) {
    const struct {
        const char* name;
        std::string prefix, arguments;
        bool colour;
    } cases[] = {
        {"terminal", "", "script -qec '" BRINDLEMOOR_REPORT_BINARY " --db " + fixture + " --since 2023-12-31' /dev/null", true},
        {"terminal, NO_COLOR", "NO_COLOR=1", "script -qec '" BRINDLEMOOR_REPORT_BINARY " --db " + fixture + " --since 2023-12-31' /dev/null", false},
        {"pipe", "", BRINDLEMOOR_REPORT_BINARY " --db " + fixture + " --since 2023-12-31", false},
    };
    for (const auto& c : cases) {
        const std::string out = (fs::path(fixture).parent_path() / "colour.out").string();
        ASSERT_EQ(std::system((c.prefix + " " + c.arguments + " > " + out).c_str()), 0) << c.name;
        const std::string text = service::read_file(out);
        EXPECT_NE(text.find("no reply: outage"), std::string::npos) << c.name;
        EXPECT_EQ(text.find("\033[") != std::string::npos, c.colour) << c.name;
    }
}

TEST_F(Report, ErrorsSayWhatIsWrong) {
    const std::string no_table = (fs::path(fixture).parent_path() / "empty.db").string();
    const std::string bad_row = (fs::path(fixture).parent_path() / "bad-row.db").string();
    ASSERT_EQ(std::system(("sqlite3 " + no_table + " 'CREATE TABLE Other (x)'").c_str()), 0);
    fs::copy_file(fixture, bad_row);
    ASSERT_EQ(std::system(("sqlite3 " + bad_row + " \"INSERT INTO HourlyReport VALUES (1,1,1,0,0,1,'2024-13-1',3)\"").c_str()), 0);
    const std::string interrupted = (fs::path(fixture).parent_path() / "interrupted.db").string();
    fs::copy_file(fixture, interrupted);
    service::leave_hot_journal(interrupted);

    const struct {
        std::string arguments;
        int status;
        std::string message;
    } cases[] = {
        {"--db /nonexistent/brindlemoor.db", 1, "brindlemoor-report: cannot open database /nonexistent/brindlemoor.db"},
        {"--db " + no_table, 1, "brindlemoor-report: " + no_table + " has no table HourlyReport\n"},
        {"--db " + bad_row, 1, "brindlemoor-report: " + bad_row + ": cannot read row 8 of table HourlyReport\n"},
        {"--db " + interrupted, 1,
         "brindlemoor-report: " + interrupted + ": an interrupted write left a hot journal (" + interrupted +
             "-journal) that a read-only reader cannot roll back; it clears when brindlemoor starts or stores its "
             "next row: restart the service to clear it now\n"},
        {"--bogus", 2, "unknown option"},
        {"--hours 0", 2, "--hours takes a whole number"},
        {"--since 2024-02-30", 2, "--since takes a date"},
        {"--until '2024-01-01 15:30'", 2, "--until takes a date"},
        {"--format xml", 2, "--format takes table, csv, json or prometheus"},
        {"--loss-threshold 101", 2, "--loss-threshold takes a percentage"},
        {"--since 2024-01-02 --until 2024-01-01", 2, "--since must come before --until"},
        {"--format prometheus --outages", 2, "--format prometheus gives the latest row alone"},
        {"extra", 2, "unexpected argument 'extra'"},
    };
    for (const auto& c : cases) {
        const run_result run = run_report(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.arguments;
    }
    EXPECT_FALSE(fs::exists("/nonexistent/brindlemoor.db"));
}

TEST_F(Report, HelpDocumentsEveryOption) {
    const run_result run = run_report("--help");
    EXPECT_EQ(run.status, 0);
    for (const char* option : {"--db PATH", "--hours N", "--since DATE", "--until DATE", "--outages",
                               "--loss-threshold P", "--svg FILE", "--format F", "--help", "NO_COLOR", "Exit status"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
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

TEST_F(Report, ChartRendersInABrowser) {
    const fs::path dir = fs::path(fixture).parent_path();
    const std::string svg = (dir / "chart.svg").string(), png = (dir / "chart.png").string();
    const run_result run = run_report("--db " + fixture + " --since '2023-12-31 12:00' --until '2024-01-01 06:00' --svg " + svg);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const std::string chart = service::read_file(svg);
    EXPECT_TRUE(chart.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << chart.substr(0, 100);
    EXPECT_TRUE(chart.ends_with("</svg>\n"));
    for (const char* part : {"latency (ms)", "loss (%)", "2023-12-31", "2024-01-01", "<polyline", "<polygon"})
        EXPECT_NE(chart.find(part), std::string::npos) << part;

    // Headless, offline, in a network namespace of its own; as root it needs --no-sandbox.
    const std::string chromium =
        "unshare --net sh -c 'ip link set lo up && chromium --headless --disable-gpu --disable-quic --no-first-run"
        " --disable-background-networking --disable-component-update --disable-sync --hide-scrollbars"
        " $([ $(id -u) -eq 0 ] && echo --no-sandbox) --user-data-dir=" + (dir / "chromium").string() +
        " --window-size=960,440 --screenshot=" + png + " file://" + svg + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(chromium.c_str()), 0) << chromium;
    const std::string counts_file = (dir / "counts").string();
    ASSERT_EQ(std::system(("python3 " BRINDLEMOOR_SOURCE_DIR "/tests/png_colours.py " + png +
                           " 1f77b4 aec7e8 d62728 fde0e0 000000 > " + counts_file).c_str()), 0);
    int mean = 0, band = 0, loss = 0, outage = 0, text = 0;
    std::istringstream(service::read_file(counts_file)) >> mean >> band >> loss >> outage >> text;
    // Each element shows: the line, the band, the bars, the shading, and the labels.
    EXPECT_GT(mean, 100);
    EXPECT_GT(band, 5000);
    EXPECT_GT(loss, 5000);
    EXPECT_GT(outage, 10000);
    EXPECT_GT(text, 300);
}

using ReportWhileRunning = service::service_test;

TEST_F(ReportWhileRunning, ServiceStoresItsRowWhileReportsRun) {
    service::create_report_table();
    service::write_file(config::status_path, "RUN");
    const service::launch run = service::start({.env = service::berlin, .fake_time = "2023-07-14 14:59:59"});
    // Report after report across the top of the hour.
    int reports = 0;
    const bool stored = service::wait_until([&] {
        EXPECT_EQ(run_report("--db " + std::string(config::db_path) + " --format csv --since 2023-07-14").status, 0);
        ++reports;
        return !service::read_report_rows().empty();
    });
    EXPECT_TRUE(stored) << "after " << reports << " reports";
    EXPECT_GT(reports, 5);
    EXPECT_EQ(service::stop(run.daemon), exit_service_done);
    EXPECT_EQ(service::read_report_rows().size(), 1u);
}

}  // namespace
