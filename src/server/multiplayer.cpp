/*
 * Reports the pilot's position to the multiplayer map. multiplayer_context takes the URL, pool and
 * simulator checks from the server. multiplayer_reporter runs one multiplayer_pass per interval
 * while SERVER_RUNNING holds. Each pass either posts a position or asks for the entry's removal,
 * and each web request runs on the worker pool. The state flag MULTIPLAYER_DELETED is shared
 * across passes: a successful removal sets it so no further removals are sent, and any position
 * pass clears it.
 */
#include "server/multiplayer.hpp"

#include <cstdio>
#include <exception>
#include <optional>

#include "core/async.hpp"
#include "core/logger.hpp"
#include "core/state.hpp"
#include "server/server.hpp"
#include "sim/msfs_link.hpp"

namespace korvane {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Only this many characters of a response body are kept for the logs.
constexpr std::size_t ANSWER_SHOWN = 200;

std::string bool_text(bool value) {
    return value ? "True" : "False";
}

// The SimBrief ID when one is set, otherwise the anonymous ID.
std::string current_id(const State& state) {
    std::string id = state.SIMBRIEF_ID.copy();
    return id.empty() ? state.ANONYMOUS_ID : id;
}

// A telemetry number as it came (0 when missing or not a number).
json number_of(const json& data, std::string_view key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_number() ? *it : json(0);
}

json number_of(const ordered_json& data, std::string_view key) {
    const auto it = data.find(key);
    // Converts to double, so an integer 5 is written as 5.0 in the payload.
    return it != data.end() && it->is_number() ? json(it->get<double>()) : json(0);
}

bool is_zero(const json& value) {
    // Values arriving here come from number_of, so they are always numbers and integers convert as
    // well.
    return value.get<double>() == 0.0;
}

struct Post {
    bool ok = false;
    long status = 0;
    std::string text;  // the first characters of the answer, or the error
};

asio::awaitable<Post> post_json(const MultiplayerContext& ctx, std::string body) {
    // An empty URL fails without any request.
    if (ctx.url.empty()) {
        co_return Post{false, 0, "MULTIPLAYER_URL is not configured"};
    }
    // A named callable: GCC 12 destroys a temporary's captures twice across co_await.
    auto work = [url = ctx.url, options = ctx.http, timeout = ctx.timeout, body = std::move(body)] {
        return HttpClient(options).post(url, body, "application/json", {}, timeout);
    };
    // The blocking post runs on a pool thread, with a new HttpClient for each call.
    const HttpResponse response = co_await run_blocking(*ctx.pool, std::move(work));
    if (!response.ok) {
        co_return Post{false, response.status, response.error};
    }
    // On success only the start of the body is kept, for example the first 200 of 500 characters.
    co_return Post{true, response.status, response.body.substr(0, ANSWER_SHOWN)};
}

std::string dump(const ordered_json& body) {
    // ensure_ascii is off; invalid UTF-8 is replaced rather than thrown.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string position_update_url(const std::string& configured) {
    if (configured.empty()) {
        return {};
    }
    const auto scheme = configured.find("://");
    // The search starts after "://" so the scheme's own slashes are not taken as the path.
    const auto path_start = configured.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path_start == std::string::npos) {
        return configured + std::string(POSITION_UPDATE_PATH);
    }
    if (path_start == configured.size() - 1) {
        return configured.substr(0, path_start) + std::string(POSITION_UPDATE_PATH);
    }
    return configured;
}

ordered_json removal_body(const std::string& id) {
    // ordered_json keeps simbrief_id ahead of action.
    ordered_json body;
    body["simbrief_id"] = id;
    body["action"] = "delete";
    return body;
}

