// Helpers shared by the modules: owned C handles, text formatting, whole appends, the pid file
// and file removal.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// getline() reallocates its buffer, so the buffer is owned through its address.
struct line_freer {
    void operator()(char** line) const { std::free(*line); }
};
using line_owner = std::unique_ptr<char*, line_freer>;

// printf-style formatting into a string of the full length: nothing is ever cut short.
template <typename... Args>
std::string format_text(const char* format, Args... args) {
    const int length = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

// Opens path as fopen() does with mode "w+" (append false) or "a+" (append true), except that a
// file it creates gets mode 0644 whatever the process's mask. Returns null, errno set, on failure.
file_ptr open_created_file(const char* path, bool append);

// Appends record to the file opened for appending, whole or not at all: after a short write (a
// full disk) the file is cut back to where it was, so that a later record never glues onto the
// first characters of this one. Returns false, errno set, if it was not written.
bool append_whole(std::FILE* file, const std::string& record);

// Writes this process's id as decimal text, without a line end, to the pid file. Silent on failure.
void write_pid_file();

// Deletes path through the shell's "rm -f"; a missing file is no error.
void remove_file(const char* path);
