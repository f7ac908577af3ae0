// The hourly rows of the report database, read back for people.
#include "history.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

struct db_closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct statement_finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// The service writes while a report reads: wait a little for its insert, never hold it long.
constexpr int busy_timeout_ms = 2000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long days_from_civil(long long year, unsigned month, unsigned day) {
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

void civil_from_days(long long days, int& year, int& month, int& day) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    year = static_cast<int>(static_cast<long long>(year_of_era) + era * 400 + (month <= 2));
}

// Why the database cannot be read, in a line that says what to do about it.
std::string read_failure(sqlite3* db, const std::string& path) {
    if (sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK) {
        return path + ": an interrupted write left a hot journal (" + path +
               "-journal) that a read-only reader cannot roll back; it clears when brindlemoor starts or "
               "stores its next row: restart the service to clear it now";
    }
    return path + ": " + sqlite3_errmsg(db);
}

bool is_number(sqlite3_stmt* statement, int column) {
    const int type = sqlite3_column_type(statement, column);
    return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
}

std::optional<double> column_latency(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(statement, column);
}

// Latencies are numbers or NULL, counts whole numbers, the hour a whole number.
bool has_readable_values(sqlite3_stmt* statement) {
    for (int column = 0; column < 3; ++column)
        if (sqlite3_column_type(statement, column) != SQLITE_NULL && !is_number(statement, column)) return false;
    for (int column : {3, 4, 5, 7})
        if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) return false;
    return true;
}

}  // namespace

bool is_valid_date(int year, int month, int day) {
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= month_days[month - 1] && (month != 2 || day < 29 || leap);
}

civil_hour to_civil_hour(int year, int month, int day, int hour) {
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 24 + hour;
}

civil_time to_civil_time(civil_hour hour) {
    const long long days = hour >= 0 ? hour / 24 : (hour - 23) / 24;
    civil_time time{};
    civil_from_days(days, time.year, time.month, time.day);
    time.hour = static_cast<int>(hour - days * 24);
    return time;
}

std::string format_civil_hour(civil_hour hour, char separator) {
    const civil_time time = to_civil_time(hour);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:00", time.year, time.month, time.day, separator, time.hour);
    return text;
}

civil_hour current_civil_hour() {
    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    return to_civil_hour(local->tm_year + 1900, local->tm_mon + 1, local->tm_mday, local->tm_hour);
}

int probes(const hour_row& row) { return row.replies + row.losses; }

double loss_percent(const hour_row& row) {
    return probes(row) == 0 ? 0.0 : 100.0 * row.losses / probes(row);
}

std::string covered_label(const hour_row& row) {
    // The end keeps the start's date, even at midnight: "23:00–24:00".
    char end[16];
    std::snprintf(end, sizeof end, "%02d:00", to_civil_time(row.end - 1).hour + 1);
    return format_civil_hour(row.end - 1) + "\u2013" + end;
}

std::optional<std::vector<hour_row>> read_history(const std::string& path, std::string& error) {
    sqlite3* opened = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, db_closer> db(opened);
    if (result != SQLITE_OK) {
        error = "cannot open database " + path + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(result));
        return std::nullopt;
    }
    sqlite3_busy_timeout(db.get(), busy_timeout_ms);

    // One statement: one short read transaction.
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT * FROM HourlyReport ORDER BY rowid", -1, &prepared, nullptr) != SQLITE_OK) {
        const std::string reason = sqlite3_errmsg(db.get());
        error = reason.starts_with("no such table") ? path + " has no table HourlyReport" : read_failure(db.get(), path);
        return std::nullopt;
    }
    std::unique_ptr<sqlite3_stmt, statement_finalizer> statement(prepared);
    if (sqlite3_column_count(statement.get()) != 8) {
        error = path + ": table HourlyReport has " + std::to_string(sqlite3_column_count(statement.get())) +
                " columns, not 8";
        return std::nullopt;
    }

    std::vector<hour_row> rows;
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const char* date = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 6));
        const int hour = sqlite3_column_int(statement.get(), 7);
        int year, month, day;
        char end;
        if (!has_readable_values(statement.get()) || !date ||
            std::sscanf(date, "%d-%d-%d%c", &year, &month, &day, &end) != 3 || !is_valid_date(year, month, day) ||
            hour < 0 || hour > 23) {
            error = path + ": cannot read row " + std::to_string(rows.size() + 1) + " of table HourlyReport";
            return std::nullopt;
        }
        hour_row row;
        row.end = to_civil_hour(year, month, day, hour);
        row.max_ms = column_latency(statement.get(), 0);
        row.min_ms = column_latency(statement.get(), 1);
        row.mean_ms = column_latency(statement.get(), 2);
        row.over_100 = sqlite3_column_int(statement.get(), 3);
        row.losses = sqlite3_column_int(statement.get(), 4);
        row.replies = sqlite3_column_int(statement.get(), 5);
        rows.push_back(row);
    }
    if (step != SQLITE_DONE) {
        error = "cannot read table HourlyReport: " + read_failure(db.get(), path);
        return std::nullopt;
    }
    // Stamp order; rows of one stamp (a clock set back) stay in the order stored.
    std::stable_sort(rows.begin(), rows.end(), [](const hour_row& a, const hour_row& b) { return a.end < b.end; });
    return rows;
}

std::vector<hour_row> rows_within(const std::vector<hour_row>& rows, civil_hour from, civil_hour to) {
    std::vector<hour_row> within;
    for (const hour_row& row : rows)
        if (row.end - 1 >= from && row.end <= to) within.push_back(row);
    return within;
}
