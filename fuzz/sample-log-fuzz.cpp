// The sample log and the probe times beside it: the hour's summary, its distribution and its
// time, and the report's hour so far read from the same log.
#include <algorithm>
#include <cmath>
#include <string>

#include "current-hour.hpp"
#include "fuzz-input.hpp"
#include "hour-record.hpp"
#include "probe-times.hpp"

namespace {

// Latencies of 10^7 ms and more share the sketch's last bucket, whose quantiles hold no bound.
constexpr double sketch_highest_ms = 1e7;
constexpr double sketch_error = 0.0051;

void check_summary(const hourly_summary& summary, long long lines) {
    FUZZ_CHECK(summary.valid >= 0 && summary.loss_records >= 0 && summary.over_100 >= 0);
    FUZZ_CHECK(summary.valid + summary.loss_records <= lines && summary.over_100 <= summary.valid);
    FUZZ_CHECK(summary.sketch.total == static_cast<std::uint64_t>(summary.valid));
    if (summary.valid == 0) return;
    FUZZ_CHECK(summary.lowest_ms >= 0.1 && summary.lowest_ms <= summary.maximum);
    FUZZ_CHECK(summary.minimum == std::min(summary.lowest_ms, slow_ms));
    const double mean = mean_ms(summary);
    if (std::isfinite(mean))
        FUZZ_CHECK(mean >= summary.lowest_ms * (1 - 1e-9) && mean <= summary.maximum * (1 + 1e-9));
    if (const std::optional<double> stddev = stddev_ms(summary)) FUZZ_CHECK(*stddev >= 0);
    if (const std::optional<double> jitter = jitter_ms(summary)) FUZZ_CHECK(*jitter >= 0);
    if (summary.maximum >= sketch_highest_ms) return;
    for (const double q : {0.5, 0.9, 0.95, 0.99}) {
        const double at = quantile(summary.sketch, q).value();
        FUZZ_CHECK(at >= summary.lowest_ms * (1 - sketch_error) && at <= summary.maximum * (1 + sketch_error));
    }
}

void check_time(std::string_view times) {
    hour_time hour = start_hour_time(std::nullopt);
    long long failed = 0, without_reply = 0;
    for (const std::string_view line : fuzz::lines(times)) {
        const std::optional<probe_time> time = parse_probe_time(line.data(), line.size());
        if (!time) continue;
        failed += time->outcome == probe_outcome::failed;
        without_reply += time->outcome == probe_outcome::no_reply;
        add_probe_time(hour, *time);
    }
    finish_hour_time(hour);
    FUZZ_CHECK(hour.failed == failed);
    if (!hour.first_start_ms) return;
    const std::int64_t span = *hour.last_end_ms - *hour.first_start_ms;
    FUZZ_CHECK(span >= 0);
    FUZZ_CHECK(hour.down_ms >= 0 && hour.no_reply_ms >= 0 && hour.failed_ms >= 0 && hour.longest_gap_ms >= 0);
    FUZZ_CHECK(hour.no_reply_ms + hour.failed_ms <= hour.probe_ms);
    // A run holds its cycles and the moments between them, of a second at most.
    FUZZ_CHECK(hour.longest_gap_ms <= span && hour.down_ms <= hour.no_reply_ms + 1000 * without_reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const auto [log, times] = fuzz::halves(data, size);
    hourly_summary summary;
    long long complete_lines = 0;
    hourly_summary complete;  // of the lines with their line end, as the report counts them
    for (const std::string_view line : fuzz::lines(log)) {
        add_record(summary, line.data(), line.size());
        if (line.back() == '\n') {
            add_record(complete, line.data(), line.size());
            ++complete_lines;
        }
    }
    check_summary(summary, static_cast<long long>(fuzz::lines(log).size()));
    check_time(times);

    // The report's hour so far counts the same records, but for one still being written.
    static const fuzz::scratch_file sample_log(".log");
    const std::string& path = sample_log.path();
    fuzz::write_file(path, log);
    std::string unreadable;
    const std::optional<current_hour> so_far = read_current_hour(path, probe_times_beside(path), now(), unreadable);
    FUZZ_CHECK(so_far.has_value() && unreadable.empty());
    check_summary(complete, complete_lines);
    const hour_record& record = so_far->record;
    FUZZ_CHECK(record.replies == complete.valid && record.loss_records == complete.loss_records);
    FUZZ_CHECK(record.over_100 == complete.over_100 && record.mean_ms.has_value() == (complete.valid > 0));
    if (complete.valid > 0)
        FUZZ_CHECK(*record.min_ms == complete.minimum && *record.max_ms == complete.maximum &&
                   record.distribution.lowest_ms == complete.lowest_ms);
    const hour_row row = row_of(*so_far);
    FUZZ_CHECK(row.replies == complete.valid && row.mean_ms.has_value() == (complete.valid > 0));
    return 0;
}
