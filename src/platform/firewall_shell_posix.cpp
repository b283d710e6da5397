#include "platform/firewall_shell.hpp"

namespace korvane::platform {

// Only the Windows firewall has rules the server installs; other systems leave inbound
// traffic to the user's own firewall tool, so there is nothing to drive here.
std::unique_ptr<FirewallShell> make_system_firewall_shell() {
    return nullptr;
}

}  // namespace korvane::platform
