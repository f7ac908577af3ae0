// Test harness: the real service binary, started in a network namespace of its own with a fake
// ping first on PATH, and the files it works on.
#include "service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "config.hpp"
#include "format-text.hpp"

namespace fs = std::filesystem;

namespace service {
namespace {

const fs::path sandbox = fs::path(config::status_path).parent_path().parent_path();
const fs::path fake_bin = sandbox / "fake-bin";
const fs::path ping_calls = sandbox / "ping-calls";
const fs::path reports = sandbox / "sanitizer-reports";
const fs::path clock_file = sandbox / "clock";
const fs::path launcher_errors = sandbox / "launcher-errors";
// The /dev of a service started with journal: the devices it uses, and a syslog socket of the test's.
const fs::path own_dev = sandbox / "dev";
int journal_socket = -1;
// Read as they come, by a thread of their own: a socket whose queue is full (ten datagrams) would
// hold the service up in its syslog call.
std::mutex journal_mutex;
std::vector<std::string> journal_lines;
std::jthread journal_reader;  // last, so that it ends first

// Takes in the messages that wait on the socket, in order; journal_mutex held.
void take_journal_lines() {
    char message[4096];
    for (ssize_t length; (length = recv(journal_socket, message, sizeof message, MSG_DONTWAIT)) > 0;) {
        // "<29>Jul 14 11:00:00 brindlemoor[812]: text": the text alone.
        const std::string line(message, static_cast<size_t>(length));
        const size_t text = line.find("]: ");
        journal_lines.push_back(text == std::string::npos ? line : line.substr(text + 3));
    }
}

void read_journal(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        pollfd ready{journal_socket, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        const std::lock_guard lock(journal_mutex);
        take_journal_lines();
    }
}

std::vector<pid_t> started;
std::vector<pid_t> launchers;

bool is_running(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// The service processes that have come to this process since their launcher ended.
std::vector<pid_t> orphaned_services() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        if (fs::read_symlink(entry.path() / "exe", gone) != BRINDLEMOOR_BINARY) continue;
        std::istringstream stat(read_file(entry.path() / "stat"));
        std::string pid, command, state;
        pid_t parent = 0;
        stat >> pid >> command >> state >> parent;
        if (parent == getpid()) found.push_back(std::stoi(name));
    }
    return found;
}

}  // namespace

