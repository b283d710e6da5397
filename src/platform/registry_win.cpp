/*
 * Reads the Windows registry through the wide-character API. Key and value names are converted
 * with widen, and results come back through narrow. Each call opens its key for reading, uses it
 * and closes it again, so the reader holds no open keys between calls. One shared instance serves
 * every caller.
 */
#include <windows.h>

#include "platform/registry.hpp"
#include "platform/win_text.hpp"

namespace korvane::platform {
namespace {

HKEY root_of(RegistryHive hive) {
    // Any hive other than CurrentUser maps to HKEY_LOCAL_MACHINE.
    return hive == RegistryHive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

class WindowsRegistry final : public RegistryReader {
  public:
    std::vector<std::string> value_names(RegistryHive hive, const std::string& key) const override {
        std::vector<std::string> names;
        HKEY hkey = nullptr;
        if (RegOpenKeyExW(root_of(hive), widen(key).c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) {
            return names;
        }
        // Indices run upward from 0; the first call that does not succeed, at the end of the list
        // or on an error, ends the walk with the names gathered so far.
        for (DWORD index = 0;; ++index) {
            wchar_t name[32768];
            // length goes in as the buffer size in characters and comes back as the name's length
            // without its NUL.
            DWORD length = static_cast<DWORD>(std::size(name));
            if (RegEnumValueW(hkey, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            names.push_back(narrow(std::wstring_view(name, length)));
        }
        RegCloseKey(hkey);
        return names;
    }

    std::optional<std::string> read_string(RegistryHive hive, const std::string& key,
                                           const std::string& value,
                                           RegistryView view) const override {
        // Wow32 adds KEY_WOW64_32KEY so the 32-bit view is read; value_names above always reads
        // the native view.
        const REGSAM access = KEY_READ | (view == RegistryView::Wow32 ? KEY_WOW64_32KEY : 0);
        HKEY hkey = nullptr;
        if (RegOpenKeyExW(root_of(hive), widen(key).c_str(), 0, access, &hkey) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        std::optional<std::string> result;
        DWORD type = 0;
        DWORD size = 0;
        const std::wstring name = widen(value);
        if (RegQueryValueExW(hkey, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // The first query gave the size in bytes, and one extra character keeps room for a
            // NUL. For example, a 12-byte "abcde" with its NUL gets a 7-character buffer, offered
            // as 14 bytes.
            std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
            DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
            if (RegQueryValueExW(hkey, name.c_str(), nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(text.data()), &bytes) == ERROR_SUCCESS) {
                // Cutting at the first NUL drops the stored terminator and the spare character;
                // REG_EXPAND_SZ text is returned unexpanded.
                text.resize(wcsnlen(text.c_str(), text.size()));
                result = narrow(text);
            }
        }
        RegCloseKey(hkey);
        return result;
    }
};

}  // namespace

std::shared_ptr<const RegistryReader> system_registry() {
    static const auto registry = std::make_shared<WindowsRegistry>();
    return registry;
}

}  // namespace korvane::platform
