// The report for people: an aligned table of hours, days or weeks, and the list of outages.
#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "format-text.hpp"

namespace {

// ANSI terminal sequences that take no columns. Each use of red or yellow must be closed with
// plain, or the colour runs on into the following lines.
constexpr char red[] = "\033[1;31m";
constexpr char yellow[] = "\033[33m";
constexpr char plain[] = "\033[0m";
constexpr int bar_cells = 20;

// A bar of value / maximum in eighths of a cell, empty for a value that is no share of it.
std::string bar(double value, double maximum) {
    // Indexed by the eighths left over after the full cells, 0 to 7. Entry 0 is empty, so a bar of
    // whole cells gets nothing added.
    static const char* const eighths[] = {"", "\u258f", "\u258e", "\u258d", "\u258c", "\u258b", "\u258a", "\u2589"};
    // A maximum of 0, as when no line has a mean, would otherwise divide by zero; the clamp keeps
    // the bar within its 20 cells.
    const double share = maximum > 0 ? std::clamp(value / maximum, 0.0, 1.0) : 0.0;
    // Rounded to the nearest of 160 steps. A value of 30 against a maximum of 80 is a share of
    // 0.375, so 60 steps: 7 full cells and a half one.
    const int length = static_cast<int>(share * bar_cells * 8 + 0.5);
    std::string text;
    for (int i = 0; i < length / 8; ++i) text += "\u2588";
    return text + eighths[length % 8];
}

// The columns a text takes on a terminal: one per character of UTF-8.
size_t columns_of(const std::string& text) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The label "2023-07-14
    // 14:00–15:00" has 24 bytes but 22 columns, because its dash takes three bytes.
    return static_cast<size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string padded(const std::string& text, size_t columns) {
    // The min stops the unsigned subtraction from wrapping round when the text is wider than the
    // column; such a text is returned whole, not cut.
    return text + std::string(columns - std::min(columns, columns_of(text)), ' ');
}

// What a line of the table shows, of an hour or of a day or week.
struct line_figures {
    long long probes = 0;
    double loss_percent = 0;
    std::optional<double> down_s;  // with the time of its probes
    long long over_100 = 0;
    // Empty means that there is no figure, which figures_text shows as blanks or as a reason,
    // never as 0.00.
    std::optional<double> min_ms, mean_ms, max_ms, median_ms, p95_ms, jitter_ms;
    long long failed_probes = 0;
    double failed_s = 0;
    std::optional<std::string> last_failure;
    bool total_outage = false, not_measured = false, outage = false;
};

// Brings a single hour into the form that figures_text prints, so that hours and buckets share one
// line layout. Figures the row does not hold stay empty.
line_figures figures_of(const hour_row& row, const outage_rule& rule) {
    line_figures f;
    f.probes = probes(row);
    f.loss_percent = loss_percent(row);
    f.over_100 = row.over_100;
    f.min_ms = row.min_ms;
    f.mean_ms = row.mean_ms;
    f.max_ms = row.max_ms;
    if (row.distribution) {
        f.median_ms = row.distribution->median_ms;
        f.p95_ms = row.distribution->p95_ms;
        f.jitter_ms = row.distribution->jitter_ms;
    }
    // Without time columns the downtime stays empty rather than 0, which would read as an hour
    // without any downtime.
    if (const probe_time_columns* time = time_of(row)) {
        f.down_s = time->down_s;
        f.failed_probes = time->failed_probes;
        f.failed_s = time->failed_s;
        f.last_failure = time->last_failure;
    }
    f.total_outage = is_total_outage(row);
    f.not_measured = not_measured(row);
    f.outage = is_outage_hour(row, rule);
    return f;
}

line_figures figures_of(const bucket& b) {
    line_figures f;
    f.probes = probes(b);
    f.loss_percent = loss_percent(b);
    // One timed row is enough for a downtime figure, which then tells nothing of the bucket's
    // untimed rows.
    if (b.timed_rows > 0) f.down_s = b.down_s;
    f.over_100 = b.over_100;
    f.min_ms = b.min_ms;
    f.mean_ms = b.mean_ms;
    f.max_ms = b.max_ms;
    f.median_ms = b.median_ms;
    f.p95_ms = b.p95_ms;
    f.jitter_ms = b.jitter_ms;
    f.failed_probes = b.failed_probes;
    f.failed_s = b.failed_s;
    // The test for more than 0 keeps a bucket without any probes from counting as not measured.
    f.not_measured = b.failed_probes > 0 && b.failed_probes == probes(b);
    // Failed probes tell nothing about the line, so a bucket made up of them alone is no outage;
    // at least one real loss is needed.
    f.total_outage = !f.not_measured && b.replies == 0 && b.losses > 0;
    f.outage = b.outage;
    return f;
}

// The columns every table has, and those only some do.
struct table_layout {
    bool down = false;           // a row with the time of its probes is shown
    bool distributions = false;  // a row with a distribution is shown
    double highest_mean = 0;     // fills the bar
    bool colour = false;
};

// Called for each line before the heading is written. It only ever adds columns or raises the
// maximum, so the order of the calls does not matter.
void widen_for(table_layout& layout, const line_figures& f) {
    layout.down = layout.down || f.down_s;
    layout.distributions = layout.distributions || f.median_ms || f.jitter_ms;
    layout.highest_mean = std::max(layout.highest_mean, f.mean_ms.value_or(0));
}

std::string heading_line(const std::string& first_columns, const table_layout& layout) {
    // The widths must match those in figures_text: 8 for the loss, 9 for the downtime, 8 for the
    // slow replies, 9 for each latency, then 10, 9 and 10 for the distribution.
    return first_columns + "  Loss %" + (layout.down ? " Down min" : "") + "  >100ms   Min ms  Mean ms   Max ms" +
           (layout.distributions ? " Median ms   p95 ms Jitter ms" : "") + "  Mean\n";
}

// Everything after the label and the probes: the line's loss, downtime, latencies and bar, or why
// it has none, and the probes that could not probe.
std::string figures_text(const line_figures& f, const table_layout& layout) {
    std::string line = format_text(" %7.1f", f.loss_percent);
    // Seconds become minutes, so 90 s prints as 1.5. A line without the figure gets nine spaces,
    // the width of the format, to keep later columns in place.
    if (layout.down) line += f.down_s ? format_text(" %8.1f", *f.down_s / 60) : std::string(9, ' ');
    line += format_text(" %7lld", f.over_100);
    if (f.not_measured) {
        line += "   not measured";
    } else if (f.mean_ms) {
        // Only the mean is tested before all three are dereferenced, so figures with a mean must
        // also hold a minimum and a maximum.
        line += format_text("%9.2f%9.2f%9.2f", *f.min_ms, *f.mean_ms, *f.max_ms);
        if (layout.distributions) {
            // The star in the format takes the width from the pair, and a missing value is filled
            // with as many spaces.
            for (const auto& [value, width] : {std::pair{f.median_ms, 10}, {f.p95_ms, 9}, {f.jitter_ms, 10}})
                line += value ? format_text("%*.2f", width, *value) : std::string(static_cast<size_t>(width), ' ');
        }
        line += "  " + bar(*f.mean_ms, layout.highest_mean);
    } else {
        line += f.total_outage ? "   no reply: outage" : "   no valid reply";
    }
    // Added whatever came before it, since a line with good latencies can also have had probes
    // that failed.
    if (f.failed_probes > 0) {
        line += format_text("   could not probe%s (%lld probes, %.1f s)",
                            f.last_failure ? (": " + *f.last_failure).c_str() : "", f.failed_probes, f.failed_s);
    }
    // Yellow marks an outage that still had replies, red one without a mean. The label is added by
    // the caller and stays uncoloured.
    if (layout.colour && f.outage) line = (f.mean_ms ? yellow : red) + line + plain;
    return line;
}

// Hours stored before the service kept the time of their probes have no downtime.
std::string untimed_note(bool any_untimed, const outage_rule& rule) {
    return any_untimed ? format_text("\nLines without a Down figure were stored before brindlemoor kept the time of its "
                                     "probes: their loss is counted in probes, and an outage is %g %% loss or more.\n",
                                     rule.loss_threshold_percent)
                       : "";
}

std::string heading(instant from, instant to) {
    return format_text("brindlemoor, %s to %s (local time)\n\n", format_local(from, offset_shown::on_change_days).c_str(),
                       format_local(to, offset_shown::on_change_days).c_str());
}

// Counts the whole hours: where the rows' hours begin at another minute than the window's (stored
// under a zone half an hour off this one), the part hours at its edges belong to rows beyond it.
std::string hours_without_rows(instant from, instant to) {
    const long long count = std::chrono::floor<std::chrono::hours>(to - from).count();
    if (count == 0) return "";
    return format_text("%s \u2013 no row for %lld hour%s\n", format_local(from, offset_shown::on_change_days).c_str(),
                       count, count == 1 ? "" : "s");
}

}  // namespace

