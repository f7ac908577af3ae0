// The hour so far: the sample log the service is filling, read as the service will read it at
// the top of the hour, without touching it.
#include "current-hour.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "utils.hpp"

std::optional<current_hour> read_current_hour(const std::string& path, instant as_of) {
    // A log removed at the top of the hour while it was read held the hour just stored: the new
    // one, read next, holds this hour's.
    for (int reading = 0; reading < 2; ++reading) {
        file_ptr file(std::fopen(path.c_str(), "r"));
        if (!file) return std::nullopt;
        struct stat read_from {};
        if (fstat(fileno(file.get()), &read_from) != 0) return std::nullopt;

        current_hour hour{start_of_hour(as_of), as_of, {}};
        char* line = nullptr;
        size_t capacity = 0;
        line_owner owner(&line);
        for (ssize_t length; (length = getline(&line, &capacity, file.get())) != -1;)
            if (line[length - 1] == '\n') add_record(hour.summary, line, static_cast<size_t>(length));

        struct stat named {};
        if (stat(path.c_str(), &named) == 0 && named.st_dev == read_from.st_dev && named.st_ino == read_from.st_ino)
            return hour;
    }
    return std::nullopt;
}

hour_row row_of(const current_hour& hour) {
    const hourly_summary& summary = hour.summary;
    hour_row row;
    row.end = hour.as_of;
    row.over_100 = summary.over_100;
    row.losses = summary.losses;
    row.replies = summary.valid;
    hour_distribution distribution;
    distribution.stddev_ms = stddev_ms(summary);
    distribution.jitter_ms = jitter_ms(summary);
    distribution.histogram = encode_sketch(summary.sketch);
    if (summary.valid > 0) {
        row.min_ms = summary.minimum;
        row.mean_ms = mean_ms(summary);
        row.max_ms = summary.maximum;
        distribution.median_ms = quantile(summary.sketch, 0.5);
        distribution.p90_ms = quantile(summary.sketch, 0.9);
        distribution.p95_ms = quantile(summary.sketch, 0.95);
        distribution.p99_ms = quantile(summary.sketch, 0.99);
    }
    row.distribution = distribution;
    return row;
}

std::string so_far_label(const current_hour& hour) {
    const wall_time start = to_local(hour.start), now = to_local(hour.as_of);
    std::string label = format_local(hour.start) + format_text("\u2013%02d:%02d", now.hour, now.minute);
    if (offset_changes_on(start.day)) label += format_text(" %s", format_offset(start.utc_offset_s).c_str());
    return label + " so far";
}
