// Window/main thread at start. The single-instance lock and the start-at-login switch.
// The lock answers true when it cannot tell (a failed mutex call on Windows); the switch
// ignores failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/constants.hpp"

namespace korvane {

class State;

// True when no other instance holds the lock. The lock is stored in the state record and
// held for the life of the process (released by the system at exit).
bool enforce_single_instance(State& state, std::uint16_t port = SINGLE_INSTANCE_PORT);

bool is_autostart_enabled();
void set_autostart(bool enabled);

}  // namespace korvane
