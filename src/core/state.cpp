/*
 * Builds the runtime record and copies its start-of-run preferences from the settings store;
 * client_count reads the client registry under its shared mutex.
 */
#include "core/state.hpp"

#include "core/settings.hpp"

namespace korvane {

State::State(std::string anonymous_id, std::uint16_t ws_port)
    : WS_PORT(ws_port), ANONYMOUS_ID(std::move(anonymous_id)) {}

std::size_t State::client_count() const {
    return clients.with([](const ClientRegistry& c) { return c.CONNECTED_CLIENTS.size(); });
}

void load_start_settings(State& state, const SettingsStore& settings) {
    state.MULTIPLAYER_MASK = setting_to_bool(settings.get_reg_value("MultiplayerMask", 0));
    state.SIMBRIEF_ID.set(setting_to_text(settings.get_reg_value("SimBriefID", "")));
    state.CAPTAIN_NAME.set(setting_to_text(settings.get_reg_value("CaptainName", "")));
    state.COMPANY.set(setting_to_text(settings.get_reg_value("Company", "")));
    std::string language = setting_to_text(settings.get_reg_value("Language", "en"));
    // An empty stored language falls back to "en" instead of leaving the text empty.
    state.LANGUAGE.set(language.empty() ? "en" : std::move(language));
    // DebugMode can only switch debug on here; a false setting leaves the current flag as it is.
    if (setting_to_bool(settings.get_reg_value("DebugMode", 0))) {
        state.DEBUG_MODE = true;
    }
}

}  // namespace korvane
