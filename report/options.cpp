// The report command's options.
#include "options.hpp"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include "config.hpp"

namespace {

using namespace std::chrono;

constexpr long long most_hours = 24LL * 366 * 100;

// "2024-01-31" (its 00:00), "2024-01-31 15", "2024-01-31 15:00" or "2024-01-31T15:00", in local
// time. The hour is empty for a date alone.
std::optional<std::pair<date, std::optional<int>>> parse_date(const std::string& text) {
    // Digits become 'd', and a 'd' of the text something else: "dddd-dd-dd" itself is no date.
    std::string shape = text;
    std::ranges::transform(shape, shape.begin(), [](char c) { return c >= '0' && c <= '9' ? 'd' : c == 'd' ? '?' : c; });
    static const std::string shapes[] = {"dddd-dd-dd", "dddd-dd-dd dd", "dddd-dd-ddTdd", "dddd-dd-dd dd:dd",
                                         "dddd-dd-ddTdd:dd"};
    if (std::ranges::find(shapes, shape) == std::end(shapes) || (text.size() > 13 && text.substr(14) != "00"))
        return std::nullopt;
    const date day = year(std::stoi(text.substr(0, 4))) / std::stoi(text.substr(5, 2)) / std::stoi(text.substr(8, 2));
    std::optional<int> hour;
    if (text.size() > 10) hour = std::stoi(text.substr(11, 2));
    if (!day.ok() || hour.value_or(0) > 23) return std::nullopt;
    return std::pair{day, hour};
}

// The instant a window option names; a day alone as the end of the window means up to its end.
std::optional<instant> parse_window_edge(const char* name, const std::string& text, std::string& error) {
    const auto parsed = parse_date(text);
    if (!parsed) {
        error = std::string(name) + " takes a date such as 2024-01-31 or 2024-01-31 15:00, not '" + text + "'";
        return std::nullopt;
    }
    const auto [day, hour] = *parsed;
    if (!hour) return std::string(name) == "--until" ? start_of_day(sys_days(day) + days(1)) : start_of_day(day);
    const std::vector<instant> at = instants_at(day, *hour);
    if (at.empty()) {
        error = std::string(name) + " " + text + " is no local time here: the clock skipped that hour";
        return std::nullopt;
    }
    return at.front();
}

// A number, all of the text, within [low, high].
template <typename Number>
bool parse_number(const char* text, Number low, Number high, Number& value) {
    const char* end = text + std::strlen(text);
    const auto [stop, failure] = std::from_chars(text, end, value);
    return failure == std::errc() && stop == end && stop != text && value >= low && value <= high;
}

// The name --format takes for the format.
const char* format_name(output_format format) {
    switch (format) {
    case output_format::csv: return "csv";
    case output_format::json: return "json";
    case output_format::prometheus: return "prometheus";
    case output_format::table: break;
    }
    return "table";
}

}  // namespace

