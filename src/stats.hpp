// Latency samples: extraction from the probe output, the sample log and its probe times, and the
// hourly statistics stored from them.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "hour-record.hpp"
#include "probe-times.hpp"

// Returns the text between "time=" and " ms" on the first matching line of the probe output,
// followed by a newline; nullopt if the file cannot be read or no line matches.
std::optional<std::string> get_ping_from_temp_log();

// Appends one record to the sample log: the latency text, or "LOSS" and a newline when there is
// none. The record is appended whole or not at all. Reports on standard error, and loses the
// record, if the log cannot be opened or written.
void write_ping_log(std::optional<std::string> latency);

// Appends one probe time to the file beside the sample log, whole or not at all. Reports on
// standard error, and loses the line, if the file cannot be written.
void write_probe_time(const probe_time& time);

// The start of the sample log's first probe: read from its probe times once for each file the log
// is. A log from before the probe times were kept dates from its last change as the first call
// finds it, which must come before the service appends to it. Empty without a sample log.
std::optional<std::int64_t> first_probe_ms();

// When the hour of the sample log is over: the top of the hour after its first probe. Its row is
// stamped with it. Empty without a sample log.
std::optional<std::time_t> sample_log_hour_end();

// Forgets the sample log's first probe, once the log and its probe times are gone: a new log may
// come to the same inode number.
void forget_first_probe();

// Reads the sample log at log_path and the probe times at times_path as one hour, whose first
// probes may continue a run without a reply of the hour before; going_on is then the run still
// going on at its end. Reports on standard error, and gives nothing, if the log cannot be read.
std::optional<hour_record> read_hour(const char* log_path, const char* times_path,
                                     const std::optional<open_run>& continued, std::optional<open_run>& going_on);

// Stores the hour as one row of HourlyReport stamped with the local date and hour of when, and
// its distribution and the time of its probes as one row of HourlyDistribution stamped with when,
// both in one transaction, waiting at most busy_timeout_ms for the database. Stores no
// distribution if the hourly row could not be stored. Returns SQLite's result code, 0 when the
// hourly row is stored; last_store_failure() then says why not.
int store_hour(const hour_record& hour, std::time_t when, int busy_timeout_ms);
const std::string& last_store_failure();

// "2024-3-5 15:00": the row stamped with the local date and hour of when.
std::string row_label(std::time_t when);

// "14:53:30", the local time of a moment in Unix milliseconds; "2024-3-5 14:53:30" where it is not
// today.
std::string moment_label(std::int64_t ms);

// "31420 replies, 12 lost probes and 3 failed probes, 0.0 % lost, 0.0 s down": the line's losses
// apart from the probes that could not probe.
std::string describe_hour(const hour_record& hour);

// Stores the sample log and its probe times as the hour stamped with when, continuing the run
// without a reply that the last hour ended in, and says so in the journal. Returns SQLite's result
// code, 0 when stored, or SQLITE_NOTFOUND, having reported on standard error, if there is no log
// to read.
int store_sample_log_as_hour(std::time_t when);

// The stamp of the sample log's row: the top of the hour after its first probe, which is when its
// hour is over; now where there is no log.
std::time_t sample_log_row_stamp();

// Stores the sample log as the hour stamped with sample_log_row_stamp().
int set_stats_ping();
