// The report as a picture: a self-contained SVG chart of a window of hours, days or weeks.
#pragma once

#include <string>
#include <vector>

#include "buckets.hpp"
#include "history.hpp"
#include "outages.hpp"

// The mean latency as a line, the minimum-maximum range as a band, the median as a line and
// the p90-p99 range as a darker band where there are distributions, the loss as bars on a
// second axis, and outages marked in a strip above the plot, over [from, to]. A window of more hours than the plot has pixels
// shows days, or weeks; a day or week that holds an outage hour is still marked.
std::string render_chart(const std::vector<hour_row>& rows, instant from, instant to, const outage_rule& rule,
                         const merged_quantiles& merged);

// The period of the chart's buckets for [from, to]: the quantiles that render_chart needs are
// those of this period.
period chart_period(instant from, instant to);
