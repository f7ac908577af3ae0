// The report as a picture: a self-contained SVG chart of a window of hours, days or weeks.
#include "chart.hpp"

#include <algorithm>
#include <cmath>

#include "buckets.hpp"
#include "format-text.hpp"

using namespace std::chrono;

namespace {

// The plot is 820 by 310 pixels. Below it, tick labels at y 380 and dates at y 394 stay clear of
// the legend at height - 30, which is y 410, so a change to bottom or height must keep these three
// rows apart.
constexpr double width = 960, height = 440;
constexpr double left = 70, right = 890, top = 50, bottom = 360;  // the plot area

// Marks of an outage or a loss never shrink below this, however long the window.
constexpr double least_mark_px = 3;

// The marks and the legend both take their colours from these constants, so a change here keeps
// the two in step.
constexpr char mean_colour[] = "#1f77b4";
constexpr char band_colour[] = "#aec7e8";
constexpr char smoke_colour[] = "#6baed6";
constexpr char median_colour[] = "#ff7f0e";
constexpr char loss_colour[] = "#d62728";
// Outages are marked in a strip of their own above the plot, on the white background, where no
// latency hides them: a contrast of 13 : 1, beyond the 3 : 1 that a mark needs to be seen.
constexpr char outage_colour[] = "#67000d";
// The strip runs from y 40 to y 47, which leaves 3 pixels between it and the top of the plot.
constexpr double outage_strip_top = top - 10, outage_strip_height = 7;

// A round number at least value, for the top of an axis of five divisions.
double nice_ceiling(double value) {
    // The value must be above zero, as its logarithm is taken; render_chart starts from 1 for this
    // reason. The power is the value's own decade: 37 gives 10.
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    // The steps must stay in ascending order, since the first that reaches the value wins. For 37
    // that is 4, so the axis ends at 40 with divisions of 8 ms; for 85 it is 10, and the axis ends
    // at 100.
    for (double step : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0})
        if (step * power >= value) return step * power;
    return 10 * power;
}

// Turns times, latencies and loss into SVG coordinates. It needs to after from and a
// latency_top_ms above zero, as both are divisors. Nothing is clamped: a value beyond the axis
// lands outside the plot.
struct scale {
    instant from, to;
    double latency_top_ms;
    double x(instant when) const {
        // Both spans become doubles before the division, so that the quotient keeps its fraction.
        // The middle of the window gives 70 + 0.5 * 820 = 480.
        return left + duration<double>(when - from) / duration<double>(to - from) * (right - left);
    }
    // SVG counts y downwards, so larger values are subtracted from the bottom edge.
    double y_latency(double ms) const { return bottom - ms / latency_top_ms * (bottom - top); }
    double y_loss(double percent) const { return bottom - percent / 100 * (bottom - top); }
};

// The content goes into the markup as it is, so callers must pass text without "<" or "&". The y
// is the text's baseline, not its middle.
std::string text_at(double x, double y, const std::string& anchor, const std::string& content, int size = 12) {
    return format_text("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" font-size=\"%d\">%s</text>\n", x, y,
                       anchor.c_str(), size, content.c_str());
}

// The buckets that have the latency, cut into runs of adjacent buckets: a line never bridges a gap.
std::vector<std::vector<bucket>> runs_with(const std::vector<bucket>& buckets, std::optional<double> bucket::*latency) {
    std::vector<std::vector<bucket>> runs;
    for (const bucket& b : buckets) {
        // A bucket without the latency opens an empty run, which makes the next bucket with one
        // start afresh.
        if (!(b.*latency)) {
            runs.emplace_back();
            continue;
        }
        // An empty last run is filled rather than followed by another. Otherwise a new run starts
        // where time is missing between buckets, which takes them in time order: hours 10-11,
        // 11-12 and 14-15 give a run of two and a run of one.
        if (runs.empty() || (!runs.back().empty() && runs.back().back().end < b.start)) runs.emplace_back();
        runs.back().push_back(b);
    }
    // Several missing buckets in a row, or one at the end, leave empty runs behind; without this
    // they would become shapes with no points.
    std::erase_if(runs, [](const auto& run) { return run.empty(); });
    return runs;
}

// Ticks fall on the starts of local hours, days, weeks, months or years: the finest of these
// that gives no more than ten.
enum class tick_kind { hour, day, week, month, year };
// The length serves only to choose a unit. Where the ticks fall is decided by the calendar, so it
// does not matter that months and years vary.
struct tick_unit {
    tick_kind kind;
    int step;
    seconds length;  // about
};

