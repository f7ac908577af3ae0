// The hour so far: the sample log the service is filling, read as the service will read it at
// the top of the hour, without touching it.
#pragma once

#include <optional>
#include <string>

#include "history.hpp"
#include "local-time.hpp"
#include "stats.hpp"

struct current_hour {
    instant start, as_of;    // the latest top of the hour, and when the log was read
    hourly_summary summary;  // its records so far
};

// Reads the sample log at path, leaving out a last record still being written (one without its
// line end yet). Empty when there is no log, or when the service removed it at the top of the
// hour while it was read and no new one has come.
std::optional<current_hour> read_current_hour(const std::string& path, instant as_of);

// The hour so far as the row the service will store of it, with its distribution; its end is
// when the log was read.
hour_row row_of(const current_hour& hour);

// "2024-03-05 12:00–12:37 so far".
std::string so_far_label(const current_hour& hour);
