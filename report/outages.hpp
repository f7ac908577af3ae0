// Outages: spans of consecutive hours in which the line was down.
#pragma once

#include <optional>
#include <vector>

#include "history.hpp"

// What makes an hour part of an outage: its downtime, where the row has the time of its probes;
// for a row stored before the service kept it, its loss in probes.
struct outage_rule {
    double outage_minutes = 1;
    double loss_threshold_percent = 5;
};

struct outage_span {
    instant start, end;  // the hours it covers, [start, end)
    // Where the longest gaps of its first and last hours tell them: when the line went down and
    // came back, to the minute.
    std::optional<instant> down_from, down_to;
    long long probes = 0;
    long long losses = 0;  // the line's, without failed probes
    std::optional<double> down_s;  // of its hours with the time of their probes, if any
};

double loss_percent(const outage_span& span);
long long hours_of(const outage_span& span);

bool is_outage_hour(const hour_row& row, const outage_rule& rule);

// Whether the line lost probes and gave no valid reply at all in the hour.
bool is_total_outage(const hour_row& row);

// Merges consecutive outage hours into spans, in order. A missing row ends a span: nothing is
// known of that hour.
std::vector<outage_span> find_outages(const std::vector<hour_row>& rows, const outage_rule& rule);
