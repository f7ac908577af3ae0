// Report store: the one connection to the report database and the hourly row.
#include "db-sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>

#include "config.hpp"
#include "sqlite-handles.hpp"
#include "utils.hpp"

namespace {

constexpr const char* db_filename = config::db_path;
db_ptr db;
struct stat db_file {};  // the file that db has open, as its path named it then

// An operator's query or a backup may hold the database for a moment at the top of the hour.
constexpr int busy_timeout_ms = 5000;

void bind_optional(sqlite3_stmt* statement, int index, std::optional<double> value) {
    if (value) sqlite3_bind_double(statement, index, *value);
    else sqlite3_bind_null(statement, index);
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
    const int result = sqlite3_open(db_filename, &connection);
    db.reset(connection);
    // SQLite hands out a handle even when the open fails: release it at once.
    if (result != SQLITE_OK) {
        db.reset();
        return result;
    }
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);
    if (stat(db_filename, &db_file) != 0) db_file = {};
    // One read rolls back what a writer killed in mid-transaction left behind (a hot journal).
    // Until then every read-only reader, the report among them, would fail.
    sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    return result;
}

void db_disconnect() { db.reset(); }

std::string format_hourly_report(int over_100, int losses, int valid, double mean, double maximum,
                                 double minimum, const std::tm& when) {
    // Without a valid reply the mean is 0/0: the hour is stored with unknown latencies.
    const std::string latencies =
        valid > 0 ? format_text("%lf,%lf,%lf", maximum, minimum, mean) : "NULL,NULL,NULL";
    return format_text("INSERT INTO HourlyReport VALUES (%s,%d,%d,%d,'%d-%d-%d',%d)", latencies.c_str(),
                       over_100, losses, valid, when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                       when.tm_hour);
}

int insert_hourly_report(int over_100, int losses, int valid, double mean, double maximum, double minimum) {
    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    if (!local) return SQLITE_ERROR;
    const std::string statement = format_hourly_report(over_100, losses, valid, mean, maximum, minimum, *local);
    if (!path_names_open_file()) {
        const int result = db_connect();
        if (result != SQLITE_OK) return result;
    }
    return sqlite3_exec(db.get(), statement.c_str(), nullptr, nullptr, nullptr);
}

int insert_hourly_distribution(const latency_sketch& sketch, std::optional<double> stddev_ms,
                               std::optional<double> jitter_ms) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    sqlite3_stmt* prepared = nullptr;
    int result = sqlite3_prepare_v2(db.get(), "INSERT INTO HourlyDistribution VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                    -1, &prepared, nullptr);
    const statement_ptr statement(prepared);
    if (result == SQLITE_OK) {
        sqlite3_bind_int64(prepared, 1, sqlite3_last_insert_rowid(db.get()));
        sqlite3_bind_int64(prepared, 2, static_cast<sqlite3_int64>(now));
        sqlite3_bind_int64(prepared, 3, local.tm_gmtoff);
        int index = 4;
        for (const double q : {0.5, 0.9, 0.95, 0.99}) bind_optional(prepared, index++, quantile(sketch, q));
        bind_optional(prepared, index++, stddev_ms);
        bind_optional(prepared, index++, jitter_ms);
        const std::string histogram = encode_sketch(sketch);
        sqlite3_bind_text(prepared, index, histogram.c_str(), static_cast<int>(histogram.size()), SQLITE_TRANSIENT);
        result = sqlite3_step(prepared);
    }
    if (result == SQLITE_DONE) return SQLITE_OK;
    std::fprintf(stderr, "distribution : %s\n", sqlite3_errmsg(db.get()));
    return result;
}
