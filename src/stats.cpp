// Latency samples: extraction from the probe output, the sample log and its probe times, and the
// hourly statistics stored from them.
#include "stats.hpp"

#include <regex.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "config.hpp"
#include "db-sqlite.hpp"
#include "files.hpp"
#include "format-text.hpp"
#include "held-lines.hpp"

namespace {

struct regex_freer {
    void operator()(regex_t* pattern) const { regfree(pattern); }
};

constexpr char loss_record[] = "LOSS\n";

// The run of probes without a reply that was going on when the last hour ended.
std::optional<open_run> continued_run;
std::string store_failure;  // why the last hour was not stored

// The sample log's first probe, as read for the file that the log was then.
struct first_probe {
    dev_t dev;
    ino_t ino;
    std::int64_t start_ms;
};
std::optional<first_probe> first_read;

}  // namespace

std::optional<std::string> get_ping_from_temp_log() {
    file_ptr file(std::fopen(config::last_ping_path, "r"));
    if (!file) return std::nullopt;

    regex_t pattern;
    if (regcomp(&pattern, "time=(.*) ms", REG_EXTENDED) != 0) return std::nullopt;
    std::unique_ptr<regex_t, regex_freer> pattern_owner(&pattern);

    std::optional<std::string> latency;
    for_each_line(file.get(), [&](const char* line, size_t length) {
        const std::string text(line, length);  // ends with a NUL for regexec
        regmatch_t match[2];
        if (regexec(&pattern, text.c_str(), 2, match, 0) == 0)
            latency = text.substr(static_cast<size_t>(match[1].rm_so), static_cast<size_t>(match[1].rm_eo - match[1].rm_so)) + '\n';
        return !latency;
    });
    return latency;
}

void write_ping_log(std::optional<std::string> latency) {
    const std::string record = latency ? std::move(*latency) : loss_record;
    // What the log cannot take now is held, and written before the next record.
    if (!append_lines(config::sample_log_path, record)) std::perror("write ping : ");
}

void write_probe_time(const probe_time& time) {
    if (!append_lines(config::probe_times_path, format_probe_time(time))) std::perror("probe times : ");
}

std::optional<std::int64_t> first_probe_ms() {
    // Probe times that no file has taken yet come after those it holds.
    const auto first_held = [] {
        const file_ptr held = held_lines_of(config::probe_times_path);
        return held ? read_first_probe_ms(held.get()) : std::nullopt;
    };
    struct stat log {};
    if (left_stored(config::sample_log_path) || stat(config::sample_log_path, &log) != 0) {
        first_read.reset();
        return holds_lines(config::sample_log_path) ? first_held() : std::nullopt;
    }
    if (!first_read || first_read->dev != log.st_dev || first_read->ino != log.st_ino) {
        std::optional<std::int64_t> start =
            left_stored(config::probe_times_path) ? std::nullopt : read_first_probe_ms(config::probe_times_path);
        if (!start) start = first_held();
        if (!start) start = static_cast<std::int64_t>(log.st_mtim.tv_sec) * 1000 + log.st_mtim.tv_nsec / 1000000;
        first_read = first_probe{log.st_dev, log.st_ino, *start};
    }
    return first_read->start_ms;
}

std::optional<std::time_t> sample_log_hour_end() {
    const std::optional<std::int64_t> first = first_probe_ms();
    if (!first) return std::nullopt;
    return top_of_next_hour(static_cast<std::time_t>(*first / 1000));
}

void forget_first_probe() { first_read.reset(); }

std::optional<hour_record> read_hour(const char* log_path, const char* times_path,
                                     const std::optional<open_run>& continued, std::optional<open_run>& going_on) {
    // The records in the file, then those held in memory that it has not taken yet.
    const file_ptr file(left_stored(log_path) ? nullptr : std::fopen(log_path, "r")), held = held_lines_of(log_path);
    if (!file && !held) {
        std::perror("stats : ");
        return std::nullopt;
    }
    hourly_summary summary;
    for (std::FILE* records : {file.get(), held.get()})
        if (records) add_records(summary, records, unfinished_line::counted);
    hour_time time = start_hour_time(continued);
    if (!left_stored(times_path)) read_probe_times(time, times_path);
    if (const file_ptr held_times = held_lines_of(times_path)) read_probe_times(time, held_times.get());
    going_on = finish_hour_time(time);
    hour_record hour = make_hour_record(summary, time);
    hour.distribution.dropped_probes = dropped_lines(log_path);
    return hour;
}

int store_hour(const hour_record& hour, std::time_t when, int busy_timeout_ms) {
    int stored = db_begin_hour(busy_timeout_ms);
    if (stored == 0)
        stored = insert_hourly_report_at(when, static_cast<int>(hour.over_100), static_cast<int>(hour.loss_records),
                                         static_cast<int>(hour.replies), hour.mean_ms.value_or(NAN),
                                         hour.max_ms.value_or(0.0), hour.min_ms.value_or(slow_ms));
    if (stored == 0) {
        insert_hourly_distribution(hour, when);
        stored = db_commit_hour();
    }
    if (stored != 0) {
        store_failure = db_error();  // before the rollback, which has a message of its own
        db_rollback_hour();
    }
    return stored;
}

const std::string& last_store_failure() { return store_failure; }

std::string row_label(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return format_text("%s %02d:00", format_row_date(local).c_str(), local.tm_hour);
}

std::string moment_label(std::int64_t ms) {
    const std::time_t when = static_cast<std::time_t>(ms / 1000), now = std::time(nullptr);
    std::tm local{}, today{};
    localtime_r(&when, &local);
    localtime_r(&now, &today);
    const std::string clock = format_text("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    if (local.tm_year == today.tm_year && local.tm_yday == today.tm_yday) return clock;
    return format_row_date(local) + " " + clock;
}

std::string describe_hour(const hour_record& hour) {
    const std::optional<probe_time_columns>& time = hour.distribution.time;
    const long long failed = time ? time->failed_probes : 0;
    const long long lost = std::max(hour.loss_records - failed, 0LL);
    const long long probed = hour.replies + lost;
    std::string described =
        format_text("%lld replies, %lld lost probes and %lld failed probes, %.1f %% lost, %.1f s down", hour.replies,
                    lost, failed, probed ? 100.0 * static_cast<double>(lost) / static_cast<double>(probed) : 0.0,
                    time ? time->down_s : 0.0);
    if (const long long dropped = hour.distribution.dropped_probes; dropped > 0)
        described += format_text("; %lld probes dropped, which a full disk left no memory to hold", dropped);
    return described;
}

int store_sample_log_as_hour(std::time_t when) {
    // A run of probes without a reply that goes on across the top of the hour is split there:
    // its part in the next hour counts the probes of this one, whether this hour is stored now or
    // kept aside.
    std::optional<open_run> going_on;
    const std::optional<hour_record> hour =
        read_hour(config::sample_log_path, config::probe_times_path, continued_run, going_on);
    if (!hour) return SQLITE_NOTFOUND;
    continued_run = going_on;
    const int stored = store_hour(*hour, when, hour_busy_timeout_ms);
    if (stored == 0)
        syslog(LOG_INFO, "stored the row of %s: %s", row_label(when).c_str(), describe_hour(*hour).c_str());
    return stored;
}

std::time_t sample_log_row_stamp() { return sample_log_hour_end().value_or(std::time(nullptr)); }

int set_stats_ping() { return store_sample_log_as_hour(sample_log_row_stamp()); }
