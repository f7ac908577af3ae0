// The hour so far: the sample log the service is filling, and the probe times beside it, read
// as the service will read them at the top of the hour, without touching them.
#include "current-hour.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "config.hpp"
#include "probe-times.hpp"
#include "utils.hpp"

using namespace std::chrono;

namespace {

// Records that end longer ago than two probes that wait for ping's full wait, and a margin, are
// no longer written: the service is not probing.
constexpr seconds stale_after(2 * config::ping_wait_s + 10);

std::optional<double> seconds_of(const std::optional<std::int64_t>& ms) {
    if (!ms) return std::nullopt;
    return static_cast<double>(*ms) / 1000;
}

// The hour's probe times as the columns the service will store.
std::optional<probe_time_columns> columns_of(hour_time& time) {
    finish_hour_time(time);
    if (!time.first_start_ms || !time.last_end_ms) return std::nullopt;
    probe_time_columns columns;
    columns.first_probe_utc = *seconds_of(time.first_start_ms);
    columns.last_probe_utc = *seconds_of(time.last_end_ms);
    columns.probe_s = *seconds_of(time.probe_ms);
    columns.down_s = *seconds_of(time.down_ms);
    columns.no_reply_s = *seconds_of(time.no_reply_ms);
    columns.longest_gap_start_utc = seconds_of(time.longest_gap_start_ms);
    columns.longest_gap_s = *seconds_of(time.longest_gap_ms);
    columns.failed_probes = time.failed;
    columns.failed_s = *seconds_of(time.failed_ms);
    columns.last_failure = time.last_failure;
    return columns;
}

}  // namespace

std::optional<current_hour> read_current_hour(const std::string& sample_log_path, const std::string& probe_times_path,
                                              instant now) {
    // A log removed at the top of the hour while it was read held the hour just stored: the new
    // one, read next, holds this hour's.
    for (int reading = 0; reading < 2; ++reading) {
        file_ptr file(std::fopen(sample_log_path.c_str(), "r"));
        if (!file) return std::nullopt;
        struct stat read_from {};
        if (fstat(fileno(file.get()), &read_from) != 0) return std::nullopt;

        current_hour hour;
        char* line = nullptr;
        size_t capacity = 0;
        line_owner owner(&line);
        for (ssize_t length; (length = getline(&line, &capacity, file.get())) != -1;)
            if (line[length - 1] == '\n') add_record(hour.summary, line, static_cast<size_t>(length));
        hour_time time;
        const bool timed = read_probe_times(time, probe_times_path.c_str());

        struct stat named {};
        if (stat(sample_log_path.c_str(), &named) != 0 || named.st_dev != read_from.st_dev ||
            named.st_ino != read_from.st_ino)
            continue;
        // The records' own time: their probe times, or without them the log's last change.
        if (timed) hour.time = columns_of(time);
        const instant ended = hour.time ? instant(seconds(static_cast<long long>(hour.time->last_probe_utc)))
                                        : instant(seconds(read_from.st_mtim.tv_sec));
        const instant began = hour.time ? instant(seconds(static_cast<long long>(hour.time->first_probe_utc))) : ended;
        hour.as_of = std::min(ended, now);
        hour.start = start_of_hour(began);
        hour.probing = now - ended <= stale_after;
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
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "brindlemoor";
}

hour_row row_of(const current_hour& hour) {
    const hourly_summary& summary = hour.summary;
    hour_row row;
    row.end = hour.as_of;
    row.start = hour.start;
    row.over_100 = summary.over_100;
    row.loss_records = summary.loss_records;
    row.replies = summary.valid;
    hour_distribution distribution;
    distribution.stddev_ms = stddev_ms(summary);
    distribution.jitter_ms = jitter_ms(summary);
    distribution.histogram = encode_sketch(summary.sketch);
    if (summary.valid > 0) {
        row.min_ms = summary.minimum;
        row.mean_ms = mean_ms(summary);
        row.max_ms = summary.maximum;
        static_cast<latency_quantiles&>(distribution) = quantiles_of(summary.sketch, summary.lowest_ms, summary.maximum);
    }
    // Failed probes are among the log's losses only as far as both were read.
    if (hour.time && hour.time->failed_probes <= row.loss_records) distribution.time = hour.time;
    row.distribution = distribution;
    return row;
}

std::string so_far_label(const current_hour& hour) {
    const wall_time start = to_local(hour.start);
    // Its end in the start's offset, as the hour's own: "12:00–13:00" once it is whole.
    const int end_minute = start.hour * 60 + start.minute +
                           static_cast<int>(duration_cast<minutes>(hour.as_of - hour.start).count());
    std::string label = format_local(hour.start) + format_text("\u2013%02d:%02d", end_minute / 60, end_minute % 60);
    if (offset_changes_on(start.day)) label += format_text(" %s", format_offset(start.utc_offset_s).c_str());
    return hour.probing ? label + " so far" : label;
}

std::string not_probing_text(const current_hour& hour) {
    return "service not probing since " + format_local(hour.as_of, offset_shown::on_change_days);
}
