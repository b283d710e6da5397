/*
 * Keeps settings on Windows as values of one registry key under HKEY_CURRENT_USER and ignores the
 * app-data folder it is given. Each get or set opens the key, handles its single value and closes
 * the key again. A set creates the key when it is missing. A get falls back to the caller's value
 * whenever the key, the value or a usable type is missing.
 */
#include <windows.h>

#include <string>

#include "core/constants.hpp"
#include "core/settings.hpp"
#include "platform/win_text.hpp"

namespace korvane {
namespace {

// Values under HKEY_CURRENT_USER\Software\KorvaneServer: integers (booleans included) are
// DWORDs, everything else a string value.
class RegistrySettingsStore final : public SettingsStore {
  public:
    nlohmann::json get_reg_value(std::string_view key,
                                 const nlohmann::json& fallback) const override {
        HKEY hkey = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(REG_PATH).c_str(), 0, KEY_READ, &hkey) !=
            ERROR_SUCCESS) {
            return fallback;
        }
        // Starting from the fallback means a value of any other type, or a read that fails,
        // returns the fallback unchanged.
        nlohmann::json result = fallback;
        const std::wstring name = widen(key);
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExW(hkey, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            // A DWORD comes back as a JSON integer in 0..4294967295, so a boolean written by
            // set_reg_value reads back as 1 or 0, not true or false.
            if (type == REG_DWORD && size == sizeof(DWORD)) {
                DWORD value = 0;
                if (RegQueryValueExW(hkey, name.c_str(), nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS) {
                    result = static_cast<std::int64_t>(value);
                }
            } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
                // One spare character guarantees a NUL at the end, and the text is then cut at the
                // first NUL.
                std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
                DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
                if (RegQueryValueExW(hkey, name.c_str(), nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(text.data()),
                                     &bytes) == ERROR_SUCCESS) {
                    text.resize(wcsnlen(text.c_str(), text.size()));
                    result = narrow(text);
                }
            }
        }
        RegCloseKey(hkey);
        return result;
    }

    void set_reg_value(std::string_view key, const nlohmann::json& value) override {
        HKEY hkey = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, widen(REG_PATH).c_str(), 0, nullptr, 0, KEY_WRITE,
                            nullptr, &hkey, nullptr) != ERROR_SUCCESS) {
            return;
        }
        const std::wstring name = widen(key);
        // Booleans and integers share the DWORD form: true and false become 1 and 0, and other
        // integers are converted to DWORD.
        if (value.is_number_integer() || value.is_boolean()) {
            const DWORD dword = value.is_boolean() ? (value.get<bool>() ? 1U : 0U)
                                                   : static_cast<DWORD>(value.get<std::int64_t>());
            RegSetValueExW(hkey, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword),
                           sizeof dword);
        } else {
            // The byte count includes the terminating NUL, so "abc" is stored as 8 bytes.
            const std::wstring text = widen(setting_to_text(value));
            RegSetValueExW(hkey, name.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        }
        // Results of RegSetValueExW are not checked, so a failed write goes unreported.
        RegCloseKey(hkey);
    }
};

}  // namespace

std::unique_ptr<SettingsStore> open_settings_store(const std::filesystem::path&) {
    return std::make_unique<RegistrySettingsStore>();
}

}  // namespace korvane
