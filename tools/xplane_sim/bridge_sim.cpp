/*
 * Simulates the bridge plug-in as a TCP server for a client to test against. start binds and
 * listens, and an accept thread spawns one serve thread per client. Each serve thread first sends
 * a JSON header line. It then reads newline-terminated commands and, at the configured frame rate,
 * sends length-prefixed packets: WebP pictures of the cockpit windows, synthetic timing payloads,
 * or the whole composite texture. The window list is shared under mutex_ and can be changed by
 * rename commands or by reloading a panel file. Writes to one connection are serialized by that
 * connection's own mutex. stop ends all threads.
 */
#include "bridge_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

namespace korvane::sim_tool {

namespace {

using Clock = std::chrono::steady_clock;

// Layout in pixels: three 300-pixel windows in the top row, then 130-pixel windows in rows of six,
// placed 170 pixels apart.
constexpr int BIG_ROW_TOP = 30;
constexpr int BIG_SIZE = 300;
constexpr int SMALL_ROW_TOP = 370;
constexpr int SMALL_SIZE = 130;
constexpr int SMALL_PITCH = 170;
constexpr int SMALLS_PER_ROW = 6;
constexpr long long TEXTURE_ID = 4242;
constexpr int GALLERY_SIZE = 3;
constexpr long long GALLERY_FIRST_ID = 1001;

// Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error return
// instead of SIGPIPE. Returns false on an error or a zero-byte send.
bool send_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

cv::Scalar panel_fill() {
    return {40, 40, 40};
}

// Pitch moves the horizon down by rows/60 pixels per degree: at 300 rows, 10 degrees gives 50
// pixels. dir runs along the rolled horizon and down is perpendicular to it. r is the image
// diagonal, so the ground quad covers the image at any roll.
void draw_attitude(cv::Mat& img, double pitch, double roll, double speed, double altitude) {
    const cv::Point2d centre(img.cols / 2.0, img.rows / 2.0);
    const double r = std::hypot(img.cols, img.rows);
    const double a = roll * CV_PI / 180.0;
    const cv::Point2d dir(std::cos(a), -std::sin(a));
    const cv::Point2d down(std::sin(a), std::cos(a));
    const cv::Point2d mid = centre + down * (pitch * img.rows / 60.0);
    img.setTo(cv::Scalar(200, 140, 60));  // sky (BGR)
    const std::vector<cv::Point> ground = {mid - dir * r, mid + dir * r, mid + dir * r + down * r,
                                           mid - dir * r + down * r};
    cv::fillConvexPoly(img, ground, cv::Scalar(40, 90, 140), cv::LINE_AA);
    cv::line(img, mid - dir * r, mid + dir * r, cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
    cv::line(img, centre + cv::Point2d(-40, 0), centre + cv::Point2d(-10, 0), {0, 220, 255}, 4);
    cv::line(img, centre + cv::Point2d(10, 0), centre + cv::Point2d(40, 0), {0, 220, 255}, 4);
    cv::putText(img, cv::format("%03.0f KT", speed), {6, 22}, cv::FONT_HERSHEY_SIMPLEX, 0.6,
                {255, 255, 255}, 2);
    cv::putText(img, cv::format("%05.0f FT", altitude), {img.cols - 110, 22},
                cv::FONT_HERSHEY_SIMPLEX, 0.6, {255, 255, 255}, 2);
}

void draw_heading(cv::Mat& img, double heading) {
    const cv::Point2d centre(img.cols / 2.0, img.rows / 2.0);
    const double radius = std::min(img.cols, img.rows) * 0.4;
    cv::circle(img, centre, static_cast<int>(radius), {255, 255, 255}, 2, cv::LINE_AA);
    for (int mark = 0; mark < 360; mark += 30) {
        // The -90 puts mark 0 at the top when the heading is 0, and the card turns against the
        // heading so the current heading is always at the top.
        const double a = (mark - heading - 90.0) * CV_PI / 180.0;
        const cv::Point2d d(std::cos(a), std::sin(a));
        cv::line(img, centre + d * radius * 0.85, centre + d * radius, {255, 255, 255}, 2);
        // Letters are drawn only on multiples of 90, so mark/90 stays within the four names.
        if (mark % 90 == 0) {
            static const char* names[] = {"N", "E", "S", "W"};
            cv::putText(img, names[mark / 90], centre + d * radius * 0.7 - cv::Point2d(6, -6),
                        cv::FONT_HERSHEY_SIMPLEX, 0.6, {0, 255, 0}, 2);
        }
    }
    cv::line(img, centre, centre + cv::Point2d(0, -radius), {0, 220, 255}, 3, cv::LINE_AA);
    cv::putText(img, cv::format("HDG %03.0f", heading), {8, img.rows - 10},
                cv::FONT_HERSHEY_SIMPLEX, 0.6, {255, 255, 255}, 2);
}

// Draws two bars, the second 0.7 higher, each clamped to 0..110 and scaled over rows-60 pixels: at
// 300 rows, a value of 55 is 120 pixels tall.
void draw_engines(cv::Mat& img, double n1, int second) {
    for (int engine = 0; engine < 2; ++engine) {
        const double value = std::clamp(n1 + engine * 0.7, 0.0, 110.0);
        const int x = 30 + engine * (img.cols / 2);
        const int height = static_cast<int>((img.rows - 60) * value / 110.0);
        cv::rectangle(img, {x, img.rows - 30 - height}, {x + 40, img.rows - 30}, {0, 200, 0},
                      cv::FILLED);
        cv::putText(img, cv::format("%.1f", value), {x, img.rows - 10}, cv::FONT_HERSHEY_SIMPLEX,
                    0.5, {255, 255, 255}, 1);
    }
    cv::putText(img, cv::format("T+%d", second), {8, 20}, cv::FONT_HERSHEY_SIMPLEX, 0.5,
                {200, 200, 200}, 1);
}

// Window ids start at 1. The big windows sit at x = 32, 362 and 692. y is converted to a
// bottom-left origin: with a height of 768, PFD (top 30, height 300) gets y = 768 - 330 = 438.
std::vector<bridge::WindowInfo> default_windows(int count, int texture_height) {
    static const char* big_names[] = {"PFD", "MFD", "EICAS"};
    std::vector<bridge::WindowInfo> windows;
    for (int i = 0; i < count; ++i) {
        bridge::WindowInfo w;
        w.id = i + 1;
        int top = 0;
        if (i < 3) {
            w.name = big_names[i];
            w.x = 32 + i * (BIG_SIZE + 30);
            top = BIG_ROW_TOP;
            w.w = w.h = BIG_SIZE;
        } else {
            const int k = i - 3;
            w.name = "DISPLAY" + std::to_string(k + 1);
            w.x = 32 + (k % SMALLS_PER_ROW) * SMALL_PITCH;
            top = SMALL_ROW_TOP + (k / SMALLS_PER_ROW) * SMALL_PITCH;
            w.w = w.h = SMALL_SIZE;
        }
        w.y = texture_height - (top + w.h);  // bottom-left origin
        windows.push_back(w);
    }
    return windows;
}

}  // namespace

std::uint64_t steady_now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// Reads up to 8 bytes as a little-endian integer, matching how send_frames stores the send time.
// Shorter input leaves the high bytes zero.
std::uint64_t synthetic_send_time_ns(const std::uint8_t* payload, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8 && i < size; ++i) {
        value |= static_cast<std::uint64_t>(payload[i]) << (8U * i);
    }
    return value;
}

// Per-client state. Bit n of mask enables window id n. A nonzero override_id replaces all window
// packets with the whole texture under that id. counter varies the synthetic payload bytes.
struct SimBridge::Connection {
    int fd = -1;
    std::mutex write_mutex;  // the reload sends headers from another thread
    std::uint64_t mask = 0;
    long long override_id = 0;
    int quality = 80;
    std::vector<int> last_second;  // per window index: the EICAS picture's second
    std::uint64_t counter = 0;