tick_unit tick_unit_for(instant from, instant to) {
    // Ordered from fine to coarse, because the search below takes the first unit that fits.
    static const tick_unit units[] = {
        {tick_kind::hour, 1, hours(1)},   {tick_kind::hour, 2, hours(2)},    {tick_kind::hour, 3, hours(3)},
        {tick_kind::hour, 6, hours(6)},   {tick_kind::hour, 12, hours(12)},  {tick_kind::day, 1, days(1)},
        {tick_kind::day, 2, days(2)},     {tick_kind::week, 1, weeks(1)},    {tick_kind::week, 2, weeks(2)},
        {tick_kind::month, 1, months(1)}, {tick_kind::month, 2, months(2)},  {tick_kind::month, 3, months(3)},
        {tick_kind::month, 6, months(6)}, {tick_kind::year, 1, years(1)},    {tick_kind::year, 2, years(2)},
        {tick_kind::year, 5, years(5)},   {tick_kind::year, 10, years(10)},  {tick_kind::year, 100, years(100)},
    };
    // A window of 24 hours gives 24 ticks at one hour and 12 at two, both too many, then 8 at
    // three hours, which is taken.
    for (const tick_unit& unit : units)
        if ((to - from) / unit.length <= 10) return unit;
    // A window too long for any unit falls back on the coarsest, ticks a century apart.
    return std::end(units)[-1];
}

// Whether the local day begins a tick of the unit.
bool starts_tick(date day, const tick_unit& unit) {
    switch (unit.kind) {
    case tick_kind::day:
        // Days are counted from the epoch and not within the month, so a step of two keeps its
        // rhythm across the end of a month with 31 days.
        return sys_days(day).time_since_epoch().count() % unit.step == 0;
    case tick_kind::week:
        // Consecutive Mondays are seven days apart, so their counts divided by 7 are consecutive
        // too and a step of two takes every other one: 1970-01-05 is day 4 and gives 0, the next
        // Monday is day 11 and gives 1.
        return weekday(sys_days(day)) == Monday &&
               (sys_days(day).time_since_epoch().count() / 7) % unit.step == 0;
    case tick_kind::month:
        // Months are counted from zero, so that each step begins in January: a step of 3 gives
        // January, April, July and October.
        return day.day() == std::chrono::day(1) && (static_cast<unsigned>(day.month()) - 1) % unit.step == 0;
    case tick_kind::year:
        return day.day() == std::chrono::day(1) && day.month() == January &&
               static_cast<int>(day.year()) % unit.step == 0;
    // x_axis places the ticks of hours itself and does not ask here, so every day passes.
    case tick_kind::hour:
        break;
    }
    return true;
}

// The cuts rely on format_date starting with a four-digit year, a hyphen and a two-digit month.
std::string tick_label(date day, const tick_unit& unit) {
    const std::string text = format_date(day);
    if (unit.kind == tick_kind::month) return text.substr(0, 7);
    if (unit.kind == tick_kind::year) return text.substr(0, 4);
    return text;
}

std::string x_axis(const scale& s) {
    const tick_unit unit = tick_unit_for(s.from, s.to);
    std::string svg;
    const auto tick = [&](instant when, const std::string& label) {
        const double x = s.x(when);
        svg += format_text("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\"/>\n", x, bottom, x,
                           bottom + 5);
        svg += text_at(x, bottom + 20, "middle", label);
    };
    std::string previous_date;
    // The sys_days value merely counts calendar days of local time here, so adding one day always
    // reaches the next date, even where a local day has 23 or 25 hours.
    for (sys_days day = sys_days(to_local(s.from).day); day <= sys_days(to_local(s.to).day); day += days(1)) {
        if (unit.kind != tick_kind::hour) {
            const instant start = start_of_day(day);
            // The first day usually starts before the window does; without the range check its
            // tick would be drawn left of the plot.
            if (start >= s.from && start <= s.to && starts_tick(day, unit)) tick(start, tick_label(day, unit));
            continue;
        }
        for (int hour = 0; hour < 24; hour += unit.step) {
            const std::vector<instant> at = instants_at(day, hour);
            // A local hour that has no instant on this day gets no tick; where there are several,
            // only the first is marked.
            if (at.empty() || at.front() < s.from || at.front() > s.to) continue;
            tick(at.front(), format_text("%02d:00", hour));
            // Hours carry their date where it changes.
            const std::string date_text = format_date(day);
            // The previous date starts empty, so the first tick drawn shows its date as well.
            if (date_text != previous_date) svg += text_at(s.x(at.front()), bottom + 34, "middle", date_text, 11);
            previous_date = date_text;
        }
    }
    return svg;
}

