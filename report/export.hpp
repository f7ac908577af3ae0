// The report for scripts: CSV, JSON, and the latest row as Prometheus metrics.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "current-hour.hpp"
#include "history.hpp"
#include "outages.hpp"

// CSV and JSON are written as they are made, a record at a time: ten years of hours take no more
// memory than their rows.
void write_rows_csv(std::ostream& out, const std::vector<hour_row>& rows);

// The rows, then the hour so far if the service is still probing it; each says whether it is so far.
void write_rows_json(std::ostream& out, const std::vector<hour_row>& rows, const std::optional<current_hour>& so_far);
void write_outages_csv(std::ostream& out, const std::vector<outage_span>& spans);
void write_outages_json(std::ostream& out, const std::vector<outage_span>& spans);

// The latest row in the text exposition format, for node_exporter's textfile collector, whether
// the service runs, and while it runs and probes the hour so far as gauges of their own.
// Latencies are in seconds, and absent in an hour without a reply.
std::string latest_prometheus(const std::vector<hour_row>& rows, const std::optional<current_hour>& so_far,
                              bool service_up);
