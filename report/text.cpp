// The report for people: an aligned table of hours, and the list of outages.
#include "text.hpp"

#include <algorithm>

#include "utils.hpp"

namespace {

constexpr char red[] = "\033[1;31m";
constexpr char yellow[] = "\033[33m";
constexpr char plain[] = "\033[0m";
constexpr int bar_cells = 20;

// A bar of value / maximum in eighths of a cell.
std::string bar(double value, double maximum) {
    static const char* const eighths[] = {"", "\u258f", "\u258e", "\u258d", "\u258c", "\u258b", "\u258a", "\u2589"};
    const int length = maximum > 0 ? static_cast<int>(value / maximum * bar_cells * 8 + 0.5) : 0;
    std::string text;
    for (int i = 0; i < length / 8; ++i) text += "\u2588";
    return text + eighths[length % 8];
}

std::string latency(const std::optional<double>& ms) { return format_text("%9.2f", *ms); }

std::string hours_without_rows(civil_hour from, civil_hour to) {
    const long long count = to - from;
    return format_text("%s \u2013 no row for %lld hour%s\n", format_civil_hour(from).c_str(), count,
                       count == 1 ? "" : "s");
}

}  // namespace

std::string format_table(const std::vector<hour_row>& rows, civil_hour from, civil_hour to,
                         double threshold_percent, bool colour) {
    std::string text = format_text("brindlemoor, %s to %s (local time)\n\n", format_civil_hour(from).c_str(),
                                   format_civil_hour(to).c_str());
    text += "Hour                    Probes  Loss %  >100ms   Min ms  Mean ms   Max ms  Mean\n";
    double highest_mean = 0;
    for (const hour_row& row : rows) highest_mean = std::max(highest_mean, row.mean_ms.value_or(0));

    civil_hour expected = from;
    for (const hour_row& row : rows) {
        if (row.end - 1 > expected) text += hours_without_rows(expected, row.end - 1);
        expected = std::max(expected, row.end);

        const bool outage = is_outage_hour(row, threshold_percent);
        std::string line = covered_label(row) + format_text(" %8d %7.1f %7d", probes(row), loss_percent(row), row.over_100);
        line += row.mean_ms ? latency(row.min_ms) + latency(row.mean_ms) + latency(row.max_ms) + "  " +
                                  bar(*row.mean_ms, highest_mean)
                            : "   no reply: outage";
        if (colour && outage) line = (row.mean_ms ? yellow : red) + line + plain;
        text += line + "\n";
    }
    if (expected < to) text += hours_without_rows(expected, to);
    return text;
}

std::string format_outages(const std::vector<outage_span>& spans, double threshold_percent, bool colour) {
    std::string text = format_text("Outages: hours with %g %% loss or more, merged\n\n", threshold_percent);
    if (spans.empty()) return text + "none\n";
    text += "Start             End               Hours  Probes  Loss %\n";
    for (const outage_span& span : spans) {
        std::string line = format_text("%s  %s  %5lld %7d %7.1f", format_civil_hour(span.start).c_str(),
                                       format_civil_hour(span.end).c_str(), span.end - span.start, span.probes,
                                       loss_percent(span));
        if (colour) line = red + line + plain;
        text += line + "\n";
    }
    return text;
}
