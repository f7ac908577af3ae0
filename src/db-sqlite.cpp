// Report store: the one connection to the report database and the hourly row.
#include "db-sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <tuple>
#include <vector>

#include "config.hpp"
#include "format-text.hpp"
#include "report-table.hpp"
#include "schema.hpp"
#include "sqlite-handles.hpp"
#include "utils.hpp"

namespace {

constexpr const char* db_filename = config::db_path;
db_ptr db;
struct stat db_file {};  // the file that db has open, as its path named it then

std::string failure;  // why the last connect failed

// The file's mark as brindlemoor's, "brmo", and the layout of its tables that this version makes:
// 1 was HourlyReport alone, 2 added HourlyDistribution, 3 the time of the hour's probes and the
// values that tie a distribution to its row, 4 indexes on when each hour was stored and when its
// first probe started, 5 the outages, 6 the probes of an hour dropped for want of room to hold
// them, and the outages' lengths indexed.
constexpr int application_id = 0x62726d6f;
constexpr int layout = 6;

int pragma_value(const char* name) {
    return static_cast<int>(integer_of(db.get(), std::string("PRAGMA ") + name).value_or(0));
}

// Makes what the schema has and the file lacks: its tables, the columns added to our own tables
// since, and its indexes. HourlyReport is the operator's: made where it is missing, never changed.
// A distribution stored before it named its row's hour and counts takes them from the row its
// report_rowid names; only now, before any VACUUM could renumber the rows, is that still the right
// one. Returns SQLite's result code.
int bring_to_schema() {
    sqlite3* memory = nullptr;
    sqlite3_open(":memory:", &memory);
    const db_ptr schema(memory);
    if (sqlite3_exec(memory, schema_sql, nullptr, nullptr, nullptr) != SQLITE_OK) return SQLITE_INTERNAL;
    const auto definition = [&](const std::string& name) {
        return texts_of(memory, "SELECT sql FROM sqlite_master WHERE name = '" + name + "'").front() + ";";
    };
    std::string changes;
    for (const std::string& table : texts_of(memory, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
        const std::vector<std::string> has =
            texts_of(db.get(), "SELECT name FROM pragma_table_info('" + table + "')");
        if (has.empty()) {
            changes += definition(table);
            continue;
        }
        if (table == "HourlyReport") continue;
        for (const std::string& column :
             texts_of(memory, "SELECT name || ' ' || type FROM pragma_table_info('" + table + "')")) {
            if (std::ranges::find(has, column.substr(0, column.find(' '))) == has.end())
                changes += "ALTER TABLE " + table + " ADD COLUMN " + column + ";";
        }
    }
    std::vector<std::string> row = hourly_report_columns(db.get());
    if (row.empty()) row = hourly_report_columns(memory);
    changes += "UPDATE HourlyDistribution SET (report_date, report_hour, replies, losses) = (SELECT r." +
               row[date_position] + ", r." + row[hour_position] + ", r." + row[replies_position] + ", r." +
               row[loss_records_position] +
               " FROM HourlyReport AS r WHERE r.rowid = HourlyDistribution.report_rowid) WHERE report_date IS NULL;";
    const std::vector<std::string> indexes = texts_of(db.get(), "SELECT name FROM sqlite_master WHERE type = 'index'");
    for (const std::string& index : texts_of(memory, "SELECT name FROM sqlite_master WHERE type = 'index'"))
        if (std::ranges::find(indexes, index) == indexes.end()) changes += definition(index);
    return sqlite3_exec(db.get(), changes.c_str(), nullptr, nullptr, nullptr);
}

// Brings the file's tables up to this version's layout, in one transaction with the mark of
// that layout. A file of another program's, or of a newer layout, is left as it is.
int bring_up_to_date() {
    const int id = pragma_value("application_id"), found = pragma_value("user_version");
    if (id != 0 && id != application_id) {
        failure = format_text("%s is no brindlemoor database (its application id is %d): it is left as it is",
                              db_filename, id);
        return SQLITE_NOTADB;
    }
    if (id == application_id && found > layout) {
        failure = format_text("%s has layout %d, newer than this brindlemoor knows (%d): it is left as it is",
                              db_filename, found, layout);
        return SQLITE_ERROR;
    }
    // The service stores its eight values by position: a table of another width takes none.
    if (const size_t width = hourly_report_columns(db.get()).size(); width != 0 && width != hourly_report_width) {
        failure = format_text("table HourlyReport of %s has %zu columns: brindlemoor stores its rows in exactly %d, "
                              "by position, and leaves the table as it is", db_filename, width, hourly_report_width);
        return SQLITE_MISMATCH;
    }
    // Up to date, and its tables still there: nothing to write.
    const std::vector<std::string> tables = texts_of(
        db.get(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                  "name IN ('HourlyReport', 'HourlyDistribution', 'Outage')");
    if (id == application_id && found == layout && tables == std::vector<std::string>{"3"}) return SQLITE_OK;
    int result = sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) result = bring_to_schema();
    if (result == SQLITE_OK)
        result = sqlite3_exec(db.get(), format_text("PRAGMA application_id = %d; PRAGMA user_version = %d; COMMIT",
                                                    application_id, layout).c_str(), nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        failure = format_text("cannot bring %s up to date: %s", db_filename, sqlite3_errmsg(db.get()));
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return result;
    }
    if (id != application_id || found != layout) {
        if (id == application_id) syslog(LOG_NOTICE, "brought %s from layout %d to %d", db_filename, found, layout);
        else syslog(LOG_NOTICE, "made the tables of %s, layout %d", db_filename, layout);
    }
    return SQLITE_OK;
}

// A VACUUM, or a .dump and its restore, renumber the rows of HourlyReport, and the distributions'
// report_rowid then names other rows, by which the report finds a window's rows quickly: pairs each
// distribution anew with the first row of its date, hour, replies and losses not yet paired, in the
// order both were stored. Returns SQLite's result code.
int pair_distributions() {
    // Without the operator's table as it must be, nothing is stored, and nothing is to pair.
    const std::vector<std::string> row = hourly_report_columns(db.get());
    if (row.size() != hourly_report_width || distributions_name_their_rows(db.get())) return SQLITE_OK;
    using values = std::tuple<std::string, std::string, std::string, std::string>;
    const auto text = [](sqlite3_stmt* statement, int column) {
        const unsigned char* value = sqlite3_column_text(statement, column);
        return std::string(value ? reinterpret_cast<const char*>(value) : "");
    };
    int result = sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    std::map<values, std::deque<sqlite3_int64>> rows;
    const statement_ptr reports = prepare(db.get(), "SELECT rowid, " + row[date_position] + ", " + row[hour_position] +
                                                        ", " + row[replies_position] + ", " +
                                                        row[loss_records_position] + " FROM HourlyReport ORDER BY rowid");
    while (result == SQLITE_OK && reports && sqlite3_step(reports.get()) == SQLITE_ROW)
        rows[{text(reports.get(), 1), text(reports.get(), 2), text(reports.get(), 3), text(reports.get(), 4)}].push_back(
            sqlite3_column_int64(reports.get(), 0));
    const statement_ptr distributions = prepare(db.get(), "SELECT rowid, report_rowid, report_date, report_hour, "
                                                          "replies, losses FROM HourlyDistribution ORDER BY rowid");
    const statement_ptr update = prepare(db.get(), "UPDATE HourlyDistribution SET report_rowid = ? WHERE rowid = ?");
    long long paired = 0;
    while (result == SQLITE_OK && distributions && update && sqlite3_step(distributions.get()) == SQLITE_ROW) {
        sqlite3_stmt* d = distributions.get();
        std::deque<sqlite3_int64>& candidates = rows[{text(d, 2), text(d, 3), text(d, 4), text(d, 5)}];
        if (candidates.empty()) continue;
        const sqlite3_int64 rowid = candidates.front();
        candidates.pop_front();
        if (rowid == sqlite3_column_int64(d, 1)) continue;
        sqlite3_bind_int64(update.get(), 1, rowid);
        sqlite3_bind_int64(update.get(), 2, sqlite3_column_int64(d, 0));
        if (sqlite3_step(update.get()) != SQLITE_DONE) result = sqlite3_errcode(db.get());
        sqlite3_reset(update.get());
        ++paired;
    }
    if (result == SQLITE_OK) result = sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        failure = format_text("cannot pair the distributions of %s with their rows: %s", db_filename,
                              sqlite3_errmsg(db.get()));
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return result;
    }
    syslog(LOG_NOTICE, "paired %lld distributions of %s anew with their rows, renumbered since they were stored",
           paired, db_filename);
    return SQLITE_OK;
}

// True while the database path still names the file that db has open. A backup restored by
// renaming a copy over the path, or a deleted file, makes it false. An open file keeps its inode
// number, so device and inode tell it from any other.
bool path_names_open_file() {
    struct stat now {};
    return db && stat(db_filename, &now) == 0 && now.st_dev == db_file.st_dev && now.st_ino == db_file.st_ino;
}

}  // namespace

