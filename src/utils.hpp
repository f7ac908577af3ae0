// Helpers shared by the modules: owned C handles, the pid file and file removal.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// getline() reallocates its buffer, so the buffer is owned through its address.
struct line_freer {
    void operator()(char** line) const { std::free(*line); }
};
using line_owner = std::unique_ptr<char*, line_freer>;

// Opens path as fopen() does with mode "w+" (append false) or "a+" (append true), except that a
// file it creates gets mode 0644 whatever the process's mask. Returns null, errno set, on failure.
file_ptr open_created_file(const char* path, bool append);

// Writes this process's id as decimal text, without a line end, to the pid file. Silent on failure.
void write_pid_file();

// Deletes path through the shell's "rm -f"; a missing file is no error.
void remove_file(const char* path);
