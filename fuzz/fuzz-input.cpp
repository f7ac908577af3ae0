// What the fuzz targets share.
#include "fuzz-input.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fuzz {

std::pair<std::string_view, std::string_view> halves(const std::uint8_t* data, size_t size) {
    if (size == 0) return {};
    const std::string_view rest = text_of(data + 1, size - 1);
    // Multiplying before dividing keeps the share: with 10 bytes left, a first byte of 128 cuts at
    // 5 and 255 at 9, so the second half is empty only when nothing follows that byte.
    const size_t cut = rest.size() * data[0] / 256;
    return {rest.substr(0, cut), rest.substr(cut)};
}

// Empty parts are kept: "a,,b" cut at commas gives three, and an empty text gives one empty part.
std::vector<std::string_view> parts(std::string_view text, char separator) {
    std::vector<std::string_view> found;
    for (size_t at = 0;;) {
        const size_t end = text.find(separator, at);
        found.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return found;
        at = end + 1;
    }
}

void write_file(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // Flushing here brings a failed disk write to the check; the destructor would drop it
    // silently.
    FUZZ_CHECK(file.write(text.data(), static_cast<std::streamsize>(text.size())) && file.flush());
}

// Unlike parts, an empty text gives none, and a final line end adds no empty line.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> found;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const size_t next = end == std::string_view::npos ? text.size() : end + 1;
        found.push_back(text.substr(at, next - at));
        at = next;
    }
    return found;
}

// Only the name is made here, with the process id keeping parallel runs apart.
scratch_file::scratch_file(std::string_view extension)
    : path_((std::filesystem::temp_directory_path() / ("brindlemoor-fuzz-" + std::to_string(getpid()))).string() +
            std::string(extension)) {}

scratch_file::~scratch_file() {
    // With an error code, remove reports failure without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace fuzz
