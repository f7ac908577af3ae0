// Probe times: when each probe of the sample log started, how long its cycle took and how it
// ended, kept in a file beside the log, and the hour's time that they add up to: how long the
// line was down, how long probes went without a reply, and how long probing itself failed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

enum class probe_outcome : char {
    reply = 'R',     // a round-trip time was read
    no_reply = 'N',  // ping ran and got no answer (its exit status 1)
    failed = 'F',    // ping could not probe, or could not be run at all
};

// One line of the probe times: "1689339600123 105 R", or for a failed probe
// "1689339600123 3 F ping: connect: Network is unreachable".
struct probe_time {
    std::int64_t start_ms = 0;  // when the probe started, Unix time in milliseconds
    std::int64_t cycle_ms = 0;  // the probe and the pause after it
    probe_outcome outcome = probe_outcome::reply;
    std::string failure;        // why a failed probe failed
};

// The line of a probe time, with its line end. A failure is cut to one line of printable text.
std::string format_probe_time(const probe_time& time);

// Reads one line, with or without its line end. Empty if it is no probe time, or one of a time
// no clock reads (after the year 9999, or a cycle longer than a week).
std::optional<probe_time> parse_probe_time(const char* line, size_t length);


// The start of the first probe in the probe times at path, or open in file, Unix time in
// milliseconds; empty if there is none.
std::optional<std::int64_t> read_first_probe_ms(const char* path);
std::optional<std::int64_t> read_first_probe_ms(std::FILE* file);


// The top of the local hour after when. Time zones change their offset by whole hours, or at
// whole hours, so an hour of the clock is an hour of real time here.
std::time_t top_of_next_hour(std::time_t when);



// A run of probes without a reply that was still going on when its hour ended.
struct open_run {
    std::int64_t end_ms = 0;
    long long probes = 0;
};

// The time of an hour's probes, added up cycle by cycle. Cycles follow each other when the next
// starts within a second of the end of the one before; a gap between them (the service stopped,
// or the host slept) is measured by none.
struct hour_time {
    std::optional<std::int64_t> first_start_ms, last_end_ms;
    std::int64_t probe_ms = 0;     // covered by the cycles
    std::int64_t down_ms = 0;      // in runs of two or more probes in a row without a reply
    std::int64_t no_reply_ms = 0;  // in every cycle without a reply
    std::optional<std::int64_t> longest_gap_start_ms;
    std::int64_t longest_gap_ms = 0;  // the longest run of probes in a row without a reply
    long long failed = 0;             // probes that could not probe
    std::int64_t failed_ms = 0;
    std::optional<std::string> last_failure;
    // The run of probes without a reply in progress, and the end of the cycle before.
    std::optional<std::int64_t> run_start_ms, run_end_ms;
    long long run_probes = 0, run_probes_before = 0;  // the latter counted in the hour before
    std::optional<std::int64_t> previous_end_ms;
};

// The accounting of an hour whose first probes may continue a run of the hour before.
hour_time start_hour_time(const std::optional<open_run>& continued);

void add_probe_time(hour_time& hour, const probe_time& time);

// Closes the run in progress: counted as down if its probes, with those of the hour before, are
// two or more. Returns it, for the next hour to continue, if it was still going on.
std::optional<open_run> finish_hour_time(hour_time& hour);

// Reads the probe times at path, those beside the sample log, into the hour. Returns false if
// there are none.
bool read_probe_times(hour_time& hour, const char* path);

// The same of the probe times open in file.
void read_probe_times(hour_time& hour, std::FILE* file);
