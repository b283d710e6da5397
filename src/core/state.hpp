// Any thread. The runtime state record: one instance built by main() and passed by
// reference. Flags and times are atomics; everything else sits behind its own Guarded
// mutex, and the client collections share one mutex. Construction cannot fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "core/guarded.hpp"

namespace boost::asio {
class io_context;
}

namespace korvane {

class SettingsStore;
class ClientSession;         // a WebSocket connection; compared by identity
class UdpSocket;             // the server's UDP sockets
class MsfsHelper;            // the MSFS link
class DatabaseManager;       // the layout database
class PrerequisitesManager;  // the add-on installer
class SkunkcraftsManager;    // the SkunkCrafts updater client

using ClientPtr = std::shared_ptr<ClientSession>;

struct UdpTextureTarget {
    std::string ip;  // IPv4 address text
    std::uint16_t port = UDP_TEXTURE_PORT;
};

// Every per-connection registration lives here so a disconnect can drop them all at once.
struct ClientRegistry {
    std::set<ClientPtr> CONNECTED_CLIENTS;
    std::map<ClientPtr, UdpTextureTarget> UDP_TEXTURE_CLIENTS;
    std::map<int, std::set<ClientPtr>> WINDOW_SUBSCRIBERS;
    std::set<int> REQUESTED_WINDOWS;
};

struct AircraftIdentity {
    std::string type = "default";
    std::string name = "Unknown";
};

struct ClickRegion {
    double x = 0, y = 0, w = 0, h = 0;
    std::string command;
};

class State {
  public:
    explicit State(std::string anonymous_id, std::uint16_t ws_port = DEFAULT_WS_PORT);
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // --- process, network and clients -------------------------------------------------
    std::atomic<bool> SERVER_RUNNING{true};
    std::atomic<bool> DEBUG_MODE{false};
    const std::uint16_t WS_PORT;  // read once at start; a new port needs a restart
    // The single-instance lock: the named mutex on Windows, the bound socket elsewhere.
    std::shared_ptr<void> SINGLE_INSTANCE_MUTEX;
    std::shared_ptr<void> SINGLE_INSTANCE_SOCKET;
    std::atomic<boost::asio::io_context*> LOOP{nullptr};
    Guarded<std::shared_ptr<UdpSocket>> sock;
    Guarded<std::shared_ptr<UdpSocket>> UDP_TEXTURE_SOCKET;
    Guarded<std::map<int, std::string>> PORT_CONFLICTS;
    Guarded<ClientRegistry> clients;
    std::atomic<std::uint16_t> _udp_frame_seq{0};
    std::atomic<bool> WEBFMC_DETECTED{false};
    Guarded<std::string> WEBFMC_IP;

    // --- X-Plane link, telemetry and aircraft -----------------------------------------
    std::atomic<double> LAST_XPLANE_PACKET_TIME{0.0};  // event-loop monotonic seconds
    std::atomic<double> LAST_RREF_PACKET_TIME{0.0};
    std::atomic<bool> SUBSCRIPTIONS_ACTIVE{false};
    Guarded<nlohmann::json> LAST_XPLANE_DATA{nlohmann::json::object()};
    Guarded<nlohmann::json> LAST_PLUGIN_INFO{nlohmann::json{{"name", nullptr}, {"wpts", -1}}};
    Guarded<AircraftIdentity> CURRENT_AIRCRAFT_DATA;
    Guarded<std::filesystem::path> CURRENT_AIRCRAFT_PATH;
    std::atomic<bool> TOLISS_DETECTED{false};
    std::atomic<bool> XCRAFTS_DETECTED{false};
    std::atomic<bool> ZIBO_DETECTED{false};
    std::atomic<bool> Q4XP_DETECTED{false};
    std::atomic<bool> PHENOM_DETECTED{false};
    Guarded<std::map<std::string, double>> TOLISS_STATE{
        {{"ap1", 0}, {"ap2", 0}, {"spd_mgd", 0}, {"hdg_mgd", 0}, {"alt_mgd", 0}, {"athr", 0}}};
    Guarded<nlohmann::json> ZIBO_STATE{nlohmann::json{{"cmd_a", 0},
                                                      {"cmd_b", 0},
                                                      {"lnav", 0},
                                                      {"vnav", 0},
                                                      {"hdg_sel", 0},
                                                      {"lvl_chg", 0},
                                                      {"vorloc", 0},
                                                      {"app", 0}}};
    Guarded<std::map<std::string, double>> XCRAFTS_STATE{{{"hdg_bug", 0.0}}};
    Guarded<std::filesystem::path> CACHED_XPLANE_PATH;
    Guarded<std::filesystem::path> CACHED_XCRAFTS_PATH;
    std::atomic<double> LAST_XCRAFTS_MTIME{0.0};
    std::atomic<std::int64_t> LAST_XCRAFTS_SIZE{0};
    Guarded<nlohmann::json> CACHED_XCRAFTS_PLAN{nlohmann::json::array()};
    Guarded<std::shared_ptr<MsfsHelper>> MSFS_HELPER;
    // The layout store; empty while its file is missing (the start sequence opens it once).
    Guarded<std::shared_ptr<DatabaseManager>> DB_MANAGER;

    // --- identity and preferences ------------------------------------------------------
    const std::string ANONYMOUS_ID;
    Guarded<std::string> SIMBRIEF_ID;
    Guarded<std::string> CAPTAIN_NAME;
    Guarded<std::string> COMPANY;
    std::atomic<bool> MULTIPLAYER_MASK{false};
    std::atomic<bool> MULTIPLAYER_DELETED{false};
    Guarded<std::string> LANGUAGE{"en"};
    Guarded<std::optional<std::string>> MACHINE_UUID;

    // --- panel texture streaming -------------------------------------------------------
    std::atomic<bool> GALLERY_ACTIVE{false};
    // Cancels the pending delayed stop of the bridge link; empty when none is pending.
    Guarded<std::function<void()>> STOP_RECEIVER_TASK;
    Guarded<std::map<int, double>> _texture_throttle;
    Guarded<std::map<int, bool>> _texture_broadcasting;
    std::atomic<bool> _udp_first_frame_logged{false};
    std::atomic<double> LAST_SCAN_TRIGGER_TIME{0.0};
    Guarded<std::map<std::string, std::vector<ClickRegion>>> CLICK_MAPS;

    // --- add-on maintenance --------------------------------------------------------------
    Guarded<std::shared_ptr<PrerequisitesManager>> PREREQ_MGR;
    Guarded<std::shared_ptr<SkunkcraftsManager>> SKUNK_MGR;
    // The last refresh's add-on list (item records with their update state), replaced whole.
    Guarded<nlohmann::json> SKUNK_CACHE{nlohmann::json::array()};

    std::size_t client_count() const;
};

// Copies the preferences a run starts with from the settings store into the record:
// MultiplayerMask, SimBriefID, CaptainName, Company, Language and DebugMode.
void load_start_settings(State& state, const SettingsStore& settings);

}  // namespace korvane
