/*
 * Keeps a TCP link to the bridge plug-in. start spawns a reader thread tagged with a run number;
 * worker waits for X-Plane and runs sessions that connect, parse the stream and dispatch headers,
 * frames, gallery counts and airport data to the installed handlers. After an error it clears the
 * link state and retries after a pause. stop clears running_, shuts the socket down and waits up
 * to stop_wait for the newest reader. control_mutex_ guards run state and readers, send_mutex_ the
 * socket and command gate, state_mutex_ the cached header data, images and handlers. Commands from
 * other threads go out only after the session has sent its "D" reset.
 */
#include "texture/kvn_receiver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "sim/xplane_utils.hpp"

namespace korvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto TOTAL_REPORT_INTERVAL = std::chrono::seconds(10);
constexpr auto FPS_INTERVAL = std::chrono::seconds(1);
// Frames of windows with ids above this are logged each time they are passed to the callback.
constexpr int LOGGED_IMAGE_ID_ABOVE = 100;
// Longest prefix of a faulty header printed in debug mode.
constexpr std::size_t FAULTY_HEADER_SHOWN = 500;

// Lengths must match; then every byte is compared case-insensitively.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Errors of an aborted, reset or closed socket (by their Windows and POSIX numbers): the
// normal end of a link that stop() or the plug-in closed, not worth a line.
bool is_closed_socket_error(const std::error_code& code) {
    const int value = code.value();
    return value == 10053 || value == 10038 || value == 10054 || value == 9 ||
           value == ECONNABORTED || value == ENOTSOCK || value == ECONNRESET || value == EBADF;
}

// Strips every trailing \n and \r, so "Q50\r\n" logs as "Q50".
std::string without_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

}  // namespace

// One TCP connection; its own I/O context keeps the blocking reads off the event loop.
class KVNReceiver::Connection {
  public:
    asio::io_context io;
    // Bound to this connection's own io; its blocking calls run on the reader thread without that
    // io ever being run.
    tcp::socket socket{io};

