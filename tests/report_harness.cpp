// Test harness of the report command: fixture databases, the real binary, and its pictures
// rendered by headless Chromium.
#include "report_harness.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "config.hpp"
#include "db-sqlite.hpp"
#include "format-text.hpp"
#include "service.hpp"
#include "stats.hpp"

namespace fs = std::filesystem;

namespace report {

// Builds databases of hourly rows in the sandbox, runs the report binary on them through the
// shell, and hands its status and both output streams back to the tests. Rows travel as SQL text:
// hour_sql turns sample records into insert statements, timed_hour_sql adds probe times to the row
// just inserted, and write_database executes the lot on one connection. For pictures, Chromium
// renders a file and a Python script counts colours in the PNG. Scratch files have fixed names
// beside the configured database, so a later run overwrites the output of the one before.
std::string work_path(const std::string& name) { return (fs::path(config::db_path).parent_path() / name).string(); }

// With an empty table_sql the schema comes from service::create_report_table; otherwise table_sql
// runs first on the same connection, so that the caller's table is there before sql fills it. A
// failed ASSERT_EQ leaves this function alone, and the calling test goes on.
void write_database(const std::string& path, const std::string& sql, const std::string& table_sql) {
    if (table_sql.empty()) service::create_report_table(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int result = sqlite3_exec(db, (table_sql + ";" + sql).c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(result, SQLITE_OK) << (message ? message : "") << "\n" << sql;
    sqlite3_free(message);
    sqlite3_close(db);
}

const std::string distribution_columns =
    "(report_rowid, stamp_utc, utc_offset_s, median_latency_ms, p90_latency_ms, p95_latency_ms, p99_latency_ms, "
    "stddev_latency_ms, jitter_ms, histogram, report_date, report_hour, replies, losses)";

// Feeds each record with its newline through add_record, so that counts, mean and quantiles come
// from the program's own code and not from numbers written into a test. The second insert finds
// its row by last_insert_rowid(), so both statements have to run one after the other on the same
// connection.
std::string hour_sql(const std::vector<std::string>& records, const std::string& date, int hour, long long stamp_utc,
                     int utc_offset_s) {
    hourly_summary summary;
    for (const std::string& record : records) add_record(summary, (record + "\n").c_str(), record.size() + 1);
    // The service's own statement, for the date and hour given.
    std::tm when{};
    std::sscanf(date.c_str(), "%d-%d-%d", &when.tm_year, &when.tm_mon, &when.tm_mday);
    // std::tm counts years from 1900 and months from 0: '2024-5-1' becomes tm_year 124 and tm_mon
    // 4.
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    when.tm_hour = hour;
    const std::string row = format_hourly_report(summary.over_100, summary.loss_records, summary.valid, mean_ms(summary),
                                                 summary.maximum, summary.minimum, when);
    // Seventeen significant digits bring a double back exactly; a figure that does not exist
    // becomes NULL and not 0.
    const auto value = [](std::optional<double> ms) { return ms ? format_text("%.17g", *ms) : std::string("NULL"); };
    const latency_quantiles q = quantiles_of(summary.sketch, summary.lowest_ms, summary.maximum);
    return row + ";INSERT INTO HourlyDistribution " + distribution_columns + " VALUES (last_insert_rowid()," + std::to_string(stamp_utc) + "," +
           std::to_string(utc_offset_s) + "," + value(q.median_ms) + "," + value(q.p90_ms) + "," + value(q.p95_ms) + "," +
           value(q.p99_ms) + "," + value(stddev_ms(summary)) + "," + value(jitter_ms(summary)) +
           ",'" + encode_sketch(summary.sketch) + "','" + format_row_date(when) + "'," + std::to_string(hour) + "," +
           std::to_string(summary.valid) + "," + std::to_string(summary.loss_records) + ");";
}

// prefix stands before the binary's path, so the shell takes its assignments as the environment of
// that one command. A shell that does not exit normally gives status -1, which no exit status can
// equal.
run_result run_report(const std::string& arguments, const std::string& prefix) {
    const std::string out = work_path("report.out"), err = work_path("report.err");
    const std::string command = prefix + " " BRINDLEMOOR_REPORT_BINARY " " + arguments + " > " + out + " 2> " + err;
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, service::read_file(out), service::read_file(err)};
}

const std::string fixture = work_path("history.db");

const char* const night =
    "INSERT INTO HourlyReport VALUES (120.5,9.8,14.2,3,12,35000,'2023-12-31',21);"
    "INSERT INTO HourlyReport VALUES (80.25,10.1,13.9,0,0,35100,'2023-12-31',22);"
    "INSERT INTO HourlyReport VALUES (250.0,11.0,31.5,40,3500,31500,'2023-12-31',23);"
    "INSERT INTO HourlyReport VALUES (NULL,NULL,NULL,0,360,0,'2024-1-1',0);"
    "INSERT INTO HourlyReport VALUES (400.0,15.0,88.0,20,600,400,'2024-1-1',1);"
    "INSERT INTO HourlyReport VALUES (60.0,9.9,12.5,0,3,35200,'2024-1-1',3);"
    "INSERT INTO HourlyReport VALUES (70.0,9.7,12.9,0,0,35150,'2024-1-1',4);";

// tzset makes the C library read TZ again for the functions called in this process; the binary
// gets its zone from the prefix of run_report.
void report_test::SetUp() {
    sandbox_test::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    write_database(fixture, night);
}

std::vector<hour_row> read_fixture() {
    std::string error;
    const std::optional<history> read = read_history(fixture, error);
    EXPECT_TRUE(read) << error;
    return read ? read->rows : std::vector<hour_row>{};
}

void expect_texts(const run_result& run, const std::string& name, const std::vector<std::string>& contains,
                  const std::vector<std::string>& absent) {
    for (const std::string& text : contains)
        EXPECT_NE(run.out.find(text), std::string::npos) << name << ": " << text << "\n" << run.out;
    for (const std::string& text : absent)
        EXPECT_EQ(run.out.find(text), std::string::npos) << name << ": " << text << "\n" << run.out;
}

// After hour_sql, last_insert_rowid() names the row of HourlyDistribution, so the update has to
// follow directly. times must hold ten values in the order of the columns listed.
std::string timed_hour_sql(const std::string& date, int hour, long long stamp_utc, int replies, int losses,
                           const std::string& times) {
    std::vector<std::string> records(static_cast<size_t>(replies), "15");
    records.insert(records.end(), static_cast<size_t>(losses), "LOSS");
    return hour_sql(records, date, hour, stamp_utc, 0) +
           "UPDATE HourlyDistribution SET (first_probe_utc, last_probe_utc, probe_s, down_s, no_reply_s, "
           "longest_gap_start_utc, longest_gap_s, failed_probes, failed_s, last_failure) = (" + times +
           ") WHERE rowid = last_insert_rowid();";
}

// The '@' lets the faked clock start at that time and run on from there. verify_asan_link_order=0
// lets a binary built with AddressSanitizer start although the preloaded library comes before its
// runtime.
std::string clock_at(const std::string& when) {
    return "TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" FAKETIME_LIBRARY " FAKETIME='@" + when + "'";
}

namespace {

// Runs headless Chromium on the file, offline; what it said is shown where it fails.
bool run_chromium(const std::string& file, const std::string& output_arguments) {
    const std::string said = work_path("chromium.err");
    const std::string command = "sh " BRINDLEMOOR_SOURCE_DIR "/scripts/chromium-offline.sh " + file + " " +
                                output_arguments + " > " + said + " 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command << "\n" << service::read_file(said);
    return status == 0;
}

}  // namespace

bool render_in_chromium(const std::string& file, const std::string& png, int width, int height) {
    return run_chromium(file, "--window-size=" + std::to_string(width) + "," + std::to_string(height) +
                                  " --screenshot=" + png);
}

bool print_in_chromium(const std::string& file, const std::string& pdf) {
    return run_chromium(file, "--no-pdf-header-footer --print-to-pdf=" + pdf);
}

namespace {

std::string colours_script(const std::string& arguments) {
    const std::string out = work_path("colours.out");
    const std::string command = "python3 " BRINDLEMOOR_SOURCE_DIR "/tests/png_colours.py " + arguments + " > " + out;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return service::read_file(out);
}

}  // namespace

std::vector<long> colour_counts(const std::string& png, const std::vector<std::string>& colours) {
    std::string arguments = png;
    for (const std::string& colour : colours) arguments += " " + colour;
    std::istringstream counts(colours_script(arguments));
    // Counts start at 0, so a number missing from the script's output reads as no pixels of that
    // colour.
    std::vector<long> found(colours.size());
    for (long& count : found) counts >> count;
    return found;
}

long stripes(const std::string& png, const std::string& colour, int top, int bottom) {
    // Empty output leaves -1, which tells a script that printed nothing from a strip without
    // marks.
    long count = -1;
    std::istringstream(colours_script("--stripes " + png + " " + colour + " " + std::to_string(top) + " " +
                                      std::to_string(bottom))) >> count;
    return count;
}

}  // namespace report
