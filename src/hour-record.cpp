// The hour record: an hour's records and the time of its probes, summed up.
#include "hour-record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "files.hpp"

namespace {

constexpr double min_valid_ms = 0.1;

// The C library's isspace in the "C" locale, without a call for each line.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Adds the term, and the rounding error of the addition to the error.
void add(compensated_sum& sum, double term) {
    const double total = sum.sum + term;
    sum.error += std::fabs(sum.sum) >= std::fabs(term) ? (sum.sum - total) + term : (term - total) + sum.sum;
    sum.sum = total;
}

// The sum with its error, wider than a double: the variance subtracts two such sums, nearly
// equal where the latencies hardly vary.
long double value_of(const compensated_sum& sum) { return static_cast<long double>(sum.sum) + sum.error; }

bool is_loss_record(const char* line, size_t length) {
    const size_t text_length = length > 0 && line[length - 1] == '\n' ? length - 1 : length;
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
        if (is_digit(*at)) {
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
    while (start < end && is_blank(*start)) ++start;
    if (start < end && *start == '+') ++start;
    const bool decimal = start < end && (is_digit(start[0]) || (start[0] == '.' && start + 1 < end && is_digit(start[1])));
    if (!decimal) return 0.0;
    if (const std::optional<double> quick = read_short_decimal(start, end)) return *quick;
    double value = 0.0;
    if (std::from_chars(start, end, value).ec != std::errc()) return 0.0;
    return value;
}

// Counts one record in the sums and the sketch: apart, so that a loop over many records may keep
// its sums in registers while it adds to the sketch.
void count_record(hourly_sums& summary, latency_sketch& sketch, const char* line, size_t length) {
    if (is_loss_record(line, length)) {
        ++summary.loss_records;
        return;
    }
    const double latency = read_latency_ms(line, line + length);
    if (latency < min_valid_ms) return;
    ++summary.valid;
    if (latency > summary.maximum) summary.maximum = latency;
    if (latency < summary.minimum) summary.minimum = latency;
    if (latency < summary.lowest_ms) summary.lowest_ms = latency;
    const double scaled = latency * sum_scale;
    double square = scaled * scaled;
    if (latency > slow_ms) {
        ++summary.over_100;
        if (latency >= huge_ms) {
            summary.huge_squares += static_cast<long double>(scaled) * scaled;
            square = 0.0;
        }
    }
    add(summary.total, scaled);
    add(summary.total_of_squares, square);
    add_latency(sketch, latency);
    // Successive valid replies pair up, with any losses between them.
    if (summary.valid > 1) add(summary.total_of_steps, std::fabs(scaled - summary.last_scaled));
    summary.last_scaled = scaled;
}

}  // namespace

void add_record(hourly_summary& summary, const char* line, size_t length) {
    count_record(summary, summary.sketch, line, length);
}

double mean_ms(const hourly_summary& summary) {
    return static_cast<double>(value_of(summary.total) / summary.valid / sum_scale);
}

std::optional<double> stddev_ms(const hourly_summary& summary) {
    if (summary.valid == 0) return std::nullopt;
    const long double mean = value_of(summary.total) / summary.valid;
    const long double squares = value_of(summary.total_of_squares) + summary.huge_squares;
    const long double variance = squares / summary.valid - mean * mean;
    const double stddev = static_cast<double>(std::sqrt(std::max(variance, 0.0L)) / sum_scale);
    return std::isfinite(stddev) ? std::optional(stddev) : std::nullopt;
}

std::optional<double> jitter_ms(const hourly_summary& summary) {
    if (summary.valid < 2) return std::nullopt;
    const double jitter = static_cast<double>(value_of(summary.total_of_steps) / (summary.valid - 1) / sum_scale);
    return std::isfinite(jitter) ? std::optional(jitter) : std::nullopt;
}

void add_records(hourly_summary& summary, std::FILE* file, unfinished_line last) {
    hourly_sums sums = summary;  // a local copy, which the compiler may keep in registers
    for_each_line(file, [&](const char* line, size_t length) {
        if (last == unfinished_line::counted || line[length - 1] == '\n') count_record(sums, summary.sketch, line, length);
        return true;
    });
    static_cast<hourly_sums&>(summary) = sums;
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
