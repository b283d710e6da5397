/*
 * Handles the texture-streaming client commands. Each handler in the table that
 * register_texture_commands installs receives the shared server and options, the message, the
 * client, and a command context that may hold the texture link. Window subscriptions live in the
 * client registry of the server state. Start commands start the link or install a frame handler
 * for the requesting client, while stop commands drop subscriptions and schedule a stop after a
 * grace period; any later request cancels that stop through STOP_RECEIVER_TASK. The autoscan
 * command asks the simulator for a panel snapshot and segments it on the worker pool, falling back
 * to the link's last live image. It then writes the panel file, stops the link and asks the
 * simulator to reload panels.
 */
#include "texture/texture_commands.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "core/async.hpp"
#include "core/file_util.hpp"
#include "core/logger.hpp"
#include "server/server.hpp"
#include "sim/xplane_packets.hpp"
#include "sim/xplane_utils.hpp"
#include "texture/kvn_receiver.hpp"
#include "texture/segmentation.hpp"

namespace korvane {

namespace {

using nlohmann::json;

// The pending delayed stop; only touched on the network thread.
struct PendingStop {
    // Bumped for each scheduled stop, so a finished stop clears STOP_RECEIVER_TASK only if no
    // newer stop was scheduled after it.
    std::uint64_t generation = 0;
};

// One instance per registration, kept alive by every handler lambda and every pending stop
// coroutine.
struct Shared {
    Server& server;
    TextureCommandOptions options;
    PendingStop pending;
};

// An integer field: `fallback` when absent, an error when present but not an integer.
std::optional<int> int_field(const json& message, const char* key, std::optional<int> fallback) {
    // An absent key yields the fallback. A present value such as 2.5, a string, null or 3000000000
    // throws invalid_argument out of the handler. The long long range check keeps get<int> from
    // narrowing.
    const auto it = message.find(key);
    if (it == message.end()) {
        return fallback;
    }
    if (!it->is_number_integer() || it->get<long long>() < std::numeric_limits<int>::min() ||
        it->get<long long>() > std::numeric_limits<int>::max()) {
        throw std::invalid_argument(
            fmt::format("\"{}\" must be an integer, got {}", key, it->dump()));
    }
    return it->get<int>();
}

void cancel_pending_stop(State& state) {
    // The slot is emptied before the cancel function runs, so a second call finds nothing left to
    // cancel.
    const std::function<void()> cancel = state.STOP_RECEIVER_TASK.copy();
    state.STOP_RECEIVER_TASK.set({});
    if (cancel) {
        cancel();
    }
}

bool nothing_requested(State& state) {
    return state.clients.with([](const ClientRegistry& c) { return c.REQUESTED_WINDOWS.empty(); });
}

void start_or_install(Shared& shared, KVNReceiver& link, const ClientPtr& client,
                      const std::string& start_line) {
    // The factory builds a handler for every request, even while the link runs, so the latest
    // requester's handler replaces the previous one.
    FrameHandler handler;
    if (shared.options.make_frame_handler) {
        handler = shared.options.make_frame_handler(client);
    }
    if (!link.running()) {
        // An empty start line starts the link without logging; scan passes none.
        if (!start_line.empty()) {
            log_line("{}", start_line);
        }
        link.start(std::move(handler));
    } else if (handler) {
        link.set_callback(std::move(handler));
    }
}

void schedule_delayed_stop(const std::shared_ptr<Shared>& shared,
                           const std::shared_ptr<KVNReceiver>& link) {
    State& state = shared->server.state();
    cancel_pending_stop(state);
    // The timer is shared by the cancel function stored in the state and by the waiting coroutine.
    auto timer =
        std::make_shared<asio::steady_timer>(shared->server.loop(), shared->options.grace_period);
    const std::uint64_t generation = ++shared->pending.generation;
    state.STOP_RECEIVER_TASK.set([timer] { timer->cancel(); });
    spawn_logged(
        shared->server.loop().get_executor(),
        [](std::shared_ptr<Shared> shared, std::shared_ptr<KVNReceiver> link,
           std::shared_ptr<asio::steady_timer> timer,
           std::uint64_t generation) -> asio::awaitable<void> {
            // as_tuple turns cancellation into an error code instead of an exception, and a set
            // code skips the stop.
            const auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            State& state = shared->server.state();
            // The conditions are checked again after the wait, because windows may have been
            // requested or the link stopped during the grace period.
            if (!ec && nothing_requested(state) && link->running()) {
                log_line(
                    "[DEBUG] No more window requests after grace period. Stopping "
                    "KVNReceiver...");
                link->stop();
            }
            // Only the newest scheduled stop clears the slot. Without this check, a cancelled
            // older coroutine resuming late would erase a newer timer's cancel function.
            if (shared->pending.generation == generation) {
                state.STOP_RECEIVER_TASK.set({});
            }
        }(shared, link, timer, generation),
        "texture link delayed stop");
}

asio::awaitable<void> stream_start(std::shared_ptr<Shared> shared, const json& message,
                                   const ClientPtr& client, CommandContext& ctx) {
    // A missing window_id means window 0.
    const int window = *int_field(message, "window_id", 0);
    State& state = shared->server.state();
    // A new viewer cancels any stop still pending from an earlier stream_stop.
    cancel_pending_stop(state);
    state.clients.with([&](ClientRegistry& c) {
        // WINDOW_SUBSCRIBERS records the clients per window. REQUESTED_WINDOWS is the set the link
        // subscribes to, and both change in the same registry call.
        c.WINDOW_SUBSCRIBERS[window].insert(client);
        c.REQUESTED_WINDOWS.insert(window);
    });
    if (const auto& link = ctx.kvn_receiver) {
        link->set_window(window);
        start_or_install(
            *shared, *link, client,
            fmt::format("[DEBUG] Demand detected for Win {}. Starting KVNReceiver...", window));
        // Just started: the link is not up yet and sends the subscriptions once connected.
        link->sync_subscriptions();
    }
    co_return;
}

asio::awaitable<void> stream_stop(std::shared_ptr<Shared> shared, const json& message,
                                  const ClientPtr& client, CommandContext& ctx) {
    const int window = *int_field(message, "window_id", 0);
    State& state = shared->server.state();
    // Set only when the last subscriber of this window leaves, which also removes the window from
    // REQUESTED_WINDOWS.
    bool window_left = false;
    state.clients.with([&](ClientRegistry& c) {
        const auto it = c.WINDOW_SUBSCRIBERS.find(window);
        // An unknown window changes nothing in the registry, but the link is still resynced below.
        if (it == c.WINDOW_SUBSCRIBERS.end()) {
            return;
        }
        it->second.erase(client);
        if (it->second.empty()) {
            c.WINDOW_SUBSCRIBERS.erase(it);
            c.REQUESTED_WINDOWS.erase(window);
            window_left = true;
        }
    });
    const auto& link = ctx.kvn_receiver;
    if (!link) {
        co_return;
    }
    // The active window is reset to 0 only when it is the window nobody watches any more.
    if (window_left && link->active_window_id() == window) {
        link->set_window(0);
    }
    link->sync_subscriptions();
    // The link is kept for grace_period so a quick re-request can reuse it. Gallery mode keeps it
    // up.
    if (nothing_requested(state) && link->running() && !state.GALLERY_ACTIVE) {
        schedule_delayed_stop(shared, link);
    }
}

asio::awaitable<void> list_windows(std::shared_ptr<Shared> shared, const json&,
                                   const ClientPtr& client, CommandContext& ctx) {
    cancel_pending_stop(shared->server.state());
    const auto& link = ctx.kvn_receiver;
    if (!link) {
        co_return;
    }
    // Read before any start, so a request to a stopped link replies with the windows it already
    // knows.
    const WindowMap windows = link->windows();
    if (!link->running()) {
        log_line("[DEBUG] Demand detected for window list. Starting KVNReceiver...");
        link->start();
    }
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    for (const auto& [id, name] : windows) {
        data[std::to_string(id)] = name;
    }
    const nlohmann::ordered_json reply = {{"type", "xtexture_windows"},
                                          {"data", data},
                                          {"aircraft", link->aircraft_name()},
                                          {"status", link->scan_status()}};
    std::string text = reply.dump();
    // The requester gets the reply first. When a broadcast function exists, all clients get it on
    // a separately spawned task that is not awaited.
    co_await client->send_text(std::make_shared<const std::string>(text), std::nullopt);
    if (ctx.broadcast_to_clients) {
        spawn_logged(shared->server.loop().get_executor(),
                     ctx.broadcast_to_clients(std::move(text)), "window list broadcast");
    }
}

asio::awaitable<void> set_manual(std::shared_ptr<Shared> shared, const json& message,
                                 const ClientPtr&, CommandContext& ctx) {
    // A missing id ignores the message; a non-integer id throws.
    const std::optional<int> id = int_field(message, "id", std::nullopt);
    if (!id) {
        co_return;
    }
    log_line("[DEBUG] Setting Manual Texture: {}", *id);
    if (const auto& link = ctx.kvn_receiver) {
        link->set_window(*id);
        link->sync_subscriptions();
    }
    // Choosing a texture manually leaves gallery mode.
    shared->server.state().GALLERY_ACTIVE = false;
}

asio::awaitable<void> quality(std::shared_ptr<Shared>, const json& message, const ClientPtr&,
                              CommandContext& ctx) {
    // set_quality clamps the value, so 250 goes out as 100 and 0 goes out as 1.
    const std::optional<int> value = int_field(message, "value", std::nullopt);
    if (!value) {
        co_return;
    }
    log_line("[DEBUG] Setting Texture Quality: {}", *value);
    if (ctx.kvn_receiver) {
        ctx.kvn_receiver->set_quality(*value);
    }
}

asio::awaitable<void> scan(std::shared_ptr<Shared> shared, const json&, const ClientPtr& client,
                           CommandContext& ctx) {
    log_line("[DEBUG] Client requested Gallery Scan");
    // Set before starting, which keeps stream_stop from scheduling a stop while scanning.
    shared->server.state().GALLERY_ACTIVE = true;
    if (const auto& link = ctx.kvn_receiver) {
        start_or_install(*shared, *link, client, {});
        // Lost while the link is still coming up; the client repeats the scan.
        link->send_command("G");
    }
    co_return;
}

asio::awaitable<void> stop_scan(std::shared_ptr<Shared> shared, const json&, const ClientPtr&,
                                CommandContext& ctx) {
    log_line("[DEBUG] Stopping Gallery Scan Mode");
    State& state = shared->server.state();
    state.GALLERY_ACTIVE = false;
    // Unlike stream_stop, leaving the gallery stops the link at once, but only when no window is
    // requested.
    if (ctx.kvn_receiver && nothing_requested(state) && ctx.kvn_receiver->running()) {
        ctx.kvn_receiver->stop();
    }
    co_return;
}

// --- auto-segmentation ---------------------------------------------------------------------

struct PanelFileResult {
    bool reload = false;  // the panel file was written: stop the link and ask for a reload
};

cv::Mat load_snapshot(const std::filesystem::path& folder, const std::string& aircraft,
                      std::string& source) {
    // Every failure returns an empty image, so the caller falls back to the live image.
    if (folder.empty()) {
        return {};
    }
    log_line("[DEBUG] Scanning for snapshots in: {}", folder.string());
    // The aircraft name becomes part of a path, so names that are not a single plain component are
    // refused.
    if (!is_plain_file_name(aircraft)) {
        return {};
    }
    const auto path = folder / (aircraft + std::string(PANEL_SNAPSHOT_SUFFIX));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return {};
    }
    log_line("[DEBUG] Found Snapshot File: {}", path.string());
    cv::Mat image;
    try {
        // IMREAD_UNCHANGED keeps the alpha channel and 16-bit depth, so panel_mask can segment by
        // transparency.
        image = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
        if (image.empty()) {
            log_line("[Warning] Failed to load snapshot: cannot decode {}", path.string());
        }
    } catch (const cv::Exception& e) {
        log_line("[Warning] Failed to load snapshot: {}", e.what());
        image.release();
    }
    // Set whenever the file exists, even when decoding failed.
    source = path.filename().string();
    return image;
}

// The width and height of an existing panel file's first line, when it has them.
std::pair<int, int> override_size(const std::filesystem::path& panel_file) {
    const std::optional<std::string> text = read_file(panel_file);
    if (!text) {
        return {0, 0};
    }
    // Only the first line is read, and it is split on single spaces. "ID 1024 2048 OVERRIDE" gives
    // {1024, 2048}, and any stoi failure gives {0, 0}.
    const std::string first = text->substr(0, text->find('\n'));
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t space = first.find(' '); space != std::string::npos;
         space = first.find(' ', start)) {
        parts.push_back(first.substr(start, space - start));
        start = space + 1;
    }
    parts.push_back(first.substr(start));
    // {0, 0} means no override, so the image's own size goes into the header.
    if (parts.size() < 3) {
        return {0, 0};
    }
    try {
        return {std::stoi(parts[1]), std::stoi(parts[2])};
    } catch (const std::exception&) {
        return {0, 0};
    }
}

