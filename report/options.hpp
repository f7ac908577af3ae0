// The report command's options.
#pragma once

#include <optional>
#include <string>

#include "history.hpp"

enum class output_format { table, csv, json, prometheus };

struct report_options {
    std::string db_path;
    int hours = 24;
    std::optional<civil_hour> since, until;
    bool outages = false;
    double loss_threshold_percent = 5.0;
    std::optional<std::string> svg_path;
    output_format format = output_format::table;
    bool help = false;
};

// Parses the command line. Returns nullopt, with a one-line reason in error, on a usage error.
std::optional<report_options> parse_options(int argc, char** argv, std::string& error);

// The text of --help.
std::string usage_text();
