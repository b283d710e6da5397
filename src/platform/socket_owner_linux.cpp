#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "core/file_util.hpp"
#include "platform/proc_fs_linux.hpp"
#include "platform/process_info.hpp"
#include "platform/socket_owner.hpp"

namespace korvane::platform {
namespace {

// The first process with an open descriptor on the socket `inode`. Processes of other users
// deny reading their descriptors and are skipped, as are those that end mid-scan.
std::optional<int> pid_holding_socket(std::uint64_t inode) {
    const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        return std::nullopt;
    }
    DirPtr proc(::fdopendir(proc_fd));
    if (!proc) {
        ::close(proc_fd);
        return std::nullopt;
    }
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::array<char, 64> target{};
    while (const dirent* process = ::readdir(proc.get())) {
        if (!all_digits(process->d_name)) {
            continue;
        }
        const std::string fd_folder = std::string(process->d_name) + "/fd";
        DirPtr fds = open_dir_at(proc_fd, fd_folder);
        if (!fds) {
            continue;
        }
        const int fds_fd = ::dirfd(fds.get());
        while (const dirent* fd = ::readdir(fds.get())) {
            if (!all_digits(fd->d_name)) {
                continue;
            }
            const ssize_t n = ::readlinkat(fds_fd, fd->d_name, target.data(), target.size());
            if (n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)) == wanted) {
                return std::atoi(process->d_name);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::string port_owner(std::uint16_t port, SocketKind kind) {
    const bool stream = kind == SocketKind::Stream;
    const auto v4 = read_file(stream ? "/proc/net/tcp" : "/proc/net/udp");
    if (!v4) {
        return {};
    }
    // A kernel without IPv6 has no second table; that only means no IPv6 sockets.
    const auto v6 = read_file(stream ? "/proc/net/tcp6" : "/proc/net/udp6");

    std::optional<ProcNetSocket> match;
    for (const std::string* table : {&*v4, v6 ? &*v6 : nullptr}) {
        if (table == nullptr || match) {
            continue;
        }
        for (const ProcNetSocket& socket : parse_proc_net_table(*table)) {
            if (socket.local_port == port && holds_local_port(socket, kind)) {
                match = socket;
                break;
            }
        }
    }
    if (!match) {
        return {};
    }
    if (match->inode != 0) {
        if (const auto pid = pid_holding_socket(match->inode)) {
            if (std::string name = process_name_of(*pid); !name.empty()) {
                return name;
            }
        }
    }
    // Held, but by no process we may look into (another user's, or the kernel's own).
    return "System";
}

}  // namespace korvane::platform