PanelFileResult write_panel_file(const cv::Mat& image, const std::string& source,
                                 const std::filesystem::path& folder, const std::string& aircraft) {
    log_line("[DEBUG] Processing Image Source: {}", source);
    const std::vector<Panel> panels = find_panels(image);
    // When no panels are found or the folder is unknown, nothing is written and no reload follows.
    if (panels.empty()) {
        log_line("[DEBUG] No panels found.");
        return {};
    }
    if (folder.empty()) {
        log_line("[Error] Could not find Plugin directory.");
        return {};
    }
    if (!is_plain_file_name(aircraft)) {
        throw std::invalid_argument(
            fmt::format("the aircraft identifier '{}' cannot name a file", aircraft));
    }
    const auto path = folder / (aircraft + std::string(PANEL_FILE_SUFFIX));
    // An existing file's header size is kept, so a size set by hand survives regeneration while
    // the rectangles use the snapshot's pixels.
    const auto [width, height] = override_size(path);
    const std::string text =
        generate_tex_content(aircraft, image.cols, image.rows, panels, width, height);
    log_line("[DEBUG] Writing config to {}:\n{}", path.string(), text);
    write_file_atomically(path, text);
    return {true};
}

asio::awaitable<void> autoscan(std::shared_ptr<Shared> shared, const json&, const ClientPtr&,
                               CommandContext& ctx) {
    log_line("[DEBUG] Starting Auto-Segmentation...");
    Server& server = shared->server;
    // The folder lookup runs on the pool. By default it comes from the locator's plug-in
    // directory.
    const auto folder = co_await run_blocking(server.pool(), shared->options.bridge_folder);
    shared->options.send_xplane_command(std::string(BRIDGE_SNAPSHOT_COMMAND));
    // Waits snapshot_wait for the snapshot file. A false result from sleep ends the command
    // without segmenting.
    if (!co_await server.sleep(shared->options.snapshot_wait)) {
        co_return;
    }
    const std::shared_ptr<KVNReceiver> link = ctx.kvn_receiver;
    // The aircraft name and the last image are copied here, before the work moves to the pool.
    const std::string aircraft = link ? link->aircraft_name() : std::string();
    const std::optional<TextureFrame> live =
        link ? link->last_image_data() : std::optional<TextureFrame>();

    std::string error;
    const PanelFileResult result = co_await run_blocking(server.pool(), [&]() -> PanelFileResult {
        std::string source;
        cv::Mat image = load_snapshot(folder, aircraft, source);
        if (image.empty()) {
            // Without a snapshot file, the live image is used if the link has a non-empty one.
            if (!live || live->payload().empty()) {
                log_line("[Error] No image source found (Snapshot file or Live Stream).");
                return {};
            }
            const auto payload = live->payload();
            // The Mat wraps the payload bytes without copying; live is a local that outlives the
            // awaited pool task.
            const cv::Mat encoded(1, static_cast<int>(payload.size()), CV_8U,
                                  const_cast<std::uint8_t*>(payload.data()));
            image = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
            if (image.empty()) {
                // This throw is not caught inside the task, unlike errors from write_panel_file,
                // which are stored in error.
                throw std::runtime_error("the live stream image could not be decoded");
            }
            source = "Live Stream Data";
        }
        try {
            return write_panel_file(image, source, folder, aircraft);
        } catch (const std::exception& e) {
            error = e.what();
            return {};
        }
    });
    // Failures are only logged; the client gets no reply.
    if (!error.empty()) {
        log_line("[Error] Auto-Segmentation failed: {}", error);
        co_return;
    }
    if (!result.reload) {
        co_return;
    }
    log_line("[DEBUG] Stopping Stream Receiver before Reload...");
    // The link is stopped first, and the reload command follows only after reload_pause.
    if (link) {
        link->stop();
    }
    if (!co_await server.sleep(shared->options.reload_pause)) {
        co_return;
    }
    log_line("[DEBUG] Sending Reload Command (XTE/load)...");
    shared->options.send_xplane_command(std::string(BRIDGE_RELOAD_PANELS_COMMAND));
}

