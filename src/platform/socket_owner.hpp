// Any thread (blocking scan of the system's socket tables). Failures give an empty owner;
// processes that vanish or deny access mid-scan are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

enum class SocketKind { Stream, Datagram };

// The process holding `port` as the local port of a socket of `kind` (IPv4 or IPv6): its
// name, "System" when the socket has no owning process we can see, or empty when no socket
// holds the port or the tables cannot be read.
//
// For streams only listening sockets and sockets bound without a peer count: a connection
// that merely uses the port as its local end (including TIME_WAIT leftovers of our own
// earlier run) does not stop a listener from opening there.
std::string port_owner(std::uint16_t port, SocketKind kind);

// One row of a Linux /proc/net/{tcp,tcp6,udp,udp6} table.
struct ProcNetSocket {
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    int state = 0;  // the kernel's TCP state number
    std::uint64_t inode = 0;

    bool operator==(const ProcNetSocket&) const = default;
};

inline constexpr int TCP_STATE_CLOSE = 0x07;
inline constexpr int TCP_STATE_LISTEN = 0x0A;

// Every well-formed row of such a table, in table order; the header and anything that does
// not look like a row are skipped.
std::vector<ProcNetSocket> parse_proc_net_table(std::string_view text);

// Whether the row keeps other programs from using its local port (see `port_owner`).
bool holds_local_port(const ProcNetSocket& socket, SocketKind kind);

}  // namespace korvane::platform