    // Holding write_mutex keeps header lines sent from on_xplane_command from interleaving with
    // packets written by the serve thread.
    bool write(const void* data, std::size_t size) {
        std::lock_guard lock(write_mutex);
        return send_all(fd, data, size);
    }
    // Sends the header and the payload in one sendmsg. After a partial write, fully sent iovecs
    // are skipped and the current one is advanced by the remainder. A zero-size payload sends the
    // header alone.
    bool write_packet(std::uint32_t id, const std::uint8_t* payload, std::size_t size) {
        const auto header = bridge::encode_packet_header(id, static_cast<std::uint32_t>(size));
        iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                          {const_cast<std::uint8_t*>(payload), size}};
        std::lock_guard lock(write_mutex);
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size > 0 ? 2 : 1;
        std::size_t total = header.size() + size;
        while (total > 0) {
            const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            total -= static_cast<std::size_t>(n);
            auto left = static_cast<std::size_t>(n);
            while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
                left -= message.msg_iov->iov_len;
                ++message.msg_iov;
                --message.msg_iovlen;
            }
            if (message.msg_iovlen > 0) {
                message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + left;
                message.msg_iov->iov_len -= left;
            }
        }
        return true;
    }
};

SimBridge::SimBridge(SimBridgeConfig config)
    : config_(std::move(config)), flight_(config_.family), start_time_(Clock::now()) {
    // Extra windows add rows of six. With 10 windows, 7 extra need 2 rows: 370 + 340 + 30 = 740,
    // so the minimum of 768 applies. With 16 windows, 3 rows give 910.
    const int extra = std::max(0, config_.window_count - 3);
    const int rows = (extra + SMALLS_PER_ROW - 1) / SMALLS_PER_ROW;
    texture_height_ = std::max(768, SMALL_ROW_TOP + rows * SMALL_PITCH + 30);
    windows_ = default_windows(std::max(0, config_.window_count), texture_height_);
}

