// The hourly rows of the report database, read back for people and placed on real time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "local-time.hpp"

// An hour's row of HourlyDistribution.
struct hour_distribution {
    std::optional<double> median_ms, p90_ms, p95_ms, p99_ms, stddev_ms, jitter_ms;  // none without a valid reply
    std::string histogram;  // the sketch of its valid latencies, encoded
};

struct hour_row {
    long long rowid = 0;
    instant end;  // when the row was stored: it covers the hour of real time before it
    std::optional<double> min_ms, mean_ms, max_ms;  // all three with valid replies, none without
    long long over_100 = 0, losses = 0, replies = 0;
    std::optional<hour_distribution> distribution;  // rows from before the table have none
};

instant start_of(const hour_row& row);
long long probes(const hour_row& row);
double loss_percent(const hour_row& row);

// Adds counts of several rows; a sum too large to hold stays at the largest count there is.
long long add_counts(long long a, long long b);

// The share of probes without a reply, 0 to 100; 0 without probes.
double loss_percent(long long losses, long long probes);

// "2023-07-14 14:00–15:00" for the hour a row covers, its end in the offset of its start; on a
// day whose UTC offset changes, with that offset: "2024-10-27 02:00–03:00 +01:00".
std::string covered_label(const hour_row& row);

struct history {
    std::vector<hour_row> rows;        // in time order; rows of one instant in the order stored
    std::vector<std::string> skipped;  // a line for each row that could not be read, and why
};

// Reads every row of table HourlyReport from the database at path, opened read-only, with its
// row of HourlyDistribution where there is one. A row whose values are impossible is skipped, an
// impossible distribution dropped from its row, and either said so. A row with a distribution
// is placed by the instant it was stored; one without, by its stamp, a local date and hour:
// where the clock went back through that hour, rowid order tells its two instants apart.
// Returns nullopt and a one-line reason in error if the database or its table cannot be read.
std::optional<history> read_history(const std::string& path, std::string& error);

// The rows whose covered hour lies within [from, to].
std::vector<hour_row> rows_within(const std::vector<hour_row>& rows, instant from, instant to);
