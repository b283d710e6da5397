// Any thread (Linux builds only). Small helpers for walking /proc; every failure reads as
// "gone" (null folder, -1 bytes), because processes end while we look at them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

namespace korvane::platform {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A folder below an open folder, or null.
inline DirPtr open_dir_at(int dir_fd, const std::string& relative) {
    const int fd = ::openat(dir_fd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    DirPtr dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
    }
    return dir;
}

// Reads a small file below an open folder in one call; -1 when it is gone.
inline ssize_t read_small_file_at(int dir_fd, const char* relative, char* buf, std::size_t size) {
    const int fd = ::openat(dir_fd, relative, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t n = 0;
    do {
        n = ::read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n;
}

// True for the names of /proc entries that are processes (and of /proc/<pid>/fd entries).
inline bool all_digits(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace korvane::platform
