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
inline constexpr std::string_view BRIDGE_PLUGIN_FOLDER = "KorvaneBridge";

}  // namespace korvane
