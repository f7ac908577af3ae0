// Lines that the service could not append to its files (a full disk, a file system gone
// read-only), held in memory in order until the files take them: nothing it measured is lost
// while memory holds it. So are those for a file whose lines are stored and that could not be
// removed: it is never read or written again.
#pragma once

#include <string>

#include "files.hpp"

// Appends lines, one or more whole lines, to the file at path (made with mode 0644 where it is
// missing), after any held for it. What the file cannot take now is held, and the journal says so
// once, with why; beyond two hours of probes held in all, further lines are dropped and counted.
// Returns true if the lines are in the file; false, errno set, if they were held or dropped.
bool append_lines(const char* path, const std::string& lines);

// Writes what is held for every file, in order, as far as each takes it; the journal says once for
// each how many lines it wrote.
void write_held_lines();

// The same as the service stops: the journal names, file by file, the lines that it still cannot
// write, and that are lost with it.
void write_held_lines_at_stop();

// Whether lines are held for path.
bool holds_lines(const char* path);

// Whether the file at path is there, or lines are held for it: a name no other file may take.
bool file_or_held(const std::string& path);

// The lines held for path, open for reading; null where none are.
file_ptr held_lines_of(const char* path);

// How many lines for path were dropped since it was last forgotten.
long long dropped_lines(const char* path);

// The file at from is renamed to: what is held for it, and what was dropped, is now to's.
void move_held_lines(const char* from, const char* to);

// Renames the file at from to to, never over a file that is there, with what is held for it; where
// no write could make the file yet, what is held alone moves. Returns false, errno set, if the
// file is there and cannot be renamed.
bool move_with_held(const char* from, const std::string& to);

// The file at path is gone, what it held stored: forgets its held lines and the count of those
// dropped.
void forget_held_lines(const char* path);

// What the file at path held is stored: removes it, or leaves it stored where it cannot, and
// forgets what is held for it.
void remove_with_held(const std::string& path);

// The file at path holds lines that are stored, and could not be removed (its directory is not
// writable; error says why): until it can be, nothing is read from it or appended to it, and what
// is written for path is held. The journal says so once. Nothing where the file is gone.
void leave_stored_file(const char* path, int error);

// Whether the file at path is one left stored: tries to remove it again first. Sets errno if so.
bool left_stored(const char* path);
