// Probe times: when each probe of the sample log started, how long its cycle took and how it
// ended, and the hour's time that they add up to.
#include "probe-times.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "files.hpp"
#include "format-text.hpp"

namespace {

// A failure's text is one line of the host's ping, not a file's worth.
constexpr size_t longest_failure = 200;

// Beyond these no clock reads, and their sums never overflow: the year 9999, and a week.
constexpr long long latest_start_ms = 253402300799999;
constexpr long long longest_cycle_ms = 7LL * 24 * 3600 * 1000;

// The next cycle starts after the pause and the hour gate's work: well within a second.
constexpr std::int64_t cycles_follow_ms = 1000;

// Ends the run in progress, if any; the next one starts afresh, continuing none of the hour before.
void close_run(hour_time& hour) {
    if (hour.run_start_ms) {
        const std::int64_t length = *hour.run_end_ms - *hour.run_start_ms;
        if (hour.run_probes + hour.run_probes_before >= 2) hour.down_ms += length;
        if (!hour.longest_gap_start_ms || length > hour.longest_gap_ms) {
            hour.longest_gap_start_ms = hour.run_start_ms;
            hour.longest_gap_ms = length;
        }
    }
    hour.run_start_ms.reset();
    hour.run_end_ms.reset();
    hour.run_probes = hour.run_probes_before = 0;
}

}  // namespace

std::string format_probe_time(const probe_time& time) {
    std::string line = format_text("%lld %lld %c", static_cast<long long>(time.start_ms),
                                   static_cast<long long>(time.cycle_ms), static_cast<char>(time.outcome));
    if (time.outcome == probe_outcome::failed) {
        line += ' ';
        for (const char c : time.failure.substr(0, longest_failure)) {
            if (c == '\n') break;
            line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
        }
    }
    return line + '\n';
}

std::optional<probe_time> parse_probe_time(const char* line, size_t length) {
    const char* const end = line + length - (length > 0 && line[length - 1] == '\n');
    probe_time time;
    long long start = 0, cycle = 0;
    const auto first = std::from_chars(line, end, start);
    if (first.ec != std::errc() || first.ptr == end || *first.ptr != ' ') return std::nullopt;
    const auto second = std::from_chars(first.ptr + 1, end, cycle);
    if (second.ec != std::errc() || end - second.ptr < 2 || *second.ptr != ' ' || start < 0 || cycle < 0 ||
        start > latest_start_ms || cycle > longest_cycle_ms)
        return std::nullopt;
    time.start_ms = start;
    time.cycle_ms = cycle;
    const char* at = second.ptr + 1;
    switch (*at) {
    case 'R':
    case 'N':
        if (at + 1 != end) return std::nullopt;
        time.outcome = static_cast<probe_outcome>(*at);
        return time;
    case 'F':
        if (at + 1 != end && at[1] != ' ') return std::nullopt;
        time.outcome = probe_outcome::failed;
        if (at + 1 != end) time.failure.assign(at + 2, end);
        return time;
    default:
        return std::nullopt;
    }
}

std::optional<std::int64_t> read_first_probe_ms(std::FILE* file) {
    std::optional<std::int64_t> first;
    for_each_line(file, [&](const char* line, size_t length) {
        if (const std::optional<probe_time> time = parse_probe_time(line, length)) first = time->start_ms;
        return !first;
    });
    return first;
}

std::optional<std::int64_t> read_first_probe_ms(const char* path) {
    const file_ptr file(std::fopen(path, "r"));
    return file ? read_first_probe_ms(file.get()) : std::nullopt;
}

std::time_t top_of_next_hour(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return when - local.tm_min * 60 - local.tm_sec + 3600;
}

hour_time start_hour_time(const std::optional<open_run>& continued) {
    hour_time hour;
    if (continued) {
        hour.previous_end_ms = continued->end_ms;
        hour.run_probes_before = continued->probes;
    }
    return hour;
}

void add_probe_time(hour_time& hour, const probe_time& time) {
    const std::int64_t end = time.start_ms + time.cycle_ms;
    const bool follows = hour.previous_end_ms && time.start_ms - *hour.previous_end_ms <= cycles_follow_ms &&
                         time.start_ms >= *hour.previous_end_ms - cycles_follow_ms;
    if (!follows) close_run(hour);
    hour.previous_end_ms = end;
    hour.first_start_ms = std::min(hour.first_start_ms.value_or(time.start_ms), time.start_ms);
    hour.last_end_ms = std::max(hour.last_end_ms.value_or(end), end);
    hour.probe_ms += time.cycle_ms;
    switch (time.outcome) {
    case probe_outcome::reply:
        close_run(hour);
        break;
    case probe_outcome::failed:
        // Nothing is known of the line while probing fails: it ends a run, and is no loss.
        close_run(hour);
        ++hour.failed;
        hour.failed_ms += time.cycle_ms;
        hour.last_failure = time.failure;
        break;
    case probe_outcome::no_reply:
        hour.no_reply_ms += time.cycle_ms;
        if (!hour.run_start_ms) hour.run_start_ms = time.start_ms;
        // A clock set back a little within the run must not make it end before it began.
        hour.run_end_ms = std::max(hour.run_end_ms.value_or(end), end);
        ++hour.run_probes;
        break;
    }
}

std::optional<open_run> finish_hour_time(hour_time& hour) {
    std::optional<open_run> open;
    if (hour.run_start_ms) open = open_run{*hour.run_end_ms, hour.run_probes + hour.run_probes_before};
    close_run(hour);
    return open;
}

void read_probe_times(hour_time& hour, std::FILE* file) {
    for_each_line(file, [&](const char* line, size_t length) {
        if (const std::optional<probe_time> time = parse_probe_time(line, length)) add_probe_time(hour, *time);
        return true;
    });
}

bool read_probe_times(hour_time& hour, const char* path) {
    const file_ptr file(std::fopen(path, "r"));
    if (file) read_probe_times(hour, file.get());
    return file != nullptr;
}