SimBridge::~SimBridge() {
    stop();
}

// Port 0 binds a free port, which getsockname reads back into bound_port_. On a failed socket,
// bind or listen, the descriptor is closed and false is returned. running_ is set before the
// accept thread starts so its loop does not exit at once.
bool SimBridge::start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(config_.port);
    ::inet_pton(AF_INET, config_.address.c_str(), &addr.sin_addr);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
        }
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    bound_port_ = ntohs(addr.sin_port);
    running_ = true;
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
}

void SimBridge::stop() {
    // The exchange lets only the first caller proceed, so the destructor can call stop again
    // harmlessly.
    if (!running_.exchange(false)) {
        return;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (const auto& c : connections_) {
            ::shutdown(c->fd, SHUT_RDWR);
        }
        // The threads are joined after mutex_ is released because each serve thread takes mutex_
        // to remove itself before it exits.
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        t.join();
    }
}

void SimBridge::accept_loop() {
    while (running_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        // The 100 ms poll timeout lets the loop recheck running_ after stop.
        if (::poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        std::lock_guard lock(mutex_);
        // running_ is rechecked under mutex_ so no connection or thread is added after stop has
        // swapped threads_ out.
        if (!running_) {
            ::close(fd);
            break;
        }
        connections_.push_back(connection);
        threads_.emplace_back([this, connection] { serve(connection); });
    }
}

// Built under mutex_ because rename commands and panel reloads change windows_ from other threads.
bridge::BridgeHeader SimBridge::header() const {
    std::lock_guard lock(mutex_);
    bridge::BridgeHeader h;
    h.aircraft = config_.aircraft;
    h.path = "/sim/Aircraft/" + config_.aircraft + "/" + config_.aircraft + ".acf";
    h.texture_name = "panel_texture";
    h.status = "ready";
    h.width = texture_width_;
    h.height = texture_height_;
    h.windows = windows_;
    return h;
}

bool SimBridge::send_header(Connection& connection) {
    const std::string line = bridge::header_to_json(header()).dump() + "\n";
    return connection.write(line.data(), line.size());
}

// Waits in ppoll only until the next frame is due, so commands and frames share one thread. The
// fps floor of 0.1 caps the period at 10 s; at 30 fps it is about 33 ms.
void SimBridge::serve(const std::shared_ptr<Connection>& connection) {
    Connection& c = *connection;
    bool open = send_header(c);
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / std::max(0.1, config_.fps)));
    auto next = Clock::now();
    std::string pending;
    char buf[4096];
    while (open && running_) {
        const auto now = Clock::now();
        const auto wait = std::max(Clock::duration::zero(), next - now);
        const timespec timeout{
            static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
            static_cast<long>((std::chrono::duration_cast<std::chrono::nanoseconds>(wait) %
                               std::chrono::seconds(1))
                                  .count())};
        pollfd pfd{c.fd, POLLIN, 0};
        if (::ppoll(&pfd, 1, &timeout, nullptr) > 0) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            // Each complete line is handled and removed; a trailing fragment stays in pending
            // until more bytes arrive. CR is stripped so CRLF clients also work.
            for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
                std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                handle_line(c, line);
            }
        }
        if (Clock::now() >= next) {
            send_frames(c, std::chrono::duration<double>(Clock::now() - start_time_).count());
            // Stepping next by the period, rather than from now, keeps the average rate steady
            // despite jitter.
            next += period;
            if (next < Clock::now() - std::chrono::seconds(1)) {
                next = Clock::now();  // fell far behind: do not burst to catch up
            }
        }
    }
    // On exit the connection removes itself from connections_ and closes its socket. The
    // shared_ptr keeps the Connection alive until the last copy is released.
    std::lock_guard lock(mutex_);
    std::erase(connections_, connection);
    ::close(c.fd);
}