    // Unblocks a read in progress on the reader thread; safe while that read runs.
    void shutdown() {
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
};

KVNReceiver::KVNReceiver(State& state, std::string host, std::uint16_t port,
                         KVNReceiverOptions options)
    : state_(state), host_(std::move(host)), port_(port), options_(std::move(options)) {}

// stop waits only up to stop_wait, so every reader is joined here. The list is swapped out first
// because a finishing reader locks control_mutex_; joining while holding that lock would deadlock.
KVNReceiver::~KVNReceiver() {
    stop();
    std::vector<Reader> readers;
    {
        std::lock_guard lock(control_mutex_);
        readers.swap(readers_);
    }
    for (Reader& reader : readers) {
        if (reader.thread.joinable()) {
            reader.thread.join();
        }
    }
}

void KVNReceiver::debug(const std::string& line) const {
    if (state_.DEBUG_MODE) {
        log_text(line);
    }
}

bool KVNReceiver::xplane_running() const {
    return options_.xplane_running ? options_.xplane_running() : is_xplane_running();
}

// An older reader stops being current once stop clears running_ or a later start bumps run_, so a
// restart makes old readers exit.
bool KVNReceiver::is_current(std::uint64_t run) const {
    return running_ && run_ == run;
}

// While running, start does nothing, not even replacing the handler. An empty handler keeps the
// previous callback.
void KVNReceiver::start(FrameHandler handler) {
    std::lock_guard lock(control_mutex_);
    if (running_) {
        return;
    }
    if (handler) {
        set_callback(std::move(handler));
    }
    // Threads that have ended are joined here, so the list stays short.
    std::erase_if(readers_, [](Reader& reader) {
        // done is set only as the thread body ends, so the join below waits just for the thread to
        // exit.
        if (!reader.done->load()) {
            return false;
        }
        reader.thread.join();
        return true;
    });
    const std::uint64_t run = ++run_;
    running_ = true;
    debug(fmt::format("[KVNReceiver] Started connecting to {}:{}", host_, port_));
    auto done = std::make_shared<std::atomic<bool>>(false);
    // done is set under control_mutex_ before the notify, so a stop waiting on control_cv_ cannot
    // miss it between checking the predicate and sleeping.
    readers_.push_back({std::thread([this, run, done] {
                            worker(run);
                            {
                                std::lock_guard end_lock(control_mutex_);
                                done->store(true);
                            }
                            control_cv_.notify_all();
                        }),
                        done});
}

// Only the newest reader is waited for; earlier ones are joined by a later start or the
// destructor.
void KVNReceiver::stop() {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread::id reader_id;
    {
        std::lock_guard lock(control_mutex_);
        running_ = false;
        if (!readers_.empty()) {
            done = readers_.back().done;
            reader_id = readers_.back().thread.get_id();
        }
    }
    control_cv_.notify_all();
    {
        std::lock_guard lock(send_mutex_);
        if (connection_) {
            // Shutting the socket down unblocks a receive in progress on the reader thread, which
            // then finds its run no longer current and exits.
            connection_->shutdown();
            connection_.reset();
        }
    }
    // A handler that stops the link runs on the reader thread itself: it cannot wait for it.
    if (done && reader_id != std::this_thread::get_id()) {
        std::unique_lock lock(control_mutex_);
        // Waits at most stop_wait; a reader still blocked past that is left running and joined
        // later.
        control_cv_.wait_for(lock, options_.stop_wait, [&] { return done->load(); });
    }
    debug("[KVNReceiver] Stopped");
}

// Sleeps up to duration but wakes as soon as stop or a new start makes this run stale.
void KVNReceiver::pause(std::uint64_t run, std::chrono::milliseconds duration) {
    std::unique_lock lock(control_mutex_);
    control_cv_.wait_for(lock, duration, [&] { return !is_current(run); });
}

void KVNReceiver::worker(std::uint64_t run) {
    while (is_current(run)) {
        // While not connected, X-Plane is polled every xplane_poll before any connection attempt.
        if (!connected_ && !xplane_running()) {
            pause(run, options_.xplane_poll);
            continue;
        }
        debug(fmt::format("[DEBUG KVN] Attempting to connect to {}:{}...", host_, port_));
        std::string error;
        bool quiet = false;
        try {
            session(run);
        } catch (const std::system_error& e) {
            error = e.code().message();
            // Closed-socket errors still clear the state and pause; only their log line is
            // suppressed.
            quiet = is_closed_socket_error(e.code());
        } catch (const std::exception& e) {
            error = e.what();
        }
        // A stopped or superseded run exits at once, without clearing link state.
        if (!is_current(run)) {
            break;
        }
        if (error.empty()) {
            continue;
        }
        if (!quiet) {
            debug(fmt::format("[KVNReceiver] Error: {}", error));
        }
        // Each failure empties the cached windows and images and reports "standby" to the
        // window-list handler before waiting reconnect_pause.
        clear_link_state();
        pause(run, options_.reconnect_pause);
    }
}

void KVNReceiver::session(std::uint64_t run) {
    auto connection = std::make_shared<Connection>();
    // However the attempt ends, the socket is closed and no longer offered to senders.
    struct Release {
        KVNReceiver* self;
        std::shared_ptr<Connection> connection;
        ~Release() {
            {
                std::lock_guard lock(self->send_mutex_);
                if (self->connection_ == connection) {
                    self->connection_.reset();
                }
            }
            boost::system::error_code ec;
            connection->socket.close(ec);
        }
    } release{this, connection};

    boost::system::error_code ec;
    // A literal IP is connected directly, with TCP_NODELAY set before connecting; any other host
    // is resolved, and asio::connect tries each result in turn.
    const auto address = asio::ip::make_address(host_, ec);
    if (!ec) {
        connection->socket.open(address.is_v4() ? tcp::v4() : tcp::v6());
        connection->socket.set_option(tcp::no_delay(true));
        connection->socket.connect(tcp::endpoint(address, port_));
    } else {
        tcp::resolver resolver(connection->io);
        asio::connect(connection->socket, resolver.resolve(host_, std::to_string(port_)));
        connection->socket.set_option(tcp::no_delay(true));
    }
    {
        std::lock_guard lock(send_mutex_);
        // Checked under send_mutex_: if the run ended during the connect, the connection is never
        // published and Release closes it. commands_open_ stays false until "D" is written.
        if (!is_current(run)) {
            return;
        }
        connection_ = connection;
        commands_open_ = false;
        connected_ = true;
    }
    debug(fmt::format("[DEBUG KVN] Connected to X-Plane Plugin at {}:{}!", host_, port_));

    bridge::BridgeStreamEvents events;
    events.header = [this](const bridge::BridgeHeader& header) { apply_header(header); };
    events.header_error = [this](const std::string& error, std::string_view line) {
        log_line("[KVNReceiver] Header parse error: {}", error);
        debug(fmt::format("[DEBUG KVN] Faulty Header Text: {}...",
                          drop_invalid_utf8(line.substr(0, FAULTY_HEADER_SHOWN))));
    };
    // Written on the reader thread; clear_link_state sets it back to 0.
    events.texture_id = [this](long long id) {
        detected_texture_id_ = id;
        debug(fmt::format("[KVNReceiver] Received texture ID: {}", id));
    };
    events.texture_id_error = [](const std::string& error) {
        log_line("[KVNReceiver] Error parsing texture ID: {}", error);
    };
    // The handler pointer is copied under state_mutex_ and called outside it, so the handler may
    // call getters that take the same lock.
    events.gallery_start = [this](long long count) {
        debug(fmt::format("[KVNReceiver] Received Gallery Start (GS) count: {}", count));
        std::shared_ptr<const GalleryStartHandler> handler;
        {
            std::lock_guard lock(state_mutex_);
            handler = on_gallery_start_;
        }
        if (handler && *handler) {
            (*handler)(count);
        }
    };
    events.gallery_start_error = [](const std::string& error) {
        log_line("[KVNReceiver] Error parsing GS count: {}", error);
    };
    events.airport_data = [this](std::string_view text) {
        std::shared_ptr<const AirportDataHandler> handler;
        {
            std::lock_guard lock(state_mutex_);
            handler = on_airport_data_;
        }
        if (!handler || !*handler) {
            return;
        }
        try {
            // Invalid UTF-8 is dropped before parsing. A parse error or a handler exception is
            // logged and the stream goes on.
            const nlohmann::json data = nlohmann::json::parse(drop_invalid_utf8(text));
            const auto icao = data.is_object() ? data.find("icao") : data.end();
            debug(fmt::format(
                "[KVNReceiver] Received Airport Data for {}",
                icao != data.end() && icao->is_string() ? icao->get<std::string>() : "Unknown"));
            (*handler)(data);
        } catch (const std::exception& e) {
            log_line("[KVNReceiver] Error parsing Airport Data: {}", e.what());
        }
    };
    events.packet = [this](const TextureFrame& frame) { on_packet(frame); };
    events.debug = [this](const std::string& line) { debug(line); };

    // Bytes read, 0 at the end of the stream; throws on a transport error.
    const auto receive = [connection](std::uint8_t* dst, std::size_t size,
                                      asio::socket_base::message_flags flags) {
        boost::system::error_code read_ec;
        const std::size_t n = connection->socket.receive(asio::buffer(dst, size), flags, read_ec);
        if (read_ec == asio::error::eof) {
            return std::size_t{0};
        }
        if (read_ec) {
            throw std::system_error(read_ec);
        }
        return n;
    };
    const bridge::ByteSource source = [receive](std::uint8_t* dst, std::size_t size) {
        return receive(dst, size, 0);
    };
    // Payloads wait for all their bytes in one call rather than one per piece that arrived.
    const bridge::ByteFiller fill = [receive](std::uint8_t* dst, std::size_t size) {
        return receive(dst, size, MSG_WAITALL);
    };
    bridge::BridgeStreamReader reader(source, std::move(events), fill);
    // The connection header is read before anything is written to the plug-in.
    reader.read_connection_header();

    {
        // "D" is the first line the plug-in sees on a connection: commands from other
        // threads go out only after it.
        std::lock_guard lock(send_mutex_);
        boost::system::error_code write_ec;
        asio::write(connection->socket, asio::buffer(std::string_view("D\n")), write_ec);
        // Opens commands only if this connection is still the published one; if stop reset
        // connection_ meanwhile, commands stay closed.
        commands_open_ = connection_ == connection;
    }
    debug("[KVNReceiver] Sent reset (D) to plugin on fresh connection");
    // Right after the reset, tells the plug-in which windows clients currently request.
    sync_subscriptions();

    // Each read_item blocks on the socket. The loop ends when the run is no longer current, or
    // when a read throws after stop shut the socket down.
    while (is_current(run)) {
        reader.read_item();
    }
}

// Each rectangle is stored as {x, y, x + w, y + h}: a window at 10,20 of size 100×50 becomes {10,
// 20, 110, 70}. The cached state is replaced together under state_mutex_, and the handler runs
// after the lock is released, with its exceptions logged.
void KVNReceiver::apply_header(const bridge::BridgeHeader& header) {
    WindowMap windows;
    std::map<int, WindowRect> rects;
    for (const bridge::WindowInfo& w : header.windows) {
        windows[w.id] = w.name;
        rects[w.id] = {w.x, w.y, w.x + w.w, w.y + w.h};
    }
    // An empty path keeps the previous CURRENT_AIRCRAFT_PATH.
    if (!header.path.empty()) {
        state_.CURRENT_AIRCRAFT_PATH.set(std::filesystem::path(header.path));
    }
    std::shared_ptr<const WindowsHandler> handler;
    {
        std::lock_guard lock(state_mutex_);
        aircraft_name_ = header.aircraft;
        texture_name_ = header.texture_name;
        scan_status_ = header.status;
        texture_size_ = {header.width, header.height};
        windows_ = windows;
        lbrt_cache_ = std::move(rects);
        handler = on_windows_detected_;
    }
    debug(fmt::format("[KVNReceiver] Aircraft: {}, Texture Name: {}, Status: {}", header.aircraft,
                      header.texture_name, header.status));
    debug(fmt::format("[KVNReceiver] Found {} windows", windows.size()));
    if (handler && *handler) {
        try {
            (*handler)(windows, header.aircraft, header.status);
        } catch (const std::exception& e) {
            log_line("[KVNReceiver] Window list handler failed: {}", e.what());
        }
    }
}

void KVNReceiver::on_packet(const TextureFrame& frame) {
    const int id = frame.window_id;
    const auto now = Clock::now();
    std::shared_ptr<const FrameHandler> handler;
    {
        std::lock_guard lock(state_mutex_);
        // Heartbeats are counted and passed to the callback but not stored. window_images_ keeps
        // each window's last real frame, and last_image_ that of the active window.
        if (!frame.heartbeat()) {
            window_images_[id] = frame;
            if (id == active_window_id_) {
                last_image_ = frame;
            }
        }
        handler = callback_;
    }

    // total_packets_, total_since_ and window_counters_ are touched only on the reader thread and
    // left unlocked; window_fps_ is read by other threads, so its writes take the lock.
    if (total_packets_ == 0 && total_since_ == Clock::time_point{}) {
        total_since_ = now;
    }
    ++total_packets_;
    if (now - total_since_ >= TOTAL_REPORT_INTERVAL) {
        debug(
            fmt::format("[KVN] Received {} images (Total) in the last 10 seconds", total_packets_));
        total_packets_ = 0;
        total_since_ = now;
    }
    auto [counter, first] = window_counters_.try_emplace(id);
    if (first) {
        counter->second.interval_start = now;
        std::lock_guard lock(state_mutex_);
        window_fps_[id] = 0.0;
    }
    ++counter->second.count;
    const std::chrono::duration<double> elapsed = now - counter->second.interval_start;
    // Rate is the count over the actual elapsed time: 31 frames in 1.03 s gives about 30.1.
    if (elapsed >= FPS_INTERVAL) {
        {
            std::lock_guard lock(state_mutex_);
            window_fps_[id] = counter->second.count / elapsed.count();
        }
        counter->second.count = 0;
        counter->second.interval_start = now;
    }

    // Background window frames are counted and stored but never passed to the callback.
    if (id == bridge::BACKGROUND_WINDOW_ID || !handler || !*handler) {
        return;
    }
    if (id > LOGGED_IMAGE_ID_ABOVE) {
        log_line("[KVNReceiver] Passing Image ID {} to callback (Size: {})", id,
                 frame.payload().size());
    }
    try {
        (*handler)(frame);
    } catch (const std::exception& e) {
        log_line("[KVNReceiver] Frame handler failed: {}", e.what());
    }
}

void KVNReceiver::clear_link_state() {
    // connected_ false sends the worker back to polling for X-Plane. window_fps_ and lbrt_cache_
    // are left as they were.
    connected_ = false;
    detected_texture_id_ = 0;
    std::shared_ptr<const WindowsHandler> handler;
    {
        std::lock_guard lock(state_mutex_);
        windows_.clear();
        aircraft_name_.clear();
        texture_name_.clear();
        window_images_.clear();
        last_image_.reset();
        scan_status_ = "standby";
        handler = on_windows_detected_;
    }
    if (handler && *handler) {
        try {
            (*handler)(WindowMap{}, std::string(), "standby");
        } catch (const std::exception& e) {
            log_line("[KVNReceiver] Window list handler failed: {}", e.what());
        }
    }
    debug("[KVNReceiver] Connection lost - state cleared for fresh reconnection");
}

void KVNReceiver::set_window(int id) {
    // Picks which window's frames fill last_image_ and which id manual mode overrides; no command
    // is sent here.
    active_window_id_ = id;
    debug(fmt::format("[KVNReceiver] Switched to window ID {}", id));
}

namespace {

// Handlers are swapped whole under the lock and called from a copy of the pointer, so a call in
// progress on the reader thread keeps the handler it started with.
template <typename Handler>
void publish(std::mutex& mutex, std::shared_ptr<const Handler>& slot, Handler handler) {
    // The handler is allocated before the lock is taken, so the lock covers only the pointer swap.
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard lock(mutex);
    slot = std::move(shared);
}

}  // namespace

void KVNReceiver::set_on_windows_detected(WindowsHandler handler) {
    publish(state_mutex_, on_windows_detected_, std::move(handler));
}

void KVNReceiver::set_on_airport_data(AirportDataHandler handler) {
    publish(state_mutex_, on_airport_data_, std::move(handler));
}

void KVNReceiver::set_on_gallery_start(GalleryStartHandler handler) {
    publish(state_mutex_, on_gallery_start_, std::move(handler));
}

void KVNReceiver::set_callback(FrameHandler handler) {
    publish(state_mutex_, callback_, std::move(handler));
}

FrameHandler KVNReceiver::callback() const {
    std::lock_guard lock(state_mutex_);
    // Returns a copy of the handler, or an empty one if none was ever set.
    return callback_ ? *callback_ : FrameHandler{};
}

// Manual mode ("no2Dpanel", any case) sends only an "O<id>" override for the active window, and
// only when it is requested and no scan runs; no subscription line follows. Otherwise the full
// requested set goes out through subscription_line. Without an open link, send_command drops the
// line.
void KVNReceiver::sync_subscriptions() {
    if (!running_) {
        return;
    }
    bool manual = false;
    bool scanning = false;
    {
        std::lock_guard lock(state_mutex_);
        manual = equals_ignoring_case(texture_name_, "no2Dpanel");
        scanning = scan_status_ == "scanning";
    }
    const std::set<int> requested =
        state_.clients.with([](const ClientRegistry& c) { return c.REQUESTED_WINDOWS; });
    const int active = active_window_id_;
    if (manual && active > 0 && !scanning) {
        if (requested.contains(active)) {
            debug(fmt::format("[KVNReceiver] Manual Mode: Sending Override O{}", active));
            send_command("O" + std::to_string(active));
        } else {
            debug(fmt::format("[KVNReceiver] Manual Mode: Skipping override O{} (No subscribers)",
                              active));
        }
    }
    if (manual) {
        return;
    }
    send_command(bridge::subscription_line(requested));
}

// Leaves window_images_, window_fps_ and the link alone and sends nothing; active_window_id_
// returns to 0.
void KVNReceiver::reset() {
    {
        std::lock_guard lock(state_mutex_);
        windows_.clear();
        aircraft_name_.clear();
        texture_name_.clear();
        last_image_.reset();
        active_window_id_ = 0;
    }
    debug("[KVNReceiver] State reset.");
}

bool KVNReceiver::send_command(std::string_view text) {
    std::string line(text);
    // "T" goes out as "T\n"; an empty text becomes a bare newline.
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    boost::system::error_code ec;
    {
        std::lock_guard lock(send_mutex_);
        // Nothing is written before the session has connected, published its socket and sent "D".
        if (!connected_ || !connection_ || !commands_open_) {
            return false;
        }
        asio::write(connection_->socket, asio::buffer(line), ec);
        if (ec) {
            // A write error marks the link disconnected, so later commands fail without writing
            // until the worker reconnects.
            connected_ = false;
        }
    }
    if (ec) {
        debug(fmt::format("[KVNReceiver] Failed to send command: {}", ec.message()));
        return false;
    }
    debug(fmt::format("[KVNReceiver] Sent command: {}", without_line_end(text)));
    return true;
}

bool KVNReceiver::request_texture_id() {
    debug("[KVNReceiver] Requesting texture ID from plugin...");
    return send_command("T");
}

bool KVNReceiver::rename_window(int id, const std::string& name) {
    // The cached name changes only after the command was written.
    if (!send_command(fmt::format("R{} {}", id, name))) {
        return false;
    }
    std::lock_guard lock(state_mutex_);
    windows_[id] = name;
    return true;
}

// Takes an integer, a finite float (clamped to ±1e9 so the cast cannot overflow, then truncated)
// or a decimal string, and clamps the result to 1..100. So 150 sends "Q100", 0 sends "Q1", and
// "abc" returns false.
bool KVNReceiver::set_quality(const nlohmann::json& value) {
    long long quality = 0;
    if (value.is_number_integer()) {
        quality = value.get<long long>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) {
            return false;
        }
        quality = static_cast<long long>(std::clamp(d, -1e9, 1e9));
    } else if (value.is_string()) {
        try {
            quality = bridge::parse_decimal(value.get<std::string>());
        } catch (const std::invalid_argument&) {
            return false;
        }
    } else {
        return false;
    }
    return send_command("Q" + std::to_string(std::clamp(quality, 1LL, 100LL)));
}

