// The report for scripts: CSV, JSON, and the latest row as Prometheus metrics.
#include "export.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace {

// The shortest text that reads back as the same double; JSON and the exposition format have no
// infinity or NaN, and neither is a measurement: absent.
std::string number(double value, const char* absent) {
    if (!std::isfinite(value)) return absent;
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string optional_number(const std::optional<double>& value, const char* absent) {
    return value ? number(*value, absent) : absent;
}

// ISO 8601 local time with its offset, never ambiguous: "2024-10-27T02:00+01:00".
std::string iso(instant when) { return format_local(when, offset_shown::always, 'T'); }

struct row_fields {
    std::string start, end, probes, replies, losses, loss_percent, over_100;
};

row_fields fields_of(const hour_row& row) {
    return {iso(start_of(row)), iso(row.end), std::to_string(probes(row)), std::to_string(row.replies),
            std::to_string(row.losses), number(loss_percent(row), ""), std::to_string(row.over_100)};
}

void add_gauge(std::string& text, const std::string& name, const std::string& help,
               const std::vector<std::pair<std::string, std::string>>& samples) {
    if (samples.empty()) return;
    text += "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n";
    for (const auto& [labels, value] : samples) text += name + labels + " " + value + "\n";
}

// The counts and latencies of an hour as gauges, their names after prefix, their help about what.
void add_hour_gauges(std::string& text, const std::string& prefix, const std::string& what, const hour_row& row) {
    const auto count = [](long long value) { return std::vector<std::pair<std::string, std::string>>{{"", std::to_string(value)}}; };
    add_gauge(text, prefix + "probes", "Probes sent in " + what + ".", count(probes(row)));
    add_gauge(text, prefix + "replies", "Probes of " + what + " with a valid reply.", count(row.replies));
    add_gauge(text, prefix + "losses", "Probes of " + what + " without a reply.", count(row.losses));
    add_gauge(text, prefix + "slow_replies", "Replies of " + what + " slower than 100 ms.", count(row.over_100));
    add_gauge(text, prefix + "loss_ratio", "Share of the probes of " + what + " without a reply, 0 to 1.",
              {{"", number(loss_percent(row) / 100, "NaN")}});
    const hour_distribution none;
    const hour_distribution& d = row.distribution ? *row.distribution : none;
    std::vector<std::pair<std::string, std::string>> latencies;
    for (const auto& [stat, ms] : {std::pair{"min", row.min_ms}, {"mean", row.mean_ms}, {"max", row.max_ms},
                                   {"p50", d.median_ms}, {"p90", d.p90_ms}, {"p95", d.p95_ms}, {"p99", d.p99_ms}})
        if (ms) latencies.push_back({std::string("{stat=\"") + stat + "\"}", number(*ms / 1000, "NaN")});
    add_gauge(text, prefix + "latency_seconds",
              "Round-trip time of the replies of " + what + ", by statistic; pNN are percentiles.", latencies);
    const auto seconds_of = [](const std::optional<double>& ms) {
        std::vector<std::pair<std::string, std::string>> samples;
        if (ms) samples.push_back({"", number(*ms / 1000, "NaN")});
        return samples;
    };
    add_gauge(text, prefix + "latency_stddev_seconds",
              "Standard deviation of the round-trip times of the replies of " + what + ".", seconds_of(d.stddev_ms));
    add_gauge(text, prefix + "jitter_seconds",
              "Mean difference between the round-trip times of successive replies of " + what + ".",
              seconds_of(d.jitter_ms));
}

}  // namespace

// The latencies of a row by name, its distribution's among them: absent where it has none.
std::vector<std::pair<const char*, std::optional<double>>> latencies_of(const hour_row& row) {
    const hour_distribution none;
    const hour_distribution& d = row.distribution ? *row.distribution : none;
    return {{"min_ms", row.min_ms},      {"mean_ms", row.mean_ms},   {"max_ms", row.max_ms},
            {"median_ms", d.median_ms},  {"p90_ms", d.p90_ms},       {"p95_ms", d.p95_ms},
            {"p99_ms", d.p99_ms},        {"stddev_ms", d.stddev_ms}, {"jitter_ms", d.jitter_ms}};
}

