// Hours consolidated into hours, local days or local weeks, for long windows.
#include "buckets.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "latency-sketch.hpp"

using namespace std::chrono;

namespace {

// A bucket being filled, with the jitter of its rows weighted by their pairs of replies.
struct filling {
    bucket sum;
    bool has_distribution = false;
    // The sum of jitter times pairs, and the pairs, kept apart so that the division waits until
    // the last row.
    double jitter_total = 0, jitter_pairs = 0;
};

// A row of n replies has n - 1 pairs to weigh by: 2 ms over 11 replies and 4 ms over 31 give (20 +
// 120) / 40 = 3.5 ms.
void add_distribution(filling& f, const hour_distribution& distribution, long long replies) {
    f.has_distribution = true;
    if (distribution.jitter_ms && replies > 1) {
        f.jitter_total += *distribution.jitter_ms * static_cast<double>(replies - 1);
        f.jitter_pairs += static_cast<double>(replies - 1);
    }
}

// Quantiles cannot be averaged from rows, so they come from the merged histograms, and only where
// a row had a distribution. Without pairs the jitter stays unset.
bucket finished(filling& f, const std::optional<latency_quantiles>& quantiles) {
    bucket& b = f.sum;
    if (f.has_distribution) {
        if (quantiles) static_cast<latency_quantiles&>(b) = *quantiles;
        if (f.jitter_pairs > 0) b.jitter_ms = f.jitter_total / f.jitter_pairs;
    }
    return b;
}

void add_row(bucket& b, const hour_row& row, const outage_rule& rule) {
    // Latencies weigh by replies: a row without a valid reply adds nothing to them.
    if (row.mean_ms) {
        b.min_ms = std::min(b.min_ms.value_or(*row.min_ms), *row.min_ms);
        b.max_ms = std::max(b.max_ms.value_or(*row.max_ms), *row.max_ms);
        const double weight = static_cast<double>(row.replies), so_far = static_cast<double>(b.replies);
        // Needs b.replies as it was before this row, so the count is raised only further down. A
        // mean of 10 ms over 30 replies joined by 20 ms over 10 gives (300 + 200) / 40 = 12.5 ms.
        b.mean_ms = (b.mean_ms.value_or(0) * so_far + *row.mean_ms * weight) / (so_far + weight);
    }
    b.over_100 = add_counts(b.over_100, row.over_100);
    b.losses = add_counts(b.losses, line_losses(row));
    b.failed_probes = add_counts(b.failed_probes, failed_probes(row));
    b.replies = add_counts(b.replies, row.replies);
    ++b.rows;
    if (const probe_time_columns* time = time_of(row)) {
        // Counted apart from rows, because the sums of seconds cover only the rows that have probe
        // times.
        ++b.timed_rows;
        b.probe_s += time->probe_s;
        b.down_s += time->down_s;
        b.failed_s += time->failed_s;
    }
    b.outage = b.outage || is_outage_hour(row, rule);
}

// The start of the day or week after the one that starts at start.
instant next_start(instant start, period by) {
    // Steps by calendar day, not by 24 hours, as a local day on which the clock changes is shorter
    // or longer.
    return start_of_day(sys_days(to_local(start).day) + days(by == period::day ? 1 : 7));
}

}  // namespace

long long probes(const bucket& b) { return add_counts(add_counts(b.replies, b.losses), b.failed_probes); }

// Failed probes count in probes() but not here: the share is of replies and losses alone.
double loss_percent(const bucket& b) { return loss_percent(b.losses, add_counts(b.replies, b.losses)); }

instant bucket_start(instant when, period by) {
    if (by == period::hour) return when;
    const date day = to_local(when).day;
    if (by == period::day) return start_of_day(day);
    // Weekday subtraction gives 0 to 6 days, so a Sunday goes back six days to its Monday, never
    // forward.
    const sys_days monday = sys_days(day) - (weekday(sys_days(day)) - Monday);
    return start_of_day(monday);
}

struct histogram_merger::open_sketch {
    latency_sketch sketch;
    // Start values that the first row's bounds replace; a highest_ms still at 0 tells finish()
    // that nothing was added.
    double lowest_ms = INFINITY, highest_ms = 0;
    void add(const hour_row& row, const std::string& histogram) {
        merge_encoded_sketch(sketch, histogram);  // read and checked with the row
        lowest_ms = std::min(lowest_ms, *row.min_ms);
        highest_ms = std::max(highest_ms, *row.max_ms);
    }
    latency_quantiles quantiles() const { return quantiles_of(sketch, lowest_ms, highest_ms); }
};

