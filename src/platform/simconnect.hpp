// Network thread (the MSFS link calls it inline). The SimConnect operations the MSFS link
// needs, behind an interface of our own: a fake in tests, a run-time loaded adapter on
// Windows, an always-unavailable library elsewhere. Operations that fail throw
// std::runtime_error; a lookup that finds nothing answers std::nullopt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::platform {

// A number, or the text of a byte-string variable (ATC MODEL) as the simulator gave it,
// zero padding included.
using SimValue = std::variant<double, std::string>;

using SimVarHandle = std::uint32_t;
using SimEventHandle = std::uint32_t;

// One open connection to the running simulator.
class SimConnectSession {
  public:
    virtual ~SimConnectSession() = default;

    // Reads are answered from values at most `max_age` old, so most reads need no round trip.
    virtual void create_request_layer(std::chrono::milliseconds max_age) = 0;
    virtual void create_event_layer() = 0;

    // `name` is a simulation variable, optionally followed by ":" and an index
    // ("TURB ENG N1:2"). Nothing when the simulator does not know it.
    virtual std::optional<SimVarHandle> find_variable(std::string_view name) = 0;
    // Nothing when the variable has no value at the moment.
    virtual std::optional<SimValue> read_variable(SimVarHandle variable) = 0;
    virtual void write_variable(SimVarHandle variable, double value) = 0;

    virtual std::optional<SimEventHandle> find_event(std::string_view name) = 0;
    virtual void fire_event(SimEventHandle event, std::optional<std::int32_t> value) = 0;

    // Never throws.
    virtual void close() noexcept = 0;
};

class SimConnectLibrary {
  public:
    virtual ~SimConnectLibrary() = default;
    // False when the client library could not be loaded (always off Windows).
    virtual bool available() const = 0;
    // Throws when no simulator answers.
    virtual std::unique_ptr<SimConnectSession> open(std::string_view client_name) = 0;
};

// The process's SimConnect client library, loaded on first use.
std::shared_ptr<SimConnectLibrary> system_simconnect_library();

}  // namespace korvane::platform
