// Hours consolidated into hours, local days or local weeks, for long windows.
#include "buckets.hpp"

#include <algorithm>
#include <memory>

#include "latency-sketch.hpp"

using namespace std::chrono;

namespace {

// A bucket being filled: with the sketch of its replies merged from its rows' histograms.
struct filling {
    bucket sum;
    latency_sketch sketch;
    bool has_distribution = false;
    double jitter_total = 0, jitter_pairs = 0;
};

void add_distribution(filling& f, const hour_distribution& distribution, long long replies) {
    merge_encoded_sketch(f.sketch, distribution.histogram);  // read and checked with the row
    f.has_distribution = true;
    if (distribution.jitter_ms && replies > 1) {
        f.jitter_total += *distribution.jitter_ms * static_cast<double>(replies - 1);
        f.jitter_pairs += static_cast<double>(replies - 1);
    }
}

bucket finished(filling& f) {
    bucket& b = f.sum;
    if (f.has_distribution) {
        // Rows with a valid reply have a minimum and a maximum, and only they add to the sketch.
        if (b.min_ms) static_cast<latency_quantiles&>(b) = quantiles_of(f.sketch, *b.min_ms, *b.max_ms);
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
        b.mean_ms = (b.mean_ms.value_or(0) * so_far + *row.mean_ms * weight) / (so_far + weight);
    }
    b.over_100 = add_counts(b.over_100, row.over_100);
    b.losses = add_counts(b.losses, line_losses(row));
    b.failed_probes = add_counts(b.failed_probes, failed_probes(row));
    b.replies = add_counts(b.replies, row.replies);
    ++b.rows;
    if (const probe_time_columns* time = time_of(row)) {
        ++b.timed_rows;
        b.probe_s += time->probe_s;
        b.down_s += time->down_s;
        b.failed_s += time->failed_s;
    }
    b.outage = b.outage || is_outage_hour(row, rule);
}

// The start of the day or week after the one that starts at start.
instant next_start(instant start, period by) {
    return start_of_day(sys_days(to_local(start).day) + days(by == period::day ? 1 : 7));
}

}  // namespace

long long probes(const bucket& b) { return add_counts(add_counts(b.replies, b.losses), b.failed_probes); }

double loss_percent(const bucket& b) { return loss_percent(b.losses, add_counts(b.replies, b.losses)); }

instant bucket_start(instant when, period by) {
    if (by == period::hour) return when;
    const date day = to_local(when).day;
    if (by == period::day) return start_of_day(day);
    const sys_days monday = sys_days(day) - (weekday(sys_days(day)) - Monday);
    return start_of_day(monday);
}

std::vector<bucket> consolidate(const std::vector<hour_row>& rows, period by, const outage_rule& rule) {
    std::vector<bucket> buckets;
    // One bucket fills at a time: the rows come in time order.
    auto current = std::make_unique<filling>();
    for (const hour_row& row : rows) {
        const instant start = bucket_start(start_of(row), by);
        if (current->sum.rows > 0 && current->sum.start != start) {
            buckets.push_back(finished(*current));
            current = std::make_unique<filling>();
        }
        current->sum.start = start;
        current->sum.end = by == period::hour ? row.end : next_start(start, by);
        add_row(current->sum, row, rule);
        if (row.distribution) add_distribution(*current, *row.distribution, row.replies);
    }
    if (current->sum.rows > 0) buckets.push_back(finished(*current));
    return buckets;
}

bucket total_of(const std::vector<hour_row>& rows, const outage_rule& rule) {
    const auto all = std::make_unique<filling>();
    for (const hour_row& row : rows) {
        add_row(all->sum, row, rule);
        if (row.distribution) add_distribution(*all, *row.distribution, row.replies);
    }
    if (!rows.empty()) {
        all->sum.start = start_of(rows.front());
        all->sum.end = rows.back().end;
    }
    return finished(*all);
}

period period_for(instant from, instant to, long long count) {
    const auto span = to - from;
    if (span <= hours(count)) return period::hour;
    if (span <= days(count)) return period::day;
    return period::week;
}
