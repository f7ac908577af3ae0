// The report as one self-contained page, to read, mail or print: the period's headline
// figures, the chart, a heatmap of its hours, its outages, and how it was all measured.
#include "page.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <tuple>

#include "buckets.hpp"
#include "chart.hpp"
#include "config.hpp"
#include "format-text.hpp"
#include "outages.hpp"

using namespace std::chrono;

namespace {

// Loss below this is none to speak of: the heatmap shows such an hour by its mean latency.
constexpr double visible_loss_percent = 0.1;

constexpr char style[] = R"(
body { font-family: sans-serif; color: #222; max-width: 62rem; margin: 2rem auto; padding: 0 1rem; }
h1 { font-size: 1.6rem; margin: 0 0 0.2rem; }
h2 { font-size: 1.15rem; margin: 1.4rem 0 0.5rem; }
.lead { color: #555; margin: 0 0 1rem; }
.figures { display: grid; grid-template-columns: repeat(4, 1fr); gap: 0.5rem; }
.figure { border: 1px solid #ccc; border-radius: 4px; padding: 0.4rem 0.6rem; }
.figure .value { display: block; font-size: 1.35rem; font-weight: bold; }
.figure .name { font-size: 0.85rem; color: #555; }
svg { display: block; width: 100%; height: auto; }
table { border-collapse: collapse; font-size: 0.9rem; }
th, td { text-align: left; padding: 0.15rem 1rem 0.15rem 0; border-bottom: 1px solid #ddd; }
td.number, th.number { text-align: right; }
.method { background: #f6f6f6; border: 1px solid #ddd; padding: 0.2rem 1rem; margin-top: 1.4rem; font-size: 0.9rem; }
.method dt { font-weight: bold; margin-top: 0.4rem; }
.method dd { margin: 0; }
footer { margin-top: 1.5rem; font-size: 0.8rem; color: #666; }
@page { size: A4; margin: 14mm; }
@media print {
  body { max-width: none; margin: 0; padding: 0; font-size: 9.5pt; }
  section { break-inside: avoid; }
  h2 { break-after: avoid; }
  * { print-color-adjust: exact; -webkit-print-color-adjust: exact; }
}
)";

// Text as HTML shows it.
std::string escaped(const std::string& text) {
    std::string html;
    for (const char c : text) {
        switch (c) {
        case '&': html += "&amp;"; break;
        case '<': html += "&lt;"; break;
        case '>': html += "&gt;"; break;
        case '"': html += "&quot;"; break;
        default: html += c;
        }
    }
    return html;
}

std::string share(long long part, long long whole) {
    return whole == 0 ? "none" : format_text("%.2f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

std::string latency(const std::optional<double>& ms) { return ms ? format_text("%.2f ms", *ms) : "not known"; }

std::string figure(const std::string& value, const std::string& name) {
    return "<div class=\"figure\"><span class=\"value\">" + value + "</span><span class=\"name\">" + name + "</span></div>\n";
}

// A duration as hours and minutes: "3 h 07 min", "12 min".
std::string duration_text(double seconds_) {
    const long long minutes_ = std::llround(seconds_ / 60);
    return minutes_ >= 60 ? format_text("%lld h %02lld min", minutes_ / 60, minutes_ % 60)
                          : format_text("%lld min", minutes_);
}

// How long the page counts the hour as down: its downtime, or for a row stored before the service
// kept the time of its probes, the whole hour if it was an outage hour.
double down_s_of(const hour_row& row, const outage_rule& rule) {
    if (const probe_time_columns* time = time_of(row)) return time->down_s;
    return probes(row) > 0 && is_outage_hour(row, rule) ? 3600 : 0;
}

// Whether a is a worse hour than b: down longer, then without reply for more of its time, then
// slower. An hour not measured says nothing of the line, and is no worse than any.
bool worse(const hour_row& a, const hour_row& b, const outage_rule& rule) {
    const auto badness = [&](const hour_row& row) {
        const double slowness = row.distribution && row.distribution->p95_ms ? *row.distribution->p95_ms
                                                                             : row.mean_ms.value_or(INFINITY);
        return not_measured(row) ? std::tuple{-1.0, 0.0, 0.0}
                                 : std::tuple{down_s_of(row, rule), no_reply_share(row), slowness};
    };
    return badness(a) > badness(b);
}

// Where the line broke: of the period's time down in the outages the service kept, how much was
// beyond the gateway and how much at it, the sentence to read to a provider. Empty without one.
std::string where_it_broke(const std::vector<kept_outage>& kept, instant from, instant to) {
    static const std::pair<const char*, const char*> places[] = {
        {"beyond the gateway", "%s beyond the gateway: this network's router answered, the line past it did not"},
        {"at the gateway", "%s at the gateway: this network's router did not answer either"},
        {"mixed", "%s with the router answering only some of the time"},
        {"no gateway", "%s with no router between this host and the target"},
        {"no route", "%s while this host had no route to the target"},
        {"name not resolved", "%s while the target's name could not be resolved"},
        {"gateway not asked", "%s with a router outside the networks brindlemoor may probe, not asked"}};
    const double start = static_cast<double>(from.time_since_epoch().count());
    const double end = static_cast<double>(to.time_since_epoch().count());
    double total_s = 0, place_s[std::size(places)] = {};
    for (const kept_outage& outage : kept) {
        const double within_s = std::max(0.0, std::min(outage.end_utc, end) - std::max(outage.start_utc, start));
        for (size_t i = 0; i < std::size(places); ++i)
            if (outage.seen == places[i].first) place_s[i] += within_s;
        total_s += within_s;
    }
    if (total_s <= 0) return "";
    // A blip of seconds is no "0 min".
    const auto length = [](double s) { return s < 59.5 ? format_text("%.0f s", s) : duration_text(s); };
    std::string parts;
    for (size_t i = 0; i < std::size(places); ++i)
        if (place_s[i] > 0) parts += (parts.empty() ? "" : "; ") + format_text(places[i].second, length(place_s[i]).c_str());
    return "<p class=\"where\">Of " + length(total_s) + " down in outages: " + parts + ".</p>\n";
}

// The headline figures, where the line broke, and the three worst hours by downtime.
std::string headline(const std::vector<hour_row>& rows, const std::vector<kept_outage>& kept, instant from, instant to,
                     const outage_rule& rule, const merged_quantiles& merged) {
    const bucket all = total_of(rows, rule, merged);
    std::set<instant> covered;
    for (const hour_row& row : rows) covered.insert(row.end);
    // Availability by time: of the time measured, the share not down. An hour stored before the
    // service kept the time of its probes counts whole, and as down if it was an outage hour.
    double measured_s = 0, down_s = 0;
    for (const hour_row& row : rows) {
        const probe_time_columns* time = time_of(row);
        measured_s += time ? std::max(0.0, time->probe_s - time->failed_s) : probes(row) > 0 ? 3600 : 0;
        down_s += down_s_of(row, rule);
    }
    const double window_s = duration<double>(to - from).count();
    std::string html = "<section>\n<div class=\"figures\">\n";
    html += figure(std::to_string(round<hours>(to - from).count()), "hours in the period");
    html += figure(std::to_string(covered.size()), "hours with a row");
    html += figure(measured_s > 0 ? format_text("%.2f %%", 100 * (measured_s - std::min(down_s, measured_s)) / measured_s)
                                  : "none",
                   "availability: of the time measured, not down");
    html += figure(duration_text(down_s), "down");
    html += figure(duration_text(std::max(0.0, window_s - measured_s)), "not measured: no row, or no probe");
    if (all.failed_probes > 0)
        html += figure(std::to_string(all.failed_probes), "probes that could not probe, " + duration_text(all.failed_s));
    html += figure(share(all.losses, all.replies + all.losses), "loss, of " + std::to_string(all.replies + all.losses) + " probes");
    html += figure(share(all.over_100, all.replies), "replies over 100 ms");
    html += figure(latency(all.median_ms), "median latency");
    html += figure(latency(all.p95_ms), "95th percentile");
    html += figure(latency(all.jitter_ms), "jitter");
    html += "</div>\n" + where_it_broke(kept, from, to) + "<h2>The three worst hours</h2>\n";

    // Of the hours that measured the line.
    std::vector<const hour_row*> worst;
    worst.reserve(rows.size());
    for (const hour_row& row : rows)
        if (!not_measured(row)) worst.push_back(&row);
    const size_t shown = std::min<size_t>(worst.size(), 3);
    std::partial_sort(worst.begin(), worst.begin() + static_cast<std::ptrdiff_t>(shown), worst.end(),
                      [&](const hour_row* a, const hour_row* b) { return worse(*a, *b, rule); });
    worst.resize(shown);
    if (worst.empty()) return html + "<p>No hour of the period measured the line.</p>\n</section>\n";
    html += "<ol>\n";
    for (const hour_row* worst_row : worst) {
        const hour_row& row = *worst_row;
        std::string why = format_text("loss %.2f %% of %lld probes", loss_percent(row), row.replies + line_losses(row));
        if (const probe_time_columns* time = time_of(row))
            why = "down " + duration_text(time->down_s) +
                  format_text(", %.2f %% of the time without reply, ", 100 * no_reply_share(row)) + why;
        if (row.distribution && row.distribution->p95_ms) why += ", p95 " + latency(row.distribution->p95_ms);
        else if (row.mean_ms) why += ", mean " + latency(row.mean_ms);
        else why += is_total_outage(row) ? ": no reply" : ": no valid reply";
        if (failed_probes(row) > 0) why += format_text(", %lld probes could not probe", failed_probes(row));
        html += "<li>" + covered_label(row) + ": " + why + "</li>\n";
    }
    return html + "</ol>\n</section>\n";
}

// An hour's colour: by its downtime, or where its row has no time of its probes by its loss; where
// neither is to speak of, by where its mean lies between the lowest and the highest of the period.
// An hour that could not measure the line at all has a colour of its own.
struct palette {
    const char* colour;
    const char* meaning;
};
constexpr palette down_colours[] = {{"#fcae91", "lost probes, under 1 min down"}, {"#fb6a4a", "1 to 10 min down"},
                                    {"#de2d26", "10 min down or more"}, {"#a50f15", "no reply"},
                                    {"#9e9ac8", "not measured"}};
constexpr palette mean_colours[] = {{"#edf8e9", "quickest quarter"}, {"#bae4b3", ""}, {"#74c476", ""},
                                    {"#238b45", "slowest quarter of means"}};
constexpr char no_row_colour[] = "#f2f2f2";

const char* colour_of(const hour_row& row, double lowest_mean, double highest_mean) {
    if (not_measured(row)) return down_colours[4].colour;
    if (is_total_outage(row)) return down_colours[3].colour;
    if (const probe_time_columns* time = time_of(row)) {
        if (time->down_s >= 3600 - 60) return down_colours[3].colour;
        if (time->down_s >= 600) return down_colours[2].colour;
        if (time->down_s >= 60) return down_colours[1].colour;
        if (time->down_s > 0 || 100 * no_reply_share(row) >= visible_loss_percent) return down_colours[0].colour;
    } else if (const double loss = loss_percent(row); loss >= visible_loss_percent || !row.mean_ms) {
        if (loss >= 100) return down_colours[3].colour;
        return down_colours[loss >= 10 ? 2 : loss >= 1 ? 1 : 0].colour;
    }
    if (!row.mean_ms) return down_colours[0].colour;
    const double place = highest_mean > lowest_mean ? (*row.mean_ms - lowest_mean) / (highest_mean - lowest_mean) : 0;
    return mean_colours[std::min(3, static_cast<int>(place * 4))].colour;
}

// Dates down, hours of the day across.
// The days from the first with a row to the last, an hour a cell; an hour without a row is the
// grid's own background, so that the cells are no more than the rows.
void write_heatmap(std::ostream& out, const std::vector<hour_row>& rows, const outage_rule& rule) {
    constexpr double cell_width = 34, cell_height = 16, left = 80, top = 18;
    if (rows.empty()) {
        out << "<p>No hour of the period has a row.</p>\n";
        return;
    }
    const sys_days first_day = sys_days(to_local(start_of(rows.front())).day);
    const sys_days last_day = sys_days(to_local(start_of(rows.back())).day);
    const auto day_count = (last_day - first_day).count() + 1;
    // The hour a row covers, by the local date and hour of its start; of two rows of one such
    // hour (the clock went back), the worse.
    std::map<std::pair<long, int>, const hour_row*> cells;
    double lowest_mean = INFINITY, highest_mean = 0;
    for (const hour_row& row : rows) {
        const wall_time start = to_local(start_of(row));
        const std::pair key{static_cast<long>((sys_days(start.day) - first_day).count()), start.hour};
        const hour_row*& cell = cells[key];
        if (!cell || worse(row, *cell, rule)) cell = &row;
        if (row.mean_ms) {
            lowest_mean = std::min(lowest_mean, *row.mean_ms);
            highest_mean = std::max(highest_mean, *row.mean_ms);
        }
    }
    const double width = left + 24 * cell_width + 4, height = top + static_cast<double>(day_count) * cell_height + 44;
    out << format_text("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %g %g\" "
                       "font-family=\"sans-serif\" font-size=\"11\">\n", width, height);
    for (int hour = 0; hour < 24; hour += 3)
        out << format_text("<text x=\"%g\" y=\"12\">%02d:00</text>\n", left + hour * cell_width, hour);
    out << format_text("<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"%s\"/>\n", left, top,
                       24 * cell_width - 1, static_cast<double>(day_count) * cell_height - 1, no_row_colour);
    for (long day = 0; day < day_count; ++day) {
        const double y = top + static_cast<double>(day) * cell_height;
        out << format_text("<text x=\"0\" y=\"%g\">%s</text>\n", y + 12, format_date(first_day + days(day)).c_str());
    }
    for (const auto& [key, row] : cells) {
        out << format_text("<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"%s\"/>\n",
                           left + key.second * cell_width, top + static_cast<double>(key.first) * cell_height,
                           cell_width - 1, cell_height - 1, colour_of(*row, lowest_mean, highest_mean));
    }
    // The legend: a line of the loss's colours, and one of the means' with that of no row.
    const double legend_top = top + static_cast<double>(day_count) * cell_height + 14;
    const auto legend = [&](double y, const std::vector<palette>& entries) {
        double x = 0;
        for (const palette& p : entries) {
            out << format_text("<rect x=\"%g\" y=\"%g\" width=\"14\" height=\"10\" fill=\"%s\"/>\n", x, y, p.colour);
            out << format_text("<text x=\"%g\" y=\"%g\">%s</text>\n", x + 18, y + 9, p.meaning);
            x += 24 + 6.2 * std::char_traits<char>::length(p.meaning);
        }
    };
    legend(legend_top, {std::begin(down_colours), std::end(down_colours)});
    std::vector<palette> means(std::begin(mean_colours), std::end(mean_colours));
    means.push_back({no_row_colour, "no row"});
    legend(legend_top + 16, means);
    out << "</svg>\n";
}

std::string outage_list(const std::vector<hour_row>& rows, const std::vector<kept_outage>& kept, const outage_rule& rule) {
    const std::vector<outage_span> spans = find_outages(rows, kept, rule);
    if (spans.empty()) return format_text("<p>None: no hour down %g min or more.</p>\n", rule.outage_minutes);
    const bool kept_any = any_kept(spans);
    std::string html = std::string("<table>\n<tr><th>Start</th><th>End</th><th class=\"number\">Hours</th>"
                                   "<th class=\"number\">Down</th><th class=\"number\">Probes</th>"
                                   "<th class=\"number\">Loss</th>") +
                       (kept_any ? "<th>Where</th>" : "") + "</tr>\n";
    for (const outage_span& span : spans) {
        html += "<tr><td>" + edge_text(span, span.down_from.value_or(span.start)) + "</td><td>" +
                edge_text(span, span.down_to.value_or(span.end)) + "</td>" +
                format_text("<td class=\"number\">%lld</td><td class=\"number\">%s</td><td class=\"number\">%lld</td>"
                            "<td class=\"number\">%.1f %%</td>",
                            hours_of(span), span.down_s ? duration_text(*span.down_s).c_str() : "", span.probes, loss_percent(span)) +
                (kept_any ? "<td>" + (span.kept ? escaped(where_seen_text(*span.kept)) : std::string()) + "</td>" : "") +
                "</tr>\n";
    }
    return html + "</table>\n";
}

// The zone the host keeps local time in: TZ where it is set, else /etc/localtime's.
std::string time_zone_name() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) return *tz == ':' ? tz + 1 : tz;
    char target[PATH_MAX] = {};
    if (readlink("/etc/localtime", target, sizeof target - 1) > 0) {
        const std::string path = target;
        if (const size_t at = path.find("zoneinfo/"); at != std::string::npos) return path.substr(at + 9);
    }
    return "the host's local time";
}

std::string method(const std::vector<hour_row>& rows, instant from, instant to, const page_setting& setting) {
    std::set<int> offsets = {to_local(from).utc_offset_s, to_local(to).utc_offset_s};
    for (const hour_row& row : rows) offsets.insert(to_local(start_of(row)).utc_offset_s);
    std::string offset_text;
    for (const int offset : offsets) offset_text += (offset_text.empty() ? "" : " and ") + format_offset(offset);

    std::string html = "<section class=\"method\">\n<h2>How this was measured</h2>\n<dl>\n";
    const auto item = [&](const char* name, const std::string& text) {
        html += std::string("<dt>") + name + "</dt><dd>" + text + "</dd>\n";
    };
    item("Target", escaped(config::ping_target) + ", with the system's <code>ping</code>");
    item("Probes", format_text("one echo request at a time (<code>ping -c 1</code>), each followed by a pause of "
                               "%g ms: one probe every round trip plus %g ms, around the clock",
                               config::pause_us / 1000.0, config::pause_us / 1000.0));
    item("Hours", "each row sums up the probes of the hour before it was stored, at the top of the hour; a "
                  "probe without a reply time is a loss; replies under 0.1 ms count nowhere");
    item("Outages", format_text("hours down %g min or more: in runs of two or more probes in a row without a "
                                "reply; an hour stored before the service kept the time of its probes, with %g %% "
                                "of its probes lost or more. A probe that could not probe (no ping, or no right to "
                                "probe) tells nothing of the line, and counts apart",
                                setting.rule.outage_minutes, setting.rule.loss_threshold_percent));
    item("Time zone", escaped(time_zone_name()) + ", UTC offset " + offset_text + " in this period");
    item("Database", "<code>" + escaped(setting.db_path) + "</code>");
    item("Tool", std::string("brindlemoor-report ") + config::version);
    return html + "</dl>\n</section>\n";
}

}  // namespace

void write_page(std::ostream& out, const std::vector<hour_row>& rows, const std::vector<kept_outage>& kept, instant from,
                instant to, const page_setting& setting, const merged_quantiles& merged) {
    const std::string period = format_local(from, offset_shown::on_change_days) + " to " +
                               format_local(to, offset_shown::on_change_days);
    // Each part is written as it is made: the heatmap of years is large.
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>brindlemoor: " << period
        << "</title>\n<style>" << style << "</style>\n</head>\n<body>\n";
    out << "<h1>Connection quality, " << period << "</h1>\n";
    out << "<p class=\"lead\">Every probe that brindlemoor sent in this period, summed up hour by hour; local time.</p>\n";
    out << headline(rows, kept, from, to, setting.rule, merged);
    out << "<section>\n<h2>Hour by hour</h2>\n" << render_chart(rows, from, to, setting.rule, merged) << "</section>\n";
    out << "<section>\n<h2>Loss and latency by hour of the day</h2>\n";
    write_heatmap(out, rows, setting.rule);
    out << "</section>\n";
    out << "<section>\n<h2>Outages</h2>\n" << outage_list(rows, kept, setting.rule) << "</section>\n";
    out << method(rows, from, to, setting);
    out << "<footer>Generated " << format_local(setting.generated, offset_shown::always) << " by brindlemoor-report "
        << config::version << ".</footer>\n</body>\n</html>\n";
}
