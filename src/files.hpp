// Owned C files, and reading them line by line.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Calls line(text, length) for each line of the file in order, its line end included where it has
// one, while line returns true. The file is read in blocks: what follows the line for which line
// returned false may have been read from it.
template <typename Line>
void for_each_line(std::FILE* file, Line line) {
    std::vector<char> block(64 * 1024);
    size_t start = 0, filled = 0;  // the lines not yet passed are [start, filled)
    for (;;) {
        const char* data = block.data();
        for (const void* end; (end = std::memchr(data + start, '\n', filled - start));) {
            const size_t length = static_cast<size_t>(static_cast<const char*>(end) + 1 - (data + start));
            if (!line(data + start, length)) return;
            start += length;
        }
        std::memmove(block.data(), data + start, filled - start);
        filled -= start;
        start = 0;
        // A line longer than the block grows it.
        if (filled == block.size()) block.resize(block.size() * 2);
        const size_t read = std::fread(block.data() + filled, 1, block.size() - filled, file);
        if (read == 0) break;
        filled += read;
    }
    if (filled > 0) line(static_cast<const char*>(block.data()), filled);
}
