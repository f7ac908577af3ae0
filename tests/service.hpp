// Test harness: the real service binary, started in a network namespace of its own with a fake
// ping first on PATH, and the files it works on.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "config.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace service {

inline const std::string reply_line = "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=";

// A fake ping body that replies with the number of its call plus a half: 1.5, 2.5, ... so that
// records show their order.
inline const std::string counting_ping = "n=$(count_call)\n"
                                         "echo 'PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.'\n"
                                         "echo \"" + reply_line + "$n.5 ms\"\n";

// A time zone with summer time, so that local time differs from UTC.
inline const std::vector<std::string> berlin = {"TZ=Europe/Berlin"};

// Empties the service's two directories (creating them if needed) and the fake ping's state.
void reset_sandbox();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
std::vector<std::string> read_lines(const std::string& path);
bool file_exists(const std::string& path);

// Installs a fake ping whose body is this shell script text. Its calls are counted in
// $PING_CALLS, a file of the sandbox, which the script may read after "calls=$(count_call)"; it
// may move a movable clock by writing "@<local time>" to $FAKE_CLOCK.
void install_fake_ping(const std::string& script);
int fake_ping_calls();

// Installs, or removes, a fake command of this shell script text first on the service's PATH.
void install_fake_command(const std::string& name, const std::string& script);
void remove_fake_command(const std::string& name);

// Where the service's clock starts unless a test needs a given hour: far from the top of the
// hour, so that the hour gate stays shut whenever the suite runs.
inline const std::string mid_hour = "2023-07-14 10:20:00";

struct launch_options {
    std::vector<std::string> env = {};  // added to the environment, NAME=value; TZ defaults to UTC
    std::string fake_time = mid_hour;   // the local time the service's clock starts at
    int clock_rate = 1;            // how many times faster than real time its clock, and its sleeps, go
    bool movable_clock = false;    // set_clock() can move the service's clock while it runs
    bool journal = false;          // its syslog lines go to journal(), through a /dev of its own
    bool private_mounts = false;   // a mount namespace of its own, seen_by() the test
    mode_t mask = 022;             // the launcher's file-mode mask
    bool real_ping = false;        // leave the fake ping off PATH
    bool no_ping = false;          // nothing at all on PATH
    bool read_only_db = false;     // the database directory mounted read-only
    int log_dir_kib = 0;           // if not 0, the log directory is a tmpfs of this size, holding RUN
    bool db_on_log_disk = false;   // with log_dir_kib: the database directory, as it was, on that tmpfs too
    rlim_t open_files_limit = 0;   // if not 0, the launcher's limit on open files
    std::string inherited_file = {};  // if set, open in the launcher at its highest descriptor
    // If set, strace writes the close calls of the launcher and the service here; the clock is
    // then the real one, so the test must not depend on the hour.
    std::string close_trace = {};
};

struct launch {
    int launcher_status;          // exit status of the launching process
    pid_t daemon;                 // the background process, from the pid file; -1 if none appeared
    std::string launcher_errors;  // what the launcher wrote on standard error
    std::string pid_file_at_exit;  // the pid file as the launcher's end found it
};

// Starts the service and waits for its launcher to end and its pid file to appear.
launch start(const launch_options& options = {});

// Moves the clock of a service started with movable_clock to this local time, from where it
// goes on.
void set_clock(const std::string& local_time);

// The same, to a moment given in milliseconds since the epoch: where summer time ends, a local
// time of the hour the clocks repeat names two moments.
void set_clock_utc(long long ms);

// The syslog messages of services started with journal since the sandbox was reset, without their
// syslog header.
std::vector<std::string> journal();

// Those of them that begin with start.
std::vector<std::string> journal_lines_from(const std::string& start);

// Waits for the background process to end. Returns its exit status, or -1 after the timeout,
// in which case the process is killed.
int wait_for_exit(pid_t daemon, std::chrono::seconds timeout = std::chrono::seconds(10));

// Waits until every process that a killed service left behind (its probe's shell and ping, and
// the like) has ended; false after the timeout.
bool wait_for_orphans(std::chrono::seconds timeout = std::chrono::seconds(10));

// Waits for a background process whose pid is unknown (it wrote no pid file) to end. Returns
// its exit status, or -1 if none ended before the timeout.
int wait_for_unknown_exit(std::chrono::seconds timeout = std::chrono::seconds(10));

