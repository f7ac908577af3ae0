// brindlemoor-report: shows the hourly rows that brindlemoor stored, and the hour so far, as a
// table, a chart, a list of outages, a page to print, or for scripts.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "chart.hpp"
#include "config.hpp"
#include "current-hour.hpp"
#include "export.hpp"
#include "history.hpp"
#include "options.hpp"
#include "outages.hpp"
#include "page.hpp"
#include "text.hpp"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

int fail(const std::string& reason, int status) {
    std::cerr << "brindlemoor-report: " << reason << "\n";
    if (status == exit_usage) std::cerr << "Try 'brindlemoor-report --help'.\n";
    return status;
}

bool use_colour() {
    const char* no_colour = std::getenv("NO_COLOR");
    return isatty(STDOUT_FILENO) && !(no_colour && *no_colour);
}

// The hour so far, where the window reaches it: the log's own hour, counted once. Once the
// service has stored that hour, the log it reads is the next one's.
std::optional<current_hour> hour_so_far(const report_options& options, const std::vector<hour_row>& all, instant from,
                                        instant to, instant now_here) {
    if (options.until && *options.until < now_here) return std::nullopt;
    std::optional<current_hour> so_far =
        read_current_hour(options.sample_log_path, probe_times_beside(options.sample_log_path), now_here);
    // One that is no longer written says so, however old.
    if (!so_far || (so_far->probing && so_far->start < from) || so_far->start > to) return std::nullopt;
    if (!all.empty() && all.back().end > so_far->start) return std::nullopt;
    return so_far;
}

std::string render(const report_options& options, const std::vector<hour_row>& all) {
    const instant now_here = now();
    const instant to = options.until.value_or(start_of_hour(now_here));
    const instant from = options.since.value_or(to - std::chrono::hours(options.hours));
    const std::optional<current_hour> so_far = hour_so_far(options, all, from, to, now_here);
    if (options.format == output_format::prometheus)
        return latest_prometheus(all, so_far, service_running(config::pid_path));

    std::vector<hour_row> rows = rows_within(all, from, to);
    if (options.svg_path) return render_chart(rows, from, to, options.rule);
    if (options.html_path) return render_page(rows, from, to, {options.db_path, options.rule, now_here});
    if (options.outages) {
        // The hour so far as the table shows it.
        if (so_far && so_far->probing) rows.push_back(row_of(*so_far));
        const std::vector<outage_span> spans = find_outages(rows, options.rule);
        if (options.format == output_format::csv) return outages_csv(spans);
        if (options.format == output_format::json) return outages_json(spans);
        return format_outages(spans, options.rule, use_colour());
    }
    if (options.format == output_format::csv) return rows_csv(rows);
    if (options.format == output_format::json) return rows_json(rows, so_far);
    if (options.by != period::hour) {
        return format_consolidated_table(consolidate(rows, options.by, options.rule), options.by, from, to,
                                         options.rule, use_colour());
    }
    return format_table(rows, so_far, from, to, options.rule, use_colour());
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::optional<report_options> options = parse_options(argc, argv, error);
    if (!options) return fail(error, exit_usage);
    if (options->help) {
        std::cout << usage_text();
        return exit_ok;
    }

    const std::optional<history> read = read_history(options->db_path, error);
    if (!read) return fail(error, exit_failure);
    for (const std::string& skipped : read->skipped) std::cerr << "brindlemoor-report: " << skipped << "\n";

    const std::string output = render(*options, read->rows);
    if (const std::optional<std::string>& path = options->svg_path ? options->svg_path : options->html_path) {
        std::ofstream file(*path, std::ios::binary | std::ios::trunc);
        if (!(file << output) || !file.flush()) return fail("cannot write " + *path, exit_failure);
        return exit_ok;
    }
    if (!(std::cout << output << std::flush)) return fail("cannot write the report", exit_failure);
    return exit_ok;
}
