// The service's own file writing: files it creates, whole appends, lines cut short, the pid file,
// file removal, and the files it keeps aside found by their names.
#pragma once

#include <string>
#include <vector>

#include "files.hpp"

// Opens path as fopen() does with mode "w+" (append false) or "a+" (append true), except that a
// file it creates gets mode 0644 whatever the process's mask. Returns null, errno set, on failure.
file_ptr open_created_file(const char* path, bool append);

// Appends record to the file opened for appending, whole or not at all: after a short write (a
// full disk) the file is cut back to where it was, so that a later record never glues onto the
// first characters of this one. Returns false, errno set, if it was not written.
bool append_whole(std::FILE* file, const std::string& record);

// Cuts the file at path back to the end of its last whole line: a power loss can leave the record
// being written cut short, or the file grown by a block of zeros, onto which the next record would
// be appended. The journal says how much it cut. Silent where there is nothing to cut.
void cut_unfinished_line(const char* path);

// Writes this process's id as decimal text, without a line end, to the pid file. Silent on failure.
void write_pid_file();

// Renames from to to, never over a file that is there. Returns false, errno set, if it cannot.
bool move_to_new(const std::string& from, const std::string& to);

// Deletes path through the shell's "rm -f"; a missing file is no error.
void remove_file(const char* path);

// What follows prefix, a path, in the name of each file of its directory whose name begins as
// prefix ends: for ".../outage-ended-", "1689332400123.log" and the like, in no order.
std::vector<std::string> names_after(const std::string& prefix);
