// Winsock first: the IP helper's IPv6 tables need its types, and windows.h alone would
// pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// (keep this order)
#include <iphlpapi.h>

#include <optional>
#include <vector>

#include "platform/process_info.hpp"
#include "platform/socket_owner.hpp"

#if defined(_MSC_VER)
#pragma comment(lib, "iphlpapi.lib")
#endif

namespace korvane::platform {
namespace {

// The tables keep the port in network byte order in the low 16 bits.
std::uint16_t table_port(DWORD raw) {
    return static_cast<std::uint16_t>(((raw & 0xFFu) << 8) | ((raw >> 8) & 0xFFu));
}

// Calls a GetExtended*Table function until the buffer is large enough; empty on failure.
template <class Query>
std::vector<unsigned char> read_table(Query&& query) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 5 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        result = query(buffer.empty() ? nullptr : buffer.data(), &size);
    }
    if (result != NO_ERROR) {
        buffer.clear();
    }
    return buffer;
}

// The owning pid of the first row whose local port is `port`; nullopt when none matches.
template <class Table>
std::optional<DWORD> owner_in(const std::vector<unsigned char>& buffer, std::uint16_t port) {
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (table_port(table->table[i].dwLocalPort) == port) {
            return table->table[i].dwOwningPid;
        }
    }
    return std::nullopt;
}

// Listeners only for streams: see the header. `failed` is set when a table cannot be read.
std::optional<DWORD> find_owner_pid(std::uint16_t port, SocketKind kind, bool& failed) {
    for (const ULONG family : {ULONG{AF_INET}, ULONG{AF_INET6}}) {
        std::vector<unsigned char> buffer;
        if (kind == SocketKind::Stream) {
            buffer = read_table([family](void* data, DWORD* size) {
                return GetExtendedTcpTable(data, size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER,
                                           0);
            });
        } else {
            buffer = read_table([family](void* data, DWORD* size) {
                return GetExtendedUdpTable(data, size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
            });
        }
        if (buffer.empty()) {
            failed = true;
            return std::nullopt;
        }
        std::optional<DWORD> pid;
        if (kind == SocketKind::Stream) {
            pid = family == AF_INET ? owner_in<MIB_TCPTABLE_OWNER_PID>(buffer, port)
                                    : owner_in<MIB_TCP6TABLE_OWNER_PID>(buffer, port);
        } else {
            pid = family == AF_INET ? owner_in<MIB_UDPTABLE_OWNER_PID>(buffer, port)
                                    : owner_in<MIB_UDP6TABLE_OWNER_PID>(buffer, port);
        }
        if (pid) {
            return pid;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string port_owner(std::uint16_t port, SocketKind kind) {
    bool failed = false;
    const auto pid = find_owner_pid(port, kind, failed);
    if (failed || !pid) {
        return {};
    }
    if (*pid == 0) {
        return "System";
    }
    return process_name_of(static_cast<int>(*pid));
}

}  // namespace korvane::platform
