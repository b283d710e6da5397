/*
 * Looks up a top-level window by class name, telling "no such window" apart from a failed query
 * through the thread's last error.
 */
#include <windows.h>

#include "platform/win_text.hpp"
#include "platform/windows_query.hpp"

namespace korvane::platform {

std::optional<bool> top_level_window_exists(std::string_view window_class) {
    // Cleared first so an older error on this thread is not read as this lookup's.
    SetLastError(ERROR_SUCCESS);
    const HWND hwnd = FindWindowW(widen(window_class).c_str(), nullptr);
    if (hwnd != nullptr) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_SUCCESS || error == ERROR_CLASS_DOES_NOT_EXIST ||
        error == ERROR_CANNOT_FIND_WND_CLASS) {
        return false;
    }
    return std::nullopt;
}

}  // namespace korvane::platform
