// Outages: spans of consecutive hours with much loss.
#include "outages.hpp"

double loss_percent(const outage_span& span) {
    return span.probes == 0 ? 0.0 : 100.0 * span.losses / span.probes;
}

bool is_outage_hour(const hour_row& row, double threshold_percent) {
    return (probes(row) > 0 && loss_percent(row) >= threshold_percent) || !row.mean_ms;
}

std::vector<outage_span> find_outages(const std::vector<hour_row>& rows, double threshold_percent) {
    std::vector<outage_span> spans;
    for (const hour_row& row : rows) {
        if (!is_outage_hour(row, threshold_percent)) continue;
        if (spans.empty() || spans.back().end < row.end - 1) spans.push_back({row.end - 1, row.end});
        // Two rows of one stamp (a clock set back) extend nothing but add their probes.
        outage_span& span = spans.back();
        if (row.end > span.end) span.end = row.end;
        span.probes += probes(row);
        span.losses += row.losses;
    }
    return spans;
}
