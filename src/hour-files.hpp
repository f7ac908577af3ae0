// The files of hours not yet stored: the sample log with its probe times, and the hours kept aside
// because the database could not take them, until it does.
#pragma once

#include <ctime>
#include <string>

// Removes the sample log and its probe times, once their hour is stored: the log through the
// shell's "rm -f", as the hour gate always has.
void remove_sample_log();

// Moves the sample log and its probe times aside, to files of their own beside them named by the
// stamp of the hour's row (all-ping-pending-2024-03-05T16+0100.log), and says so in the journal,
// with why. Returns false, having said why, if they could not be moved: they then stay in place.
bool keep_hour_aside(std::time_t when, const std::string& why);

// Whether any hour is kept aside.
bool hours_kept_aside();

// Stores the hours kept aside as their own rows, oldest first, waiting at most busy_timeout_ms
// for the database, and removes each once stored, saying so in the journal. Stops at the first the
// database cannot take now; one it refuses stays kept aside, and the next is tried.
void store_hours_kept_aside(int busy_timeout_ms);

// Names the hours still kept aside in the journal, and why the last try to store them failed.
void name_hours_kept_aside();

// At start, with the database open: finishes what a run that ended in the middle left half done.
// A move aside cut short is completed; a sample log or an hour kept aside whose first probe is
// stored already is removed, and so are probe times without their log. Then the sample log's first
// probe is read, before any record is appended.
void recover_hour_files();
