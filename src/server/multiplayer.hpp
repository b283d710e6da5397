// Network thread (web calls on the worker pool). The multiplayer position reporter: every few
// seconds it posts the pilot's position to the publishing server's map, or asks once for the
// entry's removal when hidden or not flying. Web failures are logged in debug mode only; no
// failure leaves the task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/http_client.hpp"

namespace korvane {

class State;
class Server;

inline constexpr std::string_view POSITION_UPDATE_PATH = "/api/endpoints/position_update.php";

struct MultiplayerContext {
    State* state = nullptr;
    boost::asio::thread_pool* pool = nullptr;
    // The position endpoint; empty when the deployment names none (nothing is sent then).
    std::string url;
    HttpClientOptions http;
    std::function<bool()> xplane_running;
    std::function<boost::asio::awaitable<bool>(std::chrono::steady_clock::duration)> sleep;
    std::chrono::milliseconds interval{5000};
    std::chrono::seconds timeout{4};
};

// MULTIPLAYER_URL as configured, or with the endpoint's path added when it names only the
// server ("https://host" or "https://host/"). Empty stays empty.
std::string position_update_url(const std::string& configured);

// The body members in the order the publishing server expects.
nlohmann::ordered_json removal_body(const std::string& id);

// One pass: a removal or a position, as the state record says.
boost::asio::awaitable<void> multiplayer_pass(const MultiplayerContext& ctx);

// Runs the passes while the server runs.
boost::asio::awaitable<void> multiplayer_reporter(MultiplayerContext ctx);

// The reporter's context for this server: its deployment, its pool and its simulator checks.
MultiplayerContext multiplayer_context(Server& server);

}  // namespace korvane
