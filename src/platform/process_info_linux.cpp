/*
 * Lists processes on Linux by walking the numbered folders of /proc through one folder descriptor.
 * Each name comes from comm, and when needed the zombie state comes from stat and the executable
 * from the exe link. The template scan opens /proc and skips entries that are not numbers or whose
 * name cannot be read. It hands each remaining process to a visitor, which stops the walk by
 * returning true. The listing and the name search both run on that scan; the lookup for one pid
 * reads its name directly.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <system_error>

#include "platform/proc_fs_linux.hpp"
#include "platform/process_info.hpp"

namespace korvane::platform {
namespace {

// The kernel keeps at most 15 characters of a process name in /proc/<pid>/stat.
constexpr std::size_t KERNEL_NAME_LIMIT = 15;

// A zombie keeps its name in /proc but is no longer a running program.
bool is_zombie(int proc_fd, const char* pid) {
    // The state field follows only the pid and the bracketed name, so it lies within the first 512
    // bytes even when the rest of the line is cut off.
    std::array<char, 512> buf{};
    const std::string path = std::string(pid) + "/stat";
    const ssize_t n = read_small_file_at(proc_fd, path.c_str(), buf.data(), buf.size());
    if (n <= 0) {
        return true;  // gone already
    }
    const std::string_view stat(buf.data(), static_cast<std::size_t>(n));
    // The name itself may contain ')', so the last one is taken and the state is two characters
    // past it, after a space: "42 (a) b) S 1" finds the second ')' and reads 'S'. A line too short
    // to hold the state counts as a zombie, like a missing one.
    const auto close = stat.rfind(')');
    return close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// The process name from /proc/<pid>/comm (much cheaper for the kernel to produce than
// /proc/<pid>/stat), or nothing for a process that has ended. A name cut at the kernel's
// limit is completed from the command line when that names the same program.
bool process_name(int proc_fd, const char* pid, std::string& out) {
    std::array<char, 64> buf{};
    std::string path = std::string(pid) + "/comm";
    ssize_t n = read_small_file_at(proc_fd, path.c_str(), buf.data(), buf.size());
    if (n <= 0) {
        return false;
    }
    // comm ends in a newline; dropping it lets the name be compared with the command line below.
    if (buf[static_cast<std::size_t>(n) - 1] == '\n') {
        --n;
    }
    out.assign(buf.data(), static_cast<std::size_t>(n));
    // A name of 15 characters or more may have been cut. For comm "chromium-browse" and command
    // line "/usr/lib/chromium-browser", the last path part starts with the cut name and is longer,
    // so it replaces it. Any other command line leaves comm's text.
    if (out.size() >= KERNEL_NAME_LIMIT) {
        std::array<char, 4096> cmd{};
        path = std::string(pid) + "/cmdline";
        // Reading at most size-1 bytes into the zero-filled buffer leaves a NUL at its end, so the
        // view below always stops inside the buffer.
        const ssize_t m = read_small_file_at(proc_fd, path.c_str(), cmd.data(), cmd.size() - 1);
        if (m > 0) {
            std::string_view first(cmd.data());  // up to the first NUL
            if (const auto slash = first.rfind('/'); slash != std::string_view::npos) {
                first.remove_prefix(slash + 1);
            }
            if (first.size() > out.size() && first.substr(0, out.size()) == out) {
                out.assign(first);
            }
        }
    }
    return true;
}

template <class Visit>
void scan(Visit&& visit) {
    // This descriptor stays open for the whole walk and is the base of every openat below; once
    // fdopendir succeeds, the directory stream owns it and closes it.
    const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        return;
    }
    DirPtr dir(::fdopendir(proc_fd));
    if (!dir) {
        ::close(proc_fd);
        return;
    }
    std::string name;
    // The one name string is reused for every entry, so its storage grows only when a longer name
    // appears.
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!all_digits(entry->d_name)) {
            continue;
        }
        if (!process_name(proc_fd, entry->d_name, name)) {
            continue;  // ended during the scan or unreadable
        }
        // A visitor returning true ends the walk at once; DirPtr still closes the stream and its
        // descriptor.
        if (visit(proc_fd, entry->d_name, name)) {
            return;
        }
    }
}

// Only the haystack is folded, one character at a time, so no lower-cased copy is made and the
// needle must already be lower case. An empty needle matches any non-empty name.
bool contains_lower(std::string_view haystack, std::string_view lower_needle) {
    if (lower_needle.size() > haystack.size()) {
        return false;
    }
    const auto it = std::search(
        haystack.begin(), haystack.end(), lower_needle.begin(), lower_needle.end(),
        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it != haystack.end();
}

}  // namespace

std::filesystem::path current_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A failed read of /proc/self/exe gives an empty path.
    return ec ? std::filesystem::path() : path;
}

std::vector<ProcessEntry> list_processes(bool with_exe_path) {
    std::vector<ProcessEntry> out;
    scan([&](int proc_fd, const char* pid, const std::string& name) {
        // Each process costs one extra stat read here, on top of its comm read in scan.
        if (is_zombie(proc_fd, pid)) {
            return false;
        }
        ProcessEntry entry;
        // The name passed all_digits, so atoi reads the whole pid.
        entry.pid = std::atoi(pid);
        entry.name = name;
        if (with_exe_path) {
            std::array<char, 4096> target{};
            const std::string link = std::string(pid) + "/exe";
            const ssize_t n = ::readlinkat(proc_fd, link.c_str(), target.data(), target.size());
            // readlinkat writes no terminating NUL and fills the whole buffer when the target may
            // be longer, so a result of exactly 4096 bytes is dropped rather than kept cut.
            if (n > 0 && static_cast<std::size_t>(n) < target.size()) {
                std::string_view path(target.data(), static_cast<std::size_t>(n));
                // A replaced or removed executable still names its old path.
                constexpr std::string_view deleted = " (deleted)";
                if (path.ends_with(deleted)) {
                    path.remove_suffix(deleted.size());
                }
                entry.exe_path = std::string(path);
            }
        }
        out.push_back(std::move(entry));
        return false;
    });
    return out;
}

bool any_process_name_contains(std::string_view lower_fragment) {
    bool found = false;
    scan([&](int proc_fd, const char* pid, const std::string& name) {
        // The zombie check runs only once the name matches, so stat is read for matching processes
        // alone; a matching zombie resets found and the walk goes on.
        found = contains_lower(name, lower_fragment) && !is_zombie(proc_fd, pid);
        return found;
    });
    return found;
}

std::string process_name_of(int pid) {
    // Opens its own /proc descriptor for one pid and closes it before returning.
    const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        return {};
    }
    std::string name;
    if (!process_name(proc_fd, std::to_string(pid).c_str(), name)) {
        name.clear();
    }
    ::close(proc_fd);
    return name;
}

}  // namespace korvane::platform
