// The report command's options.
#include "options.hpp"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "config.hpp"

namespace {

using namespace std::chrono;

// The upper limit of --hours: 24 * 366 * 100 = 878400, a hundred years counted as leap years. Both
// the check and its message use it, so they cannot disagree.
constexpr long long most_hours = 24LL * 366 * 100;

// A window's edge as written: a day, and its hour and minute where given.
struct written_date {
    date day;
    // Empty is not the same as 0. "--until 2024-01-31" ends with that day, while "--until
    // 2024-01-31 00:00" ends where the day begins.
    std::optional<int> hour;
    int minute = 0;
};

// "2024-01-31" (its 00:00), "2024-01-31 15", "2024-01-31 15:00" or "2024-01-31T15:00", in local
// time. The hour is empty for a date alone.
std::optional<written_date> parse_date(const std::string& text) {
    // Digits become 'd', and a 'd' of the text something else: "dddd-dd-dd" itself is no date.
    std::string shape = text;
    // "2024-01-31 15" becomes "dddd-dd-dd dd". A match with one of the shapes proves where every
    // digit stands, so the std::stoi calls below get nothing but digits and cannot throw.
    std::ranges::transform(shape, shape.begin(), [](char c) { return c >= '0' && c <= '9' ? 'd' : c == 'd' ? '?' : c; });
    static const std::string shapes[] = {"dddd-dd-dd", "dddd-dd-dd dd", "dddd-dd-ddTdd", "dddd-dd-dd dd:dd",
                                         "dddd-dd-ddTdd:dd"};
    // The whole text must match: a sign, a trailing space or a one-digit month is refused here.
    if (std::ranges::find(shapes, shape) == std::end(shapes)) return std::nullopt;
    written_date written;
    // The shapes fix the positions: the year at 0, the month at 5, the day at 8. The date may
    // still be one no calendar has, such as 2023-02-29; ok() below tells.
    written.day = year(std::stoi(text.substr(0, 4))) / std::stoi(text.substr(5, 2)) / std::stoi(text.substr(8, 2));
    // A date alone is 10 characters long and one with an hour 13, so the length says which parts
    // were written. The character at 10, a space or 'T', needs no look.
    if (text.size() > 10) written.hour = std::stoi(text.substr(11, 2));
    if (text.size() > 13) written.minute = std::stoi(text.substr(14));
    // Hour 24 is refused, so the end of a day is written as the date alone or as 00:00 of the next
    // day.
    if (!written.day.ok() || written.hour.value_or(0) > 23 || written.minute > 59) return std::nullopt;
    return written;
}

// The instant a window option names; a day alone as the end of the window means up to its end.
std::optional<instant> parse_window_edge(const char* name, const std::string& text, std::string& error) {
    // The failures here set error and return nullopt: a text of no known form or date, minutes
    // other than 00, and an hour the local clock skipped.
    const auto parsed = parse_date(text);
    if (!parsed) {
        error = std::string(name) + " takes a date such as 2024-01-31 or 2024-01-31 15:00, not '" + text + "'";
        return std::nullopt;
    }
    const auto [day, hour, minute] = *parsed;
    // The rows are whole hours, and so is the window.
    if (minute != 0) {
        // "15:30" is refused rather than rounded, so that the window is the one the user wrote.
        error = std::string(name) + " takes a whole hour, such as 2024-01-31 15:00, not '" + text + "'";
        return std::nullopt;
    }
    // The option's name decides what a date alone means. For "--until 2024-01-31" the day is
    // advanced through sys_days, which carries over the end of a month, and the edge is the first
    // instant of 2024-02-01. start_of_day also copes with a day whose midnight the clock skipped.
    if (!hour) return std::string(name) == "--until" ? start_of_day(sys_days(day) + days(1)) : start_of_day(day);
    const std::vector<instant> at = instants_at(day, *hour);
    // Where the clock goes from 02:00 straight to 03:00, 02:00 of that day has no instant, and a
    // neighbouring hour would be a window nobody asked for.
    if (at.empty()) {
        error = std::string(name) + " " + text + " is no local time here: the clock skipped that hour";
        return std::nullopt;
    }
    // An hour the clock went back through has two instants, earliest first. The earlier one is
    // taken for either edge.
    return at.front();
}

// A number, all of the text, within [low, high].
template <typename Number>
bool parse_number(const char* text, Number low, Number high, Number& value) {
    // std::from_chars takes no leading space or '+' and ignores the locale. Stopping before the
    // end refuses "24h", and a number too large for the type comes back as a failure. A "nan" read
    // as a double fails both comparisons. A number out of range has already been written to value,
    // so after false the caller must not use it.
    const char* end = text + std::strlen(text);
    const auto [stop, failure] = std::from_chars(text, end, value);
    return failure == std::errc() && stop == end && stop != text && value >= low && value <= high;
}

// "a", "a or b", "a, b or c": the names a message lists.
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    // The separator goes before each name but the first: with three names "", ", " and " or " give
    // "a, b or c". A single name stands alone, and no names give an empty text.
    for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

// The names an option with a fixed set of values takes, and what each one chooses.
template <typename Choice>
using choices = std::vector<std::pair<std::string, Choice>>;

// The order here is the order in the error message. The option table keeps a reference to this
// list, not a copy, so it has to live as long as that table does.
const choices<output_format> format_choices = {{"table", output_format::table},
                                               {"csv", output_format::csv},
                                               {"json", output_format::json},
                                               {"prometheus", output_format::prometheus}};
const choices<period> by_choices = {{"hour", period::hour}, {"day", period::day}, {"week", period::week}};

// Names match exactly, case included. A name not in the list leaves chosen as it was and sets
// error: for "xml", "--format takes table, csv, json or prometheus, not 'xml'".
template <typename Choice>
bool parse_choice(const char* option, const choices<Choice>& names, const char* text, Choice& chosen,
                  std::string& error) {
    for (const auto& [name, choice] : names) {
        if (name == text) {
            chosen = choice;
            return true;
        }
    }
    std::vector<std::string> all;
    for (const auto& name : names) all.push_back(name.first);
    error = std::string(option) + " takes " + listed(all) + ", not '" + text + "'";
    return false;
}

// The reverse of parse_choice, for messages. The value must be in the list, as the result of the
// search is dereferenced untested: a new enumerator needs its entry in the choices too.
template <typename Choice>
const std::string& name_of(const choices<Choice>& names, Choice chosen) {
    return std::ranges::find(names, chosen, &std::pair<std::string, Choice>::second)->first;
}

// One option: its name, how --help lists it, and what its value sets.
struct option_entry {
    const char* name;     // the long name, without "--"
    char short_name;      // or 0
    // Also tells getopt_long whether the option takes a value, so the help and the parsing agree.
    const char* value;    // what --help calls its value, or nullptr for an option without one
    // Entries of one section must stand together, since the help starts a new heading whenever the
    // section differs from the entry before. An empty one gives a blank line without a heading.
    const char* section;  // the heading --help lists it under
    // Lines are parted by '\n', without one at the end; usage_text indents them.
    std::string help;     // its lines in --help
    // Returns false with error set when the value will not do. The value is null for an option
    // that takes none.
    std::function<bool(report_options& options, const char* value, std::string& error)> apply;
};

// How the options with a path, none, a window's edge or one of a few names for a value take it.
template <typename Field>
auto stores(Field report_options::*field) {
    // Field is deduced, so one template serves fields of different types, provided a const char*
    // can be assigned to them. The path is not looked at here.
    return [field](report_options& options, const char* value, std::string&) {
        options.*field = value;
        return true;
    };
}
auto turns_on(bool report_options::*field) {
    // The value of the assignment is true, which is also the result that apply has to give.
    return [field](report_options& options, const char*, std::string&) { return options.*field = true; };
}
auto window_edge(const char* name, std::optional<instant> report_options::*field) {
    // The parsed edge goes straight into the field, and an empty one means failure:
    // parse_window_edge has then set error.
    return [name, field](report_options& options, const char* value, std::string& error) {
        return bool(options.*field = parse_window_edge(name, value, error));
    };
}
template <typename Choice>
auto chooses(const char* name, const choices<Choice>& names, Choice report_options::*field) {
    // names is captured by reference, so a temporary list must not be passed: the lambda lives on
    // in the static option table.
    return [name, &names, field](report_options& options, const char* value, std::string& error) {
        return parse_choice(name, names, value, options.*field, error);
    };
}

const char window_section[] = "Window (local time; DATE is 2024-01-31, 2024-01-31 15:00 or 2024-01-31T15:00):";
const char output_section[] = "What to show:";

// Every option, in the order --help lists them: one entry each, so the table is as long as they are
// many.
const std::vector<option_entry>& option_table() {
    // Built once, at the first call, and unchanged after that. read_command_line derives getopt
    // codes from the positions in it, and usage_text prints it in order, so a new option needs no
    // change in either.
    static const std::vector<option_entry> table = {
        {"hours", 0, "N", window_section, "the N hours before the window's end (default 24)",
         [](report_options& options, const char* value, std::string& error) {
             // The bounds are long long because parse_number deduces one type from them and the
             // field. "0" and "-5" fall below the lower bound.
             if (parse_number(value, 1LL, most_hours, options.hours)) return true;
             error = "--hours takes a whole number of hours from 1 to " + std::to_string(most_hours) + ", not '" +
                     value + "'";
             return false;
         }},
        {"since", 0, "DATE", window_section, "from DATE on (default: --hours before the end)",
         window_edge("--since", &report_options::since)},
        {"until", 0, "DATE", window_section, "up to DATE; a day alone means up to its end (default: now)",
         window_edge("--until", &report_options::until)},
        {"outages", 0, nullptr, output_section,
         "the outages, to the second, and where they were seen,\n"
         "instead of the rows; hours without them as spans",
         turns_on(&report_options::outages)},
        {"outage-minutes", 0, "M", output_section, "an outage hour is down M minutes or more (default 1)",
         [](report_options& options, const char* value, std::string& error) {
             // parse_number includes its lower bound, so 0 passes it and is refused by the second
             // test. Fractions are fine: "0.5" is half a minute.
             if (parse_number(value, 0.0, 60.0, options.rule.outage_minutes) && options.rule.outage_minutes > 0)
                 return true;
             error = "--outage-minutes takes minutes above 0, up to 60, not '" + std::string(value) + "'";
             return false;
         }},
        {"loss-threshold", 0, "P", output_section,
         "for hours stored before brindlemoor kept the time of its\n"
         "probes: an outage hour has P % of probes lost or more\n"
         "(default 5)",
         [](report_options& options, const char* value, std::string& error) {
             // As for the minutes, 0 is within parse_number's range and needs the test of its own:
             // at 0 % an hour without any loss would reach the threshold.
             if (parse_number(value, 0.0, 100.0, options.rule.loss_threshold_percent) &&
                 options.rule.loss_threshold_percent > 0)
                 return true;
             error = "--loss-threshold takes a percentage above 0, up to 100, not '" + std::string(value) + "'";
             return false;
         }},
        {"svg", 0, "FILE", output_section,
         "write a chart of the window to FILE (SVG) instead; a long\n"
         "window shows days or weeks, its outages still marked",
         stores(&report_options::svg_path)},
        {"html", 0, "FILE", output_section,
         "write a page of the window to FILE instead: headline\n"
         "figures, chart, heatmap, outages and method, to mail\n"
         "or print (one to three A4 pages for a week)",
         stores(&report_options::html_path)},
        {"format", 0, "F", output_section,
         "table (default), csv, json, or prometheus: the latest row\n"
         "as metrics for node_exporter's textfile collector",
         chooses("--format", format_choices, &report_options::format)},
        {"by", 0, "P", output_section, "the table by hour (default), day or week",
         chooses("--by", by_choices, &report_options::by)},
        {"output", 0, "FILE", output_section,
         "write the output to FILE, whole: a new file in its directory,\n"
         "renamed over FILE, so that no reader sees half of it",
         stores(&report_options::output_path)},
        {"db", 0, "PATH", "", std::string("read PATH instead of ") + config::db_path,
         stores(&report_options::db_path)},
        {"sample-log", 0, "PATH", "", std::string("read the hour so far from PATH instead of ") + config::sample_log_path,
         stores(&report_options::sample_log_path)},
        {"help", 'h', nullptr, "", "show this help and exit",
         turns_on(&report_options::help)},
    };
    return table;
}

// For its long name, getopt_long returns an entry's place in the table, past every character.
constexpr int first_long_code = 256;

// Reads the options and their values, and notes which were given ("--hours", ...).
bool read_command_line(int argc, char** argv, report_options& options, std::set<std::string>& given,
                       std::string& error) {
    const std::vector<option_entry>& table = option_table();
    std::vector<option> long_options;
    std::string short_options = ":";  // the leading ':' tells a missing value from an unknown option
    for (size_t i = 0; i < table.size(); ++i) {
        // An entry with a short name uses that letter for both forms, so -h and --help both return
        // 'h'. The others get 256 plus their place: "hours" 256, "since" 257. No character reaches
        // that far, so the two kinds cannot collide.
        const int code = table[i].short_name ? table[i].short_name : first_long_code + int(i);
        // With a null flag, getopt_long returns the code itself instead of storing it somewhere.
        long_options.push_back({table[i].name, table[i].value ? required_argument : no_argument, nullptr, code});
        // No ':' follows the letter, so getopt takes a short option as one without a value. An
        // entry with both a short name and a value would need it added here.
        if (table[i].short_name) short_options += table[i].short_name;
    }
    // getopt_long finds the end of the array by this entry of zeros.
    long_options.push_back({nullptr, 0, nullptr, 0});
    // Looks the code up in long_options, whose places match the table's. The loop runs over the
    // table's size and so leaves out the closing entry of zeros.
    const auto entry_of = [&](int code) -> const option_entry* {
        for (size_t i = 0; i < table.size(); ++i)
            if (long_options[i].val == code) return &table[i];
        return nullptr;
    };
    // Keeps getopt from printing messages of its own: the caller gets the reason in error.
    opterr = 0;
    // getopt keeps its place in this global, so a new reading has to start at the first argument
    // again.
    optind = 1;
    for (int code; (code = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr)) != -1;) {
        // The leading ':' of short_options brings a missing value here, with the option's code in
        // optopt: a bare "--since" at the end gives "--since needs a value".
        if (code == ':') {
            const option_entry* missing = entry_of(optopt);
            error = (missing ? std::string("--") + missing->name : std::string(argv[optind - 1])) + " needs a value";
            return false;
        }
        const option_entry* entry = entry_of(code);
        // For an option it does not know getopt_long returns '?', a code that no entry has.
        if (!entry) {
            // optopt holds the letter of an unknown short option and is 0 for an unknown long
            // name, where the argument just passed is shown instead.
            error = optopt ? std::string("unknown option -") + static_cast<char>(optopt)
                           : std::string("unknown option ") + argv[optind - 1];
            return false;
        }
        // The entry's full name is noted even if the user shortened it, as getopt_long allows, so
        // later checks look for one spelling. This set tells "--format table" from no --format at
        // all, which the options' values cannot.
        given.insert(std::string("--") + entry->name);
        // Values are applied in the order written: the last of a repeated option holds, and the
        // first bad one ends the reading.
        if (!entry->apply(options, optarg, error)) return false;
    }
    // getopt moves arguments that are no options behind the rest, so the first of them is at
    // optind when the loop ends.
    if (optind < argc) {
        error = std::string("unexpected argument '") + argv[optind] + "'";
        return false;
    }
    return true;
}

