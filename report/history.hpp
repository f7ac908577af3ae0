// The hourly rows of the report database, read back for people: each row placed on a plain
// calendar of local hours.
#pragma once

#include <optional>
#include <string>
#include <vector>

// A local wall-clock date and hour as a count of hours since 1970-01-01 00:00, on a plain
// calendar (no time zone, no summer time): consecutive local hours differ by one.
using civil_hour = long long;

civil_hour to_civil_hour(int year, int month, int day, int hour);

struct civil_time {
    int year, month, day, hour;
};
civil_time to_civil_time(civil_hour hour);

bool is_valid_date(int year, int month, int day);

// "2023-07-14 15:00" with leading zeros; with separator 'T', "2023-07-14T15:00".
std::string format_civil_hour(civil_hour hour, char separator = ' ');

// The current local hour, rounded down.
civil_hour current_civil_hour();

struct hour_row {
    civil_hour end;  // the row's stamp: it covers the hour before it, [end - 1, end)
    std::optional<double> min_ms, mean_ms, max_ms;  // empty when no probe had a reply
    int over_100 = 0;
    int losses = 0;
    int replies = 0;
};

int probes(const hour_row& row);
double loss_percent(const hour_row& row);

// "14:00–15:00" for the hour a row covers, with its date: "2023-07-14 14:00–15:00".
std::string covered_label(const hour_row& row);

// Reads every row of table HourlyReport from the database at path, opened read-only, in stamp
// order. Returns nullopt and a one-line reason in error if the database or its table is
// missing, or a row cannot be read.
std::optional<std::vector<hour_row>> read_history(const std::string& path, std::string& error);

// The rows whose covered hour lies within [from, to].
std::vector<hour_row> rows_within(const std::vector<hour_row>& rows, civil_hour from, civil_hour to);
