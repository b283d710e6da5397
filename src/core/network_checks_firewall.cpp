// The Windows firewall check and repair, written against FirewallShell so that every branch
// runs in the tests on any system; the real shell lives in platform/firewall_shell_win.cpp.
#include <fmt/format.h>

#include <exception>
#include <stdexcept>

#include "core/constants.hpp"
#include "core/file_util.hpp"
#include "core/logger.hpp"
#include "core/network_checks.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "platform/process_info.hpp"

namespace korvane {
namespace {

constexpr std::string_view TAG = "[Firewall]";
constexpr std::string_view NO_RULES_MATCH = "No rules match";
// ShellExecute answers values above 32 when it started the request (here: showed the prompt).
constexpr std::intptr_t SHELL_EXECUTE_SUCCESS_ABOVE = 32;
// The prompt returns before the script has run; give the user a moment to answer it.
constexpr std::chrono::seconds ELEVATION_WAIT{3};

using RuleDetails = std::map<std::string, std::optional<bool>>;

// Copies the path's UTF-8 code units byte for byte into a std::string, for log lines and for the
// executable path in the context.
std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Empty text also counts as blank, since find_first_not_of then answers npos.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == text.npos;
}

// Only the rule's existence is tested: the rest of netsh's output is in the system language.
std::optional<bool> rule_present(platform::FirewallShell* shell, std::string_view rule) {
    // Without a shell the rule's state is unknown rather than missing, so the caller does not
    // count it as missing.
    if (shell == nullptr) {
        return std::nullopt;
    }
    const auto result =
        shell->run_command(fmt::format("netsh advfirewall firewall show rule name=\"{}\"", rule));
    // A command that could not run at all also gives unknown; a command that ran but failed gives
    // false below.
    if (!result) {
        return std::nullopt;
    }
    const std::string output = drop_invalid_utf8(result->output);
    // Presence needs all three: exit status 0, no "No rules match" text and some non-blank output,
    // checked after invalid UTF-8 bytes are dropped.
    return result->exit_status == 0 && output.find(NO_RULES_MATCH) == std::string::npos &&
           !is_blank(output);
}

// Runs one netsh query per rule name, five in all, keyed by name; the map iterates in name order,
// not in FIREWALL_RULE_NAMES order.
RuleDetails query_rules(platform::FirewallShell* shell) {
    RuleDetails details;
    for (const std::string_view rule : FIREWALL_RULE_NAMES) {
        details.emplace(rule, rule_present(shell, rule));
    }
    return details;
}

// A skipped result carries no rule details.
FirewallCheckResult skipped(std::string message) {
    return {"skipped", {}, std::move(message)};
}

}  // namespace

std::string firewall_setup_script(int ws_port, std::string_view server_exe) {
    // Every added rule applies to the private, public and domain profiles.
    constexpr std::string_view profile = "profile=private,public,domain";
    std::vector<std::string> lines{"@echo off", "echo Configuring Windows Firewall for Korvane..."};
    // All five deletes come first, with both output streams discarded, so a rule that does not
    // exist yet prints nothing and each add starts with no rule of that name.
    for (const std::string_view rule : FIREWALL_RULE_NAMES) {
        lines.push_back(
            fmt::format("netsh advfirewall firewall delete rule name=\"{}\" >nul 2>&1", rule));
    }
    const auto add = [&](std::string_view rule, std::string_view dir, std::string_view protocol,
                         const std::string& match) {
        lines.push_back(fmt::format(
            "netsh advfirewall firewall add rule name=\"{}\" dir={} action=allow protocol={} {} {}",
            rule, dir, protocol, match, profile));
    };
    add(FIREWALL_RULE_NAMES[0], "in", "TCP", fmt::format("localport={}", ws_port));
    add(FIREWALL_RULE_NAMES[1], "out", "TCP", fmt::format("localport={}", ws_port));
    add(FIREWALL_RULE_NAMES[2], "out", "UDP",
        fmt::format("localport={}", DISCOVERY_BROADCAST_PORT));
    add(FIREWALL_RULE_NAMES[3], "in", "UDP", fmt::format("localport={}", MY_PORT));
    // The texture rule matches the server executable instead of a port; the path sits inside
    // quotes, so a path with spaces stays one argument.
    add(FIREWALL_RULE_NAMES[4], "out", "UDP", fmt::format("program=\"{}\"", server_exe));
    lines.emplace_back("echo.");
    lines.emplace_back("echo Firewall configuration complete!");
    lines.emplace_back("pause");
    // Joined with CR LF and no trailing separator, so three lines would give two CR LF pairs.
    return fmt::format("{}", fmt::join(lines, "\r\n"));
}

