// The report for people: an aligned table of hours, days or weeks, and the list of outages.
#include "text.hpp"

#include <algorithm>
#include <cmath>

#include "utils.hpp"

namespace {

constexpr char red[] = "\033[1;31m";
constexpr char yellow[] = "\033[33m";
constexpr char plain[] = "\033[0m";
constexpr int bar_cells = 20;

// A bar of value / maximum in eighths of a cell, empty for a value that is no share of it.
std::string bar(double value, double maximum) {
    static const char* const eighths[] = {"", "\u258f", "\u258e", "\u258d", "\u258c", "\u258b", "\u258a", "\u2589"};
    const double share = maximum > 0 ? std::clamp(value / maximum, 0.0, 1.0) : 0.0;
    const int length = static_cast<int>(share * bar_cells * 8 + 0.5);
    std::string text;
    for (int i = 0; i < length / 8; ++i) text += "\u2588";
    return text + eighths[length % 8];
}

// The columns a text takes on a terminal: one per character of UTF-8.
size_t columns_of(const std::string& text) {
    return static_cast<size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string padded(const std::string& text, size_t columns) {
    return text + std::string(columns - std::min(columns, columns_of(text)), ' ');
}

std::string latencies(double min_ms, double mean_ms, double max_ms) {
    return format_text("%9.2f%9.2f%9.2f", min_ms, mean_ms, max_ms);
}

// The distribution's columns, blank for an hour without one.
constexpr char distribution_heading[] = " Median ms   p95 ms Jitter ms";

std::string distribution_columns(const std::optional<double>& median_ms, const std::optional<double>& p95_ms,
                                 const std::optional<double>& jitter_ms) {
    std::string text;
    for (const auto& [value, width] : {std::pair{median_ms, 10}, {p95_ms, 9}, {jitter_ms, 10}})
        text += value ? format_text("%*.2f", width, *value) : std::string(static_cast<size_t>(width), ' ');
    return text;
}

std::string heading(instant from, instant to) {
    return format_text("brindlemoor, %s to %s (local time)\n\n", format_local(from, offset_shown::on_change_days).c_str(),
                       format_local(to, offset_shown::on_change_days).c_str());
}

std::string hours_without_rows(instant from, instant to) {
    const long long count = std::chrono::round<std::chrono::hours>(to - from).count();
    return format_text("%s \u2013 no row for %lld hour%s\n", format_local(from, offset_shown::on_change_days).c_str(),
                       count, count == 1 ? "" : "s");
}

}  // namespace

std::string format_table(const std::vector<hour_row>& rows, const std::optional<current_hour>& so_far, instant from,
                         instant to, double threshold_percent, bool colour) {
    std::vector<std::string> labels;
    for (const hour_row& row : rows) labels.push_back(covered_label(row));
    const std::optional<hour_row> current = so_far ? std::optional(row_of(*so_far)) : std::nullopt;
    size_t label_columns = columns_of(so_far ? so_far_label(*so_far) : "2023-07-14 14:00\u201315:00");
    double highest_mean = current ? current->mean_ms.value_or(0) : 0;
    bool distributions = current.has_value();
    for (size_t i = 0; i < rows.size(); ++i) {
        label_columns = std::max(label_columns, columns_of(labels[i]));
        highest_mean = std::max(highest_mean, rows[i].mean_ms.value_or(0));
        distributions = distributions || rows[i].distribution;
    }
    const auto line_of = [&](const std::string& label, const hour_row& row) {
        std::string line = padded(label, label_columns) +
                           format_text(" %8lld %7.1f %7lld", probes(row), loss_percent(row), row.over_100);
        if (row.mean_ms) {
            line += latencies(*row.min_ms, *row.mean_ms, *row.max_ms);
            if (distributions) {
                const hour_distribution none;
                const hour_distribution& d = row.distribution ? *row.distribution : none;
                line += distribution_columns(d.median_ms, d.p95_ms, d.jitter_ms);
            }
            line += "  " + bar(*row.mean_ms, highest_mean);
        } else {
            line += is_total_outage(row) ? "   no reply: outage" : "   no valid reply";
        }
        if (colour && is_outage_hour(row, threshold_percent)) line = (row.mean_ms ? yellow : red) + line + plain;
        return line + "\n";
    };

    std::string text = heading(from, to);
    text += padded("Hour", label_columns) + "   Probes  Loss %  >100ms   Min ms  Mean ms   Max ms" +
            (distributions ? distribution_heading : "") + "  Mean\n";
    instant expected = from;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (start_of(rows[i]) > expected) text += hours_without_rows(expected, start_of(rows[i]));
        expected = std::max(expected, rows[i].end);
        text += line_of(labels[i], rows[i]);
    }
    if (expected < to) text += hours_without_rows(expected, to);
    if (current) text += line_of(so_far_label(*so_far), *current);
    return text;
}

