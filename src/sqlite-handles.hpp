// Owned SQLite handles: a connection and a prepared statement, closed and finalised when dropped.
#pragma once

#include <sqlite3.h>

#include <initializer_list>
#include <memory>
#include <string>

struct db_closer {
    void operator()(sqlite3* connection) const { sqlite3_close(connection); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;

struct statement_finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using statement_ptr = std::unique_ptr<sqlite3_stmt, statement_finalizer>;

// The statement sql prepared on db, with the integers given bound to its parameters in order; null,
// SQLite's message on the connection, if it cannot be prepared.
inline statement_ptr prepare(sqlite3* db, const std::string& sql, std::initializer_list<long long> values = {}) {
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &prepared, nullptr) == SQLITE_OK) {
        int index = 0;
        for (const long long value : values) sqlite3_bind_int64(prepared, ++index, value);
    }
    return statement_ptr(prepared);
}
