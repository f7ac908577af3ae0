// The report as a picture: a self-contained SVG chart of a window of hours, days or weeks.
#pragma once

#include <string>
#include <vector>

#include "history.hpp"
#include "outages.hpp"

// The mean latency as a line, the minimum-maximum range as a band, the median as a line and
// the p90-p99 range as a darker band where there are distributions, the loss as bars on a
// second axis, and outages marked in a strip above the plot, over [from, to]. A window of more hours than the plot has pixels
// shows days, or weeks; a day or week that holds an outage hour is still marked.
std::string render_chart(const std::vector<hour_row>& rows, instant from, instant to, const outage_rule& rule);
