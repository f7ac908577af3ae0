// The report as a picture: a self-contained SVG chart of a window of hours.
#include "chart.hpp"

#include <algorithm>
#include <cmath>

#include "outages.hpp"
#include "utils.hpp"

namespace {

constexpr double width = 960, height = 440;
constexpr double left = 70, right = 890, top = 50, bottom = 360;  // the plot area

constexpr char mean_colour[] = "#1f77b4";
constexpr char band_colour[] = "#aec7e8";
constexpr char loss_colour[] = "#d62728";
constexpr char outage_colour[] = "#fde0e0";

// A round number at least value, for the top of an axis of five divisions.
double nice_ceiling(double value) {
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0})
        if (step * power >= value) return step * power;
    return 10 * power;
}

struct scale {
    civil_hour from, to;
    double latency_top_ms;
    double x(double hour) const { return left + (hour - from) / static_cast<double>(to - from) * (right - left); }
    double y_latency(double ms) const { return bottom - ms / latency_top_ms * (bottom - top); }
    double y_loss(double percent) const { return bottom - percent / 100 * (bottom - top); }
};

std::string text_at(double x, double y, const std::string& anchor, const std::string& content, int size = 12) {
    return format_text("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" font-size=\"%d\">%s</text>\n", x, y,
                       anchor.c_str(), size, content.c_str());
}

// The rows with latencies, cut into runs of consecutive hours: a line never bridges a gap.
std::vector<std::vector<hour_row>> latency_runs(const std::vector<hour_row>& rows) {
    std::vector<std::vector<hour_row>> runs;
    for (const hour_row& row : rows) {
        if (!row.mean_ms) {
            runs.emplace_back();
            continue;
        }
        if (runs.empty() || (!runs.back().empty() && runs.back().back().end + 1 < row.end)) runs.emplace_back();
        runs.back().push_back(row);
    }
    std::erase_if(runs, [](const auto& run) { return run.empty(); });
    return runs;
}

std::string x_axis(const scale& s) {
    const long long span = s.to - s.from;
    long long step = 1;
    for (long long candidate : {1, 2, 3, 6, 12, 24, 48, 72, 168, 336, 720, 1440, 2160, 4320, 8760})
        if (step = candidate; span / candidate <= 10) break;
    std::string svg, previous_date;
    for (civil_hour hour = s.from + (step - s.from % step) % step; hour <= s.to; hour += step) {
        const double x = s.x(static_cast<double>(hour));
        const std::string label = format_civil_hour(hour);
        const std::string date = label.substr(0, 10);
        svg += format_text("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\"/>\n", x, bottom, x,
                           bottom + 5);
        svg += text_at(x, bottom + 20, "middle", step < 24 ? label.substr(11) : date);
        // Hours carry their date where it changes.
        if (step < 24 && date != previous_date) svg += text_at(x, bottom + 34, "middle", date, 11);
        previous_date = date;
    }
    return svg;
}

std::string y_axes(const scale& s) {
    std::string svg;
    for (int i = 0; i <= 5; ++i) {
        const double ms = s.latency_top_ms * i / 5;
        const double y = s.y_latency(ms);
        svg += format_text("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", left, y, right, y);
        svg += text_at(left - 6, y + 4, "end", format_text("%g", ms));
        svg += text_at(right + 6, y + 4, "start", format_text("%d", i * 20));
    }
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

std::string legend() {
    std::string svg;
    double x = left;
    const double y = height - 30;
    struct entry {
        bool line;
        const char* colour;
        const char* label;
    };
    for (const entry& e : {entry{true, mean_colour, "mean latency"}, entry{false, band_colour, "minimum to maximum"},
                           entry{false, loss_colour, "loss"}, entry{false, outage_colour, "outage hour"}}) {
        const char* colour = e.colour;
        if (e.line) {
            svg += format_text("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"/>\n",
                               x, y - 4, x + 18, y - 4, colour);
        } else {
            svg += format_text("<rect x=\"%.1f\" y=\"%.1f\" width=\"18\" height=\"10\" fill=\"%s\"/>\n", x, y - 9, colour);
        }
        svg += text_at(x + 24, y, "start", e.label);
        x += 24 + 7.0 * std::char_traits<char>::length(e.label) + 36;
    }
    return svg;
}

}  // namespace

std::string render_chart(const std::vector<hour_row>& rows, civil_hour from, civil_hour to, double threshold_percent) {
    double highest_ms = 1;
    for (const hour_row& row : rows) highest_ms = std::max(highest_ms, row.max_ms.value_or(0));
    const scale s{from, to, nice_ceiling(highest_ms)};
    const double hour_width = s.x(1.0 + from) - s.x(static_cast<double>(from));

    std::string svg = format_text("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
                                  "viewBox=\"0 0 %g %g\" font-family=\"sans-serif\">\n",
                                  width, height, width, height);
    svg += format_text("<rect width=\"%g\" height=\"%g\" fill=\"#fff\"/>\n", width, height);
    svg += text_at(width / 2, 28, "middle",
                   "brindlemoor: " + format_civil_hour(from) + " to " + format_civil_hour(to) + " (local time)", 15);

    for (const hour_row& row : rows) {
        if (!is_outage_hour(row, threshold_percent)) continue;
        svg += format_text("<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"%s\"/>\n",
                           s.x(static_cast<double>(row.end - 1)), top, hour_width, bottom - top, outage_colour);
    }
    for (const std::vector<hour_row>& run : latency_runs(rows)) {
        // The band: along the maxima, back along the minima; a lone hour is a bar of its width.
        std::string band, mean;
        const double half = run.size() == 1 ? hour_width * 0.35 : 0;
        for (const hour_row& row : run) {
            const double x = s.x(row.end - 0.5);
            band += format_text("%.2f,%.2f %.2f,%.2f ", x - half, s.y_latency(*row.max_ms), x + half, s.y_latency(*row.max_ms));
            mean += format_text("%.2f,%.2f %.2f,%.2f ", x - half, s.y_latency(*row.mean_ms), x + half, s.y_latency(*row.mean_ms));
        }
        for (auto row = run.rbegin(); row != run.rend(); ++row) {
            const double x = s.x(row->end - 0.5);
            band += format_text("%.2f,%.2f %.2f,%.2f ", x + half, s.y_latency(*row->min_ms), x - half, s.y_latency(*row->min_ms));
        }
        svg += "<polygon points=\"" + band + "\" fill=\"" + band_colour + "\"/>\n";
        svg += "<polyline points=\"" + mean + "\" fill=\"none\" stroke=\"" + mean_colour +
               "\" stroke-width=\"2\" stroke-linejoin=\"round\"/>\n";
    }
    // Loss over the latencies: the bars are narrow, and a lost hour matters most.
    for (const hour_row& row : rows) {
        if (row.losses == 0) continue;
        const double y = s.y_loss(loss_percent(row));
        svg += format_text("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>\n",
                           s.x(static_cast<double>(row.end - 1)) + hour_width * 0.3, y, hour_width * 0.4, bottom - y,
                           loss_colour);
    }
    svg += y_axes(s) + x_axis(s) + legend();
    return svg + "</svg>\n";
}
