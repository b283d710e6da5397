// Network thread at start, a worker thread after the settings dialog; every call blocks and
// none throws: failures answer "127.0.0.1", an empty owner, "skipped" or false.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/firewall_shell.hpp"
#include "platform/os.hpp"

namespace korvane {

// --- address and ports -------------------------------------------------------------------

// This machine's IPv4 address in the local network, "127.0.0.1" when there is none.
std::string get_local_ip();

// The process holding `port`: its name, "System" when the socket has no owning process we
// can see, empty when the port is free or the owner cannot be found out. `protocol` is
// "tcp" (listening or bound stream sockets) or "udp"; anything else answers empty.
std::string get_port_owner(int port, std::string_view protocol = "tcp");

// Port → owner, in the order the checks run and the conflicts are reported.
using PortConflicts = std::vector<std::pair<int, std::string>>;

// The server's ports that another process holds: the WebSocket port over TCP, then the
// receive port and the discovery port over UDP. Run it before opening our own sockets.
PortConflicts get_all_port_conflicts(int ws_port);

// The warning block the start sequence logs for `conflicts`; no lines when there are none.
std::vector<std::string> port_conflict_log_lines(const PortConflicts& conflicts);

// --- Windows firewall ----------------------------------------------------------------------

inline constexpr std::array<std::string_view, 5> FIREWALL_RULE_NAMES = {
    "Korvane WebSocket (TCP-In)", "Korvane WebSocket (TCP-Out)", "Korvane Discovery (UDP-Out)",
    "Korvane UDP Recv (UDP-In)", "Korvane UDP Texture (UDP-Out)"};

inline constexpr std::string_view FIREWALL_SCRIPT_NAME = "setup_firewall.bat";

struct FirewallCheckResult {
    std::string status;  // "ok", "missing_rules" or "skipped"
    // Rule name → present (true), missing (false), or nullopt when netsh could not run.
    std::map<std::string, std::optional<bool>> details;
    std::string message;  // set when skipped

    bool operator==(const FirewallCheckResult&) const = default;
};

// Everything the firewall operations touch, so tests can run the Windows logic anywhere.
struct FirewallContext {
    platform::FirewallShell* shell = nullptr;  // unused (may be null) outside Windows
    std::filesystem::path script_dir;          // where the repair script is written
    std::string server_exe;                    // UTF-8 path the texture rule allows
    platform::Os os = platform::CURRENT_OS;
};

// The repair script: deletes and re-adds the five rules (CR LF lines, none after the last).
std::string firewall_setup_script(int ws_port, std::string_view server_exe);

// Verifies the five rules and, when some are missing, runs the elevated repair and verifies
// again. Outside Windows: "skipped", "Not on Windows", without running anything.
FirewallCheckResult check_firewall_status(const FirewallContext& context, int ws_port);

// Writes the repair script into `context.script_dir` and asks for it to run elevated; true
// when the elevation prompt was shown (after waiting 3 s for it). False at once outside
// Windows.
bool setup_firewall_rules(const FirewallContext& context, int ws_port);

// The same with the system shell, the executable folder and the running executable.
FirewallCheckResult check_firewall_status(int ws_port);
bool setup_firewall_rules(int ws_port);

}  // namespace korvane