// The window lies in the past, in order, and holds an hour for a chart or a page.
bool check_window(const report_options& options, std::string& error) {
    if (options.since && *options.since > now()) {
        error = "--since " + format_local(*options.since) + " is in the future";
        return false;
    }
    // Equal edges are refused too, as they hold no hour. "--since 2024-01-31 --until 2024-01-31"
    // passes, because the end is then the start of the next day.
    if (options.since && options.until && *options.since >= *options.until) {
        error = "--since must come before --until";
        return false;
    }
    // Without --until the window ends at the current hour, which a chart or page cannot draw.
    if ((options.svg_path || options.html_path) && options.since && !options.until &&
        *options.since >= start_of_hour(now())) {
        // At 15:20, --since 15:00 is not in the future, but the last complete hour ended at 15:00
        // and nothing is left to draw; 14:00 leaves one hour. If both files are asked for, --svg
        // is named here.
        error = std::string(options.svg_path ? "--svg" : "--html") + " needs a window of an hour or more: --since " +
                format_local(*options.since) + " leaves none before the current hour";
        return false;
    }
    return true;
}

// Some outputs are asked for alone, and some options say the same.
bool check_alone(const report_options& options, const std::set<std::string>& given, std::string& error) {
    const bool svg = bool(options.svg_path), html = bool(options.html_path);
    // The two are judged differently: "--format table" counts as given although it is the default,
    // while "--by hour" counts as nothing asked, being the same as leaving it out.
    const bool format_given = given.contains("--format"), by_period = options.by != period::hour;
    // A row takes effect only if its output is asked for together with one of its others. The
    // message is made of the row's own texts: "--svg draws the chart alone, without --outages,
    // --format or --html".
    const struct {
        const char* output;
        bool asked;
        const char* does;
        std::vector<std::pair<std::string, bool>> others;  // what it is not asked for with, and whether it is
    } alone[] = {
        {"--svg", svg, "draws the chart alone",
         {{"--outages", options.outages}, {"--format", format_given}, {"--html", html}}},
        {"--html", html, "writes the page alone",
         {{"--outages", options.outages}, {"--format", format_given}, {"--by", by_period}}},
        {"--format prometheus", options.format == output_format::prometheus, "gives the latest row alone",
         {{"--outages", options.outages}}},
        {"--by", by_period, "consolidates the table alone",
         {{"--outages", options.outages}, {"--svg", svg}, {"--format", options.format != output_format::table}}},
    };
    // The first row in conflict is the one reported, so --svg with --html is explained by the row
    // of --svg.
    for (const auto& output : alone) {
        std::vector<std::string> names;
        bool conflict = false;
        for (const auto& [name, other_asked] : output.others) {
            // All names are gathered, not just the one in conflict, so that the message gives the
            // whole rule at once.
            names.push_back(name);
            conflict = conflict || (output.asked && other_asked);
        }
        if (conflict) {
            error = std::string(output.output) + " " + output.does + ", without " + listed(names);
            return false;
        }
    }
    // The loop above has already refused --svg together with --html, so one of them at most is set
    // here.
    if (options.output_path && (svg || html)) {
        error = std::string(svg ? "--svg" : "--html") + " names its own file: without --output";
        return false;
    }
    // Asked of the given set, as the hours field holds a number whether or not the option was
    // written. --hours with --until is fine: it counts back from that end.
    if (given.contains("--hours") && given.contains("--since")) {
        error = "--hours and --since both say where the window starts: give one of them";
        return false;
    }
    return true;
}

