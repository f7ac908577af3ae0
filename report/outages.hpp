// Outages: each run of lost probes that the service kept, and, for hours stored before it kept
// them, spans of consecutive hours in which the line was down.
#pragma once

#include <optional>
#include <string>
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
    std::optional<kept_outage> kept;  // the outage that the service kept, where this is one
};

double loss_percent(const outage_span& span);
long long hours_of(const outage_span& span);

bool is_outage_hour(const hour_row& row, const outage_rule& rule);

// Whether the line lost probes and gave no valid reply at all in the hour.
bool is_total_outage(const hour_row& row);

// The outages kept of rule.outage_minutes or more, and the outage hours whose downtime no kept
// outage covers, merged into spans of consecutive hours, in order. A missing row ends a span:
// nothing is known of that hour.
std::vector<outage_span> find_outages(const std::vector<hour_row>& rows, const std::vector<kept_outage>& kept,
                                      const outage_rule& rule);

// The outage kept, on the hours it reaches into: from the top of the hour it began in to the end
// of the one it ended in, down from its start to its end, to the second.
outage_span span_of(const kept_outage& outage);

// Whether any of the spans is an outage that the service kept.
bool any_kept(const std::vector<outage_span>& spans);

// An edge of the span, in local time, as the lists of outages show it: to the second for an outage
// the service kept, to the minute for a span of hours.
std::string edge_text(const outage_span& span, instant edge);

// Where it was seen, with the gateway: "beyond the gateway 192.168.1.1".
std::string where_seen_text(const kept_outage& outage);
