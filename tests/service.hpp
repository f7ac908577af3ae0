// Test harness: the real service binary, started in a network namespace of its own with a fake
// ping first on PATH, and the files it works on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace service {

// Empties the service's two directories (creating them if needed) and the fake ping's state.
void reset_sandbox();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
std::vector<std::string> read_lines(const std::string& path);
bool file_exists(const std::string& path);

// Installs a fake ping whose body is this shell script text. Its calls are counted in
// $PING_CALLS, a file of the sandbox, which the script may read after "calls=$(count_call)".
void install_fake_ping(const std::string& script);
int fake_ping_calls();

struct launch_options {
    std::vector<std::string> env = {};  // added to the environment, NAME=value; TZ defaults to UTC
    std::string fake_time = {};         // a local start time for the clock, "2023-07-14 14:59:58"
    mode_t mask = 022;             // the launcher's file-mode mask
    bool real_ping = false;        // leave the fake ping off PATH
};

struct launch {
    int launcher_status;  // exit status of the launching process
    pid_t daemon;         // the background process, from the pid file; -1 if none appeared
};

// Starts the service and waits for its launcher to end and its pid file to appear.
launch start(const launch_options& options = {});

// Waits for the background process to end. Returns its exit status, or -1 after the timeout,
// in which case the process is killed.
int wait_for_exit(pid_t daemon, std::chrono::seconds timeout = std::chrono::seconds(10));

// Waits until the sample log holds at least count records; false after the timeout.
bool wait_for_records(size_t count, std::chrono::seconds timeout = std::chrono::seconds(10));

// Writes STOP into the control file and waits for the service to end; returns its exit status.
int stop(pid_t daemon);

// Kills any service process still running; for a test's TearDown.
void kill_leftover();

// Sanitizer reports written by service processes since the sandbox was reset.
std::vector<std::string> sanitizer_reports();

// Creates the report database with table HourlyReport from the schema.
void create_report_table();

struct report_row {
    std::optional<double> maximum, minimum, mean;  // nullopt: SQL NULL
    int over_100, losses, valid;
    std::string date;
    int hour;
};

// Every row of table HourlyReport, in the order stored.
std::vector<report_row> read_report_rows();

}  // namespace service