// The callback sees every line, including empty ones. The first character selects the command and
// the rest is its argument.
void SimBridge::handle_line(Connection& c, const std::string& line) {
    if (config_.on_command) {
        config_.on_command(line);
    }
    if (line.empty()) {
        return;
    }
    const std::string arg = line.substr(1);
    switch (line[0]) {
        case 'D':
            send_header(c);
            break;
        case 'S':
            // The mask is parsed as hex: "S6" enables window ids 1 and 2. It also clears any
            // override.
            c.mask = std::strtoull(arg.c_str(), nullptr, 16);
            c.override_id = 0;
            break;
        case 'O':
            c.override_id = std::strtoll(arg.c_str(), nullptr, 10);
            break;
        case 'T': {
            const std::string reply = "T:" + std::to_string(TEXTURE_ID) + "\n";
            c.write(reply.data(), reply.size());
            break;
        }
        // "G+" first sends the gallery size line. Each G then sends three pictures at quality 30,
        // 50 and 70 under ids 1001 to 1003.
        case 'G': {
            if (arg == "+") {
                const std::string reply = "GS:" + std::to_string(GALLERY_SIZE) + "\n";
                c.write(reply.data(), reply.size());
            }
            for (int i = 0; i < GALLERY_SIZE; ++i) {
                const auto picture = texture_webp(30 + 20 * i);
                c.write_packet(static_cast<std::uint32_t>(GALLERY_FIRST_ID + i), picture.data(),
                               picture.size());
            }
            break;
        }
        case 'A': {
            const nlohmann::json data = {{"icao", arg},
                                         {"name", "Simulated " + arg},
                                         {"elevation_ft", 432},
                                         {"runways", {{{"id", "09"}, {"length_m", 3000}}}}};
            const std::string reply = "A:" + data.dump() + "\n";
            c.write(reply.data(), reply.size());
            break;
        }
        case 'Q':
            // atoi gives 0 for a non-number, which the clamp raises to 1.
            c.quality = std::clamp(std::atoi(arg.c_str()), 1, 100);
            break;
        // The argument has the form "<id> <name>". The name is the rest of the line and may
        // contain spaces.
        case 'R': {
            const auto space = arg.find(' ');
            if (space != std::string::npos) {
                const int id = std::atoi(arg.substr(0, space).c_str());
                std::lock_guard lock(mutex_);
                for (auto& w : windows_) {
                    if (w.id == id) {
                        w.name = arg.substr(space + 1);
                    }
                }
            }
            break;
        }
        default:
            break;
    }
}

