// The report for people: an aligned table of hours, and the list of outages.
#pragma once

#include <string>
#include <vector>

#include "history.hpp"
#include "outages.hpp"

// One line per row of [from, to], with a bar of its mean, and a line for each run of hours
// without a row. Outage hours stand out; colour only if asked for.
std::string format_table(const std::vector<hour_row>& rows, civil_hour from, civil_hour to,
                         double threshold_percent, bool colour);

std::string format_outages(const std::vector<outage_span>& spans, double threshold_percent, bool colour);
