// The hour record: an hour's records and the time of its probes, summed up.
#include "hour-record.hpp"

#include <stdio_ext.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "files.hpp"

namespace {

constexpr double min_valid_ms = 0.1;

bool is_loss_record(const char* line, ssize_t length) {
    const ssize_t text_length = length > 0 && line[length - 1] == '\n' ? length - 1 : length;
    return text_length == 4 && std::memcmp(line, "LOSS", 4) == 0;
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

void add_records(hourly_summary& summary, std::FILE* file, unfinished_line last) {
    __fsetlocking(file, FSETLOCKING_BYCALLER);  // one thread: no lock for each line
    for_each_line(file, [&](const char* line, size_t length) {
        if (last == unfinished_line::counted || line[length - 1] == '\n') add_record(summary, line, length);
        return true;
    });
}

hour_record make_hour_record(const hourly_summary& summary, const hour_time& time) {
    hour_record hour;
    hour.over_100 = summary.over_100;
    hour.loss_records = summary.loss_records;
    hour.replies = summary.valid;
    hour_distribution& distribution = hour.distribution;
    distribution.stddev_ms = stddev_ms(summary);
    distribution.jitter_ms = jitter_ms(summary);
    distribution.histogram = encode_sketch(summary.sketch);
    if (summary.valid > 0) {
        hour.min_ms = summary.minimum;
        hour.mean_ms = mean_ms(summary);
        hour.max_ms = summary.maximum;
        distribution.lowest_ms = summary.lowest_ms;
        static_cast<latency_quantiles&>(distribution) = quantiles_of(summary.sketch, summary.lowest_ms, summary.maximum);
    }
    if (!time.first_start_ms || !time.last_end_ms) return hour;
    const auto seconds = [](std::int64_t ms) { return static_cast<double>(ms) / 1000; };
    probe_time_columns& columns = distribution.time.emplace();
    columns.first_probe_utc = seconds(*time.first_start_ms);
    columns.last_probe_utc = seconds(*time.last_end_ms);
    columns.probe_s = seconds(time.probe_ms);
    columns.down_s = seconds(time.down_ms);
    columns.no_reply_s = seconds(time.no_reply_ms);
    if (time.longest_gap_start_ms) columns.longest_gap_start_utc = seconds(*time.longest_gap_start_ms);
    columns.longest_gap_s = seconds(time.longest_gap_ms);
    columns.failed_probes = time.failed;
    columns.failed_s = seconds(time.failed_ms);
    columns.last_failure = time.last_failure;
    return hour;
}
