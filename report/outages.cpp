// Outages: spans of consecutive hours with much loss.
#include "outages.hpp"

double loss_percent(const outage_span& span) { return loss_percent(span.losses, span.probes); }

long long hours_of(const outage_span& span) {
    return std::chrono::round<std::chrono::hours>(span.end - span.start).count();
}

bool is_outage_hour(const hour_row& row, double threshold_percent) {
    return probes(row) > 0 && loss_percent(row) >= threshold_percent;
}

bool is_total_outage(const hour_row& row) { return row.losses > 0 && row.replies == 0; }

std::vector<outage_span> find_outages(const std::vector<hour_row>& rows, double threshold_percent) {
    std::vector<outage_span> spans;
    for (const hour_row& row : rows) {
        if (!is_outage_hour(row, threshold_percent)) continue;
        if (spans.empty() || spans.back().end < start_of(row)) spans.push_back({start_of(row), row.end});
        // Two rows of one instant (a clock set back) extend nothing but add their probes.
        outage_span& span = spans.back();
        if (row.end > span.end) span.end = row.end;
        span.probes = add_counts(span.probes, probes(row));
        span.losses = add_counts(span.losses, row.losses);
    }
    return spans;
}
