/*
 * Lists processes on Windows from a Toolhelp snapshot, naming each one by the snapshot's
 * executable file name. When asked, it also reads the full image path through a limited-query
 * handle to the process. The name search and the pid lookup both take a full listing without paths
 * and search through it.
 */
#include <tlhelp32.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "platform/process_info.hpp"
#include "platform/win_text.hpp"

namespace korvane::platform {

std::filesystem::path current_executable_path() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A return equal to the buffer size means the path was cut, so both that and zero give an
    // empty path.
    if (n == 0 || n >= buf.size()) {
        return {};
    }
    buf.resize(n);
    return std::filesystem::path(buf);
}

std::vector<ProcessEntry> list_processes(bool with_exe_path) {
    std::vector<ProcessEntry> out;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return out;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    // Process32FirstW and Process32NextW refill the same entry, whose dwSize must be set before
    // the first call.
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        ProcessEntry process;
        process.pid = static_cast<int>(entry.th32ProcessID);
        process.name = narrow(entry.szExeFile);
        if (with_exe_path) {
            const HANDLE handle =
                OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
            // Processes that refuse the query, or have ended, keep an empty exe_path but stay in
            // the list.
            if (handle != nullptr) {
                std::wstring path(32768, L'\0');
                DWORD size = static_cast<DWORD>(path.size());
                if (QueryFullProcessImageNameW(handle, 0, path.data(), &size)) {
                    // On success size holds the characters written, without the terminating NUL.
                    path.resize(size);
                    process.exe_path = std::filesystem::path(path);
                }
                CloseHandle(handle);
            }
        }
        out.push_back(std::move(process));
    }
    CloseHandle(snapshot);
    return out;
}

bool any_process_name_contains(std::string_view lower_fragment) {
    for (const ProcessEntry& process : list_processes(false)) {
        std::string name = process.name;
        // Each byte of a copy of the name is lowered, so the fragment must already be lower case
        // to match.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name.find(lower_fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string process_name_of(int pid) {
    // Takes a fresh snapshot and returns the first entry with this pid; empty when none matches.
    for (ProcessEntry& process : list_processes(false)) {
        if (process.pid == pid) {
            return std::move(process.name);
        }
    }
    return {};
}

}  // namespace korvane::platform