int db_connect() {
    sqlite3* connection = nullptr;
    int result = sqlite3_open(db_filename, &connection);
    db.reset(connection);
    if (result != SQLITE_OK) {
        failure = format_text("cannot open %s: %s", db_filename, db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(result));
        // SQLite hands out a handle even when the open fails: release it at once.
        db.reset();
        return result;
    }
    // A file the service may not write opens read-only without a word: every hour would fail.
    if (sqlite3_db_readonly(db.get(), "main") == 1) {
        failure = format_text("cannot write %s: %s", db_filename, sqlite3_errstr(SQLITE_READONLY));
        db.reset();
        return SQLITE_READONLY;
    }
    sqlite3_busy_timeout(db.get(), hour_busy_timeout_ms);
    if (stat(db_filename, &db_file) != 0) db_file = {};
    // One read rolls back what a writer killed in mid-transaction left behind (a hot journal).
    // Until then every read-only reader, the report among them, would fail.
    const std::string journal = std::string(db_filename) + "-journal";
    const bool hot = access(journal.c_str(), F_OK) == 0;
    result = sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK && hot && access(journal.c_str(), F_OK) != 0)
        syslog(LOG_NOTICE, "rolled back the write that an interrupted writer left in %s", journal.c_str());
    if (result != SQLITE_OK) failure = format_text("cannot read %s: %s", db_filename, sqlite3_errmsg(db.get()));
    if (result == SQLITE_OK) result = bring_up_to_date();
    if (result == SQLITE_OK) result = pair_distributions();
    if (result != SQLITE_OK) db.reset();
    return result;
}