histogram_merger::histogram_merger(period by) : by_(by), all_(std::make_unique<open_sketch>()) {}

// Defined here, where open_sketch is complete, as unique_ptr needs to delete it.
histogram_merger::~histogram_merger() = default;

// Adds the histogram to its bucket's sketch and to the one for the whole window, then closes
// buckets well behind this row so that few sketches stay open. Rows must come in about time order:
// a row for a closed bucket would open a new sketch, whose quantiles would replace the earlier
// ones.
void histogram_merger::add(const hour_row& row, const std::string& histogram) {
    if (!row.min_ms || !row.max_ms) return;  // no valid reply: an empty histogram
    const instant start = bucket_start(start_of(row), by_);
    std::unique_ptr<open_sketch>& bucket = open_[start];
    if (!bucket) bucket = std::make_unique<open_sketch>();
    bucket->add(row, histogram);
    all_->add(row, histogram);
    // Eight days, because the week before starts seven days back, or slightly more across a clock
    // change, and so stays open.
    close_before(start - (by_ == period::week ? days(8) : days(1)));
}

// Reduces each bucket that starts before start to its quantiles and frees its sketch, earliest
// first.
void histogram_merger::close_before(instant start) {
    while (!open_.empty() && open_.begin()->first < start) {
        done_.buckets[open_.begin()->first] = open_.begin()->second->quantiles();
        open_.erase(open_.begin());
    }
}

merged_quantiles histogram_merger::finish() {
    // Later than any bucket's start, so all that are still open are closed.
    close_before(instant::max());
    if (all_->highest_ms > 0) done_.all = all_->quantiles();
    // The result is moved out, so the merger is spent after this call.
    return std::move(done_);
}

merged_quantiles merge_histograms(const std::vector<hour_row>& rows, period by) {
    histogram_merger merger(by);
    for (const hour_row& row : rows)
        if (row.distribution) merger.add(row, row.distribution->histogram);
    return merger.finish();
}

// Rows must be in time order, since a bucket is finished as soon as a row of another one arrives.
// merged must have been built with the same period: its quantiles are looked up by the bucket's
// exact start.
std::vector<bucket> consolidate(const std::vector<hour_row>& rows, period by, const outage_rule& rule,
                                const merged_quantiles& merged) {
    std::vector<bucket> buckets;
    const auto quantiles_at = [&](instant start) -> std::optional<latency_quantiles> {
        const auto found = merged.buckets.find(start);
        if (found == merged.buckets.end()) return std::nullopt;
        return found->second;
    };
    // One bucket fills at a time: the rows come in time order.
    filling current;
    for (const hour_row& row : rows) {
        const instant start = bucket_start(start_of(row), by);
        // The check on rows keeps the empty bucket at the start from being stored.
        if (current.sum.rows > 0 && current.sum.start != start) {
            buckets.push_back(finished(current, quantiles_at(current.sum.start)));
            current = filling{};
        }
        current.sum.start = start;
        current.sum.end = by == period::hour ? row.end : next_start(start, by);
        add_row(current.sum, row, rule);
        if (row.distribution) add_distribution(current, *row.distribution, row.replies);
    }
    // No later row closes the last bucket, so it is stored here; without rows there is none.
    if (current.sum.rows > 0) buckets.push_back(finished(current, quantiles_at(current.sum.start)));
    return buckets;
}

bucket total_of(const std::vector<hour_row>& rows, const outage_rule& rule, const merged_quantiles& merged) {
    filling all;
    for (const hour_row& row : rows) {
        add_row(all.sum, row, rule);
        if (row.distribution) add_distribution(all, *row.distribution, row.replies);
    }
    if (!rows.empty()) {
        all.sum.start = start_of(rows.front());
        all.sum.end = rows.back().end;
    }
    // The window's median is unset when no histogram was merged, and the total then goes without
    // quantiles.
    return finished(all, merged.all.median_ms ? std::optional(merged.all) : std::nullopt);
}

// Picks the finest period that spans the window in about count buckets: with a count of 48, two
// days give hours, three days give days, and 49 days give weeks.
period period_for(instant from, instant to, long long count) {
    const auto span = to - from;
    if (span <= hours(count)) return period::hour;
    if (span <= days(count)) return period::day;
    return period::week;
}
