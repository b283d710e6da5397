/*
 * Routes each received panel frame. frame_callback copies the window's subscribers from the client
 * registry under one lock, splitting them into UDP targets and WebSocket clients, and runs the
 * frame through a per-window rate limiter. It then sends datagrams directly and hands WebSocket
 * sends and JSON broadcasts to the sink. A frame for a window nobody requested goes out only while
 * a gallery is active, as a base64 JSON broadcast to everyone. handle_windows_found resolves a
 * provisional aircraft name and a layout type before broadcasting the window list, and
 * handle_airport_data wraps the plug-in's airport JSON in a message.
 */
#include "texture/frame_fanout.hpp"

#include <algorithm>
#include <boost/beast/core/detail/base64.hpp>
#include <cctype>
#include <string_view>

#include "core/async.hpp"
#include "core/logger.hpp"
#include "texture/udp_texture.hpp"

namespace korvane {

namespace {

// Gallery scans may name many texture ids; past this many windows the idle ones are forgotten.
constexpr std::size_t LIMITER_MAX_WINDOWS = 1024;
// Minimum seconds between two recorded scan trigger times, compared against loop_time() in
// handle_windows_found.
constexpr double SCAN_TRIGGER_INTERVAL_S = 10.0;

// std::search with a tolower comparator; bytes are cast to unsigned char because tolower on a
// negative char value is undefined.
bool contains_ignoring_case(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return contains_ignoring_case(text, part); });
}

// Sizes the string for the encoded length, then trims it to what encode reports having written: 3
// bytes give 4 characters.
std::string base64(std::span<const std::uint8_t> bytes) {
    namespace b64 = boost::beast::detail::base64;
    std::string out(b64::encoded_size(bytes.size()), '\0');
    out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
    return out;
}

}  // namespace

// A new window passes at once and starts with burst - 1 tokens (1 with the default burst of 2).
// Before adding to a full map, windows whose last pass is more than a second old are dropped; if
// none are that old, the map grows past the limit anyway.
bool WindowRateLimiter::admit(int window_id, Clock::time_point now) {
    auto it = windows_.find(window_id);
    if (it == windows_.end()) {
        if (windows_.size() >= LIMITER_MAX_WINDOWS) {
            std::erase_if(windows_, [&](const auto& entry) {
                return now - entry.second.last_pass > std::chrono::seconds(1);
            });
        }
        windows_.emplace(window_id, Window{now, now, params_.burst - 1.0});
        return true;
    }
    Window& w = it->second;
    // Refill comes from the time since the last refill, capped at burst. For example, with a rate
    // of 30 per second, 50 ms adds 1.5 tokens.
    const double elapsed = std::chrono::duration<double>(now - w.refilled).count();
    // A time earlier than the last refill, which the two-argument frame_callback can pass, would
    // otherwise remove tokens and move refilled backwards.
    if (elapsed > 0) {
        w.tokens = std::min(params_.burst, w.tokens + elapsed * params_.rate);
        w.refilled = now;
    }
    // Both checks must pass. The gap check drops a frame arriving a few milliseconds after one
    // that passed, even when tokens remain, while the bucket caps the long-run rate.
    if (now - w.last_pass < params_.min_gap || w.tokens < 1.0) {
        return false;
    }
    w.tokens -= 1.0;
    w.last_pass = now;
    return true;
}

// limiter_ reads options_.rate, so options_ must be initialised first; the member declaration
// order, with options_ before limiter_, guarantees this.
FrameFanout::FrameFanout(State& state, FanoutSink sink, FanoutOptions options)
    : state_(state),
      sink_(std::move(sink)),
      options_(std::move(options)),
      limiter_(options_.rate) {}

// shared_from_this requires that the object is already owned by a shared_ptr, as
// make_server_fanout arranges.
FrameHandler FrameFanout::handler() {
    return [self = shared_from_this()](const TextureFrame& frame) { self->frame_callback(frame); };
}

void FrameFanout::frame_callback(const TextureFrame& frame) {
    frame_callback(frame, Clock::now());
}

