// What the fuzz targets share: the checks that must always hold, the input cut into parts, and
// files of the service written from it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Every target defines it: one input, of any bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size);

// A property that must hold for every input: a finding when it does not.
#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: does not hold: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut in two where its first byte says, that byte left out: a share of the rest.
std::pair<std::string_view, std::string_view> halves(const std::uint8_t* data, size_t size);

// The input's parts between the separator.
std::vector<std::string_view> parts(std::string_view text, char separator);

// Writes the text over the file at path, making its directory first. Aborts if it cannot.
void write_file(const std::string& path, std::string_view text);

// The lines of the text, each with its line end if it has one.
std::vector<std::string_view> lines(std::string_view text);

// A file of this process's own in the temporary directory, for a target that reads from disk;
// removed when the process exits, so that runs leave nothing behind.
class scratch_file {
public:
    explicit scratch_file(std::string_view extension);
    ~scratch_file();
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace fuzz
