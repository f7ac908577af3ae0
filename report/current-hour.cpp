// The hour so far: the sample log the service is filling, and the probe times beside it, read
// as the service will read them at the top of the hour, without touching them.
#include "current-hour.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "config.hpp"
#include "files.hpp"
#include "format-text.hpp"
#include "hour-record.hpp"

using namespace std::chrono;

namespace {

// Records that end longer ago than two probes that wait for ping's full wait, and a margin, are
// no longer written: the service is not probing.
constexpr seconds stale_after(2 * config::ping_wait_s + 10);

}  // namespace

std::optional<current_hour> read_current_hour(const std::string& sample_log_path, const std::string& probe_times_path,
                                              instant now, std::string& unreadable) {
    // A log removed at the top of the hour while it was read held the hour just stored: the new
    // one, read next, holds this hour's.
    for (int reading = 0; reading < 2; ++reading) {
        file_ptr file(std::fopen(sample_log_path.c_str(), "r"));
        if (!file) {
            // No log is no hour so far: the service has just stored its hour, or does not run.
            if (errno != ENOENT) unreadable = std::strerror(errno);
            return std::nullopt;
        }
        struct stat read_from {};
        if (fstat(fileno(file.get()), &read_from) != 0) return std::nullopt;
        if (S_ISDIR(read_from.st_mode)) {
            unreadable = std::strerror(EISDIR);
            return std::nullopt;
        }

        hourly_summary summary;
        add_records(summary, file.get(), unfinished_line::left_out);
        hour_time time;
        read_probe_times(time, probe_times_path.c_str());
        finish_hour_time(time);

        struct stat named {};
        if (stat(sample_log_path.c_str(), &named) != 0 || named.st_dev != read_from.st_dev ||
            named.st_ino != read_from.st_ino)
            continue;
        current_hour hour;
        hour.record = make_hour_record(summary, time);
        // The records' own time: their probe times, or without them the log's last change.
        std::optional<probe_time_columns>& columns = hour.record.distribution.time;
        const instant ended = columns ? instant(seconds(static_cast<long long>(columns->last_probe_utc)))
                                      : instant(seconds(read_from.st_mtim.tv_sec));
        const instant began = columns ? instant(seconds(static_cast<long long>(columns->first_probe_utc))) : ended;
        hour.as_of = std::min(ended, now);
        hour.start = start_of_hour(began);
        hour.probing = now - ended <= stale_after;
        // Failed probes are among the log's loss records only as far as both were read.
        if (columns && columns->failed_probes > hour.record.loss_records) columns.reset();
        return hour;
    }
    return std::nullopt;
}

std::string probe_times_beside(const std::string& sample_log_path) {
    const std::string name = config::probe_times_path;
    const size_t slash = sample_log_path.rfind('/');
    return (slash == std::string::npos ? "" : sample_log_path.substr(0, slash + 1)) + name.substr(name.rfind('/') + 1);
}

bool service_running(const std::string& pid_path) {
    std::ifstream pid_file(pid_path);
    long long pid = 0;
    if (!(pid_file >> pid) || pid <= 0) return false;
    const std::string process = "/proc/" + std::to_string(pid);
    std::ifstream comm(process + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "brindlemoor") return false;
    // One that has ended runs no longer, though no one has reaped it yet: its state, after its
    // name in parentheses, is Z (a zombie) or X.
    std::ifstream stat(process + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z' &&
           line[name_end + 2] != 'X';
}

hour_row row_of(const current_hour& hour) {
    hour_row row;
    static_cast<hour_figures&>(row) = hour.record;
    row.end = hour.as_of;
    row.start = hour.start;
    row.distribution = hour.record.distribution;
    return row;
}

std::string so_far_label(const current_hour& hour) {
    // To the minute begun: at 16:00:46, "16:00–16:01".
    const std::string label =
        hour_span_label(hour.start, hour.start, std::chrono::ceil<std::chrono::minutes>(hour.as_of));
    return hour.probing ? label + " so far" : label;
}

std::string not_probing_text(const current_hour& hour) {
    return "service not probing since " + format_local(hour.as_of, offset_shown::on_change_days);
}
