// Simulated X-Plane: answers RREF subscriptions from a scripted flight, applies DREF writes,
// prints CMND and plug-in commands, sends the bridge plug-in's aircraft datagrams and serves the
// bridge plug-in's texture stream.
// Its executable name contains "x-plane", so the server takes it for the real simulator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge_sim.hpp"
#include "core/constants.hpp"
#include "flight.hpp"
#include "sim/dataref_mapping.hpp"
#include "sim/xplane_packets.hpp"

namespace {

using namespace korvane;
using namespace korvane::sim_tool;
using Clock = std::chrono::steady_clock;

// Set by the SIGINT and SIGTERM handlers and checked by the main loop on each pass; sig_atomic_t
// keeps the write from a handler well defined.
volatile std::sig_atomic_t g_stop = 0;

// One entry per index the client chose; replies carry that index back so the client can match each
// value.
struct Subscription {
    std::string path;
    std::string key;  // telemetry key of the path, or the path itself when unknown
    int frequency = 0;
    // The sender of the subscribe datagram, so replies go wherever the request came from.
    sockaddr_in reply_to{};
    // Seconds since start of the next reply.
    double next_due = 0;
};

int bind_udp(const std::string& address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    // Because of the short-circuit, bind is only tried when socket succeeded; either failure ends
    // the process with status 1.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror(
            ("x-plane-sim: cannot bind UDP " + address + ":" + std::to_string(port)).c_str());
        std::exit(1);
    }
    return fd;
}

// A linear scan of the mapping table. An unknown path becomes its own key, so a DREF to it and a
// later RREF of it still meet in the override map, although the script itself gives it 0.
std::string key_of(const std::string& path) {
    for (const DatarefRow& row : DATAREF_MAPPING) {
        if (row.path == path) {
            return std::string(row.key);
        }
    }
    return path;
}

void send_to(int fd, const void* data, std::size_t size, const sockaddr_in& to) {
    ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The server's address for aircraft datagrams: the bind address with the server port.
sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    return addr;
}