void reset_sandbox() {
    for (const char* path : {config::status_path, config::db_path}) {
        const fs::path dir = fs::path(path).parent_path();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    fs::remove_all(fake_bin);
    fs::create_directories(fake_bin);
    fs::remove(ping_calls);
    fs::remove(clock_file);
    fs::remove_all(reports);
    fs::create_directories(reports);
    journal_reader = {};
    if (journal_socket >= 0) close(journal_socket);
    journal_socket = -1;
    journal_lines.clear();
    fs::remove_all(own_dev);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool file_exists(const std::string& path) { return fs::exists(path); }

void install_fake_command(const std::string& name, const std::string& script) {
    const fs::path command = fake_bin / name;
    write_file(command, "#!/bin/sh\n" + script + "\n");
    fs::permissions(command, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
}

void remove_fake_command(const std::string& name) { fs::remove(fake_bin / name); }

void install_fake_ping(const std::string& script) {
    install_fake_command("ping", "count_call() { n=$(($(cat \"$PING_CALLS\" 2>/dev/null || echo 0) + 1)); "
                                 "echo $n > \"$PING_CALLS.new\" && mv \"$PING_CALLS.new\" \"$PING_CALLS\"; echo $n; }\n" +
                                     script);
}

int fake_ping_calls() {
    const std::string text = read_file(ping_calls);
    return text.empty() ? 0 : std::stoi(text);
}

launch start(const launch_options& options) {
    // Orphaned service processes come to this process, which can then reap them and see
    // their exit status.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The pid file of a service started before would be taken for this one's.
    std::error_code none;
    fs::remove(config::pid_path, none);

    std::vector<std::string> env;
    const std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    env.push_back("PATH=" + (options.no_ping     ? std::string("/nonexistent")
                             : options.real_ping ? path
                                                 : fake_bin.string() + ":" + path));
    env.push_back("PING_CALLS=" + ping_calls.string());
    env.push_back("FAKE_CLOCK=" + clock_file.string());  // for a fake ping that moves the clock
    env.push_back("TZ=UTC");
    // The service has no terminal: its sanitizer reports go to files the test reads.
    // LeakSanitizer cannot work under strace, which traces by ptrace.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:log_path=" + (reports / "asan").string() +
                  (options.close_trace.empty() ? "" : ":detect_leaks=0"));
    env.push_back("UBSAN_OPTIONS=print_stacktrace=1:log_path=" + (reports / "ubsan").string());
    // libfaketime's processes share its clock through a semaphore, which a traced process that
    // strace has stopped can hold: under strace the service was seen to stall for half a minute
    // and more. A traced service runs on the real clock.
    if (options.close_trace.empty()) {
        env.push_back("LD_PRELOAD=" FAKETIME_LIBRARY);
        if (options.movable_clock) {
            // Read anew at every look at the clock. The monotonic clock stays the real one, as
            // it stands still while a host sleeps.
            set_clock(options.fake_time);
            env.push_back("FAKETIME_TIMESTAMP_FILE=" + clock_file.string());
            env.push_back("FAKETIME_NO_CACHE=1");
            env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
        } else {
            env.push_back("FAKETIME=@" + options.fake_time +
                          (options.clock_rate != 1 ? " x" + std::to_string(options.clock_rate) : ""));
        }
        // ping times its round trip by the clock: a faked one gives it nonsense.
        env.push_back("FAKETIME_SKIP_CMDS=ping");
        // The times of files as they are: a test sets a sample log's last change to date it.
        env.push_back("NO_FAKE_STAT=1");
    }
    // The shell that starts the service keeps the last of two settings: the test's own come last.
    env.insert(env.end(), options.env.begin(), options.env.end());

    // A network namespace of its own: no probe can ever leave this host.
    std::vector<std::string> argv = {"/usr/bin/unshare", "--net"};
    if (geteuid() != 0) argv.push_back("--map-root-user");
    std::string setup = "/usr/sbin/ip link set lo up";
    if (options.read_only_db || options.log_dir_kib || options.private_mounts || options.journal)
        argv.push_back("--mount");
    if (options.journal) {
        if (journal_socket < 0) {
            fs::create_directories(own_dev / "shm");
            for (const char* device : {"null", "zero", "urandom"}) write_file(own_dev / device, "");
            journal_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (own_dev / "log").c_str());
            if (bind(journal_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                throw std::runtime_error("cannot bind " + (own_dev / "log").string());
            journal_reader = std::jthread(read_journal);
        }
        for (const char* device : {"null", "zero", "urandom", "shm"})
            setup += " && /usr/bin/mount --bind /dev/" + std::string(device) + " " + (own_dev / device).string();
        setup += " && /usr/bin/mount --rbind " + own_dev.string() + " /dev";
    }
    if (options.read_only_db) {
        const std::string dir = fs::path(config::db_path).parent_path();
        setup += " && /usr/bin/mount --bind " + dir + " " + dir + " && /usr/bin/mount -o remount,ro,bind " + dir;
    }
    if (options.log_dir_kib) {
        const std::string log_dir = fs::path(config::status_path).parent_path();
        setup += " && /usr/bin/mount -t tmpfs -o size=" + std::to_string(options.log_dir_kib) + "k tmpfs " + log_dir +
                 " && printf RUN > " + config::status_path;
        if (options.db_on_log_disk) {
            const std::string db_dir = fs::path(config::db_path).parent_path(), on_disk = log_dir + "/.db";
            setup += " && mkdir " + on_disk + " && cp -a " + db_dir + "/. " + on_disk + " && /usr/bin/mount --bind " +
                     on_disk + " " + db_dir;
        }
    }
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", setup + " && exec \"$@\"", "sh"});
    if (!options.close_trace.empty()) {
        // -D: the tracer is no parent of the launcher, whose exit status stays the test's to see.
        // -b execve: it lets go of the probes' shells as they start, and follows the service alone;
        // following them too, it was seen to outlive the service by half a minute, once in 60 runs.
        argv.insert(argv.end(), {"/usr/bin/strace", "-D", "-f", "-b", "execve", "-q", "-e", "trace=close,close_range",
                                 "-o", options.close_trace});
    }
    argv.push_back(BRINDLEMOOR_BINARY);
    // Made before the fork: the child of a process with threads (the journal's reader) may only
    // make calls that are safe after a fork. An allocation is not: it waits forever for a lock
    // that another thread held at the fork.
    std::vector<char*> args, envp;
    for (std::string& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    for (std::string& variable : env) envp.push_back(variable.data());
    envp.push_back(nullptr);

    const pid_t launcher = fork();
    if (launcher == 0) {
        dup2(open(launcher_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), STDERR_FILENO);
        umask(options.mask);
        if (options.open_files_limit) {
            const rlimit limit{options.open_files_limit, options.open_files_limit};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (!options.inherited_file.empty()) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            dup2(open(options.inherited_file.c_str(), O_RDWR | O_CREAT, 0600), static_cast<int>(limit.rlim_cur - 1));
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    launchers.push_back(launcher);
    int status = 0;
    waitpid(launcher, &status, 0);
    launch result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, -1, read_file(launcher_errors),
                  read_file(config::pid_path)};

    for (int tries = 0; tries < 200 && result.daemon < 0; ++tries) {
        std::string text = read_file(config::pid_path);
        // A log directory of its own is seen only through the service's eyes.
        if (options.log_dir_kib)
            for (pid_t orphan : orphaned_services()) text = read_file(seen_by(orphan, config::pid_path));
        if (!text.empty()) result.daemon = std::stoi(text);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (result.daemon > 0) started.push_back(result.daemon);
    return result;
}

std::vector<std::string> journal() {
    const std::lock_guard lock(journal_mutex);
    if (journal_socket >= 0) take_journal_lines();
    return journal_lines;
}

std::vector<std::string> journal_lines_from(const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& line : journal())
        if (line.starts_with(start)) found.push_back(line);
    return found;
}

namespace {
void write_clock(const std::string& setting) {
    const fs::path next = clock_file.string() + ".new";
    write_file(next, setting + "\n");
    fs::rename(next, clock_file);
}
}  // namespace

void set_clock(const std::string& local_time) { write_clock("@" + local_time); }

void set_clock_utc(long long ms) {
    // libfaketime's offset from the real clock, in seconds.
    const long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    write_clock(format_text("%+.3f", (ms - now_ms) / 1000.0));
}

int wait_for_exit(pid_t daemon, std::chrono::seconds timeout) {
    int status = 0;
    if (daemon > 0 && wait_until([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }, timeout))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (daemon > 0) {
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
    }
    return -1;
}

bool wait_for_orphans(std::chrono::seconds timeout) {
    return wait_until([] { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }, timeout);
}

int wait_for_unknown_exit(std::chrono::seconds timeout) {
    int status = 0;
    if (wait_until([&] { return waitpid(-1, &status, WNOHANG) > 0; }, timeout))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return -1;
}

bool wait_for_lines(const std::string& path, size_t count, std::chrono::seconds timeout) {
    return wait_until([&] { return read_lines(path).size() >= count; }, timeout);
}

bool wait_for_records(size_t count, std::chrono::seconds timeout) {
    return wait_for_lines(config::sample_log_path, count, timeout);
}

int stop(pid_t daemon) {
    write_file(config::status_path, "STOP");
    return wait_for_exit(daemon);
}

std::string seen_by(pid_t pid, const std::string& path) { return "/proc/" + std::to_string(pid) + "/root" + path; }

std::string in_mounts_of(pid_t pid) { return "nsenter --target " + std::to_string(pid) + " --mount "; }

bool make_read_only_for(pid_t daemon, const std::string& dir) {
    const std::string in_service = in_mounts_of(daemon);
    return std::system((in_service + "mount --bind " + dir + " " + dir + " && " + in_service +
                        "mount -o remount,ro,bind " + dir).c_str()) == 0;
}

void kill_leftover() {
    // Also those that wrote no pid file where the test could read it.
    const std::vector<pid_t> orphans = orphaned_services();
    started.insert(started.end(), orphans.begin(), orphans.end());
    for (pid_t pid : started) {
        if (is_running(pid)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    started.clear();
    // libfaketime shares its clock through a semaphore and shared memory named after the first
    // process that loads it, the launcher, which execs the service and so never removes them.
    for (pid_t launcher : launchers) {
        for (const char* name : {"/dev/shm/faketime_shm_", "/dev/shm/sem.faketime_sem_"})
            fs::remove(name + std::to_string(launcher));
    }
    launchers.clear();
}

std::vector<std::string> kept_aside() {
    const fs::path prefix = config::pending_log_prefix;
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(prefix.parent_path()))
        if (entry.path().filename().string().starts_with(prefix.filename().string())) found.push_back(entry.path());
    std::ranges::sort(found);
    return found;
}

std::vector<std::string> sanitizer_reports() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(reports)) found.push_back(read_file(entry.path()));
    return found;
}

report_table table_in_use = report_table::schema;

std::string PrintToString(report_table table) { return table == report_table::schema ? "schema" : "operators"; }

// Names that only quoting reads as themselves, and no declared types: every value stays as the
// service wrote it.
const std::string operators_table = "CREATE TABLE HourlyReport (\"the \"\"slowest\"\" ms\", fastest, \"mean ms\", "
                                    "slow, lost, answered, day, \"hour of day\");";

void create_report_table(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const std::string sql = (table_in_use == report_table::operators ? operators_table : "") + read_file(BRINDLEMOOR_SCHEMA);
    char* message = nullptr;
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string why = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    if (result != SQLITE_OK) throw std::runtime_error("cannot create the tables of " + path + ": " + why);
}

void leave_hot_journal(const std::string& path) {
    const pid_t writer = fork();
    if (writer == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // A one-page cache spills the new pages into the database file before the commit.
        sqlite3_exec(db, "PRAGMA cache_size = 1; BEGIN; CREATE TABLE scratch (b);"
                         "INSERT INTO scratch VALUES (zeroblob(1000000))", nullptr, nullptr, nullptr);
        _exit(0);
    }
    waitpid(writer, nullptr, 0);
    if (!fs::exists(path + "-journal")) throw std::runtime_error("no journal left behind in " + path);
}

namespace {

// Every row the query gives of the report database, each made by make_row from the statement.
template <typename Row, typename Make>
std::vector<Row> query_rows(const char* query, Make make_row, const std::string& path = config::db_path) {
    sqlite3* db = nullptr;
    std::vector<Row> rows;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // A read that meets the service committing waits for it, as the report does.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, query, -1, &statement, nullptr);
        while (statement && sqlite3_step(statement) == SQLITE_ROW) rows.push_back(make_row(statement));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

std::optional<double> real(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(statement, column);
}

}  // namespace

std::vector<report_row> read_report_rows() {
    return query_rows<report_row>("SELECT * FROM HourlyReport ORDER BY rowid", [](sqlite3_stmt* statement) {
        return report_row{real(statement, 0), real(statement, 1), real(statement, 2), sqlite3_column_int(statement, 3),
                          sqlite3_column_int(statement, 4), sqlite3_column_int(statement, 5),
                          reinterpret_cast<const char*>(sqlite3_column_text(statement, 6)),
                          sqlite3_column_int(statement, 7)};
    });
}

std::vector<distribution_row> read_distribution_rows() {
    return query_rows<distribution_row>("SELECT * FROM HourlyDistribution ORDER BY rowid", [](sqlite3_stmt* statement) {
        return distribution_row{sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1),
                                sqlite3_column_int64(statement, 2), real(statement, 3), real(statement, 4),
                                real(statement, 5), real(statement, 6), real(statement, 7), real(statement, 8),
                                reinterpret_cast<const char*>(sqlite3_column_text(statement, 9))};
    });
}

std::vector<std::string> query(const std::string& sql, const std::string& path) {
    return query_rows<std::string>(
        sql.c_str(),
        [](sqlite3_stmt* statement) {
            std::string row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const unsigned char* text = sqlite3_column_text(statement, column);
                row += (column ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
            }
            return row;
        },
        path);
}

long long utc_ms(const std::string& time) {
    std::tm when{};
    strptime(time.c_str(), "%Y-%m-%d %H:%M:%S", &when);
    return static_cast<long long>(timegm(&when)) * 1000;
}

std::string utc_text(long long ms) {
    const std::time_t seconds = ms / 1000;
    std::tm when{};
    gmtime_r(&seconds, &when);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &when);
    return text;
}

bool wait_for_rows(size_t count, std::chrono::seconds timeout) {
    return wait_until([&] { return read_report_rows().size() >= count; }, timeout);
}

void service_test::SetUp() {
    reset_sandbox();
    install_fake_ping(counting_ping);
}

void service_test::TearDown() {
    kill_leftover();
    for (const std::string& report : sanitizer_reports()) ADD_FAILURE() << report;
}

}  // namespace service
