// Report store: the one connection to the report database and the hourly row.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "probe-times.hpp"
#include "stats.hpp"

// Opens the report database, creating the file if it is missing, reads it once, which rolls
// back an interrupted write, and brings its tables up to this version's layout, making them
// where there are none. Returns SQLite's result code, 0 when open; on failure nothing stays
// open, and db_failure() says why.
int db_connect();

// Why the last db_connect() failed, in a line that names the file.
const std::string& db_failure();

// Why the last statement failed: SQLite's message, or why there is no connection.
std::string db_error();

// Closes the report database.
void db_disconnect();

// Begins the transaction of one hour's rows, reopening the database first if its path names
// another file by now. Returns SQLite's result code, 0 when begun.
int db_begin_hour();

// Commits the hour's rows if store is true, otherwise rolls them back.
void db_end_hour(bool store);

// Stores one row of table HourlyReport stamped with the local date and hour of now. Returns
// SQLite's result code, 0 when stored.
int insert_hourly_report(int over_100, int losses, int valid, double mean, double maximum, double minimum);

// The same, stamped with the local date and hour of when.
int insert_hourly_report_at(std::time_t when, int over_100, int losses, int valid, double mean, double maximum,
                            double minimum);

// Stores the distribution and the time of the hour that insert_hourly_report has just stored, as
// one row of table HourlyDistribution, stamped with when: its quantiles read from the sketch,
// the standard deviation, the jitter and the true minimum (NULL where absent), the sketch itself,
// and what its probes' times add up to. Within the hour's transaction a failure takes back this
// row alone. Reports on standard error when it cannot be stored. Returns SQLite's result code,
// 0 when stored.
int insert_hourly_distribution(const hourly_summary& summary, const hour_time& time, std::time_t when);

// The latest row of HourlyReport: its date as the statement writes it, its hour, its probes, and
// when the first probe of its hour started, where its distribution says.
struct stored_hour {
    std::string date;
    int hour = 0;
    long long probes = 0;
    std::optional<std::int64_t> first_probe_ms;
};

// Empty without such a row, or if it cannot be read.
std::optional<stored_hour> latest_stored_hour();

// "2023-7-14", as the hourly row's date is written.
std::string format_row_date(const std::tm& when);

// Returns the INSERT statement of one hourly row stamped with the date and hour of when. The
// latencies are NULL when there was no valid reply.
std::string format_hourly_report(int over_100, int losses, int valid, double mean, double maximum,
                                 double minimum, const std::tm& when);
