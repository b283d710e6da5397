/*
 * Answers start-up questions about the network: the machine's LAN IPv4 address, and which process
 * holds each of the server's ports. The address comes from asking the OS which local address it
 * would use to reach a private probe address. Port owners come from the platform port lookup.
 * get_all_port_conflicts runs get_port_owner over the WebSocket, receive and discovery ports, and
 * port_conflict_log_lines turns that result into a framed warning block. Each failure becomes a
 * fallback value instead of an error.
 */
#include "core/network_checks.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/constants.hpp"
#include "platform/socket_owner.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view LOOPBACK_FALLBACK = "127.0.0.1";
// An address in a private range the machine would route through its local-network
// interface; connecting a datagram socket only picks the route and sends nothing.
constexpr std::string_view ROUTE_PROBE_ADDRESS = "10.255.255.255";
// A connected UDP socket needs a destination port; it only has to form a valid endpoint.
constexpr unsigned short ROUTE_PROBE_PORT = 1;
constexpr std::size_t CONFLICT_RULE_WIDTH = 56;

}  // namespace

std::string get_local_ip() {
    asio::io_context context;
    asio::ip::udp::socket socket(context);  // closed by its destructor on every path
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) {
        return std::string(LOOPBACK_FALLBACK);
    }
    const auto probe = asio::ip::make_address_v4(ROUTE_PROBE_ADDRESS, ec);
    if (ec) {
        return std::string(LOOPBACK_FALLBACK);
    }
    socket.connect({probe, ROUTE_PROBE_PORT}, ec);
    if (ec) {
        return std::string(LOOPBACK_FALLBACK);
    }
    const auto local = socket.local_endpoint(ec);
    if (ec || !local.address().is_v4() || local.address().is_unspecified()) {
        return std::string(LOOPBACK_FALLBACK);
    }
    return local.address().to_string();
}

std::string get_port_owner(int port, std::string_view protocol) {
    // Valid ports are 1..65535, so the cast below never truncates; 0, negative numbers or 70000
    // answer empty without asking the platform.
    if (port <= 0 || port > 0xFFFF) {
        return {};
    }
    platform::SocketKind kind;
    if (protocol == "tcp") {
        kind = platform::SocketKind::Stream;
    } else if (protocol == "udp") {
        kind = platform::SocketKind::Datagram;
    } else {
        return {};
    }
    return platform::port_owner(static_cast<std::uint16_t>(port), kind);
}

PortConflicts get_all_port_conflicts(int ws_port) {
    const std::pair<int, std::string_view> checks[] = {
        {ws_port, "tcp"}, {MY_PORT, "udp"}, {DISCOVERY_BROADCAST_PORT, "udp"}};
    PortConflicts conflicts;
    for (const auto& [port, protocol] : checks) {
        // Ports whose owner is empty (free or not found) are left out, so an empty result means no
        // conflict was found.
        if (std::string owner = get_port_owner(port, protocol); !owner.empty()) {
            conflicts.emplace_back(port, std::move(owner));
        }
    }
    return conflicts;
}

std::vector<std::string> port_conflict_log_lines(const PortConflicts& conflicts) {
    if (conflicts.empty()) {
        return {};
    }
    // One conflict gives five lines: a rule of 56 '!', the heading, the entry, the advice line and
    // the closing rule.
    const std::string rule(CONFLICT_RULE_WIDTH, '!');
    std::vector<std::string> lines{rule, "CRITICAL: Port Conflict Detected!"};
    for (const auto& [port, owner] : conflicts) {
        lines.push_back(fmt::format("  - Port {} is already used by: {}", port, owner));
    }
    lines.emplace_back("The server may not function correctly until these ports are freed.");
    lines.push_back(rule);
    return lines;
}

}  // namespace korvane