// A compact JSON object, {"aircraft":{"name","icao","author"}}, for the family's identity.
std::string aircraft_datagram(Family family) {
    const AircraftIdentity id = identity_of(family);
    return nlohmann::json{
        {"aircraft", {{"name", id.name}, {"icao", id.icao}, {"author", id.author}}}}
        .dump();
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    std::uint16_t port = XPLANE_PORT;
    std::uint16_t server_port = MY_PORT;
    std::uint16_t plugin_port = BRIDGE_UDP_COMMAND_PORT;
    std::string family_text = "generic";
    double info_interval = 5.0;
    bool no_bridge = false;
    SimBridgeConfig bridge_config;
    bridge_config.port = BRIDGE_TCP_PORT;
    CLI::App app{
        "Simulated X-Plane for Korvane Server: answers RREF subscriptions with a scripted flight "
        "(take-off, climb, turn, cruise), applies DREF writes, prints CMND and plug-in commands "
        "and sends the bridge plug-in's aircraft datagrams.\n"
        "While it runs, type 'aircraft <family>' and Enter to switch aircraft, 'quit' to stop."};
    app.add_option("--address", address, "Address to bind (default 127.0.0.1)");
    app.add_option("--port", port, "X-Plane's UDP port (default 49000)");
    app.add_option("--server-port", server_port,
                   "Server UDP port for aircraft datagrams (default 49005)");
    app.add_option("--plugin-port", plugin_port,
                   "Plug-in command port to listen on (default 49006)");
    app.add_option("--aircraft", family_text,
                   "Aircraft family: generic, toliss, zibo, xcrafts, phenom, q4xp");
    app.add_option("--info-interval", info_interval,
                   "Seconds between aircraft datagrams (default 5)");
    app.add_flag("--no-bridge", no_bridge, "Do not serve the bridge plug-in's texture stream");
    app.add_option("--bridge-port", bridge_config.port,
                   "Bridge plug-in texture stream TCP port (default 49020)");
    app.add_option("--bridge-fps", bridge_config.fps,
                   "Frames per second per subscribed window (default 30)");
    app.add_option("--bridge-windows", bridge_config.window_count,
                   "Panel windows: PFD, MFD, EICAS, then generic displays (default 3)");
    app.add_option("--bridge-payload-size", bridge_config.payload_size,
                   "Send synthetic payloads of this many bytes carrying their send time instead "
                   "of WebP pictures (default 0: pictures)");
    app.add_option("--bridge-folder", bridge_config.bridge_folder,
                   "Bridge folder for snapshots (KVNB/snapshot) and panel files (XTE/load)");
    app.add_option("--bridge-aircraft", bridge_config.aircraft,
                   "Aircraft identifier the bridge reports (default KorvaneSimJet)");
    CLI11_PARSE(app, argc, argv);

    // An unknown family exits with 2, which is distinct from the exit status 1 used for a bind
    // failure.
    Family family = Family::Generic;
    if (!parse_family(family_text, family)) {
        std::fprintf(stderr, "x-plane-sim: unknown aircraft family '%s'\n", family_text.c_str());
        return 2;
    }
    // The handlers only set the flag; poll's 100 ms cap bounds how long the loop takes to see it.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    // Line buffering makes each printed line appear at once, even when the output is piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const int xp_fd = bind_udp(address, port);
    const int plugin_fd = bind_udp(address, plugin_port);
    const sockaddr_in server = endpoint(address, server_port);
    std::printf("x-plane-sim: X-Plane UDP on %s:%u, plug-in commands on %u, aircraft %s\n",
                address.c_str(), port, plugin_port, std::string(family_name(family)).c_str());

    // The bridge binds the same address and starts with the same family. Each command line it
    // receives is echoed with a BRIDGE prefix.
    bridge_config.address = address;
    bridge_config.family = family;
    bridge_config.on_command = [](const std::string& line) {
        std::printf("BRIDGE %s\n", line.c_str());
    };
    // The object exists even with --no-bridge, because every CMND is passed to it and stop() is
    // called at exit either way.
    SimBridge bridge(bridge_config);
    if (!no_bridge) {
        // The UDP side is useful on its own, so a busy bridge port only costs the bridge.
        if (!bridge.start()) {
            std::perror(("x-plane-sim: cannot listen on TCP " + address + ":" +
                         std::to_string(bridge_config.port) + "; running without the bridge")
                            .c_str());
        } else {
            std::printf("x-plane-sim: bridge plug-in texture stream on %s:%u, %d windows\n",
                        address.c_str(), bridge.port(), static_cast<int>(bridge.windows().size()));
        }
    }

    // Switching the family later changes only this object; the bridge keeps the family it was
    // built with.
    ScriptedFlight flight(family);
    // Keyed by the client's index, so subscribing again on the same index replaces the old entry.
    std::map<std::int32_t, Subscription> subscriptions;
    const auto start = Clock::now();
    const auto now_s = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // next_info of 0 sends the first aircraft datagram on the first pass. A summary_due below 0
    // means no summary is pending.
    double next_info = 0.0;
    double summary_due = -1.0;
    bool stdin_open = true;

    std::vector<std::byte> buf(65536);
    while (g_stop == 0) {
        const double now = now_s();
        // Printed once, half a second after the last subscription change, counting subscriptions
        // per rate, such as "RREF subscriptions: 12, 10 at 5 Hz, 2 at 20 Hz".
        if (summary_due >= 0 && now >= summary_due) {
            std::map<int, int> per_rate;
            for (const auto& [index, sub] : subscriptions) {
                ++per_rate[sub.frequency];
            }
            std::printf("RREF subscriptions: %zu", subscriptions.size());
            for (const auto& [rate, count] : per_rate) {
                std::printf(", %d at %d Hz", count, rate);
            }
            std::printf("\n");
            summary_due = -1.0;
        }
        // The datagram leaves from the X-Plane socket every info_interval seconds.
        if (now >= next_info) {
            const std::string info = aircraft_datagram(flight.family());
            send_to(xp_fd, info.data(), info.size(), server);
            next_info = now + info_interval;
        }
        // Answer every subscription that is due, one datagram per destination.
        std::map<std::pair<std::uint32_t, std::uint16_t>, std::vector<RrefValue>> replies;
        std::map<std::pair<std::uint32_t, std::uint16_t>, sockaddr_in> targets;
        // Starting 0.1 s ahead makes the loop wake at least ten times a second, even with no
        // subscriptions.
        double next_due = now + 0.1;
        for (auto& [index, sub] : subscriptions) {
            if (sub.next_due <= now) {
                // Replies are grouped by raw address and port. For example, at now = 1.23 s a 5 Hz
                // subscription gets floor(6.15) + 1 = 7, so 7 / 5 = 1.4 s, and a 10 Hz one gets 13
                // / 10 = 1.3 s. At 1.4 s both are due and share one datagram.
                const auto dest =
                    std::make_pair(sub.reply_to.sin_addr.s_addr, sub.reply_to.sin_port);
                replies[dest].push_back({index, flight.value(sub.key, now)});
                targets[dest] = sub.reply_to;
                // Due times sit on a common grid, so values of different rates that fall due
                // together leave in one datagram, as from the real simulator.
                sub.next_due = (std::floor(now * sub.frequency) + 1.0) / sub.frequency;
            }
            next_due = std::min(next_due, sub.next_due);
        }
        for (const auto& [dest, records] : replies) {
            // Keep datagrams well below the usual limits, as X-Plane does.
            for (std::size_t i = 0; i < records.size(); i += 150) {
                // Each destination's records go out in chunks of at most 150; for example, 320
                // records become 150, 150 and 20.
                const std::vector<RrefValue> part(
                    records.begin() + static_cast<std::ptrdiff_t>(i),
                    records.begin() +
                        static_cast<std::ptrdiff_t>(std::min(records.size(), i + 150)));
                const auto bytes = encode_rref_reply(part);
                // `targets` has an entry for every key of `replies`, because both are filled
                // together.
                send_to(xp_fd, bytes.data(), bytes.size(), targets[dest]);
            }
        }

        // Standard input is fd 0 until it ends; after that the entry is -1, which poll ignores.
        pollfd fds[3] = {
            {xp_fd, POLLIN, 0}, {plugin_fd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
        double wake = next_due;
        if (summary_due >= 0) {
            wake = std::min(wake, summary_due);
        }
        // The loop sleeps until the earliest due time or summary, capped at 100 ms. A time already
        // past gives 0, so poll returns at once.
        const int wait_ms = std::max(0, static_cast<int>((wake - now_s()) * 1000.0));
        // On a timeout or an error, such as a signal interrupting poll, the pass ends and g_stop
        // is checked again.
        if (::poll(fds, 3, std::min(wait_ms, 100)) <= 0) {
            continue;
        }
        // One datagram is read per pass. It is tried as a subscription, then a DREF write, then a
        // CMND; anything else is dropped.
        if ((fds[0].revents & POLLIN) != 0) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = ::recvfrom(xp_fd, buf.data(), buf.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_len);
            const std::span<const std::byte> datagram(buf.data(),
                                                      n > 0 ? static_cast<std::size_t>(n) : 0);
            if (const auto sub = decode_rref_subscription(datagram)) {
                // A frequency of 0 or below unsubscribes the index; erasing an index that is
                // absent does nothing.
                if (sub->frequency <= 0) {
                    subscriptions.erase(sub->index);
                } else {
                    // next_due is set to the current time, so the first value goes out on the next
                    // pass.
                    subscriptions[sub->index] = {sub->path, key_of(sub->path), sub->frequency, from,
                                                 now_s()};
                    // Each new subscription pushes the summary another half second later.
                    summary_due = now_s() + 0.5;  // once the burst of subscriptions is over
                }
            } else if (const auto dref = decode_dref_write(datagram)) {
                std::printf("DREF %s = %g\n", dref->path.c_str(), static_cast<double>(dref->value));
                // Keyed through key_of, so every subscriber of that telemetry key sees the written
                // value from now on.
                flight.override_value(key_of(dref->path), dref->value);
            } else if (const auto cmnd = decode_cmnd(datagram)) {
                std::printf("CMND %s\n", cmnd->c_str());
                // Every command is also passed to the bridge, which acts only on the ones
                // addressed to it.
                bridge.on_xplane_command(*cmnd);
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // Commands on the plug-in port are only printed, up to the received length; the sender
            // is not recorded.
            const ssize_t n = ::recv(plugin_fd, buf.data(), buf.size(), 0);
            if (n > 0) {
                std::printf("PLUGIN %.*s\n", static_cast<int>(n),
                            reinterpret_cast<const char*>(buf.data()));
            }
        }
        // POLLHUP is included so that a closed input is noticed; getline then fails and fd 0 is
        // dropped from the poll.
        if ((fds[2].revents & (POLLIN | POLLHUP)) != 0) {
            std::string line;
            if (!std::getline(std::cin, line)) {
                stdin_open = false;  // no terminal (run in the background): keep going without it
                continue;
            }
            if (line == "quit") {
                break;
            }
            Family next = family;
            // The family name starts at index 9, after "aircraft ". An unknown name leads to the
            // help message, and `next` is used only on success.
            if (line.rfind("aircraft ", 0) == 0 && parse_family(line.substr(9), next)) {
                flight.set_family(next);
                // The new identity is announced on the next pass instead of waiting for the
                // interval.
                next_info = 0.0;  // announce at once
                std::printf("x-plane-sim: switched to %s\n",
                            std::string(family_name(next)).c_str());
            } else if (!line.empty()) {
                std::printf("x-plane-sim: commands are 'aircraft <family>' and 'quit'\n");
            }
        }
    }
    // Stops the bridge before the sockets are closed. This also runs when the bridge was never
    // started.
    bridge.stop();
    ::close(xp_fd);
    ::close(plugin_fd);
    return 0;
}
