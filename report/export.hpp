// The report for scripts: CSV, JSON, and the latest row as Prometheus metrics.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "current-hour.hpp"
#include "history.hpp"
#include "outages.hpp"

// The hours for scripts, written a record a row as they come, so that ten years of them take no
// more memory than a few rows: CSV under a header of its fields' names, or a JSON array whose
// records carry the format's version and whether each is the hour so far.
enum class rows_format { csv, json };
class rows_writer {
public:
    rows_writer(std::ostream& out, rows_format format);  // writes the header, or opens the array
    rows_writer(const rows_writer&) = delete;
    ~rows_writer();  // closes the array
    void add(const hour_row& row, bool so_far = false);

private:
    std::ostream& out_;
    const rows_format format_;
    bool first_ = true;
};

void write_outages_csv(std::ostream& out, const std::vector<outage_span>& spans);
void write_outages_json(std::ostream& out, const std::vector<outage_span>& spans);

// The latest row in the text exposition format, for node_exporter's textfile collector, whether
// the service runs, and while it runs and probes the hour so far as gauges of their own.
// Latencies are in seconds, and absent in an hour without a reply.
std::string latest_prometheus(const std::vector<hour_row>& rows, const std::optional<current_hour>& so_far,
                              bool service_up);