void SimBridge::send_frames(Connection& c, double t) {
    if (c.override_id > 0) {
        const auto picture = texture_webp(c.quality);
        c.write_packet(static_cast<std::uint32_t>(c.override_id), picture.data(), picture.size());
        return;
    }
    const auto windows = this->windows();
    // Resetting to -1 when the window count changes makes the next EICAS frame render.
    if (c.last_second.size() != windows.size()) {
        c.last_second.assign(windows.size(), -1);
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto& w = windows[i];
        // Ids outside 0..63 are skipped, which keeps the 64-bit shift in range.
        if (w.id < 0 || w.id >= 64 || (c.mask & (std::uint64_t{1} << w.id)) == 0) {
            continue;
        }
        // Synthetic mode: the first 8 bytes hold the send time little-endian and the rest hold
        // counter + k, so each packet differs.
        if (config_.payload_size > 0) {
            std::vector<std::uint8_t> payload(config_.payload_size);
            const std::uint64_t sent = steady_now_ns();
            for (std::size_t k = 0; k < payload.size(); ++k) {
                payload[k] = k < 8 ? static_cast<std::uint8_t>(sent >> (8U * k))
                                   : static_cast<std::uint8_t>(c.counter + k);
            }
            ++c.counter;
            c.write_packet(static_cast<std::uint32_t>(w.id), payload.data(), payload.size());
            continue;
        }
        // The engine page changes once a second; in between the plug-in says "no change".
        if (w.name == "EICAS") {
            const int second = static_cast<int>(t);
            if (second == c.last_second[i]) {
                c.write_packet(static_cast<std::uint32_t>(w.id), nullptr, 0);
                continue;
            }
            c.last_second[i] = second;
        }
        const auto picture = render_window(w, t, c.quality);
        c.write_packet(static_cast<std::uint32_t>(w.id), picture.data(), picture.size());
    }
}

// Each window is at least 16x16. Pitch and roll oscillate over time and the heading advances 10
// degrees per second. Windows without a known name get a spinning needle and their name.
std::vector<std::uint8_t> SimBridge::render_window(const bridge::WindowInfo& w, double t,
                                                   int quality) const {
    const int width = std::max(16, static_cast<int>(w.w));
    const int height = std::max(16, static_cast<int>(w.h));
    cv::Mat img(height, width, CV_8UC3, panel_fill());
    const double pitch = flight_.value("pitch", t) + 3.0 * std::sin(t * 0.7);
    const double roll = flight_.value("roll", t) + 15.0 * std::sin(t * 0.4);
    const double hdg = std::fmod(flight_.value("hdg", t) + 10.0 * t, 360.0);
    if (w.name == "PFD") {
        draw_attitude(img, pitch, roll, flight_.value("spd", t), flight_.value("alt", t));
    } else if (w.name == "MFD") {
        draw_heading(img, hdg);
    } else if (w.name == "EICAS") {
        draw_engines(img, flight_.value("n1", t), static_cast<int>(t));
    } else {
        const double a = t * 2.0 + w.id;
        const cv::Point2d centre(width / 2.0, height / 2.0);
        cv::line(img, centre, centre + cv::Point2d(std::cos(a), std::sin(a)) * (width * 0.45),
                 {0, 255, 255}, 3, cv::LINE_AA);
        cv::putText(img, w.name, {6, 18}, cv::FONT_HERSHEY_SIMPLEX, 0.5, {255, 255, 255}, 1);
    }
    std::vector<std::uint8_t> out;
    cv::imencode(".webp", img, out, {cv::IMWRITE_WEBP_QUALITY, quality});
    return out;
}

