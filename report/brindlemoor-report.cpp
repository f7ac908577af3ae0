// brindlemoor-report: shows the hourly rows that brindlemoor stored, and the hour so far, as a
// table, a chart, a list of outages, a page to print, or for scripts.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>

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
// service has stored that hour, the log it reads is the next one's: one that the latest row read
// ends after.
std::optional<current_hour> hour_so_far(const report_options& options, std::optional<instant> latest_end,
                                        instant from, instant to, instant now_here) {
    if (options.until && *options.until < now_here) return std::nullopt;
    std::string unreadable;
    std::optional<current_hour> so_far =
        read_current_hour(options.sample_log_path, probe_times_beside(options.sample_log_path), now_here, unreadable);
    if (!unreadable.empty())
        std::cerr << "brindlemoor-report: the hour so far is left out: cannot read " << options.sample_log_path << ": "
                  << unreadable << "\n";
    // One that is no longer written says so, however old.
    if (!so_far || (so_far->probing && so_far->start < from) || so_far->start > to) return std::nullopt;
    if (latest_end && *latest_end > so_far->start) return std::nullopt;
    return so_far;
}

// The window [from, to] the options name, as of now. Hours after now are not known yet, neither
// had nor missed: a window ends with the present at the latest, and the hour so far.
std::pair<instant, instant> window_of(const report_options& options, instant now_here) {
    const instant to = std::min(options.until.value_or(start_of_hour(now_here)), start_of_hour(now_here));
    return {std::min(options.since.value_or(to - std::chrono::hours(options.hours)), to), to};
}

// Writes what the options ask for.
void render(const report_options& options, std::vector<hour_row>& rows, const std::vector<kept_outage>& kept,
            const merged_quantiles& merged, instant now_here, std::ostream& out) {
    const auto [from, to] = window_of(options, now_here);
    const std::optional<current_hour> so_far =
        hour_so_far(options, rows.empty() ? std::nullopt : std::optional(rows.back().end), from, to, now_here);
    if (options.format == output_format::prometheus) {
        // A row of a clock that ran ahead is no latest hour.
        std::erase_if(rows, [&](const hour_row& row) { return row.end > now_here; });
        out << latest_prometheus(rows, so_far, service_running(config::pid_path));
        return;
    }
    keep_within(rows, from, to);
    if (options.svg_path) {
        out << render_chart(rows, from, to, options.rule, merged);
    } else if (options.html_path) {
        write_page(out, rows, kept, from, to, {options.db_path, options.rule, now_here}, merged);
    } else if (options.outages) {
        // The hour so far as the table shows it.
        if (so_far && so_far->probing) rows.push_back(row_of(*so_far));
        const std::vector<outage_span> spans = find_outages(rows, kept, options.rule);
        if (options.format == output_format::csv) write_outages_csv(out, spans);
        else if (options.format == output_format::json) write_outages_json(out, spans);
        else out << format_outages(spans, options.rule, use_colour());
    } else if (options.by != period::hour) {
        out << format_consolidated_table(consolidate(rows, options.by, options.rule, merged), options.by, from, to,
                                         options.rule, use_colour());
    } else {
        write_table(out, rows, so_far, from, to, options.rule, use_colour());
    }
}

// Whether the output is the hours for scripts, which are written as they are read.
bool streams(const report_options& options) {
    return !options.outages && (options.format == output_format::csv || options.format == output_format::json);
}

// Writes the window's hours for scripts as they are read, in time order, and in JSON the hour so
// far after them: none is kept. Returns false, and why in error, if the database cannot be read.
bool stream_rows(const report_options& options, rows_wanted wanted, instant now_here, std::ostream& out,
                 std::string& error) {
    const auto [from, to] = window_of(options, now_here);
    const rows_format format = options.format == output_format::csv ? rows_format::csv : rows_format::json;
    // Begun with the first row, or after the last: a database that cannot be opened writes nothing.
    std::optional<rows_writer> writer;
    std::optional<instant> latest_end;
    wanted.each_row = [&, from = from, to = to](hour_row&& row) {  // clang 14 captures no bindings
        latest_end = row.end;
        if (start_of(row) < from || row.end > to) return;
        if (!writer) writer.emplace(out, format);
        writer->add(row);
    };
    const std::optional<history> read = read_history(options.db_path, error, wanted);
    if (!read) return false;
    for (const std::string& skipped : read->skipped) std::cerr << "brindlemoor-report: " << skipped << "\n";
    if (!writer) writer.emplace(out, format);
    if (format == rows_format::json)
        if (const std::optional<current_hour> so_far = hour_so_far(options, latest_end, from, to, now_here);
            so_far && so_far->probing)
            writer->add(row_of(*so_far), true);
    return true;
}