// Each getter returns a copy made under state_mutex_, so callers never hold references into state
// the reader thread replaces.
std::string KVNReceiver::scan_status() const {
    std::lock_guard lock(state_mutex_);
    return scan_status_;
}

std::string KVNReceiver::aircraft_name() const {
    std::lock_guard lock(state_mutex_);
    return aircraft_name_;
}

std::string KVNReceiver::texture_name() const {
    std::lock_guard lock(state_mutex_);
    return texture_name_;
}

std::pair<int, int> KVNReceiver::texture_size() const {
    std::lock_guard lock(state_mutex_);
    return texture_size_;
}

WindowMap KVNReceiver::windows() const {
    std::lock_guard lock(state_mutex_);
    return windows_;
}

std::map<int, WindowRect> KVNReceiver::texture_lbrt_cache() const {
    std::lock_guard lock(state_mutex_);
    return lbrt_cache_;
}

std::optional<TextureFrame> KVNReceiver::last_image_data() const {
    std::lock_guard lock(state_mutex_);
    return last_image_;
}

std::map<int, TextureFrame> KVNReceiver::window_images() const {
    std::lock_guard lock(state_mutex_);
    return window_images_;
}

std::map<int, double> KVNReceiver::window_fps() const {
    std::lock_guard lock(state_mutex_);
    return window_fps_;
}

}  // namespace korvane
