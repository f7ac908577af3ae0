// The operator's table HourlyReport, read and written by position.
#include "report-table.hpp"

#include "sqlite-handles.hpp"

std::vector<std::string> hourly_report_columns(sqlite3* db) {
    std::vector<std::string> columns;
    sqlite3_stmt* prepared = nullptr;
    // Where preparing fails, SQLite sets prepared to null, and the loop's test of it leaves the
    // list empty.
    sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('HourlyReport') ORDER BY cid", -1, &prepared, nullptr);
    const statement_ptr statement(prepared);
    while (prepared && sqlite3_step(prepared) == SQLITE_ROW)
        columns.push_back(quote_identifier(reinterpret_cast<const char*>(sqlite3_column_text(prepared, 0))));
    return columns;
}

std::string quote_identifier(const std::string& name) {
    std::string quoted = "\"";
    // An undoubled quote within the name would end the identifier early.
    for (const char c : name) quoted += c == '"' ? "\"\"" : std::string(1, c);
    return quoted + '"';
}

bool distributions_name_their_rows(sqlite3* db) {
    const std::vector<std::string> row = hourly_report_columns(db);
    // Guards the positions used below; a missing table gives 0 names, and so false too.
    if (row.size() != hourly_report_width) return false;
    // count(r.rowid) skips the distributions that joined no row, so equal counts mean that the
    // first and the latest both matched: 2 and 2 give true, 2 and 1 false, 0 and 0 without
    // distributions true.
    const statement_ptr statement = prepare(
        db, "SELECT count(*), count(r.rowid) FROM HourlyDistribution AS d LEFT JOIN HourlyReport AS r ON "
            "r.rowid = d.report_rowid AND r." + row[date_position] + " = d.report_date AND r." + row[hour_position] +
            " = d.report_hour AND r." + row[replies_position] + " = d.replies AND r." + row[loss_records_position] +
            " = d.losses WHERE d.rowid IN ((SELECT min(rowid) FROM HourlyDistribution), "
            "(SELECT max(rowid) FROM HourlyDistribution))");
    return statement && sqlite3_step(statement.get()) == SQLITE_ROW &&
           sqlite3_column_int64(statement.get(), 0) == sqlite3_column_int64(statement.get(), 1);
}