std::optional<report_options> parse_options(int argc, char** argv, std::string& error) {
    static const option long_options[] = {
        {"db", required_argument, nullptr, 'd'},
        {"sample-log", required_argument, nullptr, 'a'},
        {"hours", required_argument, nullptr, 'n'},
        {"since", required_argument, nullptr, 's'},
        {"until", required_argument, nullptr, 'u'},
        {"outages", no_argument, nullptr, 'o'},
        {"loss-threshold", required_argument, nullptr, 'l'},
        {"outage-minutes", required_argument, nullptr, 'm'},
        {"svg", required_argument, nullptr, 'g'},
        {"html", required_argument, nullptr, 'p'},
        {"output", required_argument, nullptr, 'w'},
        {"format", required_argument, nullptr, 'f'},
        {"by", required_argument, nullptr, 'b'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    report_options options;
    options.db_path = config::db_path;
    options.sample_log_path = config::sample_log_path;
    bool format_given = false;
    opterr = 0;
    optind = 1;
    // The leading ':' tells a missing value from an unknown option.
    std::set<std::string> given;
    for (int code, index = -1; (code = getopt_long(argc, argv, ":h", long_options, &index)) != -1; index = -1) {
        if (index >= 0) given.insert(std::string("--") + long_options[index].name);
        switch (code) {
        case 'd':
            options.db_path = optarg;
            break;
        case 'a':
            options.sample_log_path = optarg;
            break;
        case 'n':
            if (!parse_number(optarg, 1LL, most_hours, options.hours)) {
                error = "--hours takes a whole number of hours from 1 to " + std::to_string(most_hours) + ", not '" +
                        optarg + "'";
                return std::nullopt;
            }
            break;
        case 's':
        case 'u': {
            const std::optional<instant> edge = parse_window_edge(code == 's' ? "--since" : "--until", optarg, error);
            if (!edge) return std::nullopt;
            (code == 's' ? options.since : options.until) = edge;
            break;
        }
        case 'o':
            options.outages = true;
            break;
        case 'l':
            if (!parse_number(optarg, 0.0, 100.0, options.rule.loss_threshold_percent) ||
                options.rule.loss_threshold_percent <= 0) {
                error = "--loss-threshold takes a percentage above 0, up to 100, not '" + std::string(optarg) + "'";
                return std::nullopt;
            }
            break;
        case 'm':
            if (!parse_number(optarg, 0.0, 60.0, options.rule.outage_minutes) || options.rule.outage_minutes <= 0) {
                error = "--outage-minutes takes minutes above 0, up to 60, not '" + std::string(optarg) + "'";
                return std::nullopt;
            }
            break;
        case 'g':
            options.svg_path = optarg;
            break;
        case 'p':
            options.html_path = optarg;
            break;
        case 'w':
            options.output_path = optarg;
            break;
        case 'f': {
            const std::string name = optarg;
            format_given = true;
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
        case 'b': {
            const std::string name = optarg;
            if (name == "hour") options.by = period::hour;
            else if (name == "day") options.by = period::day;
            else if (name == "week") options.by = period::week;
            else {
                error = "--by takes hour, day or week, not '" + name + "'";
                return std::nullopt;
            }
            break;
        }
        case 'h':
            options.help = true;
            break;
        case ':': {
            const option* missing = long_options;
            while (missing->name && missing->val != optopt) ++missing;
            error = missing->name ? std::string("--") + missing->name + " needs a value"
                                  : std::string(argv[optind - 1]) + " needs a value";
            return std::nullopt;
        }
        default:
            error = optopt ? std::string("unknown option -") + static_cast<char>(optopt)
                           : std::string("unknown option ") + argv[optind - 1];
            return std::nullopt;
        }
    }
    if (optind < argc) {
        error = std::string("unexpected argument '") + argv[optind] + "'";
        return std::nullopt;
    }
    if (options.since && *options.since > now()) {
        error = "--since " + format_local(*options.since) + " is in the future";
        return std::nullopt;
    }
    if (options.since && options.until && *options.since >= *options.until) {
        error = "--since must come before --until";
        return std::nullopt;
    }
    // Without --until the window ends at the current hour, which a chart or page cannot draw.
    if ((options.svg_path || options.html_path) && options.since && !options.until &&
        *options.since >= start_of_hour(now())) {
        error = std::string(options.svg_path ? "--svg" : "--html") + " needs a window of an hour or more: --since " +
                format_local(*options.since) + " leaves none before the current hour";
        return std::nullopt;
    }
    if (options.svg_path && (options.outages || format_given || options.html_path)) {
        error = "--svg draws the chart alone, without --outages, --format or --html";
        return std::nullopt;
    }
    if (options.html_path && (options.outages || format_given || options.by != period::hour)) {
        error = "--html writes the page alone, without --outages, --format or --by";
        return std::nullopt;
    }
    if (options.format == output_format::prometheus && options.outages) {
        error = "--format prometheus gives the latest row alone, without --outages";
        return std::nullopt;
    }
    if (options.by != period::hour && (options.outages || options.svg_path || options.format != output_format::table)) {
        error = "--by consolidates the table alone, without --outages, --svg or --format";
        return std::nullopt;
    }
    if (options.output_path && (options.svg_path || options.html_path)) {
        error = std::string(options.svg_path ? "--svg" : "--html") + " names its own file: without --output";
        return std::nullopt;
    }
    if (given.contains("--hours") && given.contains("--since")) {
        error = "--hours and --since both say where the window starts: give one of them";
        return std::nullopt;
    }
    // What the chosen output has no use for would be ignored without a word.
    const std::string output = options.svg_path ? "--svg" : options.html_path ? "--html" : options.outages ? "--outages"
                             : format_given ? "--format " + std::string(format_name(options.format))
                             : options.by == period::day ? "--by day" : options.by == period::week ? "--by week"
                             : "the table";
    const bool latest_only = options.format == output_format::prometheus;
    const bool shows_outages = !(options.format == output_format::csv || options.format == output_format::json ||
                                 latest_only) || options.outages;
    const bool shows_so_far = !options.svg_path && !options.html_path && options.by == period::hour &&
                              options.format != output_format::csv;
    const std::pair<const char*, bool> applies[] = {
        {"--hours", !latest_only}, {"--since", !latest_only}, {"--until", !latest_only},
        {"--loss-threshold", shows_outages}, {"--outage-minutes", shows_outages}, {"--sample-log", shows_so_far}};
    for (const auto& [name, applies_here] : applies) {
        if (given.contains(name) && !applies_here) {
            error = std::string(name) + " does not apply to " + output;
            return std::nullopt;
        }
    }
    return options;
}

std::string usage_text() {
    return std::string("Usage: brindlemoor-report [OPTION]...\n"
                       "Shows the hourly rows that brindlemoor stored: by default the last 24 hours as a table.\n"
                       "A row stamped with hour H covers the hour before H; the table shows that hour, and on a\n"
                       "day whose UTC offset changes, the offset of its start. A window up to now ends, in the\n"
                       "table, JSON and Prometheus, with the current hour so far, read from the sample log.\n"
                       "\n"
                       "Window (local time; DATE is 2024-01-31, 2024-01-31 15:00 or 2024-01-31T15:00):\n"
                       "      --hours N            the N hours before the window's end (default 24)\n"
                       "      --since DATE         from DATE on (default: --hours before the end)\n"
                       "      --until DATE         up to DATE; a day alone means up to its end (default: now)\n"
                       "\n"
                       "What to show:\n"
                       "      --outages            spans of consecutive outage hours, merged, from when the\n"
                       "                           line went down to when it came back, instead of the rows\n"
                       "      --outage-minutes M   an outage hour is down M minutes or more (default 1)\n"
                       "      --loss-threshold P   for hours stored before brindlemoor kept the time of its\n"
                       "                           probes: an outage hour has P % of probes lost or more\n"
                       "                           (default 5)\n"
                       "      --svg FILE           write a chart of the window to FILE (SVG) instead; a long\n"
                       "                           window shows days or weeks, its outages still marked\n"
                       "      --html FILE          write a page of the window to FILE instead: headline\n"
                       "                           figures, chart, heatmap, outages and method, to mail\n"
                       "                           or print (one to three A4 pages for a week)\n"
                       "      --format F           table (default), csv, json, or prometheus: the latest row\n"
                       "                           as metrics for node_exporter's textfile collector\n"
                       "      --by P               the table by hour (default), day or week\n"
                       "      --output FILE        write the output to FILE, whole: a new file in its directory,\n"
                       "                           renamed over FILE, so that no reader sees half of it\n"
                       "\n"
                       "      --db PATH            read PATH instead of ") +
           config::db_path +
           "\n"
           "      --sample-log PATH    read the hour so far from PATH instead of " +
           config::sample_log_path +
           "\n"
           "  -h, --help               show this help and exit\n"
           "\n"
           "The database is opened read-only; the service's inserts go on while a report runs.\n"
           "A row that cannot be read is skipped, with a line on standard error that says why.\n"
           "Colour is used only on a terminal, and never when NO_COLOR is set.\n"
           "Exit status: 0 on success, 1 if the database or its table cannot be read, 2 on a usage\n"
           "error.\n";
}
