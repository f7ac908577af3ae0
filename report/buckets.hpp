// Hours consolidated into hours, local days or local weeks, for long windows.
#pragma once

#include <optional>
#include <vector>

#include "history.hpp"

enum class period { hour, day, week };

struct bucket {
    instant start, end;  // the bucket covers [start, end)
    std::optional<double> min_ms, mean_ms, max_ms;  // none when no row had a valid reply
    long long over_100 = 0, losses = 0, replies = 0;
    int rows = 0;
    bool outage = false;  // it holds an hour whose loss is at or above the threshold
    // Of the rows with a distribution: the quantiles of all their replies, from their histograms
    // merged, and their jitter weighted by the pairs of replies; none without such rows.
    std::optional<double> median_ms, p90_ms, p95_ms, p99_ms, jitter_ms;
};

long long probes(const bucket& b);
double loss_percent(const bucket& b);

// The buckets of the period that hold rows, in order: each with the minimum of the minima, the
// maximum of the maxima, the mean weighted by replies, the counts summed, and the distribution
// of its replies. Weeks start on Monday; a day has 23 or 25 hours where the clock changes.
std::vector<bucket> consolidate(const std::vector<hour_row>& rows, period by, double threshold_percent);

// All the rows as one bucket, from the start of the first to the end of the last.
bucket total_of(const std::vector<hour_row>& rows, double threshold_percent);

// The finest period whose buckets of the window [from, to) are no more than count.
period period_for(instant from, instant to, long long count);

// The start of the period's bucket holding when.
instant bucket_start(instant when, period by);
