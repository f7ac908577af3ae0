// The operator's table HourlyReport, read and written by position.
#include "report-table.hpp"

#include "sqlite-handles.hpp"

std::vector<std::string> hourly_report_columns(sqlite3* db) {
    std::vector<std::string> columns;
    sqlite3_stmt* prepared = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('HourlyReport') ORDER BY cid", -1, &prepared, nullptr);
    const statement_ptr statement(prepared);
    while (prepared && sqlite3_step(prepared) == SQLITE_ROW)
        columns.push_back(quote_identifier(reinterpret_cast<const char*>(sqlite3_column_text(prepared, 0))));
    return columns;
}

std::string quote_identifier(const std::string& name) {
    std::string quoted = "\"";
    for (const char c : name) quoted += c == '"' ? "\"\"" : std::string(1, c);
    return quoted + '"';
}
