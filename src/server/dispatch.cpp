/*
 * Looks a command up in three stages: an exact handler name, then a plain X-Plane alias, then the
 * fallback of the active simulator. The first match ends the lookup.
 */
#include "server/dispatch.hpp"

#include "core/logger.hpp"

namespace korvane {

asio::awaitable<void> CommandDispatcher::dispatch(const std::string& command,
                                                  const nlohmann::json& message,
                                                  const ClientPtr& client,
                                                  CommandContext& ctx) const {
    // A handler with the same name as an alias takes precedence over it.
    if (const auto it = COMMAND_HANDLERS.find(command); it != COMMAND_HANDLERS.end()) {
        co_await it->second(message, client, ctx);
        co_return;
    }
    if (const auto alias = SIMLOAD_COMMANDS.find(command); alias != SIMLOAD_COMMANDS.end()) {
        // An alias is consumed even while X-Plane is inactive, so it never reaches the fallbacks.
        if (!ctx.xp_active) {
            log_line("DEBUG: Ignoring {} - X-Plane not active", command);
        } else if (execute_xplane_command) {
            execute_xplane_command(alias->second);
        }
        co_return;
    }
    // With "none" or any other value, an unmatched command is dropped without a log line.
    if (ctx.sim_active_str == "xplane") {
        if (xplane_fallback) {
            xplane_fallback(command, message, ctx);
        }
    } else if (ctx.sim_active_str == "msfs") {
        if (msfs_fallback) {
            msfs_fallback(command, message, ctx);
        }
    }
}

}  // namespace korvane
