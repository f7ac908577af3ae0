// Latency samples: extraction from the probe output, the sample log, and its hourly summary.
#pragma once

#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "latency-sketch.hpp"
#include "probe-times.hpp"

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
    int loss_records = 0;  // LOSS: probes without a reply time, failed ones among them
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

// An hour's records and the time of its probes, summed up.
struct hour_record {
    hourly_summary summary;
    hour_time time;
    std::optional<open_run> run_going_on;  // a run of probes without a reply still going on at its end
};

// Condenses the sample log at log_path in one pass, and the probe times at times_path, into one
// hour whose first probes may continue a run without a reply of the hour before. Reports on
// standard error, and gives nothing, if the log cannot be read.
std::optional<hour_record> read_hour(const char* log_path, const char* times_path,
                                     const std::optional<open_run>& continued);

// Stores the hour as one row of HourlyReport stamped with the local date and hour of when, and
// its distribution and the time of its probes as one row of HourlyDistribution stamped with when,
// both in one transaction, waiting at most busy_timeout_ms for the database. Stores no
// distribution if the hourly row could not be stored. Returns SQLite's result code, 0 when the
// hourly row is stored; last_store_failure() then says why not.
int store_hour(const hour_record& hour, std::time_t when, int busy_timeout_ms);
const std::string& last_store_failure();

// "2024-3-5 15:00": the row stamped with the local date and hour of when.
std::string row_label(std::time_t when);

// "31420 replies, 12 lost probes and 3 failed probes, 0.0 % lost, 0.0 s down": the line's losses
// apart from the probes that could not probe.
std::string describe_hour(const hour_record& hour);

// Stores the sample log and its probe times as the hour stamped with when, continuing the run
// without a reply that the last hour ended in, and says so in the journal. Returns SQLite's result
// code, 0 when stored, or SQLITE_NOTFOUND, having reported on standard error, if there is no log
// to read.
int store_sample_log_as_hour(std::time_t when);

// The stamp of the sample log's row: the top of the hour after its first probe, which is when its
// hour is over; now where there is no log.
std::time_t sample_log_row_stamp();

// Stores the sample log as the hour stamped with sample_log_row_stamp().
int set_stats_ping();