void write_table(std::ostream& out, const std::vector<hour_row>& rows, const std::optional<current_hour>& so_far,
                 instant from, instant to, const outage_rule& rule, bool colour) {
    // The columns the lines need, found first, so that no line is kept: years of hours are a
    // long table.
    table_layout layout{.colour = colour};
    bool any_untimed = false;
    // The widest label sets the column. The sample text, or the label of the hour so far, is the
    // least width, which also covers a table without rows.
    size_t label_columns = columns_of(so_far ? so_far_label(*so_far) : "2023-07-14 14:00\u201315:00");
    for (const hour_row& row : rows) {
        widen_for(layout, figures_of(row, rule));
        any_untimed = any_untimed || !time_of(row);
        label_columns = std::max(label_columns, columns_of(covered_label(row)));
    }
    const std::optional<hour_row> current = so_far ? std::optional(row_of(*so_far)) : std::nullopt;
    if (current) widen_for(layout, figures_of(*current, rule));
    const auto line_of = [&](const std::string& label, const hour_row& row, const line_figures& f) {
        return padded(label, label_columns) + format_text(" %8lld", probes(row)) + figures_text(f, layout) + "\n";
    };

    // The heading's window holds every line; the hour so far may be the one before the window's
    // end, not yet stored, and no hour without a row.
    out << heading(from, so_far ? std::max(to, so_far->as_of) : to)
        << heading_line(padded("Hour", label_columns) + "   Probes", layout);
    // While the service is probing, the hour so far has a line of its own, so the gap before it
    // must end at its start.
    const instant rows_end = so_far && so_far->probing ? std::min(to, so_far->start) : to;
    instant expected = from;
    for (const hour_row& row : rows) {
        if (start_of(row) > expected) out << hours_without_rows(expected, start_of(row));
        // Expected is the end of what the lines cover so far; max keeps it from moving back. After
        // a row ending at 11:00, one starting at 14:00 first gives a line for 3 missing hours.
        // This relies on rows sorted by start.
        expected = std::max(expected, row.end);
        out << line_of(covered_label(row), row, figures_of(row, rule));
    }
    if (expected < rows_end) out << hours_without_rows(expected, rows_end);
    if (current && so_far->probing) out << line_of(so_far_label(*so_far), *current, figures_of(*current, rule));
    // With no probing going on, the reason takes the place of the figures.
    if (current && !so_far->probing) out << padded(so_far_label(*so_far), label_columns) + "   " + not_probing_text(*so_far) + "\n";
    out << untimed_note(any_untimed, rule);
}