void FrameFanout::frame_callback(const TextureFrame& frame, Clock::time_point now) {
    const int id = frame.window_id;
    bool requested = false;
    std::vector<ClientPtr> ws_clients;
    std::vector<UdpTextureTarget> udp_targets;
    // One short hold of the lock: the subscriber split is copied, sending happens outside.
    state_.clients.with([&](const ClientRegistry& c) {
        // requested decides below between the targeted send and the gallery broadcast; unrequested
        // windows skip the subscriber lookup.
        requested = c.REQUESTED_WINDOWS.contains(id);
        if (!requested) {
            return;
        }
        const auto subscribers = c.WINDOW_SUBSCRIBERS.find(id);
        if (subscribers == c.WINDOW_SUBSCRIBERS.end()) {
            return;
        }
        for (const ClientPtr& client : subscribers->second) {
            // Subscribers no longer connected are skipped. A client registered for UDP gets the
            // frame only by UDP, never also over WebSocket.
            if (!c.CONNECTED_CLIENTS.contains(client)) {
                continue;
            }
            if (const auto udp = c.UDP_TEXTURE_CLIENTS.find(client);
                udp != c.UDP_TEXTURE_CLIENTS.end()) {
                udp_targets.push_back(udp->second);
            } else {
                ws_clients.push_back(client);
            }
        }
    });
    // Dropped before the limiter, so an ignored frame does not use up a token.
    if (!requested && !state_.GALLERY_ACTIVE) {
        return;
    }
    if (!limiter_.admit(id, now)) {
        return;
    }
    // Each admitted frame stamps its window's entry in the shared throttle map with the current
    // loop time.
    state_._texture_throttle.with([&](std::map<int, double>& t) { t[id] = loop_time(); });

    // Gallery path: an admitted frame of an unrequested window is broadcast to all clients as
    // JSON, with the payload in base64.
    if (!requested) {
        if (sink_.broadcast) {
            nlohmann::ordered_json message{{"type", "xtexture_image"}, {"id", id}};
            message["data"] = base64(frame.payload());
            sink_.broadcast(message.dump());
        }
        return;
    }
    try {
        if (id < 0 || id > 255) {
            return;  // fits neither the binary message's id byte nor the datagram header
        }
        // loop_running is tested for emptiness before it is called, since calling an empty
        // std::function throws; no sink or UDP send happens while the loop is down.
        if ((ws_clients.empty() && udp_targets.empty()) || !sink_.loop_running ||
            !sink_.loop_running()) {
            return;
        }
        if (!udp_targets.empty()) {
            // exchange(true) returns the previous value, so only the one call that finds the flag
            // false writes the log line, whichever thread it runs on.
            if (!state_._udp_first_frame_logged.exchange(true)) {
                log_line("[UDP-Tex] First frame sent via UDP (win={}, {}B, {} client(s))", id,
                         frame.payload().size(), udp_targets.size());
            }
            send_frame_udp(state_, frame.payload(), static_cast<std::uint8_t>(id), udp_targets);
        }
        if (!ws_clients.empty() && sink_.send_frames) {
            // ws_clients is moved into the sink and not used again here.
            sink_.send_frames(frame, std::move(ws_clients));
        }
    } catch (const std::exception& e) {
        log_line("Error broadcasting frame: {}", e.what());
    }
}

// Example: "A320.webp" (older), "B738.webp" (newer) and "TEMP_1.webp" resolve "TEMP" to "B738".
// Any filesystem error while listing is logged, and "TEMP" is returned unchanged.
std::string FrameFanout::resolve_correct_aircraft_name(const std::string& reported) const {
    if (reported != "TEMP") {
        return reported;
    }
    try {
        const std::filesystem::path folder =
            options_.bridge_folder ? options_.bridge_folder() : std::filesystem::path();
        if (folder.empty() || !std::filesystem::is_directory(folder)) {
            return reported;
        }
        std::optional<std::filesystem::file_time_type> newest;
        std::string best;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            constexpr std::string_view suffix = ".webp";
            // Names starting with "TEMP" are skipped so a provisional snapshot can never resolve
            // to itself.
            if (name.size() < suffix.size() || !name.ends_with(suffix) ||
                name.starts_with("TEMP")) {
                continue;
            }
            const auto modified = entry.last_write_time();
            if (!newest || modified > *newest) {  // equal times: the first one listed stays
                newest = modified;
                best = name.substr(0, name.size() - suffix.size());
            }
        }
        // When no file qualified, newest is still empty and the reported name comes back.
        return newest ? best : reported;
    } catch (const std::exception& e) {
        log_line("[Warning] Could not resolve aircraft name: {}", e.what());
        return reported;
    }
}

