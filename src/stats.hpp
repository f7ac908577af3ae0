// Latency samples: extraction from the probe output, the sample log, and its hourly summary.
#pragma once

#include <optional>
#include <string>

// Returns the text between "time=" and " ms" on the first matching line of the probe output,
// followed by a newline; nullopt if the file cannot be read or no line matches.
std::optional<std::string> get_ping_from_temp_log();

// Appends one record to the sample log: the latency text, or "LOSS" and a newline when there is
// none. The record is appended whole or not at all. Reports on standard error, and loses the
// record, if the log cannot be opened or written.
void write_ping_log(std::optional<std::string> latency);

// Condenses the sample log into the hourly summary and stores it as one row. Reports on standard
// error, and stores nothing, if the log cannot be read.
void set_stats_ping();