std::string rows_csv(const std::vector<hour_row>& rows) {
    std::string text = "start,end,probes,replies,losses,loss_percent,over_100ms";
    for (const auto& [name, value] : latencies_of(hour_row{})) text += std::string(",") + name;
    text += "\n";
    for (const hour_row& row : rows) {
        const row_fields f = fields_of(row);
        text += f.start + "," + f.end + "," + f.probes + "," + f.replies + "," + f.losses + "," + f.loss_percent +
                "," + f.over_100;
        for (const auto& [name, value] : latencies_of(row)) text += ',' + optional_number(value, "");
        text += "\n";
    }
    return text;
}

std::string rows_json(const std::vector<hour_row>& rows, const std::optional<current_hour>& so_far) {
    std::string text = "[";
    const auto add = [&](const std::string& start, const hour_row& row, bool current) {
        const row_fields f = fields_of(row);
        text += std::string(text.size() > 1 ? ",\n " : "\n ") + "{\"start\": \"" + start + "\", \"end\": \"" +
                f.end + "\", \"so_far\": " + (current ? "true" : "false") + ", \"probes\": " + f.probes +
                ", \"replies\": " + f.replies + ", \"losses\": " + f.losses + ", \"loss_percent\": " +
                f.loss_percent + ", \"over_100ms\": " + f.over_100;
        for (const auto& [name, value] : latencies_of(row))
            text += std::string(", \"") + name + "\": " + optional_number(value, "null");
        text += "}";
    };
    for (const hour_row& row : rows) add(iso(start_of(row)), row, false);
    if (so_far) add(iso(so_far->start), row_of(*so_far), true);
    return text + (text.size() == 1 ? "]\n" : "\n]\n");
}

std::string outages_csv(const std::vector<outage_span>& spans) {
    std::string text = "start,end,hours,probes,losses,loss_percent\n";
    for (const outage_span& span : spans) {
        text += iso(span.start) + "," + iso(span.end) + "," + std::to_string(hours_of(span)) + "," +
                std::to_string(span.probes) + "," + std::to_string(span.losses) + "," +
                number(loss_percent(span), "") + "\n";
    }
    return text;
}

std::string outages_json(const std::vector<outage_span>& spans) {
    std::string text = "[";
    for (const outage_span& span : spans) {
        text += std::string(text.size() > 1 ? ",\n " : "\n ") + "{\"start\": \"" + iso(span.start) +
                "\", \"end\": \"" + iso(span.end) + "\", \"hours\": " + std::to_string(hours_of(span)) +
                ", \"probes\": " + std::to_string(span.probes) + ", \"losses\": " + std::to_string(span.losses) +
                ", \"loss_percent\": " + number(loss_percent(span), "null") + "}";
    }
    return text + (spans.empty() ? "]\n" : "\n]\n");
}

std::string latest_prometheus(const std::vector<hour_row>& rows, const std::optional<current_hour>& so_far) {
    std::string text;
    if (!rows.empty()) {
        const hour_row& row = rows.back();
        add_gauge(text, "brindlemoor_hour_end_timestamp_seconds",
                  "End of the latest hour brindlemoor summarised, as Unix time.",
                  {{"", std::to_string(row.end.time_since_epoch().count())}});
        add_hour_gauges(text, "brindlemoor_hour_", "that hour", row);
    }
    if (so_far) {
        add_gauge(text, "brindlemoor_current_hour_start_timestamp_seconds",
                  "Start of the hour brindlemoor is probing now, as Unix time.",
                  {{"", std::to_string(so_far->start.time_since_epoch().count())}});
        add_hour_gauges(text, "brindlemoor_current_hour_", "the hour so far", row_of(*so_far));
    }
    return text;
}
