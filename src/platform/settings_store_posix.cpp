/*
 * Keeps settings off Windows in a JSON file named SETTINGS_FILE_NAME inside the given app-data
 * folder.
 */
#include "core/constants.hpp"
#include "core/settings.hpp"

namespace korvane {

std::unique_ptr<SettingsStore> open_settings_store(const std::filesystem::path& app_data_dir) {
    return std::make_unique<JsonSettingsStore>(app_data_dir / SETTINGS_FILE_NAME);
}

}  // namespace korvane
