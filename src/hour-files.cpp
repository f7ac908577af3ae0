// The files of hours not yet stored: the sample log with its probe times, and the hours kept aside.
#include "hour-files.hpp"

#include <sqlite3.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "config.hpp"
#include "db-sqlite.hpp"
#include "format-text.hpp"
#include "held-lines.hpp"
#include "probe-times.hpp"
#include "stats.hpp"
#include "utils.hpp"

namespace {

// An hour kept aside: its records in the sample log's format, and their probe times beside them,
// in files named after them and the hour's stamp.
struct kept_hour {
    std::time_t stamp;  // the top of the hour whose row it is
    int copy;           // 1, or more where a clock set back made two hours of one stamp
    std::string log_path, times_path;
};

std::vector<kept_hour> kept;  // oldest first, by age()
std::string last_failure;     // why the last try to store one failed

std::pair<std::time_t, int> age(const kept_hour& hour) { return {hour.stamp, hour.copy}; }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

kept_hour named(std::time_t stamp, int copy, const std::string& name) {
    return {stamp, copy, config::pending_log_prefix + name, config::pending_probe_times_prefix + name};
}

// "2024-03-05T16+0100.log", or with a copy "2024-03-05T16+0100-2.log": the stamp in local time,
// with its offset, so that two hours of the same local time on the day the clock goes back never
// share a name.
kept_hour named(std::time_t stamp, int copy) {
    std::tm local{};
    localtime_r(&stamp, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H%z", &local);
    return named(stamp, copy, (copy > 1 ? format_text("%s-%d", text, copy) : std::string(text)) + ".log");
}

// The hour that a file name after its prefix names; empty for any other name. Its stamp is read
// from the name, whatever the time zone is now.
std::optional<kept_hour> read_name(const char* name) {
    int y, mo, d, h, oh, om, used = 0, copy = 1;
    char sign;
    if (std::sscanf(name, "%4d-%2d-%2dT%2d%c%2d%2d%n", &y, &mo, &d, &h, &sign, &oh, &om, &used) != 7 ||
        (sign != '+' && sign != '-'))
        return std::nullopt;
    const char* rest = name + used;
    if (int copy_used = 0; std::sscanf(rest, "-%d%n", &copy, &copy_used) == 1) rest += copy_used;
    const std::chrono::year_month_day day{std::chrono::year(y) / mo / d};
    if (std::strcmp(rest, ".log") != 0 || !day.ok() || copy < 1) return std::nullopt;
    using namespace std::chrono;
    const seconds offset = (sign == '-' ? -1 : 1) * (hours(oh) + minutes(om));
    const sys_seconds stamp = sys_days(day) + hours(h) - offset;
    return named(static_cast<std::time_t>(stamp.time_since_epoch().count()), copy, name);
}

// The hours that the files whose names begin with prefix, a path, name: oldest first.
std::vector<kept_hour> hours_named(const std::string& prefix) {
    std::vector<kept_hour> found;
    for (const std::string& name : names_after(prefix))
        if (std::optional<kept_hour> hour = read_name(name.c_str())) found.push_back(std::move(*hour));
    std::ranges::sort(found, {}, age);
    return found;
}

// Whether the hour whose probe times are at times_path is stored already: a run ended after its
// row was committed and before its files were removed.
bool stored_already(const std::string& times_path) {
    const std::optional<std::int64_t> first = read_first_probe_ms(times_path.c_str());
    return first && db_holds_hour_from(*first);
}

// Removes an hour kept aside: its log first, so that probe times left alone by an end in between
// are known for what they are.
void remove_kept(const kept_hour& hour) {
    remove_with_held(hour.log_path);
    remove_with_held(hour.times_path);
}

std::string kept_range() {
    const std::string first = row_label(kept.front().stamp), last = row_label(kept.back().stamp);
    return kept.size() == 1 ? "the row of " + first : "the rows of " + first + " to " + last;
}

}  // namespace

void remove_sample_log() {
    remove_file(config::sample_log_path);
    const int log_error = errno;
    std::remove(config::probe_times_path);
    const int times_error = errno;
    forget_held_lines(config::sample_log_path);
    forget_held_lines(config::probe_times_path);
    // Files that stay (their directory is not writable) are never counted again.
    leave_stored_file(config::sample_log_path, log_error);
    leave_stored_file(config::probe_times_path, times_error);
    forget_first_probe();
}

bool keep_hour_aside(std::time_t when, const std::string& why) {
    int copy = 1;
    while (file_or_held(named(when, copy).log_path) || file_or_held(named(when, copy).times_path)) ++copy;
    const kept_hour hour = named(when, copy);
    if (!move_with_held(config::probe_times_path, hour.times_path) ||
        !move_with_held(config::sample_log_path, hour.log_path)) {
        const int error = errno;
        move_with_held(hour.times_path.c_str(), config::probe_times_path);
        syslog(LOG_ERR, "the row of %s was not stored (%s), and cannot be kept aside in %s: %s; its records stay in "
               "the sample log", row_label(when).c_str(), why.c_str(), hour.log_path.c_str(), std::strerror(error));
        return false;
    }
    forget_first_probe();
    kept.insert(std::ranges::upper_bound(kept, age(hour), {}, age), hour);
    last_failure = why;
    syslog(LOG_WARNING, "kept the row of %s aside, in %s: %s; it is stored once the database takes it",
           row_label(when).c_str(), hour.log_path.c_str(), why.c_str());
    return true;
}

bool hours_kept_aside() { return !kept.empty(); }

void store_hours_kept_aside(int busy_timeout_ms) {
    for (auto hour = kept.begin(); hour != kept.end();) {
        // Its own hour: a run without a reply that it begins with is not known to continue one.
        std::optional<open_run> going_on;
        const std::optional<hour_record> record =
            read_hour(hour->log_path.c_str(), hour->times_path.c_str(), std::nullopt, going_on);
        if (!record) {
            // Deleted by the operator, the one who may: it is no longer kept.
            if (!file_or_held(hour->log_path)) hour = kept.erase(hour);
            else ++hour;
            continue;
        }
        const int result = store_hour(*record, hour->stamp, busy_timeout_ms);
        if (result != SQLITE_OK) {
            last_failure = last_store_failure();
            if (db_takes_nothing_now(result)) return;
            ++hour;
            continue;
        }
        syslog(LOG_NOTICE, "stored the row of %s late, from %s: %s", row_label(hour->stamp).c_str(),
               hour->log_path.c_str(), describe_hour(*record).c_str());
        remove_kept(*hour);
        hour = kept.erase(hour);
    }
}

void name_hours_kept_aside() {
    if (kept.empty()) return;
    syslog(LOG_WARNING, "%zu %s kept aside %s to be stored, %s, in %s*.log: %s", kept.size(),
           kept.size() == 1 ? "hour" : "hours", kept.size() == 1 ? "waits" : "wait", kept_range().c_str(),
           config::pending_log_prefix, last_failure.c_str());
}

void recover_hour_files() {
    cut_unfinished_line(config::sample_log_path);
    cut_unfinished_line(config::probe_times_path);
    // Probe times aside without their log: a move aside cut short, to be undone, or the removal of
    // an hour stored late cut short, to be finished.
    for (const kept_hour& hour : hours_named(config::pending_probe_times_prefix)) {
        if (exists(hour.log_path)) continue;
        if (stored_already(hour.times_path)) std::remove(hour.times_path.c_str());
        else if (exists(config::sample_log_path) && !exists(config::probe_times_path))
            move_to_new(hour.times_path, config::probe_times_path);
    }
    // A log is kept aside whole once it is there: its probe times go aside first.
    kept = hours_named(config::pending_log_prefix);
    std::erase_if(kept, [](const kept_hour& hour) {
        const bool stored = stored_already(hour.times_path);
        if (stored) remove_kept(hour);
        return stored;
    });
    // The sample log of an hour stored just before the end, and probe times whose log is gone.
    const bool log = exists(config::sample_log_path);
    if ((log && stored_already(config::probe_times_path)) || (!log && exists(config::probe_times_path)))
        remove_sample_log();
    first_probe_ms();
}
