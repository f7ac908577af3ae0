// Outages: spans of consecutive hours with much loss.
#pragma once

#include <vector>

#include "history.hpp"

struct outage_span {
    civil_hour start, end;  // the span covers [start, end)
    int probes = 0;
    int losses = 0;
};

double loss_percent(const outage_span& span);

// Merges consecutive covered hours whose loss is at least threshold_percent into spans, in
// order. A missing row ends a span: nothing is known of that hour.
std::vector<outage_span> find_outages(const std::vector<hour_row>& rows, double threshold_percent);

// An hour counts as lost: its loss is at or above the threshold, or it had no reply at all.
bool is_outage_hour(const hour_row& row, double threshold_percent);