// Checks the five rules, and when some are missing, makes one repair attempt followed by one
// re-check; setup_firewall_rules is the only step here that changes anything.
FirewallCheckResult check_firewall_status(const FirewallContext& context, int ws_port) {
    if (context.os != platform::Os::Windows) {
        return skipped("Not on Windows");
    }
    log_line("{} Verifying rules...", TAG);
    RuleDetails details = query_rules(context.shell);
    int missing = 0;
    int unknown = 0;
    for (const std::string_view rule : FIREWALL_RULE_NAMES) {
        // details was filled from the same name list, so at() always finds the key.
        const std::optional<bool> present = details.at(std::string(rule));
        if (!present) {
            ++unknown;
            log_line("  [~] Cannot check: {}", rule);
        } else if (*present) {
            log_line("  [OK] Found: {}", rule);
        } else {
            ++missing;
            log_line("  [X] Missing: {}", rule);
        }
    }
    // The check is skipped only when every rule is unknown; if some are unknown and none is
    // missing, the result is "ok" with those entries left as nullopt.
    if (unknown == static_cast<int>(FIREWALL_RULE_NAMES.size())) {
        log_line("{} Could not verify rules (insufficient privileges).", TAG);
        log_line("{} If clients cannot connect, run 'setup_firewall.bat' as Administrator.", TAG);
        return skipped("Insufficient privileges to check firewall");
    }
    if (missing == 0) {
        return {"ok", std::move(details), {}};
    }

    log_line("{} {} rule(s) missing. Attempting automatic setup...", TAG, missing);
    // A declined or failed repair reports the details from before the attempt.
    if (!setup_firewall_rules(context, ws_port)) {
        log_line("{} Automatic setup was declined or failed.", TAG);
        log_line("{} You can manually run 'setup_firewall.bat' as Administrator.", TAG);
        return {"missing_rules", std::move(details), {}};
    }

    log_line("{} Re-verifying rules after setup...", TAG);
    // The second query replaces the first entirely, so the returned details show only the state
    // after setup.
    RuleDetails after = query_rules(context.shell);
    bool all_present = true;
    for (const std::string_view rule : FIREWALL_RULE_NAMES) {
        const std::optional<bool> present = after.at(std::string(rule));
        // Comparing the optional with true is false for nullopt, so a rule that cannot be checked
        // after setup keeps the result at missing_rules without a log line of its own.
        all_present = all_present && present == true;
        if (present == true) {
            log_line("  [OK] Found: {}", rule);
        } else if (present == false) {
            log_line("  [X] Still missing: {}", rule);
        }
    }
    if (all_present) {
        log_line("{} All rules successfully installed!", TAG);
        return {"ok", std::move(after), {}};
    }
    log_line("{} Some rules could not be installed.", TAG);
    return {"missing_rules", std::move(after), {}};
}

bool setup_firewall_rules(const FirewallContext& context, int ws_port) {
    if (context.os != platform::Os::Windows) {
        return false;
    }
    try {
        // The script is written before the shell is checked, so it is on disk for a manual run
        // even when no elevation can be requested; an exception from writing lands in the catch
        // below and answers false.
        const std::filesystem::path bat_path = context.script_dir / FIREWALL_SCRIPT_NAME;
        write_file_atomically(bat_path, firewall_setup_script(ws_port, context.server_exe));
        log_line("{} Requesting administrator privileges to add firewall rules...", TAG);
        if (context.shell == nullptr) {
            throw std::runtime_error("no shell to request elevation from");
        }
        const std::intptr_t ret = context.shell->launch_elevated(bat_path);
        // Only codes of 33 and above count as the prompt being shown; anything else is logged with
        // its code and answers false.
        if (ret > SHELL_EXECUTE_SUCCESS_ABOVE) {
            log_line("{} UAC prompt shown. Waiting for completion...", TAG);
            // The wait goes through the shell, so a test shell need not really sleep; true is
            // returned after the wait whether or not the script has finished.
            context.shell->sleep(ELEVATION_WAIT);
            return true;
        }
        log_line("{} Elevation declined or failed (code: {}).", TAG, ret);
        log_line("{} You can run '{}' as Administrator later.", TAG, utf8(bat_path));
        return false;
    } catch (const std::exception& e) {
        log_line("{} Error during firewall setup: {}", TAG, e.what());
        return false;
    }
}

namespace {

// Fills the context from the running process: the executable's folder receives the script, and its
// UTF-8 path goes into the texture rule.
FirewallContext system_context(platform::FirewallShell* shell) {
    return {shell, get_executable_dir(), utf8(platform::current_executable_path()),
            platform::CURRENT_OS};
}

}  // namespace

FirewallCheckResult check_firewall_status(int ws_port) {
    // The shell lives only for this call; the context borrows its raw pointer, which stays valid
    // until the call returns.
    const auto shell = platform::make_system_firewall_shell();
    return check_firewall_status(system_context(shell.get()), ws_port);
}

bool setup_firewall_rules(int ws_port) {
    const auto shell = platform::make_system_firewall_shell();
    return setup_firewall_rules(system_context(shell.get()), ws_port);
}

}  // namespace korvane
