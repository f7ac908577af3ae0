// Latency samples: extraction from the probe output, the sample log, and its hourly summary.
#pragma once

#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "latency-sketch.hpp"

// Returns the text between "time=" and " ms" on the first matching line of the probe output,
// followed by a newline; nullopt if the file cannot be read or no line matches.
std::optional<std::string> get_ping_from_temp_log();

// Appends one record to the sample log: the latency text, or "LOSS" and a newline when there is
// none. The record is appended whole or not at all. Reports on standard error, and loses the
// record, if the log cannot be opened or written.
void write_ping_log(std::optional<std::string> latency);

inline constexpr double slow_ms = 100.0;

// A sample log summed up record by record: the hourly row's figures, and the distribution of
// the valid latencies beyond them.
struct hourly_summary {
    int over_100 = 0;
    int losses = 0;
    int valid = 0;
    double maximum = 0.0;
    double minimum = slow_ms;  // so that a reported minimum never exceeds 100
    double lowest_ms = std::numeric_limits<double>::infinity();  // the true minimum
    long double total = 0.0;   // wide enough that no sum of finite latencies overflows
    latency_sketch sketch;
    long double total_of_squares = 0.0;
    long double total_of_steps = 0.0;  // of the differences between successive valid latencies
    double last_ms = 0.0;              // the latest valid latency
};

// Counts one record of the sample log, with its line end if it has one.
void add_record(hourly_summary& summary, const char* line, size_t length);

// The mean of the valid latencies; not a number without any.
double mean_ms(const hourly_summary& summary);

// The standard deviation of the valid latencies, of them all; none without any.
std::optional<double> stddev_ms(const hourly_summary& summary);

// The mean absolute difference between each valid latency and the one before it, losses between
// them or not; none with fewer than two.
std::optional<double> jitter_ms(const hourly_summary& summary);

// Condenses the sample log in one pass into the hourly summary, stored as one row of
// HourlyReport stamped with the local date and hour of when, and its distribution and the time
// of its probes, stored after it as one row of HourlyDistribution, both in one transaction.
// Reports on standard error, and stores nothing, if the log cannot be read; stores no
// distribution if the hourly row could not be stored.
void store_sample_log_as_hour(std::time_t when);

// The same, stamped with now: the hour gate's row.
void set_stats_ping();
