// The report command's options.
#pragma once

#include <optional>
#include <string>

#include "buckets.hpp"
#include "local-time.hpp"
#include "outages.hpp"

enum class output_format { table, csv, json, prometheus };

struct report_options {
    std::string db_path;
    std::string sample_log_path;
    long long hours = 24;
    std::optional<instant> since, until;
    bool outages = false;
    outage_rule rule;  // --outage-minutes, and --loss-threshold for hours stored without probe times
    std::optional<std::string> svg_path;
    std::optional<std::string> html_path;
    std::optional<std::string> output_path;  // the output goes there, renamed into place whole
    output_format format = output_format::table;
    period by = period::hour;  // the table's lines: hours, days or weeks
    bool help = false;
};

// Parses the command line. Returns nullopt, with a one-line reason in error, on a usage error.
std::optional<report_options> parse_options(int argc, char** argv, std::string& error);

// The text of --help.
std::string usage_text();
