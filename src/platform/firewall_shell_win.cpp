/*
 * Implements the firewall shell on Windows: running a command through cmd.exe with its output
 * captured, asking for an elevated run of a script, and sleeping. run_command wires both output
 * streams of the child to one anonymous pipe. It reads that pipe until the child's side closes,
 * then waits for the exit code. HandleCloser and the Handle alias close the pipe, process and
 * thread handles on every return path.
 */
#include <windows.h>
// (keep this order)
#include <objbase.h>
#include <shellapi.h>

#include <memory>
#include <thread>

#include "platform/firewall_shell.hpp"
#include "platform/win_text.hpp"

namespace korvane::platform {
namespace {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

class WindowsFirewallShell final : public FirewallShell {
  public:
    std::optional<CommandResult> run_command(const std::string& command) override {
        SECURITY_ATTRIBUTES inherit{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), nullptr, TRUE};
        HANDLE read_raw = nullptr;
        HANDLE write_raw = nullptr;
        if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) {
            return std::nullopt;
        }
        Handle read_end(read_raw);
        Handle write_end(write_raw);
        // Only the child's end may be inherited, or the read below never sees the end.
        SetHandleInformation(read_raw, HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = write_raw;
        startup.hStdError = write_raw;
        // /d skips cmd's AutoRun commands, and /c makes cmd exit after running the command.
        std::wstring command_line = L"cmd.exe /d /c " + widen(command);
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                            nullptr, nullptr, &startup, &info)) {
            return std::nullopt;
        }
        Handle process(info.hProcess);
        Handle thread(info.hThread);
        // Closes this process's copy of the write end. Once the child exits no writer remains,
        // ReadFile returns false and the loop ends.
        write_end.reset();

        CommandResult result;
        char buffer[4096];
        DWORD n = 0;
        // Reading before waiting keeps the child from blocking on a full pipe buffer while this
        // thread waits for it to exit.
        while (ReadFile(read_raw, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            result.output.append(buffer, n);
        }
        WaitForSingleObject(info.hProcess, INFINITE);
        // Stays 1 when GetExitCodeProcess fails, so an unknown status is never read as 0.
        DWORD code = 1;
        GetExitCodeProcess(info.hProcess, &code);
        result.exit_status = static_cast<int>(code);
        return result;
    }

    std::intptr_t launch_elevated(const std::filesystem::path& script) override {
        // The shell may hand the request to COM-based handlers, which want COM on this thread.
        const HRESULT com =
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        const HINSTANCE ret =
            ShellExecuteW(nullptr, L"runas", script.c_str(), nullptr, nullptr, SW_HIDE);
        // Only a successful initialization is balanced by CoUninitialize, including S_FALSE for a
        // thread already in COM. A failure such as a different apartment mode is left alone.
        if (SUCCEEDED(com)) {
            CoUninitialize();
        }
        // ShellExecuteW's HINSTANCE is a status code; values above 32 mean success.
        return reinterpret_cast<std::intptr_t>(ret);
    }

    void sleep(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

}  // namespace

std::unique_ptr<FirewallShell> make_system_firewall_shell() {
    return std::make_unique<WindowsFirewallShell>();
}

}  // namespace korvane::platform
