// brindlemoor-report: shows the hourly rows that brindlemoor stored, and the hour so far, as a
// table, a chart, a list of outages, a page to print, or for scripts.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "chart.hpp"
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

std::string render(const report_options& options, const std::vector<hour_row>& all) {
    const instant now_here = now();
    const instant to = options.until.value_or(start_of_hour(now_here));
    const instant from = options.since.value_or(to - std::chrono::hours(options.hours));
    // A window up to now ends with the hour so far.
    const instant current = start_of_hour(now_here);
    const std::optional<current_hour> so_far =
        current >= from && current <= to ? read_current_hour(options.sample_log_path, now_here) : std::nullopt;
    if (options.format == output_format::prometheus) return latest_prometheus(all, so_far);

    const std::vector<hour_row> rows = rows_within(all, from, to);
    if (options.svg_path) return render_chart(rows, from, to, options.loss_threshold_percent);
    if (options.html_path) return render_page(rows, from, to, {options.db_path, options.loss_threshold_percent, now_here});
    if (options.outages) {
        const std::vector<outage_span> spans = find_outages(rows, options.loss_threshold_percent);
        if (options.format == output_format::csv) return outages_csv(spans);
        if (options.format == output_format::json) return outages_json(spans);
        return format_outages(spans, options.loss_threshold_percent, use_colour());
    }
    if (options.format == output_format::csv) return rows_csv(rows);
    if (options.format == output_format::json) return rows_json(rows, so_far);
    if (options.by != period::hour) {
        return format_consolidated_table(consolidate(rows, options.by, options.loss_threshold_percent), options.by,
                                         from, to, use_colour());
    }
    return format_table(rows, so_far, from, to, options.loss_threshold_percent, use_colour());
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
