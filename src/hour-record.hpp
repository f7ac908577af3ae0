// The hour record: an hour's records and the time of its probes, summed up into the two rows that
// the service stores of it, and the report shows of the hour so far. It reads, and writes nothing.
#pragma once

#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "latency-sketch.hpp"
#include "probe-times.hpp"

inline constexpr double slow_ms = 100.0;

// A sum of doubles with the rounding error of each addition kept beside it (Neumaier's
// compensated summation): as exact as a sum in twice a double's precision.
struct compensated_sum {
    double sum = 0.0, error = 0.0;
};

// The sums of an hour are of its latencies times this power of two, exactly: no sum of up to 2^32
// finite ones overflows, nor any sum of the squares of those below 10^150 ms. The squares of
// larger ones, which no ping prints, are summed apart, wider.
inline constexpr double sum_scale = 0x1p-32;
inline constexpr double huge_ms = 1e150;

// A sample log summed up record by record: the hourly row's figures, and the distribution of
// the valid latencies beyond them.
struct hourly_sums {
    int over_100 = 0;
    int loss_records = 0;  // LOSS: probes without a reply time, failed ones among them
    int valid = 0;
    double maximum = 0.0;
    double minimum = slow_ms;  // so that a reported minimum never exceeds 100
    double lowest_ms = std::numeric_limits<double>::infinity();  // the true minimum
    compensated_sum total, total_of_squares;
    long double huge_squares = 0.0;  // of the latencies from huge_ms on
    compensated_sum total_of_steps;  // of the differences between successive valid latencies
    double last_scaled = 0.0;        // the latest valid latency, times sum_scale
};
struct hourly_summary : hourly_sums {
    latency_sketch sketch;
};

// Counts one record of the sample log, with its line end if it has one.
void add_record(hourly_summary& summary, const char* line, size_t length);

// How a last line without its line end counts: as a record, as the service counts it at the end
// of the hour; or not at all, as a record the service may still be writing.
enum class unfinished_line { counted, left_out };

// Counts every record of the sample log open in file.
void add_records(hourly_summary& summary, std::FILE* file, unfinished_line last);

// The mean of the valid latencies; not a number without any.
double mean_ms(const hourly_summary& summary);

// The standard deviation of the valid latencies, of them all; none without any.
std::optional<double> stddev_ms(const hourly_summary& summary);

// The mean absolute difference between each valid latency and the one before it, losses between
// them or not; none with fewer than two.
std::optional<double> jitter_ms(const hourly_summary& summary);

// The row of HourlyReport: its latencies (all three with valid replies, none without; the
// minimum never above 100) and its counts.
struct hour_figures {
    std::optional<double> min_ms, mean_ms, max_ms;
    long long over_100 = 0, loss_records = 0, replies = 0;
};

// The time of an hour's probes, as HourlyDistribution keeps it: times in Unix seconds, durations
// in seconds, to the millisecond.
struct probe_time_columns {
    double first_probe_utc = 0, last_probe_utc = 0;  // the first probe's start, the last cycle's end
    double probe_s = 0;                              // the time its cycles covered
    double down_s = 0;                               // in runs of two or more probes without a reply
    double no_reply_s = 0;                           // in every cycle without a reply
    std::optional<double> longest_gap_start_utc;     // the longest run without a reply, if any
    double longest_gap_s = 0;
    long long failed_probes = 0;  // probes that could not probe, counted among the row's loss records
    double failed_s = 0;
    std::optional<std::string> last_failure;
};

// The row of HourlyDistribution: the quantiles, spread and histogram of the valid latencies, and
// the time of the probes where it is known.
struct hour_distribution : latency_quantiles {
    std::optional<double> stddev_ms, jitter_ms;  // none without a valid reply, like the quantiles
    std::optional<double> lowest_ms;             // the smallest valid latency, whatever it is
    std::string histogram;                       // the sketch of the valid latencies, encoded
    std::optional<probe_time_columns> time;
    // Probes that left no record: neither replies nor losses. Held in memory while the disk was
    // full, until there was no more room to hold them.
    long long dropped_probes = 0;
};

struct hour_record : hour_figures {
    hour_distribution distribution;
};

// The hour that a summed sample log and its probe times, finished, make. A column added to the
// distribution is added here, in the store's statement, and where the report reads it.
hour_record make_hour_record(const hourly_summary& summary, const hour_time& time);
