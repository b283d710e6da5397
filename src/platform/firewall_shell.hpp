// The thread that runs the firewall check (network thread at start, a worker after the
// settings dialog); every call blocks. Failures: see each method.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvane::platform {

// What the firewall check needs from the system, so its logic can run against a fake.
class FirewallShell {
  public:
    struct CommandResult {
        int exit_status = 0;
        std::string output;  // standard output and standard error together, raw bytes
    };

    virtual ~FirewallShell() = default;

    // Runs `command` through the command shell; nullopt when it cannot be started at all.
    virtual std::optional<CommandResult> run_command(const std::string& command) = 0;

    // Asks the shell to run `script` with the "runas" verb (the elevation prompt) in a
    // hidden window and answers the shell's result code: above 32 when the prompt was shown.
    // Throws std::exception when the request cannot even be made.
    virtual std::intptr_t launch_elevated(const std::filesystem::path& script) = 0;

    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The system's shell on Windows; nullptr elsewhere, where the server manages no firewall.
std::unique_ptr<FirewallShell> make_system_firewall_shell();

}  // namespace korvane::platform
