/*
 * Implements the single-instance lock with a named mutex. It implements the start-at-login switch
 * with a string value named APP_NAME under AUTOSTART_REG_KEY in the current user's registry.
 */
#include <windows.h>

#include "core/state.hpp"
#include "platform/instance.hpp"
#include "platform/win_text.hpp"

namespace korvane {

bool enforce_single_instance(State& state, std::uint16_t) {
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, widen(SINGLE_INSTANCE_MUTEX_NAME).c_str());
    // Read right away, before another call can overwrite it. CreateMutexW returns a valid handle
    // even when the mutex already exists, and only this error tells the two cases apart.
    const DWORD error = GetLastError();
    if (mutex == nullptr) {
        return true;  // the system could not tell; do not keep the user from starting
    }
    // The handle is stored even for a second instance. Holding it keeps the mutex open for this
    // process's life.
    state.SINGLE_INSTANCE_MUTEX = std::shared_ptr<void>(mutex, [](void* h) { CloseHandle(h); });
    return error != ERROR_ALREADY_EXISTS;
}

bool is_autostart_enabled() {
    HKEY hkey = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(AUTOSTART_REG_KEY).c_str(), 0, KEY_READ, &hkey) !=
        ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    // Only a string-typed value counts as enabled; its data is not read or compared with this
    // executable's path.
    const bool found = RegQueryValueExW(hkey, widen(APP_NAME).c_str(), nullptr, &type, nullptr,
                                        nullptr) == ERROR_SUCCESS &&
                       (type == REG_SZ || type == REG_EXPAND_SZ);
    RegCloseKey(hkey);
    return found;
}

void set_autostart(bool enabled) {
    HKEY hkey = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(AUTOSTART_REG_KEY).c_str(), 0, KEY_SET_VALUE,
                      &hkey) != ERROR_SUCCESS) {
        return;
    }
    if (enabled) {
        // 32768 wide characters covers the longest extended path. An n equal to the buffer size
        // means the name was cut off, and then nothing is written.
        wchar_t exe[32768];
        const DWORD n = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
        if (n > 0 && n < std::size(exe)) {
            // The quotes keep a path with spaces in one piece on the command line; the byte size
            // passed below includes the terminating NUL.
            const std::wstring value = L"\"" + std::wstring(exe, n) + L"\"";
            RegSetValueExW(hkey, widen(APP_NAME).c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        }
    } else {
        RegDeleteValueW(hkey, widen(APP_NAME).c_str());
    }
    RegCloseKey(hkey);
}

}  // namespace korvane
