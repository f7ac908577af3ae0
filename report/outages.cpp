// Outages: the runs of lost probes kept, and spans of consecutive hours in which the line was down.
#include "outages.hpp"

#include <algorithm>
#include <cmath>

#include "local-time.hpp"

using namespace std::chrono;

namespace {

instant instant_of(double utc_s) { return instant(seconds(static_cast<long long>(utc_s))); }

// The kept outages, by their starts, with the latest end of each and all that began before it:
// whether any of them overlaps a time is found by bisection, however they overlap each other.
struct kept_ends {
    const std::vector<kept_outage>& kept;
    std::vector<double> latest_end;

    explicit kept_ends(const std::vector<kept_outage>& outages) : kept(outages) {
        for (const kept_outage& outage : kept)
            latest_end.push_back(std::max(outage.end_utc, latest_end.empty() ? outage.end_utc : latest_end.back()));
    }
    bool overlap(double start, double end) const {
        const auto before = std::ranges::lower_bound(kept, end, {}, &kept_outage::start_utc);
        return before != kept.begin() && latest_end[static_cast<size_t>(before - kept.begin() - 1)] > start;
    }
};

// What of the row's hour a kept outage must cover for the hour to be no span of its own: the
// longest gap, where the row has it, as the hour so far does where an outage ended minutes ago
// and another may be going on; else the whole hour.
std::pair<double, double> downtime_of(const hour_row& row) {
    if (const probe_time_columns* time = time_of(row); time && time->longest_gap_start_utc)
        return {*time->longest_gap_start_utc, *time->longest_gap_start_utc + time->longest_gap_s};
    return {static_cast<double>(start_of(row).time_since_epoch().count()),
            static_cast<double>(row.end.time_since_epoch().count())};
}

}  // namespace

bool any_kept(const std::vector<outage_span>& spans) {
    return std::ranges::any_of(spans, [](const outage_span& span) { return span.kept.has_value(); });
}

std::string edge_text(const outage_span& span, instant edge) {
    return span.kept ? format_local_to_second(edge, offset_shown::on_change_days)
                     : format_local(edge, offset_shown::on_change_days);
}

std::string where_seen_text(const kept_outage& outage) {
    return outage.seen + (outage.gateway ? " " + *outage.gateway : "");
}

outage_span span_of(const kept_outage& outage) {
    outage_span span;
    span.down_from = instant_of(std::floor(outage.start_utc));
    span.down_to = instant_of(std::ceil(outage.end_utc));
    span.start = start_of_hour(*span.down_from);
    span.end = start_of_hour(*span.down_to - seconds(1)) + hours(1);
    span.probes = span.losses = outage.lost_probes;
    span.down_s = outage.end_utc - outage.start_utc;
    span.kept = outage;
    return span;
}

double loss_percent(const outage_span& span) { return loss_percent(span.losses, span.probes); }

long long hours_of(const outage_span& span) { return round<hours>(span.end - span.start).count(); }

bool is_outage_hour(const hour_row& row, const outage_rule& rule) {
    if (const probe_time_columns* time = time_of(row)) return time->down_s >= rule.outage_minutes * 60;
    return probes(row) > 0 && loss_percent(row) >= rule.loss_threshold_percent;
}

bool is_total_outage(const hour_row& row) { return line_losses(row) > 0 && row.replies == 0; }

std::vector<outage_span> find_outages(const std::vector<hour_row>& rows, const std::vector<kept_outage>& kept,
                                      const outage_rule& rule) {
    std::vector<outage_span> spans;
    const kept_ends ends(kept);
    for (const hour_row& row : rows) {
        if (!is_outage_hour(row, rule)) continue;
        if (const auto [down_from, down_to] = downtime_of(row); ends.overlap(down_from, down_to)) continue;
        // The longest gap of the hour, to the minute, where the row has it.
        std::optional<instant> gap_start, gap_end;
        const probe_time_columns* time = time_of(row);
        if (time && time->longest_gap_start_utc) {
            const double start = *time->longest_gap_start_utc;
            gap_start = instant(floor<minutes>(seconds(static_cast<long long>(start))));
            gap_end = instant(ceil<minutes>(seconds(static_cast<long long>(std::ceil(start + time->longest_gap_s)))));
        }
        if (spans.empty() || spans.back().end < start_of(row)) {
            outage_span opened;
            opened.start = start_of(row);
            opened.end = row.end;
            opened.down_from = gap_start;
            spans.push_back(opened);
        }
        // Two rows of one instant (a clock set back) extend nothing but add their probes.
        outage_span& span = spans.back();
        if (row.end > span.end) span.end = row.end;
        span.down_to = gap_end;
        span.probes = add_counts(span.probes, row.replies + line_losses(row));
        span.losses = add_counts(span.losses, line_losses(row));
        if (time) span.down_s = span.down_s.value_or(0) + time->down_s;
    }
    for (const kept_outage& outage : kept)
        if (outage.end_utc - outage.start_utc >= rule.outage_minutes * 60) spans.push_back(span_of(outage));
    std::ranges::stable_sort(spans, {}, [](const outage_span& span) { return span.down_from.value_or(span.start); });
    return spans;
}
