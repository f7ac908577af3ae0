// Owned C files, and reading them line by line.
#pragma once

#include <sys/types.h>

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

// Calls line(text, length) for each line of the file in order, its line end included where it has
// one, while line returns true.
template <typename Line>
void for_each_line(std::FILE* file, Line line) {
    char* text = nullptr;
    size_t capacity = 0;
    const line_owner owner(&text);
    for (ssize_t length; (length = getline(&text, &capacity, file)) != -1;)
        if (!line(text, static_cast<size_t>(length))) return;
}