std::string y_axes(const scale& s) {
    std::string svg;
    for (int i = 0; i <= 5; ++i) {
        const double ms = s.latency_top_ms * i / 5;
        const double y = s.y_latency(ms);
        svg += format_text("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", left, y, right, y);
        // The 4 pixels lower the baseline so that the digits sit about level with the line.
        svg += text_at(left - 6, y + 4, "end", format_text("%g", ms));
        svg += text_at(right + 6, y + 4, "start", format_text("%d", i * 20));
    }
    // The rotation is about the text's own anchor point, so the same coordinates appear twice and
    // must change together.
    svg += format_text("<text x=\"18\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"13\" "
                       "transform=\"rotate(-90 18 %.1f)\">latency (ms)</text>\n",
                       (top + bottom) / 2, (top + bottom) / 2);
    svg += format_text("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"13\" "
                       "transform=\"rotate(90 %.1f %.1f)\">loss (%%)</text>\n",
                       width - 22, (top + bottom) / 2, width - 22, (top + bottom) / 2);
    svg += format_text("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#888\"/>\n",
                       left, top, right - left, bottom - top);
    return svg;
}

std::string legend(period by) {
    std::string svg;
    double x = left;
    const double y = height - 30;
    struct entry {
        bool line;
        const char* colour;
        const char* label;
    };
    const char* outage = by == period::hour ? "outage hour" : by == period::day ? "day with an outage hour"
                                                                                : "week with an outage hour";
    // All six entries are listed whatever the data holds, also when no bucket has a distribution.
    for (const entry& e : {entry{true, mean_colour, "mean"}, entry{true, median_colour, "median"},
                           entry{false, band_colour, "minimum to maximum"}, entry{false, smoke_colour, "p90 to p99"},
                           entry{false, loss_colour, "loss"}, entry{false, outage_colour, outage}}) {
        if (e.line) {
            svg += format_text("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"/>\n",
                               x, y - 4, x + 18, y - 4, e.colour);
        } else {
            svg += format_text("<rect x=\"%.1f\" y=\"%.1f\" width=\"18\" height=\"10\" fill=\"%s\"/>\n", x, y - 9, e.colour);
        }
        svg += text_at(x + 24, y, "start", e.label);
        // The text's width is estimated at 7 pixels a character, as nothing here can measure it.
        // "mean" takes 24 + 28 + 24 = 76 pixels, so the next entry starts at 146.
        x += 24 + 7.0 * std::char_traits<char>::length(e.label) + 24;
    }
    return svg;
}

// Along a run of buckets, the points of a latency; a lone bucket's span its width.
std::string points_of(const scale& s, const std::vector<bucket>& run, std::optional<double> bucket::*latency,
                      bool backwards) {
    std::string text;
    const auto add = [&](const bucket& b) {
        // In a longer run half is 0 and both points fall on the bucket's centre. A single point
        // would draw nothing, so a lone bucket gets a stretch of 70 % of its width.
        const double x = (s.x(b.start) + s.x(b.end)) / 2, half = run.size() == 1 ? (s.x(b.end) - s.x(b.start)) * 0.35 : 0;
        // The optional is read unchecked: each bucket of the run must have this latency.
        const double y = s.y_latency(*(b.*latency));
        // Going backwards swaps the two points of a bucket as well as the order of the buckets, so
        // that the outline does not cross itself.
        text += backwards ? format_text("%.2f,%.2f %.2f,%.2f ", x + half, y, x - half, y)
                          : format_text("%.2f,%.2f %.2f,%.2f ", x - half, y, x + half, y);
    };
    if (backwards) std::for_each(run.rbegin(), run.rend(), add);
    else std::ranges::for_each(run, add);
    return text;
}

// The range from minimum to maximum; over it the range from p90 to p99; then the mean and the
// median as lines.
std::string latency_marks(const scale& s, const std::vector<bucket>& buckets) {
    std::string svg;
    const auto band = [&](std::optional<double> bucket::*high, std::optional<double> bucket::*low, const char* colour) {
        // The upper edge runs left to right and the lower one back, which closes the polygon. The
        // runs are chosen by the high value alone, so a bucket that has it must also have the low
        // one.
        for (const std::vector<bucket>& run : runs_with(buckets, high))
            svg += "<polygon points=\"" + points_of(s, run, high, false) + points_of(s, run, low, true) +
                   "\" fill=\"" + colour + "\" clip-path=\"url(#plot)\"/>\n";
    };
    const auto line = [&](std::optional<double> bucket::*latency, const char* colour) {
        for (const std::vector<bucket>& run : runs_with(buckets, latency)) {
            svg += "<polyline points=\"" + points_of(s, run, latency, false) + "\" fill=\"none\" stroke=\"" + colour +
                   "\" stroke-width=\"2\" stroke-linejoin=\"round\"/>\n";
        }
    };
    // Later shapes cover earlier ones, so the order runs from the widest area to the lines.
    band(&bucket::max_ms, &bucket::min_ms, band_colour);
    band(&bucket::p99_ms, &bucket::p90_ms, smoke_colour);
    line(&bucket::mean_ms, mean_colour);
    line(&bucket::median_ms, median_colour);
    return svg;
}