// Each window is rendered at quality 95, decoded and pasted into a black texture. Only the final
// encode uses the caller's quality.
std::vector<std::uint8_t> SimBridge::texture_webp(int quality) const {
    const auto windows = this->windows();
    cv::Mat texture(texture_height_, texture_width_, CV_8UC3, cv::Scalar(0, 0, 0));
    const double t = std::chrono::duration<double>(Clock::now() - start_time_).count();
    for (const auto& w : windows) {
        const auto picture = render_window(w, t, 95);
        const cv::Mat img = cv::imdecode(picture, cv::IMREAD_COLOR);
        // Converts the bottom-left y to a top row: y = 438, h = 300 at height 768 gives 30.
        const int top = texture_height_ - static_cast<int>(w.y + w.h);
        const cv::Rect rect(static_cast<int>(w.x), top, img.cols, img.rows);
        // Clipping to the texture copies only the visible part of a window that lies partly
        // outside.
        const cv::Rect inside = rect & cv::Rect(0, 0, texture.cols, texture.rows);
        if (!img.empty() && inside.area() > 0) {
            img(cv::Rect(inside.x - rect.x, inside.y - rect.y, inside.width, inside.height))
                .copyTo(texture(inside));
        }
    }
    std::vector<std::uint8_t> out;
    cv::imencode(".webp", texture, out, {cv::IMWRITE_WEBP_QUALITY, quality});
    return out;
}

std::vector<bridge::WindowInfo> SimBridge::windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
}

// "KVNB/snapshot" writes the composite texture to <aircraft>.tex2.webp in the bridge folder.
// "XTE/load" reloads the panel file and resends the header to every client.
void SimBridge::on_xplane_command(const std::string& command) {
    if (command == "KVNB/snapshot") {
        if (config_.bridge_folder.empty()) {
            return;
        }
        const auto picture = texture_webp(90);
        const auto path = config_.bridge_folder / (config_.aircraft + ".tex2.webp");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(picture.data()),
                  static_cast<std::streamsize>(picture.size()));
        std::printf("BRIDGE snapshot written to %s\n", path.string().c_str());
    } else if (command == "XTE/load") {
        if (!reload_panel_file()) {
            return;
        }
        std::vector<std::shared_ptr<Connection>> connections;
        {
            std::lock_guard lock(mutex_);
            connections = connections_;
        }
        for (const auto& c : connections) {
            send_header(*c);
        }
    }
}

// The first line must exist and is skipped. Each later line reads "name left bottom right top":
// "PFD 0 0 300 300" gives x 0, y 0, w 300, h 300. Ids count from 1 over parsed lines only.
// Unparsable lines use no id.
bool SimBridge::reload_panel_file() {
    if (config_.bridge_folder.empty()) {
        return false;
    }
    const auto path = config_.bridge_folder / (config_.aircraft + ".tex2");
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        std::printf("BRIDGE no panel file %s\n", path.string().c_str());
        return false;
    }
    std::vector<bridge::WindowInfo> windows;
    int id = 1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        bridge::WindowInfo w;
        double left = 0, bottom = 0, right = 0, top = 0;
        if (fields >> w.name >> left >> bottom >> right >> top) {
            w.id = id++;
            w.x = left;
            w.y = bottom;
            w.w = right - left;
            w.h = top - bottom;
            windows.push_back(w);
        }
    }
    // A readable file with no valid lines still replaces the window list, leaving it empty.
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
    std::printf("BRIDGE reloaded %zu windows from %s\n", windows_.size(), path.string().c_str());
    return true;
}

}  // namespace korvane::sim_tool
