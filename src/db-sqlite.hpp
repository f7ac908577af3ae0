// Report store: the one connection to the report database and the hourly row.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "latency-sketch.hpp"

// Opens the report database, creating the file if it is missing, and reads it once, which rolls
// back an interrupted write. Returns SQLite's result code of the open, 0 when open; on failure
// nothing stays open.
int db_connect();

// Closes the report database.
void db_disconnect();

// Stores one row of table HourlyReport stamped with the local date and hour of now, reopening the
// database first if its path names another file by now. Returns SQLite's result code, 0 when
// stored.
int insert_hourly_report(int over_100, int losses, int valid, double mean, double maximum, double minimum);

// Stores the distribution of the hour that insert_hourly_report has just stored, as one row of
// table HourlyDistribution: its quantiles read from the sketch, the standard deviation and the
// jitter (NULL when absent, and the quantiles with them), and the sketch itself. Reports on
// standard error when it cannot be stored. Returns SQLite's result code, 0 when stored.
int insert_hourly_distribution(const latency_sketch& sketch, std::optional<double> stddev_ms,
                               std::optional<double> jitter_ms);

// Returns the INSERT statement of one hourly row stamped with the date and hour of when. The
// latencies are NULL when there was no valid reply.
std::string format_hourly_report(int over_100, int losses, int valid, double mean, double maximum,
                                 double minimum, const std::tm& when);