// Loss over the latencies: the bars are narrow, and a lost hour matters most.
std::string loss_bars(const scale& s, const std::vector<bucket>& buckets) {
    std::string svg;
    for (const bucket& b : buckets) {
        // Without this the least height below would draw a bar for a bucket that lost nothing.
        if (b.losses == 0) continue;
        const double bar_width = std::max((s.x(b.end) - s.x(b.start)) * 0.4, least_mark_px / 2);
        // The smaller y is the higher one, so this keeps a bar at least 1.5 pixels tall: a loss of
        // 0.1 % would be 0.31 pixels, and is drawn from y 358.5.
        const double y = std::min(s.y_loss(loss_percent(b)), bottom - least_mark_px / 2);
        svg += format_text("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>\n",
                           (s.x(b.start) + s.x(b.end) - bar_width) / 2, y, bar_width, bottom - y, loss_colour);
    }
    return svg;
}

// One mark for each run of outage buckets that follow each other, which names its downtime.
std::string outage_marks(const scale& s, const std::vector<bucket>& buckets) {
    struct mark {
        instant start, end;
        double down_s;
    };
    std::vector<mark> marks;
    for (const bucket& b : buckets) {
        if (!b.outage) continue;
        // Buckets must come in time order for this to join them. Hours 02-03 and 03-04 with 600
        // and 1200 seconds down become one mark from 02 to 04 that says 30.0 min.
        if (!marks.empty() && marks.back().end == b.start) {
            marks.back().end = b.end;
            marks.back().down_s += b.down_s;
        } else {
            marks.push_back({b.start, b.end, b.down_s});
        }
    }
    std::string svg;
    for (const mark& m : marks) {
        // A mark widened to the least size keeps its true start and grows to the right. The title
        // element is what browsers show as a tooltip.
        svg += format_text("<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"%s\"><title>outage: %s "
                           "to %s, down %.1f min</title></rect>\n",
                           s.x(m.start), outage_strip_top, std::max(s.x(m.end) - s.x(m.start), least_mark_px),
                           outage_strip_height, outage_colour, format_local(m.start).c_str(), format_local(m.end).c_str(),
                           m.down_s / 60);
    }
    return svg;
}

}  // namespace

// At most one bucket for each of the plot's 820 pixels: 30 days are 720 hours and stay hourly, 60
// days are 1440 and become days.
period chart_period(instant from, instant to) { return period_for(from, to, static_cast<long long>(right - left)); }

std::string render_chart(const std::vector<hour_row>& rows, instant from, instant to, const outage_rule& rule,
                         const merged_quantiles& merged) {
    const period by = chart_period(from, to);
    const std::vector<bucket> buckets = consolidate(rows, by, rule, merged);
    // Where the distributions are known the axis reaches the p99 with room above it, so that a few
    // slow replies do not flatten the rest: the band of the maxima then runs off the top.
    double highest_ms = 1;
    for (const bucket& b : buckets) {
        // With a maximum of 900 ms and a p99 of 40 the bucket asks for 60 ms; with a maximum of 50
        // it asks for just 50. A bucket without replies asks for 0 and leaves the axis to the
        // others.
        const double shown_ms = b.p99_ms ? std::min(b.max_ms.value_or(0), *b.p99_ms * 1.5) : b.max_ms.value_or(0);
        highest_ms = std::max(highest_ms, shown_ms);
    }
    const scale s{from, to, nice_ceiling(highest_ms)};

    std::string svg = format_text("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
                                  "viewBox=\"0 0 %g %g\" font-family=\"sans-serif\">\n",
                                  width, height, width, height);
    svg += format_text("<rect width=\"%g\" height=\"%g\" fill=\"#fff\"/>\n", width, height);
    svg += format_text("<clipPath id=\"plot\"><rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\"/></clipPath>\n", left,
                       top, right - left, bottom - top);
    const char* by_text = by == period::hour ? "" : by == period::day ? ", by day" : ", by week";
    svg += text_at(width / 2, 28, "middle",
                   "brindlemoor: " + format_local(from) + " to " + format_local(to) + " (local time)" + by_text, 15);
    // Loss bars are painted over the latencies. The axes follow, so that the grid and the frame
    // stay visible across the filled bands.
    svg += latency_marks(s, buckets) + loss_bars(s, buckets) + outage_marks(s, buckets);
    svg += y_axes(s) + x_axis(s) + legend(by);
    return svg + "</svg>\n";
}
