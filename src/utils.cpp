// Helpers shared by the modules: owned C handles, whole appends, lines cut short, the pid file,
// file removal and the names of the files kept aside.
#include "utils.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "config.hpp"

file_ptr open_created_file(const char* path, bool append) {
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = open(path, flags, 0644);
    if (fd < 0) return nullptr;
    file_ptr file(fdopen(fd, append ? "a+" : "w+"));
    if (!file) close(fd);
    return file;
}

bool append_whole(std::FILE* file, const std::string& record) {
    const int fd = fileno(file);
    struct stat before {};
    if (fstat(fd, &before) != 0) return false;
    // A short write sets no errno: the write of the rest, which fails, tells why.
    for (size_t written = 0; written < record.size();) {
        const ssize_t length = write(fd, record.data() + written, record.size() - written);
        if (length > 0) {
            written += static_cast<size_t>(length);
            continue;
        }
        if (length < 0 && errno == EINTR) continue;
        if (length == 0) errno = ENOSPC;
        const int error = errno;
        [[maybe_unused]] const int ignored = ftruncate(fd, before.st_size);
        errno = error;
        return false;
    }
    return true;
}

void cut_unfinished_line(const char* path) {
    const file_ptr file(std::fopen(path, "r+"));
    struct stat status {};
    if (!file || fstat(fileno(file.get()), &status) != 0) return;
    // Back from the end, a block at a time, to the last line end.
    off_t kept = status.st_size;
    for (char block[4096]; kept > 0;) {
        const off_t start = std::max<off_t>(kept - static_cast<off_t>(sizeof block), 0);
        const size_t length = static_cast<size_t>(kept - start);
        if (pread(fileno(file.get()), block, length, start) != static_cast<ssize_t>(length)) return;
        if (const void* line_end = memrchr(block, '\n', length)) {
            kept = start + (static_cast<const char*>(line_end) - block) + 1;
            break;
        }
        kept = start;
    }
    if (kept == status.st_size) return;
    // A file with no whole line goes, as though its first record had never been begun.
    if (kept > 0 ? ftruncate(fileno(file.get()), kept) != 0 : std::remove(path) != 0) {
        syslog(LOG_ERR, "cannot cut off the unfinished last line of %s: %m", path);
        return;
    }
    syslog(LOG_WARNING, "cut off the last %lld bytes of %s, an unfinished line that an end without warning left",
           static_cast<long long>(status.st_size - kept), path);
}

void write_pid_file() {
    // Whole in one step: a reader never finds it empty or cut.
    const std::string written = std::string(config::pid_path) + ".new";
    file_ptr file = open_created_file(written.c_str(), false);
    if (!file) return;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    const bool whole = std::fwrite(text, 1, static_cast<size_t>(length), file.get()) == static_cast<size_t>(length);
    if (std::fclose(file.release()) != 0 || !whole || std::rename(written.c_str(), config::pid_path) != 0)
        std::remove(written.c_str());
}

bool move_to_new(const std::string& from, const std::string& to) {
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

void remove_file(const char* path) {
    // Built to its full length: a cut command line would remove some other file.
    const std::string command = std::string("rm -f ") + path;
    [[maybe_unused]] const int status = std::system(command.c_str());
    // Without rm on the search path, or without a shell, the hour's records would be counted again.
    if (access(path, F_OK) == 0) std::remove(path);
}

namespace {

struct dir_closer {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::vector<std::string> names_after(const std::string& prefix) {
    const size_t slash = prefix.rfind('/');
    const std::string start = prefix.substr(slash + 1);
    std::vector<std::string> names;
    const std::unique_ptr<DIR, dir_closer> listing(opendir(prefix.substr(0, slash + 1).c_str()));
    for (const dirent* entry; listing && (entry = readdir(listing.get()));)
        if (std::strncmp(entry->d_name, start.c_str(), start.size()) == 0) names.emplace_back(entry->d_name + start.size());
    return names;
}
