// Owned SQLite handles: a connection and a prepared statement, closed and finalised when dropped.
#pragma once

#include <sqlite3.h>

#include <memory>

struct db_closer {
    void operator()(sqlite3* connection) const { sqlite3_close(connection); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;

struct statement_finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using statement_ptr = std::unique_ptr<sqlite3_stmt, statement_finalizer>;
