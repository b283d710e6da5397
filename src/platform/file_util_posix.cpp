/*
 * Replaces a file's content atomically on POSIX. It writes into a randomly suffixed sibling,
 * flushes that to disk and renames it over the target, removing the temporary file when a step
 * fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "core/file_util.hpp"

namespace korvane {
namespace {

// Builds the exception from the current errno, which is why callers restore errno before calling
// it.
[[noreturn]] void fail(const std::filesystem::path& path, const char* what) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(errno, std::generic_category()));
}

}  // namespace

void write_file_atomically(const std::filesystem::path& target, std::string_view content) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::filesystem::path tmp = target;
    // The suffix runs from 0 to 999999 from a per-thread generator. The sibling shares the
    // target's directory, so the rename stays on one file system and replaces the target in one
    // step.
    tmp += ".tmp" + std::to_string(rng() % 1000000);

    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail(tmp, "cannot create temporary file");
    }
    std::size_t done = 0;
    while (done < content.size()) {
        // write may store fewer bytes than asked; the loop resumes from `done`, and EINTR retries
        // the same write.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved because close and remove can change errno before fail reads it.
            const int err = errno;
            ::close(fd);
            std::filesystem::remove(tmp);
            errno = err;
            fail(tmp, "cannot write temporary file");
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync before the rename makes the content durable before the name points at it.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        errno = err;
        fail(tmp, "cannot flush temporary file");
    }
    std::error_code ec;
    std::filesystem::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw std::filesystem::filesystem_error("cannot replace file", target, ec);
    }
}

}  // namespace korvane
