// Report store: the one connection to the report database and the hourly row.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "hour-record.hpp"
#include "outage-record.hpp"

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

// How long an hour's store waits for a database that another connection holds: at the top of the
// hour a while, as an operator's query or a backup may hold it for a moment; when it tries again
// an hour kept aside, hardly, so that the probes never wait for it.
inline constexpr int hour_busy_timeout_ms = 5000;
inline constexpr int retry_busy_timeout_ms = 100;

// Begins the transaction of one hour's rows, waiting at most busy_timeout_ms for the database,
// and reopening it first if its path names another file by now. Returns SQLite's result code, 0
// when begun.
int db_begin_hour(int busy_timeout_ms);

// Whether a store's result code says that the database takes no row at the moment (held by
// another connection, read-only, full, unreadable), rather than refusing this one.
bool db_takes_nothing_now(int result);

// Whether the database holds the hour whose first probe started then, Unix time in milliseconds:
// a distribution with that first probe.
bool db_holds_hour_from(std::int64_t first_probe_ms);

// Commits the hour's rows. Returns SQLite's result code, 0 when committed: a reader that holds the
// database longer than the hour's wait makes it fail, and leaves the transaction open.
int db_commit_hour();

// Rolls back the hour's rows, if a transaction is open.
void db_rollback_hour();

// Stores one row of table HourlyReport stamped with the local date and hour of now. Returns
// SQLite's result code, 0 when stored.
int insert_hourly_report(int over_100, int loss_records, int valid, double mean, double maximum, double minimum);

// The same, stamped with the local date and hour of when.
int insert_hourly_report_at(std::time_t when, int over_100, int loss_records, int valid, double mean, double maximum,
                            double minimum);

// Stores the distribution and the time of the hour that insert_hourly_report has just stored, as
// one row of table HourlyDistribution, stamped with when. Within the hour's transaction a failure
// takes back this row alone. Reports on standard error when it cannot be stored. Returns SQLite's
// result code, 0 when stored.
int insert_hourly_distribution(const hour_record& hour, std::time_t when);

// Stores an ended outage as a row of table Outage, outside any hour's transaction, waiting at most
// busy_timeout_ms for the database. One stored already (by its start) is not stored again. Returns
// SQLite's result code, 0 when it is stored.
int insert_outage(const outage_record& outage, int busy_timeout_ms);

// "2023-7-14", as the hourly row's date is written.
std::string format_row_date(const std::tm& when);

// Returns the INSERT statement of one hourly row stamped with the date and hour of when. The
// latencies are NULL when there was no valid reply.
std::string format_hourly_report(int over_100, int loss_records, int valid, double mean, double maximum,
                                 double minimum, const std::tm& when);
