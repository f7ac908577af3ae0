// Latency samples: extraction from the probe output, the sample log, and its hourly summary.
#include "stats.hpp"

#include <regex.h>
#include <syslog.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config.hpp"
#include <sqlite3.h>

#include "db-sqlite.hpp"
#include "probe-times.hpp"
#include "utils.hpp"

namespace {

struct regex_freer {
    void operator()(regex_t* pattern) const { regfree(pattern); }
};

constexpr char loss_record[] = "LOSS\n";

// The run of probes without a reply that was going on when the last hour ended.
std::optional<open_run> continued_run;
std::string store_failure;  // why the last hour was not stored
constexpr double min_valid_ms = 0.1;

bool is_loss_record(const char* line, ssize_t length) {
    const ssize_t text_length = length > 0 && line[length - 1] == '\n' ? length - 1 : length;
    return text_length == 4 && std::memcmp(line, loss_record, 4) == 0;
}

// A number of at most 15 digits, with or without a point, as ping prints latencies: its digits
// as an integer divided by a power of ten. Both are exact doubles and the one division rounds
// once, so this is the correctly rounded value, as strtod's, and far quicker to get. Empty for
// any other number, an exponent's or a longer one.
std::optional<double> read_short_decimal(const char* start, const char* end) {
    static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::uint64_t digits = 0;
    int count = 0, decimals = 0;
    bool point = false;
    const char* at = start;
    for (; at < end; ++at) {
        if (*at >= '0' && *at <= '9') {
            if (++count > 15) return std::nullopt;
            digits = digits * 10 + static_cast<std::uint64_t>(*at - '0');
            decimals += point;
        } else if (*at == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (at < end && (*at == 'e' || *at == 'E')) return std::nullopt;
    return static_cast<double>(digits) / powers_of_ten[decimals];
}

// The line's leading decimal number, read as strtod reads it: blanks skipped, a point as the
// decimal separator, up to the first character that cannot continue it. Only finite decimal
// numbers are latencies: text, "inf", "nan" and hexadecimal read as 0, which counts nowhere, and
// so does any negative number.
double read_latency_ms(const char* line, const char* end) {
    const char* start = line;
    while (start < end && std::isspace(static_cast<unsigned char>(*start))) ++start;
    if (start < end && *start == '+') ++start;
    const bool decimal = start < end && (std::isdigit(static_cast<unsigned char>(start[0])) ||
                                         (start[0] == '.' && start + 1 < end &&
                                          std::isdigit(static_cast<unsigned char>(start[1]))));
    if (!decimal) return 0.0;
    if (const std::optional<double> quick = read_short_decimal(start, end)) return *quick;
    double value = 0.0;
    if (std::from_chars(start, end, value).ec != std::errc()) return 0.0;
    return value;
}

}  // namespace

std::optional<std::string> get_ping_from_temp_log() {
    file_ptr file(std::fopen(config::last_ping_path, "r"));
    if (!file) return std::nullopt;

    regex_t pattern;
    if (regcomp(&pattern, "time=(.*) ms", REG_EXTENDED) != 0) return std::nullopt;
    std::unique_ptr<regex_t, regex_freer> pattern_owner(&pattern);

    char* line = nullptr;
    size_t capacity = 0;
    line_owner owner(&line);
    regmatch_t match[2];
    while (getline(&line, &capacity, file.get()) != -1) {
        if (regexec(&pattern, line, 2, match, 0) == 0) {
            return std::string(line + match[1].rm_so, static_cast<size_t>(match[1].rm_eo - match[1].rm_so)) + '\n';
        }
    }
    return std::nullopt;
}

void write_ping_log(std::optional<std::string> latency) {
    file_ptr file = open_created_file(config::sample_log_path, true);
    if (!file) {
        std::perror("write ping : ");
        return;
    }
    const std::string record = latency ? std::move(*latency) : loss_record;
    if (!append_whole(file.get(), record)) std::perror("write ping : ");
}

void add_record(hourly_summary& summary, const char* line, size_t length) {
    if (is_loss_record(line, static_cast<ssize_t>(length))) {
        ++summary.loss_records;
        return;
    }
    const double latency = read_latency_ms(line, line + length);
    if (latency < min_valid_ms) return;
    ++summary.valid;
    if (latency > summary.maximum) summary.maximum = latency;
    if (latency < summary.minimum) summary.minimum = latency;
    if (latency < summary.lowest_ms) summary.lowest_ms = latency;
    if (latency > slow_ms) ++summary.over_100;
    summary.total += latency;

    add_latency(summary.sketch, latency);
    summary.total_of_squares += static_cast<long double>(latency) * latency;
    // Successive valid replies pair up, with any losses between them.
    if (summary.valid > 1) summary.total_of_steps += std::fabs(latency - summary.last_ms);
    summary.last_ms = latency;
}

double mean_ms(const hourly_summary& summary) { return static_cast<double>(summary.total / summary.valid); }

std::optional<double> stddev_ms(const hourly_summary& summary) {
    if (summary.valid == 0) return std::nullopt;
    const long double mean = summary.total / summary.valid;
    const long double variance = summary.total_of_squares / summary.valid - mean * mean;
    const double stddev = static_cast<double>(std::sqrt(std::max(variance, 0.0L)));
    return std::isfinite(stddev) ? std::optional(stddev) : std::nullopt;
}

std::optional<double> jitter_ms(const hourly_summary& summary) {
    if (summary.valid < 2) return std::nullopt;
    const double jitter = static_cast<double>(summary.total_of_steps / (summary.valid - 1));
    return std::isfinite(jitter) ? std::optional(jitter) : std::nullopt;
}

std::optional<hour_record> read_hour(const char* log_path, const char* times_path,
                                     const std::optional<open_run>& continued) {
    file_ptr file(std::fopen(log_path, "r"));
    if (!file) {
        std::perror("stats : ");
        return std::nullopt;
    }
    __fsetlocking(file.get(), FSETLOCKING_BYCALLER);  // one thread: no lock for each line

    hour_record hour;
    char* line = nullptr;
    size_t capacity = 0;
    line_owner owner(&line);
    for (ssize_t length; (length = getline(&line, &capacity, file.get())) != -1;)
        add_record(hour.summary, line, static_cast<size_t>(length));
    file.reset();

    hour.time = start_hour_time(continued);
    read_probe_times(hour.time, times_path);
    hour.run_going_on = finish_hour_time(hour.time);
    return hour;
}

int store_hour(const hour_record& hour, std::time_t when, int busy_timeout_ms) {
    const hourly_summary& summary = hour.summary;
    int stored = db_begin_hour(busy_timeout_ms);
    if (stored == 0)
        stored = insert_hourly_report_at(when, summary.over_100, summary.loss_records, summary.valid,
                                         mean_ms(summary), summary.maximum, summary.minimum);
    if (stored == 0) {
        insert_hourly_distribution(summary, hour.time, when);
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

std::string describe_hour(const hour_record& hour) {
    const hourly_summary& summary = hour.summary;
    const long long lost = std::max(summary.loss_records - hour.time.failed, 0LL);
    const long long probed = summary.valid + lost;
    return format_text("%d replies, %lld lost probes and %lld failed probes, %.1f %% lost, %.1f s down",
                       summary.valid, lost, hour.time.failed, probed ? 100.0 * static_cast<double>(lost) / probed : 0.0,
                       static_cast<double>(hour.time.down_ms) / 1000);
}

int store_sample_log_as_hour(std::time_t when) {
    // A run of probes without a reply that goes on across the top of the hour is split there:
    // its part in the next hour counts the probes of this one, whether this hour is stored now or
    // kept aside.
    const std::optional<hour_record> hour = read_hour(config::sample_log_path, config::probe_times_path, continued_run);
    if (!hour) return SQLITE_NOTFOUND;
    continued_run = hour->run_going_on;
    const int stored = store_hour(*hour, when, hour_busy_timeout_ms);
    if (stored == 0)
        syslog(LOG_INFO, "stored the row of %s: %s", row_label(when).c_str(), describe_hour(*hour).c_str());
    return stored;
}

std::time_t sample_log_row_stamp() { return sample_log_hour_end().value_or(std::time(nullptr)); }

int set_stats_ping() { return store_sample_log_as_hour(sample_log_row_stamp()); }
