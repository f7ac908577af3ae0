// Test harness of the report command: fixture databases, the real binary, and its pictures
// rendered by headless Chromium.
#pragma once

#include <string>
#include <vector>

#include "history.hpp"
#include "service.hpp"

namespace report {

// A directory of the sandbox for the report's fixtures and outputs.
std::string work_path(const std::string& name);

// Creates the database at path with table HourlyReport, from the schema or from table_sql,
// and runs sql in it.
void write_database(const std::string& path, const std::string& sql, const std::string& table_sql = "");

// The distribution's columns that tests fill, in parentheses: its figures and its row's values.
extern const std::string distribution_columns;

// The SQL that stores an hour as the service would from a sample log of these records: its row
// of HourlyReport stamped with the local date and hour, and its row of HourlyDistribution, stored
// at stamp_utc with the offset.
std::string hour_sql(const std::vector<std::string>& records, const std::string& date, int hour, long long stamp_utc,
                     int utc_offset_s);

struct run_result {
    int status;
    std::string out, err;
};

// Runs the real report command through the shell, after the environment settings in prefix.
run_result run_report(const std::string& arguments, const std::string& prefix = "TZ=UTC");

// The environment settings that pin the report's clock, in UTC, at this local time.
std::string clock_at(const std::string& when);

// The database of the report's tests, and the night across the new year it holds: a slow hour,
// an outage of no reply, a lossy hour, a missing hour.
extern const std::string fixture;
extern const char* const night;

// Fixture of the tests that call the report's functions: the night's database, local time read
// as UTC.
class report_test : public service::sandbox_test {
protected:
    void SetUp() override;
};

// The fixture database's rows, as the report reads them.
std::vector<hour_row> read_fixture();

// That a report's output holds every text of contains and none of absent; name tells the case.
void expect_texts(const run_result& run, const std::string& name, const std::vector<std::string>& contains,
                  const std::vector<std::string>& absent);

// An hour as the service stores it, with the time of its probes: replies of 15 ms and losses,
// and its times as the columns hold them (seconds; the longest gap's start and the last failure
// may be NULL).
std::string timed_hour_sql(const std::string& date, int hour, long long stamp_utc, int replies, int losses,
                           const std::string& times);

// Renders a file in headless Chromium, offline in a network namespace of its own, into a PNG
// of the window's size. Returns false if Chromium failed.
bool render_in_chromium(const std::string& file, const std::string& png, int width, int height);

// Prints a page to a PDF of A4 pages with headless Chromium, offline as above. Returns false if
// Chromium failed.
bool print_in_chromium(const std::string& file, const std::string& pdf);

// The pixels of the PNG near each colour, "1f77b4" and the like.
std::vector<long> colour_counts(const std::string& png, const std::vector<std::string>& colours);

// The runs of adjacent columns of the PNG that hold the colour between rows top and bottom: one
// per mark drawn in that strip.
long stripes(const std::string& png, const std::string& colour, int top, int bottom);

}  // namespace report