std::string format_consolidated_table(const std::vector<bucket>& buckets, period by, instant from, instant to,
                                      const outage_rule& rule, bool colour) {
    table_layout layout{.colour = colour};
    bool any_untimed = false;
    for (const bucket& b : buckets) {
        widen_for(layout, figures_of(b));
        // A single untimed hour in a bucket is enough to bring the note.
        any_untimed = any_untimed || b.timed_rows < b.rows;
    }
    std::string text = heading(from, to) +
                       heading_line(std::string(by == period::day ? "Day         " : "Week of     ") + "Hours    Probes",
                                    layout);
    const std::chrono::hours length(by == period::day ? 24 : 24 * 7);
    const char* unit = by == period::day ? "day" : "week";
    const auto without_rows = [&](instant start, instant end) {
        // Calendar days: one where the clock changes has 23 or 25 hours.
        const long long days =
            (std::chrono::sys_days(to_local(end).day) - std::chrono::sys_days(to_local(start).day)).count();
        // Both edges are starts or ends of buckets, so 21 calendar days make 3 weeks.
        const long long count = by == period::day ? days : days / 7;
        return format_text("%s \u2013 no row for %lld %s%s\n", format_date(to_local(start).day).c_str(), count, unit,
                           count == 1 ? "" : "s");
    };
    // Starts at the edge of the bucket that holds from, not at from itself, so a window opening in
    // midweek compares with the same edges as the buckets.
    instant expected = bucket_start(from, by);
    for (const bucket& b : buckets) {
        if (b.start > expected) text += without_rows(expected, b.start);
        expected = b.end;
        text += format_date(to_local(b.start).day) + format_text(" %6d %9lld", b.rows, probes(b)) +
                figures_text(figures_of(b), layout) + "\n";
    }
    // The window's end is exclusive: one second earlier, an end at midnight belongs to the day
    // that closes there, not to the one that begins.
    if (expected < to) text += without_rows(expected, bucket_start(to - std::chrono::seconds(1), by) + length);
    return text + untimed_note(any_untimed, rule);
}

