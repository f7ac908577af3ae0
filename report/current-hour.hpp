// The hour so far: the sample log the service is filling, and the probe times beside it, read
// as the service will read them at the top of the hour, without touching them.
#pragma once

#include <optional>
#include <string>

#include "history.hpp"
#include "hour-record.hpp"
#include "local-time.hpp"

struct current_hour {
    instant start;   // the top of the hour of the log's own records
    instant as_of;   // when they end: the end of the last probe's cycle, or the log's last change
    bool probing = true;  // they end recently enough that the service is still writing them
    hour_record record;   // the time of its probes where they are there
};

// Reads the sample log at sample_log_path and the probe times at probe_times_path as of now,
// leaving out a last record still being written (one without its line end yet). Empty when
// there is no log, or when the service removed it at the top of the hour while it was read and
// no new one has come; empty also, with why in unreadable, when the path names one that cannot
// be read (a directory, or a file this user may not read).
std::optional<current_hour> read_current_hour(const std::string& sample_log_path, const std::string& probe_times_path,
                                              instant now, std::string& unreadable);

// Where the probe times of a sample log are: beside it, named as the service names them.
std::string probe_times_beside(const std::string& sample_log_path);

// Whether the process in the pid file at path is a running brindlemoor.
bool service_running(const std::string& pid_path);

// The hour so far as the row the service will store of it, with its distribution; its end is
// when its records end.
hour_row row_of(const current_hour& hour);

// "2024-03-05 12:00–12:37 so far"; for records that ended long ago, "2024-03-01 09:00–09:30".
std::string so_far_label(const current_hour& hour);

// "service not probing since 2024-03-01 09:30", for records that ended long ago.
std::string not_probing_text(const current_hour& hour);
