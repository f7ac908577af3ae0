// Hours consolidated into hours, local days or local weeks, for long windows.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history.hpp"
#include "outages.hpp"

enum class period { hour, day, week };

// Of the rows with a distribution: the quantiles of all their replies, from their histograms
// merged, and their jitter weighted by the pairs of replies; none without such rows.
struct bucket : latency_quantiles {
    instant start, end;  // the bucket covers [start, end)
    std::optional<double> min_ms, mean_ms, max_ms;  // none when no row had a valid reply
    long long over_100 = 0, losses = 0, replies = 0;  // losses of the line, without failed probes
    long long failed_probes = 0;
    int rows = 0;
    int timed_rows = 0;  // rows with the time of their probes, whose times add up below
    double probe_s = 0, down_s = 0, failed_s = 0;
    bool outage = false;  // it holds an outage hour
    std::optional<double> jitter_ms;
};

// The quantiles of the replies of each bucket of a period, by its start, and of all.
struct merged_quantiles {
    std::map<instant, latency_quantiles> buckets;
    latency_quantiles all;
};

// Merges the hours' histograms as they come, in time order, into their buckets of a period and
// into one of all: a few buckets' sketches at a time, so that years of hours need not keep
// theirs. A bucket whose hours come more than a day after it has closed (the clock set back that
// far) starts anew.
class histogram_merger {
public:
    explicit histogram_merger(period by);
    histogram_merger(const histogram_merger&) = delete;
    ~histogram_merger();
    void add(const hour_row& row, const std::string& histogram);
    merged_quantiles finish();

private:
    struct open_sketch;
    void close_before(instant start);
    period by_;
    std::map<instant, std::unique_ptr<open_sketch>> open_;
    std::unique_ptr<open_sketch> all_;
    merged_quantiles done_;
};

// The same for rows that kept their histograms.
merged_quantiles merge_histograms(const std::vector<hour_row>& rows, period by);

long long probes(const bucket& b);
double loss_percent(const bucket& b);

// The buckets of the period that hold rows, in order: each with the minimum of the minima, the
// maximum of the maxima, the mean weighted by replies, the counts and times summed, and the
// quantiles that merged gives for it. Weeks start on Monday; a day has 23 or 25 hours where the clock changes.
std::vector<bucket> consolidate(const std::vector<hour_row>& rows, period by, const outage_rule& rule,
                                const merged_quantiles& merged);

// All the rows as one bucket, from the start of the first to the end of the last.
bucket total_of(const std::vector<hour_row>& rows, const outage_rule& rule, const merged_quantiles& merged);

// The finest period whose buckets of the window [from, to) are no more than count.
period period_for(instant from, instant to, long long count);

// The start of the period's bucket holding when.
instant bucket_start(instant when, period by);