// Matching ignores case. "tovrel_ansko e175" typed "generic" becomes "eJet-XCrafts", "E190 Base"
// typed "Other" becomes "eJet", and any name typed "A320" keeps "A320".
std::string apply_ejet_type_rule(const std::string& aircraft, const std::string& type) {
    if (type != "Other" && type != "generic") {
        return type;
    }
    if (!contains_any(aircraft, {"E170", "E175", "E190", "E195", "E-Jets", "EJET"})) {
        return type;
    }
    return contains_any(aircraft, {"Tovrel_Ansko", "XCrafts", "X-Crafts"}) ? "eJet-XCrafts"
                                                                           : "eJet";
}

// With no lookup or no entry the type stays "generic", which the eJet rule may still turn into
// "eJet". An exception logs a warning and keeps whatever type had been reached.
std::string FrameFanout::layout_type_for(const std::string& aircraft) const {
    std::string type = "generic";
    try {
        if (options_.layout_type) {
            if (const auto found = options_.layout_type(aircraft)) {
                type = *found;
                log_line("[DEBUG] Resolved Aircraft Type (DB): {}", type);
            }
        }
        const std::string ejet = apply_ejet_type_rule(aircraft, type);
        if (ejet != type) {
            if (ejet == "eJet") {
                log_line("[DEBUG] Auto-detected eJet type for {}", aircraft);
            } else {
                log_line("[DEBUG] Auto-detected eJet-XCrafts type for {}", aircraft);
            }
            type = ejet;
        }
    } catch (const std::exception& e) {
        log_line("[Warning] Failed to read aircraft type: {}", e.what());
    }
    return type;
}

void FrameFanout::handle_windows_found(const std::map<int, std::string>& windows,
                                       const std::string& aircraft, const std::string& status) {
    // A window list arriving while the loop is down is dropped, not queued.
    if (!sink_.loop_running || !sink_.loop_running()) {
        log_line("[Server] Window list of {} not broadcast: the event loop is not running yet.",
                 aircraft);
        return;
    }
    const std::string resolved = resolve_correct_aircraft_name(aircraft);
    if (resolved != aircraft) {
        log_line("[DEBUG] Overriding Aircraft Name: {} -> {}", aircraft, resolved);
    }
    const std::string type = layout_type_for(resolved);
    // With X-Plane running but no windows, the trigger time in shared state is updated at most
    // once per SCAN_TRIGGER_INTERVAL_S seconds.
    if (windows.empty() && options_.xplane_running && options_.xplane_running()) {
        const double now = loop_time();
        if (now - state_.LAST_SCAN_TRIGGER_TIME.load() >= SCAN_TRIGGER_INTERVAL_S) {
            state_.LAST_SCAN_TRIGGER_TIME = now;
            log_line("[DEBUG] No windows found, triggering discovery scan via TCP...");
        }
    }
    // Starts as an explicit object so an empty window list is sent as {} rather than null.
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    // JSON keys must be strings. Because std::map iterates in numeric order and ordered_json keeps
    // insertion order, ids 2 and 10 appear as "2" then "10".
    for (const auto& [id, name] : windows) {
        data[std::to_string(id)] = name;
    }
    const nlohmann::ordered_json message{{"type", "xtexture_windows"},
                                         {"data", std::move(data)},
                                         {"aircraft", resolved},
                                         {"aircraft_type", type},
                                         {"status", status}};
    if (sink_.broadcast) {
        sink_.broadcast(message.dump());
    }
}

void FrameFanout::handle_airport_data(const nlohmann::json& data) {
    // find is only valid on an object; any other value, or a non-string "icao", logs "?".
    const auto icao = data.is_object() ? data.find("icao") : data.end();
    if (state_.DEBUG_MODE) {
        log_line("[Server] Broadcasting Airport Data for {}",
                 icao != data.end() && icao->is_string() ? icao->get<std::string>() : "?");
    }
    // Converted to ordered_json so the message's keys stay in the order type, data.
    const nlohmann::ordered_json message{{"type", "airport_data"},
                                         {"data", nlohmann::ordered_json(data)}};
    if (sink_.broadcast) {
        sink_.broadcast(message.dump());
    }
}

}  // namespace korvane
