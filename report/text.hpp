// The report for people: an aligned table of hours, days or weeks, and the list of outages.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "buckets.hpp"
#include "current-hour.hpp"
#include "history.hpp"
#include "outages.hpp"

// One line per row of [from, to], with a bar of its mean, a line for each run of hours without
// a row, and a last one for the hour so far if there is one. Outage hours stand out; colour only
// if asked for.
void write_table(std::ostream& out, const std::vector<hour_row>& rows, const std::optional<current_hour>& so_far,
                 instant from, instant to, const outage_rule& rule, bool colour);

// One line per day or week of [from, to] that holds rows, with how many hours had a row.
std::string format_consolidated_table(const std::vector<bucket>& buckets, period by, instant from, instant to,
                                      const outage_rule& rule, bool colour);

// Each span from when the line went down to when it came back, where the hours tell it.
std::string format_outages(const std::vector<outage_span>& spans, const outage_rule& rule, bool colour);
