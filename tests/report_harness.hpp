// Test harness of the report command: fixture databases, the real binary, and its pictures
// rendered by headless Chromium.
#pragma once

#include <string>
#include <vector>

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