// What the chosen output has no use for would be ignored without a word, so it is refused.
bool check_applies(const report_options& options, const std::set<std::string>& given, std::string& error) {
    const bool svg = bool(options.svg_path), html = bool(options.html_path);
    const bool format_given = given.contains("--format"), by_period = options.by != period::hour;
    // The name the message gives the output, first match first: "--outages --format json" is
    // called "--outages". It relies on check_alone having refused the combinations that make no
    // single output.
    const std::string output = svg ? "--svg" : html ? "--html" : options.outages ? "--outages"
                             : format_given ? "--format " + name_of(format_choices, options.format)
                             : by_period ? "--by " + name_of(by_choices, options.by)
                             : "the table";
    const bool latest_only = options.format == output_format::prometheus;
    // CSV and JSON rows carry no outages, so the two outage rules apply to them only with
    // --outages: "--format csv --loss-threshold 3" is refused, and adding --outages makes it
    // valid. Prometheus with --outages was refused before.
    const bool shows_outages = !(options.format == output_format::csv || options.format == output_format::json ||
                                 latest_only) || options.outages;
    // The options that have to do with the current hour so far: it has no place in a chart, a
    // page, a table by day or week, or CSV.
    const bool shows_so_far = !svg && !html && !by_period && options.format != output_format::csv;
    // Only options listed here can be refused as useless. An option missing from the list, such as
    // --db, is accepted with every output.
    const std::pair<const char*, bool> applies[] = {
        {"--hours", !latest_only}, {"--since", !latest_only}, {"--until", !latest_only},
        {"--loss-threshold", shows_outages}, {"--outage-minutes", shows_outages}, {"--sample-log", shows_so_far}};
    for (const auto& [name, applies_here] : applies) {
        if (given.contains(name) && !applies_here) {
            error = std::string(name) + " does not apply to " + output;
            return false;
        }
    }
    return true;
}

}  // namespace