asio::awaitable<void> multiplayer_pass(const MultiplayerContext& ctx) {
    State& state = *ctx.state;
    const bool debug = state.DEBUG_MODE;
    // An unset check counts as X-Plane not running.
    const bool xp_active = ctx.xplane_running && ctx.xplane_running();
    const auto helper = state.MSFS_HELPER.copy();
    const bool msfs_active = helper && helper->connected();
    const std::string id = current_id(state);
    std::string captain = state.CAPTAIN_NAME.copy();
    if (captain.empty()) {
        captain = "Anonymous";
    }
    const bool should_mask = state.MULTIPLAYER_MASK;
    // A masked pilot, or one with neither simulator connected, gets removed.
    const bool should_delete = should_mask || (!xp_active && !msfs_active);

    // Once the removal is acknowledged, the per-tick line stops for as long as the pass keeps
    // choosing removal.
    if (debug && !(should_delete && state.MULTIPLAYER_DELETED)) {
        log_line("[Multiplayer] Tick - ID:{} xp:{} msfs:{} mask:{} delete:{}", id,
                 bool_text(xp_active), bool_text(msfs_active), bool_text(should_mask),
                 bool_text(should_delete));
    }

    if (should_delete) {
        if (state.MULTIPLAYER_DELETED) {
            co_return;
        }
        std::string removal = dump(removal_body(id));
        const Post result = co_await post_json(ctx, std::move(removal));
        // The flag is set only on success, so a failed removal is tried again on the next pass.
        if (result.ok) {
            state.MULTIPLAYER_DELETED = true;
            if (debug) {
                log_line("[Multiplayer] DELETE sent -> HTTP {}: {}", result.status, result.text);
            }
        } else if (debug) {
            log_line("[Multiplayer] DELETE request failed: {}", result.text);
        }
        co_return;
    }

    // Cleared so that the next masking or disconnect sends a fresh removal.
    state.MULTIPLAYER_DELETED = false;
    json lat = 0;
    json lon = 0;
    json heading = 0;
    json altitude = 0;
    json ground_speed = 0;
    std::string aircraft_type = "Unknown";
    json icao_type = nullptr;
    // X-Plane wins when both simulators are connected. The else branch runs only when msfs_active
    // held, so helper is set there.
    if (xp_active) {
        const json last = state.LAST_XPLANE_DATA.copy();
        lat = number_of(last, "lat");
        lon = number_of(last, "lon");
        heading = number_of(last, "hdg");
        altitude = number_of(last, "alt");
        ground_speed = number_of(last, "gs");
        const AircraftIdentity aircraft = state.CURRENT_AIRCRAFT_DATA.copy();
        if (!aircraft.type.empty()) {
            aircraft_type = aircraft.type;
        } else {
            aircraft_type = aircraft.name;
            // Removes every ".acf", so "B738.acf" becomes "B738".
            for (auto at = aircraft_type.find(".acf"); at != std::string::npos;
                 at = aircraft_type.find(".acf", at)) {
                aircraft_type.erase(at, 4);
            }
        }
        const json info = state.LAST_PLUGIN_INFO.copy();
        // icao_type stays null, written as JSON null, unless the plug-in reported a non-empty
        // string.
        if (const auto icao = info.find("icao");
            icao != info.end() && icao->is_string() && !icao->get<std::string>().empty()) {
            icao_type = *icao;
        }
        if (debug) {
            log_line("[Multiplayer] XP data -> lat={} lon={} hdg={} alt={} gs={} icao={}",
                     lat.dump(), lon.dump(), heading.dump(), altitude.dump(), ground_speed.dump(),
                     icao_type.is_null() ? "None" : icao_type.get<std::string>());
        }
    } else {
        const ordered_json data = helper->get_data();
        if (!data.empty()) {
            lat = number_of(data, "lat");
            lon = number_of(data, "lon");
            heading = number_of(data, "hdg");
            altitude = number_of(data, "alt");
            ground_speed = number_of(data, "gs");
        }
        aircraft_type = "MSFS Aircraft";
        if (debug) {
            log_line("[Multiplayer] MSFS data -> lat={} lon={} hdg={}", lat.dump(), lon.dump(),
                     heading.dump());
        }
    }

    // A zero coordinate skips the pass entirely: no post and no removal.
    if (is_zero(lat) || is_zero(lon)) {
        if (debug) {
            log_line("[Multiplayer] Skipping: lat/lon are zero (lat={} lon={})", lat.dump(),
                     lon.dump());
        }
        co_return;
    }
    ordered_json body;
    body["simbrief_id"] = id;
    body["captain_name"] = captain;
    body["company"] = state.COMPANY.copy();
    body["lat"] = lat;
    body["lon"] = lon;
    body["heading"] = heading;
    body["altitude"] = altitude;
    body["ground_speed"] = ground_speed;
    body["aircraft_type"] = aircraft_type;
    body["icao_type"] = icao_type;
    const std::string text = dump(body);
    if (debug) {
        log_line("[Multiplayer] Sending position payload: {}", text);
    }
    const Post result = co_await post_json(ctx, text);
    // Outside debug mode the result is ignored, and a failed post changes no state.
    if (!debug) {
        co_return;
    }
    if (result.ok) {
        log_line("[Multiplayer] POST response -> HTTP {}: {}", result.status, result.text);
    } else {
        log_line("[Multiplayer] POST request failed: {}", result.text);
    }
}

asio::awaitable<void> multiplayer_reporter(MultiplayerContext ctx) {
    log_line("Multiplayer Reporter started");
    while (ctx.state->SERVER_RUNNING) {
        std::optional<std::string> failure;
        // Catching here keeps one failed pass from ending the reporter. The error goes to the log
        // and to stderr.
        try {
            co_await multiplayer_pass(ctx);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            log_line("[Multiplayer] Unexpected error: {}", *failure);
            std::fprintf(stderr, "[Multiplayer] Unexpected error: %s\n", failure->c_str());
        }
        // A false result from sleep stops the loop even while SERVER_RUNNING is still set.
        const bool go_on = co_await ctx.sleep(ctx.interval);
        if (!go_on) {
            break;
        }
    }
}

MultiplayerContext multiplayer_context(Server& server) {
    MultiplayerContext ctx;
    ctx.state = &server.state();
    ctx.pool = &server.pool();
    const DeploymentConfig& deployment = server.config().deployment;
    // The URL is derived once here; the request timeout keeps its default of 4 seconds.
    ctx.url = position_update_url(deployment.get("MULTIPLAYER_URL"));
    ctx.http.ca_bundle = deployment.get("CA_BUNDLE");
    // Both lambdas hold the server by reference, so the server must outlive the context.
    ctx.xplane_running = [&server] { return server.xplane_running(); };
    ctx.sleep = [&server](std::chrono::steady_clock::duration d) { return server.sleep(d); };
    ctx.interval = server.config().multiplayer_interval;
    return ctx;
}

}  // namespace korvane
