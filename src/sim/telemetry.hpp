// Network thread. Turns X-Plane's RREF/DATA output and the bridge plug-in's aircraft datagrams
// into client messages, detects the aircraft family and keeps the telemetry part of State.
// Bad input never throws: bad records and datagrams are dropped or replaced, and a function
// that has nothing to send returns an empty optional. Only an exception thrown by one of the
// plug-in hooks (other than the layout lookup, which is logged) reaches the caller.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim/dataref_mapping.hpp"
#include "sim/xplane_packets.hpp"

namespace korvane {

class State;

inline constexpr double TELEMETRY_BROADCAST_INTERVAL = 0.033;  // seconds, about 30 per second

// The decoded records and rows come straight from the wire-format decoders.
using RrefRecord = RrefValue;

// A value of the telemetry message. Raw floats keep their float type so they print with the
// digits the simulator actually sent.
struct TelemetryValue {
    enum class Kind : std::uint8_t { Absent, Float, Double, Integer, Boolean, Text };
    Kind kind = Kind::Absent;
    float f = 0.0F;
    double d = 0.0;
    std::int64_t i = 0;
    bool b = false;
    std::string_view text;  // always a literal with static storage

    bool present() const { return kind != Kind::Absent; }
    // The numeric value (booleans as 0/1, texts as 0); comparisons "by value" use this.
    double number() const;
    // Truthiness: non-zero numbers, true, non-empty texts.
    bool truthy() const;

    static TelemetryValue of_float(float v);
    static TelemetryValue of_double(double v);
    static TelemetryValue of_int(std::int64_t v);
    static TelemetryValue of_bool(bool v);
    static TelemetryValue of_text(std::string_view literal);
};

// The value a received float becomes under an encoding.
TelemetryValue encode_value(Encoding encoding, float value);

// Keys that are not dataref rows: the derived mode texts, autothrottle and the envelope.
enum class ExtraKey : std::uint8_t {
    LatModeText,
    VertModeText,
    SpdModeText,
    Autothrottle,
    Layout,
    SimType,
    LatColor,
    VertColor,
    SpdColor,
    Count
};

// The telemetry object of one RREF datagram: one slot per table row plus the derived keys,
// kept in insertion order without any allocation. Mapped keys are reached by table position,
// never by string.
class TelemetryMessage {
  public:
    static constexpr std::size_t EXTRA_COUNT = static_cast<std::size_t>(ExtraKey::Count);
    static constexpr std::size_t SLOT_COUNT = DATAREF_MAPPING.size() + EXTRA_COUNT;

    // Slot of a mapped key; the key must be in the table (checked at compile time when used
    // with a literal).
    static consteval std::size_t slot(std::string_view key) {
        for (std::size_t i = 0; i < DATAREF_MAPPING.size(); ++i) {
            if (DATAREF_MAPPING[i].key == key) {
                return i;
            }
        }
        throw "telemetry key is not in the dataref table";
    }
    static constexpr std::size_t slot(ExtraKey key) {
        return DATAREF_MAPPING.size() + static_cast<std::size_t>(key);
    }
    static std::string_view key_of(std::size_t slot);

    const TelemetryValue& get(std::size_t slot) const { return values_[slot]; }
    bool has(std::size_t slot) const { return values_[slot].present(); }
    void set(std::size_t slot, TelemetryValue value);
    void erase(std::size_t slot);
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }

    // Calls f(key, value) for each present key in insertion order.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t n = 0; n < count_; ++n) {
            const std::size_t s = order_[n];
            f(key_of(s), values_[s]);
        }
    }

  private:
    std::array<TelemetryValue, SLOT_COUNT> values_{};
    std::array<std::uint8_t, SLOT_COUNT> order_{};
    std::size_t count_ = 0;
};

// Replaces every non-finite number (NaN, ±infinity) at any depth by 0.0.
nlohmann::json remove_nans(nlohmann::json value);
nlohmann::ordered_json remove_nans(nlohmann::ordered_json value);

// Step 2 of an RREF datagram: family detection for every record (setting flags, logging
// the detections, storing the X-Crafts heading bug), then each known index encoded under
// its key. Unknown indexes are ignored.
TelemetryMessage decode_rref_records(std::span<const RrefRecord> records, State& state);

// Step 3: the mode texts, autopilot flags and targets of the first detected family (Zibo,
// ToLiss, Phenom, X-Crafts, Q4XP) or the generic rules.
void apply_family_rules(TelemetryMessage& message, State& state);