// Reads first, then checks, each step running only if those before it passed: check_applies counts
// on check_alone, and error holds the first reason found. On failure no half-filled options get
// out.
std::optional<report_options> parse_options(int argc, char** argv, std::string& error) {
    report_options options;
    // The defaults go in before the command line is read, so that --db and --sample-log replace
    // them.
    options.db_path = config::db_path;
    options.sample_log_path = config::sample_log_path;
    std::set<std::string> given;
    if (!read_command_line(argc, argv, options, given, error) || !check_window(options, error) ||
        !check_alone(options, given, error) || !check_applies(options, given, error))
        return std::nullopt;
    return options;
}

std::string usage_text() {
    std::string text = "Usage: brindlemoor-report [OPTION]...\n"
                       "Shows the hourly rows that brindlemoor stored: by default the last 24 hours as a table.\n"
                       "A row stamped with hour H covers the hour before H; the table shows that hour, and on a\n"
                       "day whose UTC offset changes, the offset of its start. A window up to now ends, in the\n"
                       "table, JSON and Prometheus, with the current hour so far, read from the sample log.\n";
    // Null until the first entry, which makes that one print its heading whatever its section is.
    const char* section = nullptr;
    for (const option_entry& entry : option_table()) {
        // Compared by text, since equal literals such as the "" of several entries need not share
        // an address.
        if (!section || std::strcmp(section, entry.section) != 0) {
            section = entry.section;
            text += std::string("\n") + section + (*section ? "\n" : "");
        }
        // The option on its help's first line; every line of the help starts in one column.
        std::string left = std::string(entry.short_name ? std::string("  -") + entry.short_name + ", " : "      ") +
                           "--" + entry.name + (entry.value ? std::string(" ") + entry.value : "");
        // The option's text must not be longer than this: the subtraction below is unsigned and
        // would wrap to a huge count of spaces. The longest now, "--loss-threshold P" with its
        // indent of 6, takes 24. A longer one needs a wider column.
        const size_t help_column = 27;
        for (size_t start = 0; start < entry.help.size();) {
            // The last line has no '\n': find gives npos, and the minimum makes that the end of
            // the text.
            const size_t end = std::min(entry.help.find('\n', start), entry.help.size());
            text += left + std::string(help_column - left.size(), ' ') + entry.help.substr(start, end - start) + "\n";
            // The option stands on the first line only. With left empty, the next lines get the
            // full 27 spaces.
            left.clear();
            // Steps over the '\n'. After the last line start is past the size, which ends the
            // loop.
            start = end + 1;
        }
    }
    return text +
           "\n"
           "The database is opened read-only; the service's inserts go on while a report runs.\n"
           "A row that cannot be read is skipped, with a line on standard error that says why.\n"
           "Colour is used only on a terminal, and never when NO_COLOR is set.\n"
           "Exit status: 0 on success, 1 if the database or its table cannot be read, 2 on a usage\n"
           "error.\n";
}
