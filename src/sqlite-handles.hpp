// Owned SQLite handles: a connection and a prepared statement, closed and finalised when dropped.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct db_closer {
    void operator()(sqlite3* connection) const { sqlite3_close(connection); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;

struct statement_finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using statement_ptr = std::unique_ptr<sqlite3_stmt, statement_finalizer>;

// Binds a value to a parameter of the statement: an integer, a real, a text, or an empty optional
// as NULL.
template <std::integral Integer>
void bind_value(sqlite3_stmt* statement, int index, Integer value) {
    sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value));
}
inline void bind_value(sqlite3_stmt* statement, int index, double value) { sqlite3_bind_double(statement, index, value); }
inline void bind_value(sqlite3_stmt* statement, int index, const std::string& value) {
    sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}
template <typename Value>
void bind_value(sqlite3_stmt* statement, int index, const std::optional<Value>& value) {
    if (value) bind_value(statement, index, *value);
    else sqlite3_bind_null(statement, index);
}

// The statement sql prepared on db, with the values given bound to its parameters in order; null,
// SQLite's message on the connection, if it cannot be prepared.
template <typename... Values>
statement_ptr prepare(sqlite3* db, const std::string& sql, const Values&... values) {
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &prepared, nullptr) == SQLITE_OK) {
        int index = 0;
        (bind_value(prepared, ++index, values), ...);
    }
    return statement_ptr(prepared);
}

// The first column of the first row that the statement gives, as an integer; empty without a row,
// or where it is NULL.
template <typename... Values>
std::optional<long long> integer_of(sqlite3* db, const std::string& sql, const Values&... values) {
    const statement_ptr statement = prepare(db, sql, values...);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW || sqlite3_column_type(statement.get(), 0) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

// The first column of every row that the statement gives, as text; NULL as empty.
template <typename... Values>
std::vector<std::string> texts_of(sqlite3* db, const std::string& sql, const Values&... values) {
    std::vector<std::string> texts;
    const statement_ptr statement = prepare(db, sql, values...);
    while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        texts.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    return texts;
}
