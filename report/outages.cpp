// Outages: spans of consecutive hours in which the line was down.
#include "outages.hpp"

#include <cmath>

using namespace std::chrono;

double loss_percent(const outage_span& span) { return loss_percent(span.losses, span.probes); }

long long hours_of(const outage_span& span) { return round<hours>(span.end - span.start).count(); }

bool is_outage_hour(const hour_row& row, const outage_rule& rule) {
    if (const probe_time_columns* time = time_of(row)) return time->down_s >= rule.outage_minutes * 60;
    return probes(row) > 0 && loss_percent(row) >= rule.loss_threshold_percent;
}

bool is_total_outage(const hour_row& row) { return line_losses(row) > 0 && row.replies == 0; }

std::vector<outage_span> find_outages(const std::vector<hour_row>& rows, const outage_rule& rule) {
    std::vector<outage_span> spans;
    for (const hour_row& row : rows) {
        if (!is_outage_hour(row, rule)) continue;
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
    return spans;
}
