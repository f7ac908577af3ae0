// The operator's table HourlyReport: eight columns of any names and types, read and written by
// position, for the service and the report alike.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

// Where each value stands in a row of HourlyReport.
enum hourly_report_position {
    max_position, min_position, mean_position, over_100_position, loss_records_position, replies_position,
    date_position, hour_position, hourly_report_width
};

// The names of HourlyReport's columns in order, each quoted as an SQL identifier so that any name
// reads as itself; empty without the table. A table of another width gives its own count.
std::vector<std::string> hourly_report_columns(sqlite3* db);

// Text as an SQL identifier in double quotes: "a ""b"" c".
std::string quote_identifier(const std::string& name);

// Whether the distributions' report_rowid still names the rows they belong to, by their date,
// hour, replies and losses, as their first and latest show: a VACUUM, or a .dump and its restore,
// renumber the rows of HourlyReport, which has no key of its own. True without distributions.
bool distributions_name_their_rows(sqlite3* db);
