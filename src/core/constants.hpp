// Any thread. Fixed values shared by the whole server; nothing here can fail.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane {

inline constexpr std::string_view VERSION = "2026.02.28.40";
inline constexpr std::string_view APP_NAME = "KorvaneServer";

inline constexpr std::string_view XPLANE_IP = "127.0.0.1";
inline constexpr std::uint16_t XPLANE_PORT = 49000;
inline constexpr std::uint16_t MY_PORT = 49005;
inline constexpr std::uint16_t DEFAULT_WS_PORT = 8080;
inline constexpr std::uint16_t DISCOVERY_BROADCAST_PORT = 49002;
inline constexpr int BROADCAST_INTERVAL_SECONDS = 5;
inline constexpr std::string_view DEFAULT_DISCOVERY_ADDRESS = "255.255.255.255";

inline constexpr int TEXTURE_BROADCAST_FPS = 60;
inline constexpr std::uint16_t UDP_TEXTURE_PORT = 49007;
inline constexpr std::size_t UDP_CHUNK_MAX_PAYLOAD = 1394;
inline constexpr std::size_t UDP_CHUNK_HEADER_SIZE = 6;

inline constexpr std::string_view SINGLE_INSTANCE_HOST = "127.0.0.1";
inline constexpr std::uint16_t SINGLE_INSTANCE_PORT = 45678;
inline constexpr std::string_view SINGLE_INSTANCE_MUTEX_NAME =
    "Global\\KorvaneServer_Instance_Lock";

inline constexpr std::string_view REG_PATH = "Software\\KorvaneServer";
inline constexpr std::string_view AUTOSTART_REG_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";
inline constexpr std::string_view INSTALLATION_ID_FOLDER = "Korvane";
inline constexpr std::string_view INSTALLATION_ID_FILE = "analytics_client_id.txt";
inline constexpr std::string_view DEPLOYMENT_FILE_NAME = "deployment.json";
inline constexpr std::string_view LOG_FOLDER = "logs";
inline constexpr std::string_view PLUGINS_JSON_PATH = "installed_plugins.json";
inline constexpr std::string_view XCRAFTS_LOG_FILENAME = "Log_X-Crafts_fplan.txt";
inline constexpr std::string_view FTP_DIRECTORY = "/";

// --- the KorvaneBridge plug-in inside X-Plane: what the server relies on -------------------
// Its folder is Resources/plugins/KorvaneBridge under the X-Plane folder.
inline constexpr std::string_view BRIDGE_PLUGIN_FOLDER = "KorvaneBridge";
inline constexpr std::string_view BRIDGE_AIRCRAFT_FOLDER = "Aircraft";
// Texture stream and its commands (JSON header line on connect and after "D").
inline constexpr std::string_view BRIDGE_TCP_HOST = "127.0.0.1";
inline constexpr std::uint16_t BRIDGE_TCP_PORT = 49020;
// "B:", "E:" and "C:" command texts: hold, release or run an X-Plane command.
inline constexpr std::uint16_t BRIDGE_UDP_COMMAND_PORT = 49006;
// X-Plane commands and datarefs the plug-in provides.
inline constexpr std::string_view BRIDGE_SNAPSHOT_COMMAND = "KVNB/snapshot";
inline constexpr std::string_view BRIDGE_RELOAD_PANELS_COMMAND = "XTE/load";
inline constexpr std::string_view BRIDGE_SIMBRIEF_ID_DATAREF = "Korvane/SimBrief/UserID";
inline constexpr std::string_view BRIDGE_SIMBRIEF_LOAD_COMMAND = "Korvane/SimBrief/Load";
// Files shared with the plug-in.
inline constexpr std::string_view LAYOUT_DATABASE_FILE = "aircraft_layouts.db";  // in Aircraft
inline constexpr std::string_view PANEL_FILE_SUFFIX = ".tex2";           // "<aircraft>.tex2"
inline constexpr std::string_view PANEL_SNAPSHOT_SUFFIX = ".tex2.webp";  // "<aircraft>.tex2.webp"
inline constexpr std::string_view BRIDGE_VERSION_FILE = "version.txt";
inline constexpr std::string_view BRIDGE_LOG_FILE = "korvane_log.txt";

}  // namespace korvane
