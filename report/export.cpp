// The report for scripts: CSV, JSON, and the latest row as Prometheus metrics.
#include "export.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <ostream>

#include "format-text.hpp"

namespace {

// The format of the JSON records; it changes when a field changes its meaning or goes.
constexpr int json_format_version = 2;

// The latencies of a row by name, its distribution's among them: absent where it has none.
std::vector<std::pair<const char*, std::optional<double>>> latencies_of(const hour_row& row) {
    // An empty distribution stands in for a missing one, so its latencies read as unset and the
    // list keeps the same names in the same order for every row.
    const hour_distribution none;
    const hour_distribution& d = row.distribution ? *row.distribution : none;
    return {{"min_ms", row.min_ms},      {"mean_ms", row.mean_ms},   {"max_ms", row.max_ms},
            {"median_ms", d.median_ms},  {"p90_ms", d.p90_ms},       {"p95_ms", d.p95_ms},
            {"p99_ms", d.p99_ms},        {"stddev_ms", d.stddev_ms}, {"jitter_ms", d.jitter_ms}};
}

// The shortest text in plain decimals that reads back as the same double (never "7e-04"); JSON
// and the exposition format have no infinity or NaN, and neither is a measurement: absent.
std::string number(double value, const char* absent) {
    // The caller picks the word for an absent value: an empty text for the fields of CSV and JSON,
    // "NaN" for the metrics.
    if (!std::isfinite(value)) return absent;
    char text[512];  // the longest double in plain decimals has 309 digits before the point
    // Unlike printf, to_chars writes a point in every locale. Tiny values need more room than huge
    // ones, over 320 characters, but still fit. It adds no terminating zero, so the string is
    // built from the end pointer.
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, result.ptr);
}

// An unset value and one that is not finite both come out as absent.
std::string optional_number(const std::optional<double>& value, const char* absent) {
    return value ? number(*value, absent) : absent;
}

// Milliseconds as seconds by moving the decimal point, so that 61.87 ms reads 0.06187, as
// written, and not the 0.061869999999999994 that dividing by 1000 gives.
std::string seconds_from_ms(double ms) {
    // The sign is set aside here and put back at the end, so that the steps between handle digits
    // alone.
    const std::string written = number(std::fabs(ms), "NaN");
    if (written == "NaN") return written;
    // A whole number has no point; the cut then falls at the end of the text and the fraction is
    // empty.
    const size_t point = std::min(written.find('.'), written.size());
    std::string whole = written.substr(0, point);
    std::string fraction = point < written.size() ? written.substr(point + 1) : "";
    // Four digits let three move behind the point and leave one before it. For 61.87 the whole
    // part becomes "0061", the fraction "06187" and what remains "0", which reads 0.06187.
    if (whole.size() < 4) whole.insert(0, 4 - whole.size(), '0');
    fraction.insert(0, whole.substr(whole.size() - 3));
    whole.erase(whole.size() - 3);
    // Leading zeros go, but the last digit stays even if it is zero, so the text never starts with
    // the point.
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
    // If the fraction is all zeros nothing is found, npos + 1 wraps to 0 and the whole fraction is
    // erased: 2000 ms gives "2", without a point.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return (ms < 0 ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction);
}

// ISO 8601 local time with its offset, never ambiguous: "2024-10-27T02:00+01:00".
std::string iso(instant when) { return format_local(when, offset_shown::always, 'T'); }

// A text as a CSV field: quoted, with its quotes doubled, where it holds a comma, a quote or a line end.
std::string csv_field(const std::string& text) {
    // Most values hold none of these characters and pass unchanged.
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// A text as a JSON string.
std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    // Bytes are taken as unsigned, since as negative chars those of UTF-8 text could pass for
    // control characters below and be escaped.
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') quoted += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20) quoted += format_text("\\u%04x", c);
        else quoted += static_cast<char>(c);
    }
    return quoted + "\"";
}

// The fields of an hour that CSV and JSON share, by name, in order; empty values are absent.
struct field {
    const char* name;
    // Already formatted, as it will be written; empty becomes null in JSON and nothing between the
    // commas in CSV.
    std::string value;
    // Without it the value goes into JSON unquoted, so it must then be a valid number, true or
    // false.
    bool text = false;  // a string in JSON
};

