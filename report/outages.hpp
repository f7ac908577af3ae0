// Outages: spans of consecutive hours with much loss.
#pragma once

#include <vector>

#include "history.hpp"

struct outage_span {
    instant start, end;  // the span covers [start, end)
    long long probes = 0;
    long long losses = 0;
};

double loss_percent(const outage_span& span);
long long hours_of(const outage_span& span);

// Whether the hour's loss is at or above threshold_percent.
bool is_outage_hour(const hour_row& row, double threshold_percent);

// Whether the hour had losses and no valid reply at all.
bool is_total_outage(const hour_row& row);

// Merges consecutive covered hours whose loss is at least threshold_percent into spans, in
// order. A missing row ends a span: nothing is known of that hour.
std::vector<outage_span> find_outages(const std::vector<hour_row>& rows, double threshold_percent);
