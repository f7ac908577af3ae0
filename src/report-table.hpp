// The operator's table HourlyReport: eight columns of any names and types, read and written by
// position, for the service and the report alike.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "sqlite-handles.hpp"

// Where each value stands in a row of HourlyReport.
enum hourly_report_position {
    max_position, min_position, mean_position, over_100_position, loss_records_position, replies_position,
    date_position, hour_position, hourly_report_width
};

// Text as an SQL identifier in double quotes: "a ""b"" c".
inline std::string quote_identifier(const std::string& name) {
    std::string quoted = "\"";
    for (const char c : name) quoted += c == '"' ? "\"\"" : std::string(1, c);
    return quoted + '"';
}

// The names of HourlyReport's columns in order, each quoted as an SQL identifier so that any name
// reads as itself; empty without the table. A table of another width gives its own count.
inline std::vector<std::string> hourly_report_columns(sqlite3* db) {
    std::vector<std::string> columns = texts_of(db, "SELECT name FROM pragma_table_info('HourlyReport') ORDER BY cid");
    for (std::string& column : columns) column = quote_identifier(column);
    return columns;
}

// The eight columns in order, as a statement's list of what it selects, each after prefix ("r."):
// the table's generated or hidden columns, which the service never fills, are none of them.
inline std::string hourly_report_list(const std::vector<std::string>& columns, const std::string& prefix = "") {
    std::string list;
    for (const std::string& column : columns) list += (list.empty() ? "" : ", ") + prefix + column;
    return list;
}

// Whether the distributions' report_rowid still names the rows they belong to, by their date,
// hour, replies and losses, as their first and latest show: a VACUUM, or a .dump and its restore,
// renumber the rows of HourlyReport, which has no key of its own. True without distributions.
inline bool distributions_name_their_rows(sqlite3* db) {
    const std::vector<std::string> row = hourly_report_columns(db);
    if (row.size() != hourly_report_width) return false;
    const statement_ptr statement = prepare(
        db, "SELECT count(*), count(r.rowid) FROM HourlyDistribution AS d LEFT JOIN HourlyReport AS r ON "
            "r.rowid = d.report_rowid AND r." + row[date_position] + " = d.report_date AND r." + row[hour_position] +
            " = d.report_hour AND r." + row[replies_position] + " = d.replies AND r." + row[loss_records_position] +
            " = d.losses WHERE d.rowid IN ((SELECT min(rowid) FROM HourlyDistribution), "
            "(SELECT max(rowid) FROM HourlyDistribution))");
    return statement && sqlite3_step(statement.get()) == SQLITE_ROW &&
           sqlite3_column_int64(statement.get(), 0) == sqlite3_column_int64(statement.get(), 1);
}