std::string format_outages(const std::vector<outage_span>& spans, const outage_rule& rule, bool colour) {
    // Kept outages are to the second, with where they were seen; hours are to the minute.
    if (spans.empty()) return format_text("Outages of %g min or more: none\n", rule.outage_minutes);
    // The heading names only the rules of the spans listed: a database the service kept outages in
    // from the start has no hour spans to explain.
    const bool kept_any = any_kept(spans);
    const bool hours_any = std::ranges::any_of(spans, [](const outage_span& span) { return !span.kept; });
    const std::string hours_rule =
        format_text("down %g min or more (%g %% loss or more before probe times were kept), merged",
                    rule.outage_minutes, rule.loss_threshold_percent);
    std::string text = kept_any ? format_text("Outages: runs of probes without a reply, %g min or more, and where "
                                              "they were seen",
                                              rule.outage_minutes)
                                : "Outages: hours " + hours_rule;
    if (kept_any && hours_any) text += "; hours stored before the service kept them: " + hours_rule;
    text += "\n\n";
    size_t label_columns = columns_of("2023-12-31 22:00");
    for (const outage_span& span : spans) {
        for (instant edge : {span.down_from.value_or(span.start), span.down_to.value_or(span.end)})
            label_columns = std::max(label_columns, columns_of(edge_text(span, edge)));
    }
    text += padded("Start", label_columns) + "  " + padded("End", label_columns) + "  Hours Down min  Probes  Loss %" +
            (kept_any ? "  Where" : "") + "\n";
    for (const outage_span& span : spans) {
        std::string line = padded(edge_text(span, span.down_from.value_or(span.start)), label_columns) + "  " +
                           padded(edge_text(span, span.down_to.value_or(span.end)), label_columns) +
                           format_text("  %5lld", hours_of(span)) +
                           (span.down_s ? format_text(" %8.1f", *span.down_s / 60) : std::string(9, ' ')) +
                           format_text(" %7lld %7.1f", span.probes, loss_percent(span));
        if (span.kept) line += "  " + where_seen_text(*span.kept);
        if (colour) line = red + line + plain;
        text += line + "\n";
    }
    return text;
}