// Step 4: remember present targets and fill missing ones from the remembered values.
void apply_remembered_targets(TelemetryMessage& message, State& state);

// "GENERIC" when any family flag is set, else "G1000"; and "sim_type" "xplane".
void set_layout_and_sim_type(TelemetryMessage& message, const State& state);

// The three mode colours: green, or magenta for managed X-Crafts modes.
void set_mode_colours(TelemetryMessage& message, bool xcrafts);

// The message as JSON (as stored in LAST_XPLANE_DATA; non-finite numbers kept).
nlohmann::ordered_json to_json(const TelemetryMessage& message);

// The broadcast text of the message, non-finite numbers written as 0.0. Appends to `out`
// after clearing it so a caller can reuse the buffer.
void dump_telemetry(const TelemetryMessage& message, std::string& out);
std::string dump_telemetry(const TelemetryMessage& message);

// At most one telemetry broadcast per interval. The clock is injected (seconds on a
// monotonic clock) so the rule is tested without sleeping.
class TelemetryThrottle {
  public:
    using Clock = std::function<double()>;
    explicit TelemetryThrottle(Clock clock, double interval = TELEMETRY_BROADCAST_INTERVAL);

    double now() const { return clock_(); }
    // True, noting the time, when more than the interval has passed since the last true.
    bool try_acquire();
    // Same with a time the caller already read.
    bool try_acquire(double now);

  private:
    Clock clock_;
    double interval_;
    std::optional<double> last_;
};

// One whole RREF datagram: sets LAST_RREF_PACKET_TIME, decodes, applies the family rules
// and remembered targets, stores LAST_XPLANE_DATA and, when the throttle allows, returns
// the text to broadcast (empty optional otherwise or when the message is empty).
std::optional<std::string> handle_rref_datagram(std::span<const RrefRecord> records, State& state,
                                                TelemetryThrottle& throttle);

// DATA rows: the flight-director message of the last row 108, or nothing when no row is
// 108. Broadcast at once; the state is not changed.
std::optional<nlohmann::ordered_json> flight_director_message(std::span<const DataRow> rows,
                                                              const State& state);

// A float in log lines: shortest round-trip digits, whole numbers with ".0" ("1.0",
// "0.30000001192092896"), so the detection lines read the same for every value.
std::string float_text(double value);

// ---- plug-in info datagrams ----------------------------------------------------------------

// The parts of an aircraft change that belong to other components; each may be left empty.
struct PluginInfoHooks {
    // Layout type stored in the layout database under a key; empty optional when the
    // database is not open or holds no layout with a type. A thrown error is logged.
    std::function<std::optional<std::string>(const std::string& db_key)> layout_type;
    // The bridge texture link: is it running, stop it (waits for its thread), reset it.
    std::function<bool()> bridge_running;
    std::function<void()> stop_bridge;
    std::function<void()> reset_bridge;
    // The X-Crafts flight plan of the running X-Plane; an empty array when there is none.
    std::function<nlohmann::json()> flight_plan;
};

struct PluginInfoOutcome {
    std::string broadcast;          // JSON text for every client
    bool aircraft_changed = false;  // the name differed from the last reported one
    bool xcrafts_detected = false;  // the E-Jet rule set the X-Crafts flag just now
};

// True when the datagram, after surrounding white space, begins with "{".
bool is_plugin_info_datagram(std::string_view datagram);

// Layout database id: author and ICAO code with every run of characters other than
// letters, digits and "_" made one "_", joined by "_", runs of "_" collapsed and the ends
// trimmed. Empty unless both parts are non-empty.
std::string aircraft_db_key(std::string_view author, std::string_view icao);

// X-Crafts E-Jets: an ICAO code beginning with "E1" or a name naming the family or a model.
bool is_xcrafts_ejet(std::string_view icao, std::string_view name);

// Handles one plug-in datagram: enriches its aircraft object, records an aircraft change,
// applies the E-Jet rule and strips the telemetry keys the relay must not carry. Empty
// optional when the datagram is not UTF-8, not a JSON object, or its aircraft members are
// of the wrong kinds; then nothing in the state has changed.
std::optional<PluginInfoOutcome> handle_plugin_info(std::string_view datagram, State& state,
                                                    const PluginInfoHooks& hooks);

}  // namespace korvane