// Writes what write puts out to a new file beside path, and renames it over path: a reader, such
// as node_exporter's textfile collector or a browser, sees the old file or the new one, never half
// of one. Only a regular file is replaced: a link (planted there, or /dev/stdout), a device or a
// pipe is neither followed nor replaced. A write that fails, having said why in error, leaves
// path as it was.
bool replace_file(const std::string& path, const std::function<bool(std::ostream&)>& write, std::string& error) {
    if (struct stat found {}; lstat(path.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) {
        error = "cannot write " + path + (S_ISLNK(found.st_mode) ? ": a link, not a regular file" : ": not a regular file");
        return false;
    }
    std::string temporary = path + ".XXXXXX";
    const int descriptor = mkstemp(temporary.data());
    if (descriptor < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // Readable by all, as a file of metrics is for its collector, and a page for its readers.
    bool written = fchmod(descriptor, 0644) == 0;
    close(descriptor);
    bool made = true;
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        made = write(file);
        written = written && file.flush();
    }
    if (!made) {
        std::remove(temporary.c_str());
        return false;
    }
    if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
    error = "cannot write " + path + (errno ? std::string(": ") + std::strerror(errno) : "");
    std::remove(temporary.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The report writes through std::cout alone.
    std::ios::sync_with_stdio(false);
    std::string error;
    const std::optional<report_options> options = parse_options(argc, argv, error);
    if (!options) return fail(error, exit_usage);
    if (options->help) {
        std::cout << usage_text();
        return exit_ok;
    }

    // Only the rows the output needs are read: the latest for Prometheus, else the window's; and
    // where days, weeks or pictures merge the window's histograms, each as it is read.
    const instant now_here = now();
    const auto [from, to] = window_of(*options, now_here);
    const std::optional<period> merged_by = options->by != period::hour ? std::optional(options->by)
                                            : options->svg_path || options->html_path ? std::optional(chart_period(from, to))
                                                                                      : std::nullopt;
    histogram_merger merger(merged_by.value_or(period::hour));
    rows_wanted wanted;
    if (options->format == output_format::prometheus) {
        wanted.latest_only = true;
    } else {
        // A window that reaches the present reads what was stored up to now: an outage that ended
        // a minute ago is there at once.
        wanted.from = from;
        wanted.to = options->until && *options->until < now_here ? to : now_here;
    }
    // No output keeps a row's histogram.
    wanted.histograms = [&, from = from, to = to](const hour_row& row, const std::string& histogram) {
        if (merged_by && start_of(row) >= from && row.end <= to) merger.add(row, histogram);
    };
    if (streams(*options)) {
        const auto stream_to = [&](std::ostream& out) { return stream_rows(*options, wanted, now_here, out, error); };
        if (options->output_path) return replace_file(*options->output_path, stream_to, error) ? exit_ok : fail(error, exit_failure);
        if (!stream_to(std::cout)) return fail(error, exit_failure);
        if (!(std::cout << std::flush)) return fail("cannot write the report", exit_failure);
        return exit_ok;
    }
    std::optional<history> read = read_history(options->db_path, error, wanted);
    if (!read) return fail(error, exit_failure);
    for (const std::string& skipped : read->skipped) std::cerr << "brindlemoor-report: " << skipped << "\n";
    const merged_quantiles merged = merger.finish();

    const auto render_to = [&](std::ostream& out) {
        render(*options, read->rows, read->outages, merged, now_here, out);
        return true;
    };
    if (const std::optional<std::string>& path =
            options->svg_path ? options->svg_path : options->html_path ? options->html_path : options->output_path) {
        if (!replace_file(*path, render_to, error)) return fail(error, exit_failure);
        return exit_ok;
    }
    render(*options, read->rows, read->outages, merged, now_here, std::cout);
    if (!(std::cout << std::flush)) return fail("cannot write the report", exit_failure);
    return exit_ok;
}
