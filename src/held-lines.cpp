// Lines that the service could not append to its files, held in memory until the files take them.
#include "held-lines.hpp"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "config.hpp"
#include "utils.hpp"

namespace {

struct held {
    std::string lines;            // whole lines, oldest first
    long long count = 0;          // how many
    long long written = 0;        // since it began to hold lines, for the journal
    long long dropped = 0;        // since the file was last forgotten
    bool told_dropping = false;
};

// By their file's path. A map's elements stay where they are while others come and go.
std::map<std::string, held, std::less<>> holding;
long long held_in_all = 0;

// The files left stored, by their path: each as the file it was, so that a new one of the same
// name is never taken for it.
struct file_identity {
    dev_t dev;
    ino_t ino;
};
std::map<std::string, file_identity, std::less<>> left_stored_files;

// Two hours of probes, each a record, a probe time and, while the line is down, a line of the
// outage, at the shortest cycle the pause allows (a hundredth of a second at the least).
constexpr long long most_held = 3LL * 2 * 3600 * 1'000'000 / std::max(config::pause_us, 10'000u);

long long count_lines(std::string_view text) { return std::ranges::count(text, '\n'); }

// Writes the held lines, oldest first, as far as the file takes them. Returns true if none remain;
// false, errno set, if some do.
bool write_held(const std::string& path, held& lines) {
    const file_ptr file = open_created_file(path.c_str(), true);
    if (!file) return false;
    size_t written = 0;
    if (append_whole(file.get(), lines.lines)) {
        written = lines.lines.size();
    } else {
        // A disk that takes less than all may take some: line by line, in order.
        for (size_t end; (end = lines.lines.find('\n', written)) != std::string::npos &&
                         append_whole(file.get(), lines.lines.substr(written, end + 1 - written));)
            written = end + 1;
    }
    const int error = errno;
    const long long count = count_lines(std::string_view(lines.lines).substr(0, written));
    lines.lines.erase(0, written);
    lines.count -= count;
    lines.written += count;
    held_in_all -= count;
    if (!lines.lines.empty()) {
        errno = error;
        return false;
    }
    syslog(LOG_NOTICE, "wrote the %lld lines held in memory to %s", lines.written, path.c_str());
    lines.written = 0;
    lines.told_dropping = false;
    return true;
}

void hold(const char* path, const std::string& lines, int error) {
    held& file = holding[path];
    const long long count = count_lines(lines);
    if (held_in_all + count > most_held) {
        file.dropped += count;
        if (!file.told_dropping)
            syslog(LOG_ERR, "holds %lld lines in memory, two hours of probes: drops those of %s it cannot write, "
                   "and counts them", held_in_all, path);
        file.told_dropping = true;
        return;
    }
    if (file.lines.empty())
        syslog(LOG_ERR, "cannot write %s: %s; holds in memory what it cannot write, until it can", path,
               std::strerror(error));
    file.lines += lines;
    file.count += count;
    held_in_all += count;
}

}  // namespace

bool append_lines(const char* path, const std::string& lines) {
    if (left_stored(path)) {
        const int error = errno;
        hold(path, lines, error);
        errno = error;
        return false;
    }
    const auto found = holding.find(std::string_view(path));
    if (found == holding.end() || found->second.lines.empty() || write_held(found->first, found->second)) {
        const file_ptr file = open_created_file(path, true);
        if (file && append_whole(file.get(), lines)) return true;
    }
    const int error = errno;
    hold(path, lines, error);
    errno = error;
    return false;
}

void write_held_lines() {
    for (auto& [path, lines] : holding)
        if (!lines.lines.empty()) write_held(path, lines);
}

void write_held_lines_at_stop() {
    for (auto& [path, lines] : holding)
        if (!lines.lines.empty() && !write_held(path, lines))
            syslog(LOG_ERR, "stopping with %lld lines for %s held in memory that it cannot write: %s; they are lost",
                   lines.count, path.c_str(), std::strerror(errno));
}

bool holds_lines(const char* path) {
    const auto found = holding.find(std::string_view(path));
    return found != holding.end() && !found->second.lines.empty();
}

bool file_or_held(const std::string& path) {
    return access(path.c_str(), F_OK) == 0 || holds_lines(path.c_str());
}

file_ptr held_lines_of(const char* path) {
    const auto found = holding.find(std::string_view(path));
    if (found == holding.end() || found->second.lines.empty()) return nullptr;
    return file_ptr(fmemopen(found->second.lines.data(), found->second.lines.size(), "r"));
}

long long dropped_lines(const char* path) {
    const auto found = holding.find(std::string_view(path));
    return found == holding.end() ? 0 : found->second.dropped;
}

void move_held_lines(const char* from, const char* to) {
    const auto found = holding.find(std::string_view(from));
    if (found == holding.end()) return;
    auto lines = holding.extract(found);
    forget_held_lines(to);
    lines.key() = to;
    holding.insert(std::move(lines));
}

bool move_with_held(const char* from, const std::string& to) {
    // A file left stored stays where it is: only what is held moves.
    if (!left_stored(from) && access(from, F_OK) == 0 && !move_to_new(from, to)) return false;
    move_held_lines(from, to.c_str());
    return true;
}

void forget_held_lines(const char* path) {
    const auto found = holding.find(std::string_view(path));
    if (found == holding.end()) return;
    held_in_all -= found->second.count;
    holding.erase(found);
}

void remove_with_held(const std::string& path) {
    if (std::remove(path.c_str()) != 0) leave_stored_file(path.c_str(), errno);
    forget_held_lines(path.c_str());
}

void leave_stored_file(const char* path, int error) {
    struct stat file {};
    if (stat(path, &file) != 0) return;
    const auto found = left_stored_files.find(std::string_view(path));
    if (found != left_stored_files.end() && found->second.dev == file.st_dev && found->second.ino == file.st_ino) return;
    left_stored_files.insert_or_assign(path, file_identity{file.st_dev, file.st_ino});
    syslog(LOG_ERR, "cannot remove %s, whose lines are stored: %s; reads nothing more of it, and holds in memory what "
           "is written for it, until it can", path, std::strerror(error));
}

bool left_stored(const char* path) {
    const auto found = left_stored_files.find(std::string_view(path));
    if (found == left_stored_files.end()) return false;
    struct stat file {};
    if (stat(path, &file) == 0 && file.st_dev == found->second.dev && file.st_ino == found->second.ino) {
        if (std::remove(path) != 0) return true;
        syslog(LOG_NOTICE, "removed %s, whose lines were stored", path);
    }
    left_stored_files.erase(found);
    return false;
}