using Handler = asio::awaitable<void> (*)(std::shared_ptr<Shared>, const json&, const ClientPtr&,
                                          CommandContext&);

}  // namespace

// Accepts one plain path component. It rejects an empty name, ".", "..", any '/', '\\' or ':', and
// an embedded NUL, so "C172" passes and "../x" fails.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string::npos && name.find('\0') == std::string::npos;
}

void release_texture_link(KVNReceiver* link, bool no_client_left, bool no_window_requested) {
    // Nothing happens unless a viewer count reached zero and the link is running.
    if (link == nullptr || !(no_client_left || no_window_requested) || !link->running()) {
        return;
    }
    // With no client left the link stops regardless. When only the requests ended, a link that has
    // learnt no windows yet is left running, and this is logged as waiting for the initial
    // connect.
    if (!link->windows().empty() || no_client_left) {
        log_line("[DEBUG] Cleanup: No more active viewers. Stopping KVNReceiver...");
        link->stop();
    } else {
        log_line(
            "[DEBUG] Cleanup: Waiting for receiver to finish initial connect before stopping...");
    }
}

void register_texture_commands(Server& server, TextureCommandOptions options) {
    // The default callbacks capture server by reference, so the server must outlive the registered
    // handlers.
    if (!options.bridge_folder) {
        options.bridge_folder = [&server] {
            XPlaneLocator locator(server.state(), server.settings());
            return locator.get_xte_plugin_dir();
        };
    }
    if (!options.send_xplane_command) {
        options.send_xplane_command = [&server](const std::string& command) {
            send_xplane_command(server.state(), command);
        };
    }
    auto shared = std::make_shared<Shared>(Shared{server, std::move(options), {}});
    const std::pair<const char*, Handler> table[] = {
        {"stream_xtexture_start", stream_start}, {"stream_xtexture_stop", stream_stop},
        {"xtexture_list_windows", list_windows}, {"xtexture_set_manual", set_manual},
        {"xtexture_quality", quality},           {"xtexture_scan", scan},
        {"xtexture_stop_scan", stop_scan},       {"xtexture_autoscan", autoscan},
    };
    for (const auto& [name, handler] : table) {
        // Each command name gets a lambda that holds its own reference to shared, so Shared lives
        // as long as any registered handler.
        server.dispatcher().COMMAND_HANDLERS[name] =
            [shared, handler](const json& message, const ClientPtr& client, CommandContext& ctx) {
                return handler(shared, message, client, ctx);
            };
    }
}

}  // namespace korvane
