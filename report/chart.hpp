// The report as a picture: a self-contained SVG chart of a window of hours.
#pragma once

#include <string>
#include <vector>

#include "history.hpp"

// The mean latency per hour as a line, the minimum-maximum range as a band, the loss per hour
// as bars on a second axis, and outage hours shaded, over the hours [from, to].
std::string render_chart(const std::vector<hour_row>& rows, civil_hour from, civil_hour to, double threshold_percent);