// Waits until the file at path holds at least count lines; false after the timeout.
bool wait_for_lines(const std::string& path, size_t count, std::chrono::seconds timeout = std::chrono::seconds(10));

// Waits until the sample log holds at least count records; false after the timeout.
bool wait_for_records(size_t count, std::chrono::seconds timeout = std::chrono::seconds(10));

// Writes STOP into the control file and waits for the service to end; returns its exit status.
int stop(pid_t daemon);

// The path as the process sees it in its own mount namespace.
std::string seen_by(pid_t pid, const std::string& path);

// The start of a shell command that runs the rest in the mount namespace of the process.
std::string in_mounts_of(pid_t pid);

// Makes dir read-only for the service alone, in the mounts of its own that private_mounts gave
// it: whether it could. Unmounting dir there makes it writable again.
bool make_read_only_for(pid_t daemon, const std::string& dir);

// Kills any service process still running, and removes what libfaketime left of the services
// started; for a test's TearDown.
void kill_leftover();

// The sample logs of the hours kept aside, by name.
std::vector<std::string> kept_aside();

// Sanitizer reports written by service processes since the sandbox was reset.
std::vector<std::string> sanitizer_reports();

// The operator's table HourlyReport: as the schema makes it, or made beforehand by an operator with
// names of their own and no declared types.
enum class report_table { schema, operators };
std::string PrintToString(report_table table);  // "schema" or "operators", for test names

// The table that create_report_table makes: the schema's, unless a store_test says otherwise.
extern report_table table_in_use;

// The operator's CREATE TABLE statement of HourlyReport.
extern const std::string operators_table;

// Creates the report database at path with table HourlyReport as table_in_use, and the service's
// own tables from the schema.
void create_report_table(const std::string& path = config::db_path);

// Leaves the database at path as a writer killed in mid-transaction does: its changes half
// written, and a hot journal that only a read-write connection can roll back.
void leave_hot_journal(const std::string& path);

struct report_row {
    std::optional<double> maximum, minimum, mean;  // nullopt: SQL NULL
    int over_100, loss_records, valid;
    std::string date;
    int hour;
};

// Every row of table HourlyReport, in the order stored.
std::vector<report_row> read_report_rows();

struct distribution_row {
    long long report_rowid, stamp_utc, utc_offset_s;
    std::optional<double> median, p90, p95, p99, stddev, jitter;  // nullopt: SQL NULL
    std::string histogram;
};

// Every row of table HourlyDistribution, in the order stored.
std::vector<distribution_row> read_distribution_rows();

// The rows that a query of the report database, or of the one at path, gives, each as its
// columns' text joined by '|', NULL as nothing, as sqlite3 prints them.
std::vector<std::string> query(const std::string& sql, const std::string& path = config::db_path);

// Unix time in milliseconds of a local time such as "2023-07-14 10:30:00" read as UTC, and back.
long long utc_ms(const std::string& time);
std::string utc_text(long long ms);

// Waits until table HourlyReport holds at least count rows; false after the timeout.
bool wait_for_rows(size_t count, std::chrono::seconds timeout = std::chrono::seconds(10));

// Waits until done() is true; false after the timeout.
template <typename Done>
bool wait_until(Done done, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Fixture of tests on the service's files: a fresh sandbox before and after.
class sandbox_test : public testing::Test {
protected:
    void SetUp() override { reset_sandbox(); }
    void TearDown() override { reset_sandbox(); }
};

// Fixture of the black-box tests: a fresh sandbox with the counting fake ping; no service left
// running and no sanitizer report afterwards.
class service_test : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A fixture whose tests each run on both kinds of table HourlyReport, as tests of the store do.
template <typename Fixture>
class on_both_tables : public Fixture, public testing::WithParamInterface<report_table> {
protected:
    void SetUp() override {
        table_in_use = this->GetParam();
        Fixture::SetUp();
    }
    void TearDown() override {
        Fixture::TearDown();
        table_in_use = report_table::schema;
    }
};
using store_test = on_both_tables<service_test>;

// Runs the tests of a suite of such a fixture on both tables.
#define STORE_TESTS(suite) \
    INSTANTIATE_TEST_SUITE_P(Tables, suite, testing::Values(service::report_table::schema, \
                                                            service::report_table::operators), \
                             [](const auto& info) { return service::PrintToString(info.param); })

}  // namespace service