std::string format_consolidated_table(const std::vector<bucket>& buckets, period by, instant from, instant to,
                                      bool colour) {
    std::string text = heading(from, to);
    double highest_mean = 0;
    bool distributions = false;
    for (const bucket& b : buckets) {
        highest_mean = std::max(highest_mean, b.mean_ms.value_or(0));
        distributions = distributions || b.median_ms;
    }
    text += by == period::day ? "Day         " : "Week of     ";
    text += std::string("Hours    Probes  Loss %  >100ms   Min ms  Mean ms   Max ms") +
            (distributions ? distribution_heading : "") + "  Mean\n";
    const std::chrono::hours length(by == period::day ? 24 : 24 * 7);
    const char* unit = by == period::day ? "day" : "week";
    const auto without_rows = [&](instant start, instant end) {
        const long long count = std::chrono::round<std::chrono::hours>(end - start) / length;
        return format_text("%s \u2013 no row for %lld %s%s\n", format_date(to_local(start).day).c_str(), count, unit,
                           count == 1 ? "" : "s");
    };
    instant expected = bucket_start(from, by);
    for (const bucket& b : buckets) {
        if (b.start > expected) text += without_rows(expected, b.start);
        expected = b.end;
        std::string line = format_date(to_local(b.start).day) +
                           format_text(" %6d %9lld %7.1f %7lld", b.rows, probes(b), loss_percent(b), b.over_100);
        if (b.mean_ms) {
            line += latencies(*b.min_ms, *b.mean_ms, *b.max_ms);
            if (distributions) line += distribution_columns(b.median_ms, b.p95_ms, b.jitter_ms);
            line += "  " + bar(*b.mean_ms, highest_mean);
        } else {
            line += "   no valid reply";
        }
        if (colour && b.outage) line = (b.mean_ms ? yellow : red) + line + plain;
        text += line + "\n";
    }
    if (expected < to) text += without_rows(expected, bucket_start(to - std::chrono::seconds(1), by) + length);
    return text;
}

std::string format_outages(const std::vector<outage_span>& spans, double threshold_percent, bool colour) {
    std::string text = format_text("Outages: hours with %g %% loss or more, merged\n\n", threshold_percent);
    if (spans.empty()) return text + "none\n";
    size_t label_columns = columns_of("2023-12-31 22:00");
    for (const outage_span& span : spans) {
        for (instant edge : {span.start, span.end})
            label_columns = std::max(label_columns, columns_of(format_local(edge, offset_shown::on_change_days)));
    }
    text += padded("Start", label_columns) + "  " + padded("End", label_columns) + "  Hours  Probes  Loss %\n";
    for (const outage_span& span : spans) {
        std::string line = padded(format_local(span.start, offset_shown::on_change_days), label_columns) + "  " +
                           padded(format_local(span.end, offset_shown::on_change_days), label_columns) +
                           format_text("  %5lld %7lld %7.1f", hours_of(span), span.probes, loss_percent(span));
        if (colour) line = red + line + plain;
        text += line + "\n";
    }
    return text;
}