const std::string& db_failure() { return failure; }

std::string db_error() { return db ? sqlite3_errmsg(db.get()) : failure; }

void db_disconnect() { db.reset(); }

std::string format_row_date(const std::tm& when) {
    return format_text("%d-%d-%d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday);
}

std::string format_hourly_report(int over_100, int loss_records, int valid, double mean, double maximum,
                                 double minimum, const std::tm& when) {
    // Without a valid reply the mean is 0/0: the hour is stored with unknown latencies.
    const std::string latencies =
        valid > 0 ? format_text("%lf,%lf,%lf", maximum, minimum, mean) : "NULL,NULL,NULL";
    return format_text("INSERT INTO HourlyReport VALUES (%s,%d,%d,%d,'%s',%d)", latencies.c_str(), over_100,
                       loss_records, valid, format_row_date(when).c_str(), when.tm_hour);
}

int db_begin_hour(int busy_timeout_ms) {
    if (!path_names_open_file()) {
        const bool gone = access(db_filename, F_OK) != 0;
        const int result = db_connect();
        if (result != SQLITE_OK) return result;
        syslog(LOG_NOTICE, gone ? "%s was gone: made it anew" : "%s was replaced: opened the new file", db_filename);
    }
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    // A VACUUM while the service runs renumbers the rows too.
    pair_distributions();
    return sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
}

bool db_takes_nothing_now(int result) {
    switch (result & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
        return true;
    default:
        return false;
    }
}

bool db_holds_hour_from(std::int64_t first_probe_ms) {
    // Stored as these seconds were computed: the same double, to the bit.
    return integer_of(db.get(), "SELECT 1 FROM HourlyDistribution WHERE first_probe_utc = ?",
                      static_cast<double>(first_probe_ms) / 1000)
        .has_value();
}

int db_commit_hour() { return sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr); }

