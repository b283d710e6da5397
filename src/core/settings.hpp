// Window thread writes, any thread reads. The store of the user's choices between runs.
// Never fails: a read failure gives the caller's default, a write failure loses the value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

class SettingsStore {
  public:
    virtual ~SettingsStore() = default;
    // The value as stored (integer, boolean or text), or `fallback` when absent.
    virtual nlohmann::json get_reg_value(std::string_view key,
                                         const nlohmann::json& fallback = 0) const = 0;
    virtual void set_reg_value(std::string_view key, const nlohmann::json& value) = 0;
};

// "settings.json": read afresh on every get, rewritten whole on every set. A file that
// cannot be read or parsed, or that holds no JSON object, reads as empty.
class JsonSettingsStore final : public SettingsStore {
  public:
    explicit JsonSettingsStore(std::filesystem::path file);

    nlohmann::json get_reg_value(std::string_view key,
                                 const nlohmann::json& fallback = 0) const override;
    void set_reg_value(std::string_view key, const nlohmann::json& value) override;

    const std::filesystem::path& file() const { return file_; }

    // Why the file reads as empty ("" when it is a JSON object or simply absent).
    std::string problem() const;

  private:
    nlohmann::json read_object(std::string* problem) const;

    std::filesystem::path file_;
};

// The store of this platform: the registry on Windows, "settings.json" in `app_data_dir`
// elsewhere.
std::unique_ptr<SettingsStore> open_settings_store(const std::filesystem::path& app_data_dir);

// Readers convert what the store holds; these never throw.
std::optional<std::int64_t> setting_to_int(const nlohmann::json& value);
bool setting_to_bool(const nlohmann::json& value);
std::string setting_to_text(const nlohmann::json& value);

// The WebSocket port: the `WSPort` setting as an integer 1..65535, else 8080.
std::uint16_t lookup_ws_port(const SettingsStore& store);

}  // namespace korvane
