// The report command's options.
#include "options.hpp"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "config.hpp"

namespace {

// "2024-01-01" (its 00:00), "2024-01-01 15", "2024-01-01 15:00" or "2024-01-01T15:00".
std::optional<civil_hour> parse_date(const std::string& text, bool& has_time) {
    int year, month, day, hour = 0, consumed = 0;
    char separator = ' ';
    has_time = false;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &consumed) == 3 &&
        static_cast<size_t>(consumed) == text.size()) {
    } else if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d%n", &year, &month, &day, &separator, &hour, &consumed) == 5 &&
               (separator == ' ' || separator == 'T') &&
               (text.substr(static_cast<size_t>(consumed)).empty() || text.substr(static_cast<size_t>(consumed)) == ":00")) {
        has_time = true;
    } else {
        return std::nullopt;
    }
    if (!is_valid_date(year, month, day) || hour < 0 || hour > 23) return std::nullopt;
    return to_civil_hour(year, month, day, hour);
}

bool parse_number(const char* text, double low, double high, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

std::optional<report_options> parse_options(int argc, char** argv, std::string& error) {
    static const option long_options[] = {
        {"db", required_argument, nullptr, 'd'},
        {"hours", required_argument, nullptr, 'n'},
        {"since", required_argument, nullptr, 's'},
        {"until", required_argument, nullptr, 'u'},
        {"outages", no_argument, nullptr, 'o'},
        {"loss-threshold", required_argument, nullptr, 'l'},
        {"svg", required_argument, nullptr, 'g'},
        {"format", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    report_options options;
    options.db_path = config::db_path;
    opterr = 0;
    optind = 1;
    for (int option; (option = getopt_long(argc, argv, "h", long_options, nullptr)) != -1;) {
        double number;
        bool has_time;
        switch (option) {
        case 'd':
            options.db_path = optarg;
            break;
        case 'n':
            if (!parse_number(optarg, 1, 24 * 366 * 100, number) || number != static_cast<int>(number)) {
                error = "--hours takes a whole number of hours, not '" + std::string(optarg) + "'";
                return std::nullopt;
            }
            options.hours = static_cast<int>(number);
            break;
        case 's':
        case 'u': {
            const std::optional<civil_hour> date = parse_date(optarg, has_time);
            if (!date) {
                error = std::string(option == 's' ? "--since" : "--until") + " takes a date such as 2024-01-31 or " +
                        "2024-01-31 15:00, not '" + optarg + "'";
                return std::nullopt;
            }
            // A day alone, as the end of the window, means up to the end of that day.
            if (option == 's') options.since = *date;
            else options.until = has_time ? *date : *date + 24;
            break;
        }
        case 'o':
            options.outages = true;
            break;
        case 'l':
            if (!parse_number(optarg, 0, 100, options.loss_threshold_percent)) {
                error = "--loss-threshold takes a percentage from 0 to 100, not '" + std::string(optarg) + "'";
                return std::nullopt;
            }
            break;
        case 'g':
            options.svg_path = optarg;
            break;
        case 'f': {
            const std::string name = optarg;
            if (name == "table") options.format = output_format::table;
            else if (name == "csv") options.format = output_format::csv;
            else if (name == "json") options.format = output_format::json;
            else if (name == "prometheus") options.format = output_format::prometheus;
            else {
                error = "--format takes table, csv, json or prometheus, not '" + name + "'";
                return std::nullopt;
            }
            break;
        }
        case 'h':
            options.help = true;
            break;
        default:
            error = optopt ? std::string("unknown option -") + static_cast<char>(optopt)
                           : std::string("unknown option or missing value: ") + argv[optind - 1];
            return std::nullopt;
        }
    }
    if (optind < argc) {
        error = std::string("unexpected argument '") + argv[optind] + "'";
        return std::nullopt;
    }
    if (options.since && options.until && *options.since >= *options.until) {
        error = "--since must come before --until";
        return std::nullopt;
    }
    if (options.format == output_format::prometheus && (options.outages || options.svg_path)) {
        error = "--format prometheus gives the latest row alone, without --outages or --svg";
        return std::nullopt;
    }
    return options;
}

std::string usage_text() {
    return std::string("Usage: brindlemoor-report [OPTION]...\n"
                       "Shows the hourly rows that brindlemoor stored: by default the last 24 hours as a table.\n"
                       "A row stamped with hour H covers the hour before H; the table shows that hour.\n"
                       "\n"
                       "Window (local time; DATE is 2024-01-31, 2024-01-31 15:00 or 2024-01-31T15:00):\n"
                       "      --hours N            the N hours before the window's end (default 24)\n"
                       "      --since DATE         from DATE on (default: --hours before the end)\n"
                       "      --until DATE         up to DATE; a day alone means up to its end (default: now)\n"
                       "\n"
                       "What to show:\n"
                       "      --outages            spans of consecutive hours whose loss is at or above the\n"
                       "                           threshold, merged, instead of the rows\n"
                       "      --loss-threshold P   the outage threshold, percent of probes lost (default 5)\n"
                       "      --svg FILE           write a chart of the window to FILE (SVG) instead\n"
                       "      --format F           table (default), csv, json, or prometheus: the latest row\n"
                       "                           as metrics for node_exporter's textfile collector\n"
                       "\n"
                       "      --db PATH            read PATH instead of ") +
           config::db_path +
           "\n"
           "  -h, --help               show this help and exit\n"
           "\n"
           "The database is opened read-only; the service's inserts go on while a report runs.\n"
           "Colour is used only on a terminal, and never when NO_COLOR is set.\n"
           "Exit status: 0 on success, 1 if the database cannot be read, 2 on a usage error.\n";
}
