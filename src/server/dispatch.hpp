// Network thread. Routes a client's command: the named handlers first, then the plain X-Plane
// command aliases, then the simulator fallbacks. A handler's exception reaches the caller,
// which logs it ("Error processing command: {e}") and goes on with the next message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/state.hpp"

namespace korvane {

namespace asio = boost::asio;

class DatabaseManager;
class KVNReceiver;

// What every handler gets besides the message and the connection; built afresh for each
// message. Later features add their shared objects here.
struct CommandContext {
    bool xp_active = false;
    std::string sim_active_str = "none";  // "xplane", "msfs" or "none"
    std::string current_ac_name;
    std::function<asio::awaitable<void>(std::string)> broadcast_to_clients;
    // The client server's bridge texture link; empty when it does not exist.
    std::shared_ptr<KVNReceiver> kvn_receiver;
    // Sends one text line to the bridge plug-in over that link; false when not connected
    // (or when there is no link).
    std::function<bool(const std::string& line)> send_bridge_command;
    // The layout store, or empty when it is not available.
    std::shared_ptr<DatabaseManager> db_manager;
};

using CommandHandler = std::function<asio::awaitable<void>(
    const nlohmann::json& message, const ClientPtr& client, CommandContext& ctx)>;

// The X-Plane fallback and the MSFS hand-off take the command name and the message.
using FallbackHandler = std::function<void(
    const std::string& command, const nlohmann::json& message, const CommandContext& ctx)>;

class CommandDispatcher {
  public:
    // name -> handler; a later registration of the same name replaces the earlier one.
    std::map<std::string, CommandHandler> COMMAND_HANDLERS;
    // name -> X-Plane command path, executed directly while X-Plane is active.
    std::map<std::string, std::string> SIMLOAD_COMMANDS;

    // Sends one X-Plane command (set by the X-Plane link).
    std::function<void(const std::string& command_path)> execute_xplane_command;
    FallbackHandler xplane_fallback;
    FallbackHandler msfs_fallback;

    // Runs the command named by message["command"]; waits for its handler.
    asio::awaitable<void> dispatch(const std::string& command, const nlohmann::json& message,
                                   const ClientPtr& client, CommandContext& ctx) const;
};

}  // namespace korvane