void db_rollback_hour() {
    if (!db || sqlite3_get_autocommit(db.get())) return;  // no transaction, or SQLite has rolled it back
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

int insert_hourly_report(int over_100, int loss_records, int valid, double mean, double maximum, double minimum) {
    return insert_hourly_report_at(std::time(nullptr), over_100, loss_records, valid, mean, maximum, minimum);
}

int insert_hourly_report_at(std::time_t when, int over_100, int loss_records, int valid, double mean, double maximum,
                            double minimum) {
    std::tm local{};
    if (!localtime_r(&when, &local)) return SQLITE_ERROR;
    const std::string statement = format_hourly_report(over_100, loss_records, valid, mean, maximum, minimum, local);
    return sqlite3_exec(db.get(), statement.c_str(), nullptr, nullptr, nullptr);
}

int insert_hourly_distribution(const hour_record& hour, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    const hour_distribution& d = hour.distribution;
    const std::optional<probe_time_columns>& time = d.time;
    const auto timed = [&](double probe_time_columns::*column) {
        return time ? std::optional(*time.*column) : std::nullopt;
    };
    // A failure takes back this row alone: the hour's row of HourlyReport stays.
    sqlite3_exec(db.get(), "SAVEPOINT distribution", nullptr, nullptr, nullptr);
    const statement_ptr statement = prepare(
        db.get(),
        "INSERT INTO HourlyDistribution (report_rowid, stamp_utc, utc_offset_s, median_latency_ms, p90_latency_ms, "
        "p95_latency_ms, p99_latency_ms, stddev_latency_ms, jitter_ms, histogram, first_probe_utc, last_probe_utc, "
        "probe_s, down_s, no_reply_s, longest_gap_start_utc, longest_gap_s, failed_probes, failed_s, last_failure, "
        "min_latency_ms, report_date, report_hour, replies, losses, dropped_probes) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        sqlite3_last_insert_rowid(db.get()), static_cast<long long>(when), local.tm_gmtoff, d.median_ms, d.p90_ms,
        d.p95_ms, d.p99_ms, d.stddev_ms, d.jitter_ms, d.histogram, timed(&probe_time_columns::first_probe_utc),
        timed(&probe_time_columns::last_probe_utc), timed(&probe_time_columns::probe_s),
        timed(&probe_time_columns::down_s), timed(&probe_time_columns::no_reply_s),
        time ? time->longest_gap_start_utc : std::nullopt,
        time && time->longest_gap_start_utc ? std::optional(time->longest_gap_s) : std::nullopt,
        time ? std::optional(time->failed_probes) : std::nullopt, timed(&probe_time_columns::failed_s),
        time ? time->last_failure : std::nullopt, d.lowest_ms, format_row_date(local), local.tm_hour, hour.replies,
        hour.loss_records, d.dropped_probes);
    const int result = statement ? sqlite3_step(statement.get()) : sqlite3_errcode(db.get());
    if (result == SQLITE_DONE) {
        sqlite3_exec(db.get(), "RELEASE distribution", nullptr, nullptr, nullptr);
        return SQLITE_OK;
    }
    std::fprintf(stderr, "distribution : %s\n", sqlite3_errmsg(db.get()));
    sqlite3_exec(db.get(), "ROLLBACK TO distribution; RELEASE distribution", nullptr, nullptr, nullptr);
    return result;
}

int insert_outage(const outage_record& outage, int busy_timeout_ms) {
    if (!db) return SQLITE_CANTOPEN;
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    const auto seconds = [](std::int64_t ms) { return static_cast<double>(ms) / 1000; };
    const statement_ptr statement = prepare(
        db.get(),
        "INSERT OR IGNORE INTO Outage (start_utc, end_utc, lost_probes, seen, gateway, gateway_probes, "
        "gateway_replies) VALUES (?, ?, ?, ?, ?, ?, ?)",
        seconds(outage.start_ms), seconds(outage.end_ms.value_or(outage.last_end_ms)), outage.lost,
        std::string(where_seen(outage)),
        outage.gateway.empty() ? std::nullopt : std::optional(outage.gateway), outage.gateway_probes,
        outage.gateway_replies);
    const int result = statement ? sqlite3_step(statement.get()) : sqlite3_errcode(db.get());
    return result == SQLITE_DONE ? SQLITE_OK : result;
}