std::vector<field> fields_of(const hour_row& row) {
    // The same fields come in the same order for every row, whatever it lacks: the CSV header is
    // made from an empty row, and write_rows_json inserts by position. A field added before "end"
    // or made conditional would break one of them.
    std::vector<field> fields = {{"start", iso(start_of(row)), true},
                                 {"end", iso(row.end), true},
                                 {"probes", std::to_string(probes(row))},
                                 {"replies", std::to_string(row.replies)},
                                 {"losses", std::to_string(line_losses(row))},
                                 {"loss_percent", not_measured(row) ? "" : number(loss_percent(row), "")},
                                 {"over_100ms", std::to_string(row.over_100)}};
    for (const auto& [name, value] : latencies_of(row)) fields.push_back({name, optional_number(value, "")});
    // Null for a row without probe times; the fields below then stay in place with empty values.
    const probe_time_columns* time = time_of(row);
    const auto timed = [&](double probe_time_columns::*member) { return time ? number(time->*member, "") : ""; };
    fields.push_back({"first_probe_utc", timed(&probe_time_columns::first_probe_utc)});
    fields.push_back({"last_probe_utc", timed(&probe_time_columns::last_probe_utc)});
    fields.push_back({"probe_s", timed(&probe_time_columns::probe_s)});
    fields.push_back({"down_s", timed(&probe_time_columns::down_s)});
    fields.push_back({"no_reply_s", timed(&probe_time_columns::no_reply_s)});
    fields.push_back({"longest_gap_start_utc", time ? optional_number(time->longest_gap_start_utc, "") : ""});
    // The length is given only together with a start, so that a row without a gap shows no value
    // instead of a number.
    fields.push_back({"longest_gap_s", time && time->longest_gap_start_utc ? number(time->longest_gap_s, "") : ""});
    fields.push_back({"failed_probes", time ? std::to_string(time->failed_probes) : ""});
    fields.push_back({"failed_s", timed(&probe_time_columns::failed_s)});
    fields.push_back({"last_failure", time ? time->last_failure.value_or("") : "", true});
    return fields;
}

void add_gauge(std::string& text, const std::string& name, const std::string& help,
               const std::vector<std::pair<std::string, std::string>>& samples) {
    // A metric without samples is left out entirely, its help and type lines too, so an unknown
    // latency does not appear as a zero.
    if (samples.empty()) return;
    text += "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n";
    // The labels are either empty or a complete group in braces, as they are joined straight to
    // the name.
    for (const auto& [labels, value] : samples) text += name + labels + " " + value + "\n";
}

// The counts, times and latencies of an hour as gauges, their names after prefix, their help
// about what.
void add_hour_gauges(std::string& text, const std::string& prefix, const std::string& what, const hour_row& row) {
    using samples = std::vector<std::pair<std::string, std::string>>;
    const auto one = [](const std::string& value) { return samples{{"", value}}; };
    add_gauge(text, prefix + "probes", "Probes sent in " + what + ", failed ones too.", one(std::to_string(probes(row))));
    add_gauge(text, prefix + "replies", "Probes of " + what + " with a valid reply.", one(std::to_string(row.replies)));
    add_gauge(text, prefix + "losses", "Probes of " + what + " that the line did not answer.",
              one(std::to_string(line_losses(row))));
    add_gauge(text, prefix + "slow_replies", "Replies of " + what + " slower than 100 ms.",
              one(std::to_string(row.over_100)));
    add_gauge(text, prefix + "loss_ratio", "Share of the probes of " + what + " that probed the line without a reply, 0 to 1.",
              one(number(loss_percent(row) / 100, "NaN")));
    if (const probe_time_columns* time = time_of(row)) {
        add_gauge(text, prefix + "probe_seconds", "Time the probes of " + what + " covered.", one(number(time->probe_s, "NaN")));
        add_gauge(text, prefix + "down_seconds",
                  "Time of " + what + " in runs of two or more probes in a row without a reply.",
                  one(number(time->down_s, "NaN")));
        add_gauge(text, prefix + "no_reply_seconds", "Time of " + what + " in probes without a reply.",
                  one(number(time->no_reply_s, "NaN")));
        add_gauge(text, prefix + "longest_gap_seconds",
                  "The longest run of probes in a row without a reply in " + what + ".",
                  one(number(time->longest_gap_s, "NaN")));
        add_gauge(text, prefix + "failed_probes",
                  "Probes of " + what + " that could not probe: no ping, or no right to probe.",
                  one(std::to_string(time->failed_probes)));
        add_gauge(text, prefix + "failed_seconds", "Time of the probes of " + what + " that could not probe.",
                  one(number(time->failed_s, "NaN")));
    }
    const hour_distribution none;
    const hour_distribution& d = row.distribution ? *row.distribution : none;
    samples latencies;
    for (const auto& [stat, ms] : {std::pair{"min", row.min_ms}, {"mean", row.mean_ms}, {"max", row.max_ms},
                                   {"p50", d.median_ms}, {"p90", d.p90_ms}, {"p95", d.p95_ms}, {"p99", d.p99_ms}})
        if (ms) latencies.push_back({std::string("{stat=\"") + stat + "\"}", seconds_from_ms(*ms)});
    add_gauge(text, prefix + "latency_seconds",
              "Round-trip time of the replies of " + what + ", by statistic; pNN are percentiles.", latencies);
    const auto seconds_of = [](const std::optional<double>& ms) { return ms ? samples{{"", seconds_from_ms(*ms)}} : samples{}; };
    add_gauge(text, prefix + "latency_stddev_seconds",
              "Standard deviation of the round-trip times of the replies of " + what + ".", seconds_of(d.stddev_ms));
    add_gauge(text, prefix + "jitter_seconds",
              "Mean difference between the round-trip times of successive replies of " + what + ".",
              seconds_of(d.jitter_ms));
}

// A record of named fields in a JSON array, one a line, the first after the array's '[' and every
// other after a comma; an empty value is null. The array ends with json_end.
void write_json_record(std::ostream& out, const std::vector<field>& record, bool first) {
    std::string line = first ? "\n {" : ",\n {";
    for (size_t i = 0; i < record.size(); ++i) {
        const field& f = record[i];
        line += (i > 0 ? ", \"" : "\"") + std::string(f.name) + "\": " +
                (f.value.empty() ? "null" : f.text ? json_string(f.value) : f.value);
    }
    out << line << '}';
}
constexpr char json_start[] = "[";
const char* json_end(bool any) { return any ? "\n]\n" : "]\n"; }

// Records as CSV under a header of their fields' names, written as they come.
void write_csv_header(std::ostream& out, const std::vector<field>& header) {
    // Names are written without csv_field, so they must not hold commas, quotes or line ends.
    for (size_t i = 0; i < header.size(); ++i) out << (i > 0 ? "," : "") << header[i].name;
    out << '\n';
}

void write_csv_record(std::ostream& out, const std::vector<field>& record) {
    std::string line;
    for (size_t i = 0; i < record.size(); ++i) {
        if (i > 0) line += ',';
        line += csv_field(record[i].value);
    }
    out << line << '\n';
}

// The counterpart for outages, with a fixed list of fields too. The local times and the UTC
// numbers have separate fields, and those taken from the kept record are empty where there is
// none.
std::vector<field> fields_of(const outage_span& span) {
    return {{"start", iso(span.start), true},
            {"end", iso(span.end), true},
            {"down_from", span.down_from ? iso(*span.down_from) : "", true},
            {"down_to", span.down_to ? iso(*span.down_to) : "", true},
            {"hours", std::to_string(hours_of(span))},
            {"down_s", optional_number(span.down_s, "")},
            {"probes", std::to_string(span.probes)},
            {"losses", std::to_string(span.losses)},
            {"loss_percent", number(loss_percent(span), "")},
            // Where the service kept the outage: to the millisecond, and where it was seen.
            {"down_from_utc", span.kept ? number(span.kept->start_utc, "") : ""},
            {"down_to_utc", span.kept ? number(span.kept->end_utc, "") : ""},
            {"seen", span.kept ? span.kept->seen : "", true},
            {"gateway", span.kept ? span.kept->gateway.value_or("") : "", true}};
}

}  // namespace

rows_writer::rows_writer(std::ostream& out, rows_format format) : out_(out), format_(format) {
    if (format_ == rows_format::csv) write_csv_header(out_, fields_of(hour_row{}));
    else out_ << json_start;
}

rows_writer::~rows_writer() {
    if (format_ == rows_format::json) out_ << json_end(!first_);
}

void rows_writer::add(const hour_row& row, bool so_far) {
    std::vector<field> fields = fields_of(row);
    if (format_ == rows_format::csv) {
        write_csv_record(out_, fields);
        return;
    }
    fields.insert(fields.begin(), {"format_version", std::to_string(json_format_version)});
    fields.insert(fields.begin() + 3, {"so_far", so_far ? "true" : "false"});
    write_json_record(out_, fields, first_);
    first_ = false;
}

void write_outages_csv(std::ostream& out, const std::vector<outage_span>& spans) {
    write_csv_header(out, fields_of(outage_span{}));
    for (const outage_span& span : spans) write_csv_record(out, fields_of(span));
}

void write_outages_json(std::ostream& out, const std::vector<outage_span>& spans) {
    out << json_start;
    for (const outage_span& span : spans) {
        std::vector<field> fields = fields_of(span);
        fields.insert(fields.begin(), {"format_version", std::to_string(json_format_version)});
        write_json_record(out, fields, &span == &spans.front());
    }
    out << json_end(!spans.empty());
}

std::string latest_prometheus(const std::vector<hour_row>& rows, const std::optional<current_hour>& so_far,
                              bool service_up) {
    std::string text;
    // Written in every case, so that a scrape can tell a stopped service from a report without
    // data.
    add_gauge(text, "brindlemoor_service_up", "Whether the process in brindlemoor's pid file runs: 1 or 0.",
              {{"", service_up ? "1" : "0"}});
    if (!rows.empty()) {
        // The last row counts as the latest, so the rows must come in time order.
        const hour_row& row = rows.back();
        add_gauge(text, "brindlemoor_hour_end_timestamp_seconds",
                  "End of the latest hour brindlemoor summarised, as Unix time.",
                  {{"", std::to_string(row.end.time_since_epoch().count())}});
        add_hour_gauges(text, "brindlemoor_hour_", "that hour", row);
    }
    // Stricter than write_rows_json: the log must be recent and the process running too, so these
    // gauges vanish as soon as the service is found stopped.
    if (so_far && so_far->probing && service_up) {
        add_gauge(text, "brindlemoor_current_hour_start_timestamp_seconds",
                  "Start of the hour brindlemoor is probing now, as Unix time.",
                  {{"", std::to_string(so_far->start.time_since_epoch().count())}});
        // The same set of gauges as for the finished hour; the prefix alone keeps their names
        // apart.
        add_hour_gauges(text, "brindlemoor_current_hour_", "the hour so far", row_of(*so_far));
    }
    return text;
}
