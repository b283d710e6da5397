// Load tool: panel frames from the simulated bridge plug-in (a child process sending 200 KB
// payloads that carry their send time, 60 frames/s per window) through the server's bridge
// link and fan-out to K WebSocket clients each subscribed to W windows. Reports per client
// delivered frames/s and MB/s, latency from the plug-in's send to the client's receive
// (p50/p99/max), frames lost, and the server's CPU time per delivered GB. The clients run in a
// child process of their own (this tool started with --clients), so the server's CPU is this
// process's own counters and the clients never take its threads' time. With --relay it runs
// the same matrix against a Node.js relay (bench/texture_relay.js) for comparison; --udp
// measures the UDP path instead of WebSocket.
//   build/bench/bench_texture_fanout [--seconds S] [--cases 1x1,4x4,16x4,32x8] [--udp]
//                                    [--relay NODE_PATH_WITH_WS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench_support.hpp"
#include "bridge_sim.hpp"
#include "build_paths.hpp"
#include "texture/frame_fanout.hpp"
#include "texture/kvn_receiver.hpp"

// The process environment, appended to each spawned child's environment after the extra entries.
extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace korvane;
using namespace korvane::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t PAYLOAD = 200'000;
constexpr double FPS = 60.0;

// CPU seconds of another process, read from /proc/<pid>/stat. Parsing starts after the last ')',
// because the command name may contain spaces or parentheses, so counting begins at field 3.
// Fields 14 and 15 hold user and system time in clock ticks, which are divided by _SC_CLK_TCK.
double process_cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    // An unreadable or malformed stat file gives 0 seconds.
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stod(f);
        if (i == 15)
            stime = std::stod(f);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Binds port 0 to get a free loopback port from the system; the acceptor closes on return, which
// frees the port for the caller.
std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// A child process; `to_child` / `from_child` (when asked for) are pipes to its stdin/stdout,
// otherwise its stdout goes to /dev/null.
struct Child {
    // -1 means no child was started, and ChildGuard then sends no signal.
    pid_t pid = -1;
    FILE* to_child = nullptr;
    FILE* from_child = nullptr;
};

// Starts args[0] by path, since posix_spawn does not search PATH. The extra_env entries come
// before the inherited ones, and the strings live in local vectors only until the spawn call
// returns.
Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
            bool piped = false) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store(extra_env);
    for (char** e = environ; *e; ++e)
        env_store.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (piped) {
        // O_CLOEXEC keeps the pipe ends out of the child after exec, except the two that dup2
        // copies onto stdin and stdout, since dup2 clears that flag on the copy.
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
            std::perror("pipe");
            // On a pipe failure, returns a Child with pid -1 and no streams.
            return {};
        }
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    } else {
        // Without pipes, the child's stdout goes to /dev/null, while stdin and stderr stay shared
        // with this process.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    Child child;
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so reading from_child sees EOF once the child closes its
    // stdout.
    if (piped) {
        close(in_pipe[0]);
        close(out_pipe[1]);
        child.to_child = fdopen(in_pipe[1], "w");
        child.from_child = fdopen(out_pipe[0], "r");
    }
    return child;
}

// Ends the child when the case ends, also when it ends with an exception.
struct ChildGuard {
    Child child;
    // Closes the pipes first, so the clients' command thread reads EOF; it then sends SIGTERM and
    // reaps the child so no zombie is left.
    ~ChildGuard() {
        if (child.to_child)
            std::fclose(child.to_child);
        if (child.from_child)
            std::fclose(child.from_child);
        if (child.pid > 0) {
            kill(child.pid, SIGTERM);
            int status = 0;
            waitpid(child.pid, &status, 0);
        }
    }
};

// Returns one line without its newline; at EOF with nothing read, it returns an empty string.
std::string read_line(FILE* in) {
    std::string line;
    for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in))
        line.push_back(static_cast<char>(c));
    return line;
}

// ---- The clients' side (the child process) ----

struct ClientStats {
    std::size_t frames = 0;
    std::size_t bytes = 0;
};

// State of the clients' process: counts per client, every latency in one list (touched only by the
// polling loop), and flags that the command thread sets and the polling loop reads.
struct Run {
    std::vector<ClientStats> stats;
    std::vector<double> latency_ms;
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
};

// A binary message counts only inside the measured window and only if it holds at least 9 bytes.
// data[0] is passed over, and the send time comes from the bytes after it; the difference from now
// in nanoseconds is turned into milliseconds.
void record(Run& run, std::size_t client, const std::uint8_t* data, std::size_t size) {
    if (!run.measuring || size < 9) {
        return;  // heartbeats and JSON
    }
    const double ms = static_cast<double>(sim_tool::steady_now_ns() -
                                          sim_tool::synthetic_send_time_ns(data + 1, size - 1)) /
                      1e6;
    auto& s = run.stats[client];
    ++s.frames;
    s.bytes += size;
    run.latency_ms.push_back(ms);
}

// A lean WebSocket client over a plain socket: the clients share the machine's two cores with
// the server, so they must cost little and drain their sockets fast, as tablets on a real
// network would never hold back the server's sends.
class RawWsClient {
  public:
    // Makes up to 102 connection attempts 50 ms apart (about 5 s), then sends a fixed upgrade
    // request and reads until the blank line that ends the response head.
    explicit RawWsClient(std::uint16_t port) : buffer_(1 << 20) {
        for (int attempt = 0;; ++attempt) {  // the relay may still be starting
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                break;
            }
            ::close(fd_);
            if (attempt > 100) {
                throw std::runtime_error("cannot connect to the server");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        // Only the status line of the reply is checked below, not its headers.
        write_all(request.data(), request.size());
        // The answer's head; whatever follows it is the first frames.
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer_.data() + have_, buffer_.size() - have_, 0);
            if (n <= 0) {
                throw std::runtime_error("handshake failed");
            }
            have_ += static_cast<std::size_t>(n);
            const std::string_view text(reinterpret_cast<const char*>(buffer_.data()), have_);
            if (const auto end = text.find("\r\n\r\n"); end != std::string_view::npos) {
                if (!text.starts_with("HTTP/1.1 101")) {
                    throw std::runtime_error("handshake refused");
                }
                // Bytes after the blank line stay in the buffer, and the first drain parses them.
                consume(end + 4);
                break;
            }
        }
        // After the handshake the socket is non-blocking, so drain's recv returns EAGAIN once
        // nothing is left.
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~RawWsClient() { ::close(fd_); }
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    int fd() const { return fd_; }

    // Builds one masked text frame with FIN set and opcode 1. A length under 126 goes in the
    // second byte; longer texts use the 16-bit extended length, which covers up to 65535 bytes.
    void send_text(const std::string& text) {
        std::vector<std::uint8_t> frame{0x81};
        if (text.size() < 126) {
            frame.push_back(static_cast<std::uint8_t>(0x80 | text.size()));
        } else {
            frame.push_back(0x80 | 126);
            frame.push_back(static_cast<std::uint8_t>(text.size() >> 8));
            frame.push_back(static_cast<std::uint8_t>(text.size()));
        }
        // A fixed mask XORs the payload byte by byte, cycling through its four bytes.
        const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.insert(frame.end(), mask, mask + 4);
        for (std::size_t i = 0; i < text.size(); ++i) {
            frame.push_back(static_cast<std::uint8_t>(text[i]) ^ mask[i % 4]);
        }
        write_all(frame.data(), frame.size());
    }

    // Reads what has arrived and hands each complete binary message to `on_binary`; false
    // once the server closed the connection.
    template <typename F>
    bool drain(F&& on_binary) {
        // Parses before reading, so messages already buffered, such as those that arrived with the
        // handshake reply, are delivered first; a full buffer doubles before the next recv.
        for (;;) {
            parse(on_binary);
            if (have_ == buffer_.size()) {
                buffer_.resize(buffer_.size() * 2);
            }
            const ssize_t n = ::recv(fd_, buffer_.data() + have_, buffer_.size() - have_, 0);
            if (n == 0) {
                return false;
            }
            if (n < 0) {
                // EAGAIN means everything available has been read and EINTR stops this pass; both
                // keep the connection, while any other error is reported as closed.
                return errno == EAGAIN || errno == EINTR;
            }
            have_ += static_cast<std::size_t>(n);
        }
    }

  private:
    template <typename F>
    void parse(F& on_binary) {
        for (;;) {
            if (have_ < 2) {
                return;
            }
            const std::uint8_t* b = buffer_.data();
            std::size_t head = 2;
            std::uint64_t length = b[1] & 0x7F;
            if (length == 126) {
                head = 4;
                if (have_ < head)
                    return;
                length = (std::uint64_t{b[2]} << 8) | b[3];
            } else if (length == 127) {
                head = 10;
                if (have_ < head)
                    return;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | b[2 + i];
            }
            if (have_ < head + length) {
                // An incomplete frame bigger than the buffer grows the buffer to the frame's full
                // size, so the following reads have room to complete it.
                if (head + length > buffer_.size()) {
                    buffer_.resize(head + length);
                }
                return;
            }
            // Only opcode 2 reaches on_binary; text, ping, close and continuation frames are
            // consumed and skipped.
            if ((b[0] & 0x0F) == 0x2) {
                on_binary(b + head, static_cast<std::size_t>(length));
            }
            consume(head + static_cast<std::size_t>(length));
        }
    }

    // Moves the remaining bytes to the front, so parse always finds the next frame at offset 0.
    void consume(std::size_t n) {
        std::memmove(buffer_.data(), buffer_.data() + n, have_ - n);
        have_ -= n;
    }

    // Because the socket is non-blocking after the handshake, a full send buffer makes this loop
    // spin on EAGAIN until it drains; a closed peer throws instead of raising SIGPIPE, thanks to
    // MSG_NOSIGNAL.
    void write_all(const void* data, std::size_t size) {
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    continue;
                }
                throw std::runtime_error("send failed");
            }
            p += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    std::size_t have_ = 0;
};

// Receives the UDP chunk trains of one client, many datagrams per call; a frame counts when
// all its chunks arrived. Only the first chunk's start (the send time) is kept.
struct UdpClient {
    static constexpr std::size_t BATCH = 64;

    // Binds a non-blocking datagram socket to a system-chosen loopback port and asks for an 8 MiB
    // receive buffer, which the system may cap. Each of the 64 message headers points at its own
    // 2048-byte slot, so one recvmmsg call fills up to 64 datagrams.
    UdpClient() : datagrams(BATCH) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int size = 8 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t length = sizeof at;
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
        port = ntohs(at.sin_port);
        for (std::size_t i = 0; i < BATCH; ++i) {
            parts[i] = {datagrams[i].data(), datagrams[i].size()};
            messages[i].msg_hdr = msghdr{};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }
    ~UdpClient() { ::close(fd); }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void drain(Run& run, std::size_t index) {
        for (;;) {
            // Reads batches until none are left. A chunk's header has a 16-bit frame number in
            // bytes 0–1, the chunk index in byte 2 and the chunk count in byte 3; its payload
            // starts at byte 6.
            const int got = recvmmsg(fd, messages.data(), BATCH, MSG_DONTWAIT, nullptr);
            if (got <= 0) {
                return;
            }
            for (int k = 0; k < got; ++k) {
                const auto& d = datagrams[static_cast<std::size_t>(k)];
                const std::size_t n = messages[static_cast<std::size_t>(k)].msg_len;
                // A datagram shorter than the 6-byte header is skipped.
                if (n < 6) {
                    continue;
                }
                const int s = (d[0] << 8) | d[1];
                const int i = d[2];
                const int total = d[3];
                // A new frame number starts a new frame and drops any partial one; bytes starts at
                // 1 to count the byte taken from d[4] into start[0].
                if (s != seq) {
                    seq = s;
                    have = 0;
                    bytes = 1;
                }
                // Chunks must come in order: a missing or reordered chunk leaves have below total,
                // so that frame is never recorded and shows up as lost. Example: with total 3 and
                // chunks 0 and 2 received, have stays at 1.
                if (total > 0 && i == have) {
                    if (i == 0) {
                        // start receives d[4] and then up to 8 bytes of the first chunk's payload,
                        // which are the 9 bytes record_sized reads the send time from.
                        start[0] = d[4];
                        std::memcpy(start.data() + 1, d.data() + 6,
                                    std::min<std::size_t>(8, n - 6));
                    }
                    bytes += n - 6;
                    if (++have == total) {
                        // The recorded size is the frame's; its first bytes hold the send time.
                        record_sized(run, index, start.data(), bytes);
                    }
                }
            }
        }
    }

    // Like record(), for a frame whose bytes were not kept: `head` holds its first 9.
    static void record_sized(Run& run, std::size_t client, const std::uint8_t* head,
                             std::size_t size) {
        // Applies the same window and 9-byte rules as record().
        if (!run.measuring || size < 9) {
            return;
        }
        const double ms = static_cast<double>(sim_tool::steady_now_ns() -
                                              sim_tool::synthetic_send_time_ns(head + 1, 8)) /
                          1e6;
        auto& s = run.stats[client];
        ++s.frames;
        s.bytes += size;
        run.latency_ms.push_back(ms);
    }

    int fd = -1;
    std::uint16_t port = 0;
    std::vector<std::array<std::uint8_t, 2048>> datagrams;
    std::array<iovec, BATCH> parts{};
    std::array<mmsghdr, BATCH> messages{};
    std::array<std::uint8_t, 9> start{};
    std::size_t bytes = 0;
    // Starts at -1, which no 16-bit frame number equals, so the first datagram always starts a
    // frame.
    int seq = -1;
    int have = 0;
};

// Connects K clients, subscribes each to windows 1..W, says "ready"; then "start" and "stop"
// on stdin open and close the measured window, after which it prints one line per client
// ("frames bytes") and one line of latencies ("p50 p99 max" in ms).
int clients_main(std::uint16_t ws_port, int k, int w, bool udp) {
    Run run;
    run.stats.resize(static_cast<std::size_t>(k));
    std::vector<std::unique_ptr<RawWsClient>> clients;
    std::vector<std::unique_ptr<UdpClient>> udp_clients;
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < k; ++i) {
        auto c = std::make_unique<RawWsClient>(ws_port);
        // The event tag's low 32 bits hold the client index, and bit 32 marks the client's UDP
        // socket, so one epoll set serves both kinds of socket.
        epoll_event ws_event{EPOLLIN, {.u64 = static_cast<std::uint64_t>(i)}};
        epoll_ctl(poller, EPOLL_CTL_ADD, c->fd(), &ws_event);
        if (udp) {
            auto u = std::make_unique<UdpClient>();
            // The UDP port is registered over the WebSocket before any window is subscribed.
            c->send_text(
                nlohmann::json{{"command", "udp_texture_register"}, {"port", u->port}}.dump());
            epoll_event udp_event{EPOLLIN, {.u64 = (1ULL << 32) | static_cast<std::uint64_t>(i)}};
            epoll_ctl(poller, EPOLL_CTL_ADD, u->fd, &udp_event);
            udp_clients.push_back(std::move(u));
        }
        for (int win = 1; win <= w; ++win) {  // the simulated panel numbers from 1
            c->send_text(
                nlohmann::json{{"command", "stream_xtexture_start"}, {"window_id", win}}.dump());
        }
        clients.push_back(std::move(c));
    }
    // The command thread owns stdin. Each "start" line sets measuring, and the first other line
    // ("stop", or an empty line at EOF) closes the window and stops the polling loop.
    std::thread commands([&] {
        std::puts("ready");
        std::fflush(stdout);
        for (std::string line = read_line(stdin); line == "start"; line = read_line(stdin)) {
            run.measuring = true;
        }
        run.measuring = false;
        run.stop = true;
    });
    std::array<epoll_event, 64> events{};
    while (!run.stop) {
        // The 50 ms timeout lets the loop notice stop even when no data is arriving.
        const int n = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 50);
        for (int e = 0; e < n; ++e) {
            const std::uint64_t tag = events[static_cast<std::size_t>(e)].data.u64;
            const std::size_t index = tag & 0xFFFFFFFF;
            if (tag >> 32) {
                udp_clients[index]->drain(run, index);
            } else if (!clients[index]->drain([&](const std::uint8_t* data, std::size_t size) {
                           record(run, index, data, size);
                       })) {
                epoll_ctl(poller, EPOLL_CTL_DEL, clients[index]->fd(), nullptr);
            }
        }
    }
    commands.join();
    ::close(poller);
    // The output order matches what run_case reads: k lines of counts, then one line of latencies.
    for (const auto& s : run.stats) {
        std::printf("%zu %zu\n", s.frames, s.bytes);
    }
    const auto& all = run.latency_ms;
    // With no samples, percentile returns 0 and the maximum is printed as 0.
    std::printf("%.3f %.3f %.3f\n", percentile(all, 0.5), percentile(all, 0.99),
                all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()));
    std::fflush(stdout);
    return 0;
}

// ---- The server's side (this process) ----

struct Result {
    double min_fps = 0, mean_fps = 0, mean_mbps = 0, p50 = 0, p99 = 0, max = 0;
    // The smallest delivered-to-expected ratio over all clients, not an average.
    double delivered_ratio = 0;  // worst client: delivered / sent by the plug-in
    double cpu_s = 0, gb = 0;
    std::size_t lost = 0;
};

// Starts the bridge simulator, then either the in-process server with the fan-out or the relay,
// then the clients' child; it measures for `seconds` and reads back the clients' results. Objects
// are destroyed in reverse order, so the clients stop before the relay and the simulator.
Result run_case(const std::string& self, int k, int w, double seconds, bool udp,
                const std::string& relay_node_path) {
    // One port shared by the simulator's bridge and by whichever side receives frames; the other
    // simulator ports are fresh but not used by this tool.
    const std::uint16_t bridge_port = free_port();
    ChildGuard sim{spawn(
        {KORVANE_XPLANE_SIM_BINARY, "--port", std::to_string(free_port()), "--plugin-port",
         std::to_string(free_port()), "--server-port", std::to_string(free_port()), "--bridge-port",
         std::to_string(bridge_port), "--bridge-fps", "60", "--bridge-windows", std::to_string(w),
         "--bridge-payload-size", std::to_string(PAYLOAD), "--info-interval", "3600"})};
    // Gives the simulator time to open its bridge port before anything connects to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::unique_ptr<BenchServer> server;
    std::shared_ptr<FrameFanout> fanout;
    std::unique_ptr<KVNReceiver> receiver;
    ChildGuard relay;
    std::uint16_t ws_port = 0;
    // An empty relay path selects the in-process server.
    if (relay_node_path.empty()) {
        server =
            std::make_unique<BenchServer>(true, [](Server& s) { register_fanout_commands(s); });
        fanout = make_server_fanout(*server->server);
        receiver = std::make_unique<KVNReceiver>(
            server->state, "127.0.0.1", bridge_port,
            KVNReceiverOptions{[] { return true; }, std::chrono::milliseconds(100),
                               std::chrono::milliseconds(200), std::chrono::milliseconds(1000)});
        // Subscribing is the texture commands' job; the tool does that step itself.
        Server& srv = *server->server;
        KVNReceiver* link = receiver.get();
        // The replacement handler adds the client to the window's subscribers, marks the window as
        // requested and asks the receiver to resync its subscriptions.
        srv.dispatcher().COMMAND_HANDLERS["stream_xtexture_start"] =
            [&srv, link](const nlohmann::json& m, const ClientPtr& c,
                         CommandContext&) -> asio::awaitable<void> {
            const int id = m.value("window_id", 0);
            srv.state().clients.with([&](ClientRegistry& r) {
                r.WINDOW_SUBSCRIBERS[id].insert(c);
                r.REQUESTED_WINDOWS.insert(id);
            });
            link->sync_subscriptions();
            co_return;
        };
        // From here on, frames from the bridge go to the fan-out's handler.
        receiver->start(fanout->handler());
        ws_port = srv.ws_port();
    } else {
        ws_port = free_port();
        // The relay script gets the bridge and WebSocket ports as arguments, with its module path
        // passed in NODE_PATH.
        relay.child = spawn({"/usr/bin/node", KORVANE_SOURCE_DIR "/bench/texture_relay.js",
                             std::to_string(bridge_port), std::to_string(ws_port)},
                            {"NODE_PATH=" + relay_node_path});
    }

    // The clients' side is this same binary started with --clients, which main sends to
    // clients_main.
    std::vector<std::string> client_args{self, "--clients", std::to_string(ws_port),
                                         std::to_string(k), std::to_string(w)};
    if (udp) {
        client_args.emplace_back("--udp");
    }
    ChildGuard clients{spawn(client_args, {}, true)};
    // Blocks until the clients have connected and subscribed. Any other first line, such as an
    // empty one at EOF when the child failed, aborts the case, and the guards then end the
    // children.
    if (read_line(clients.child.from_child) != "ready") {
        throw std::runtime_error("the clients did not start");
    }
    // The two-second warm-up lets links connect and streams settle before the measured window.
    std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up: link up, streams steady
    // The relay's counters from the system, or this process's own (finer-grained).
    const auto server_cpu = [&] {
        return relay.child.pid > 0 ? process_cpu_s(relay.child.pid) : own_cpu_s();
    };
    const double cpu0 = server_cpu();
    const auto t0 = Clock::now();
    std::fputs("start\n", clients.child.to_child);
    std::fflush(clients.child.to_child);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fputs("stop\n", clients.child.to_child);
    std::fflush(clients.child.to_child);
    // The measured elapsed time replaces `seconds` in every rate, so sleep overshoot does not
    // inflate the figures.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = server_cpu();

    Result r;
    // What the plug-in is to send: a link that reads too slowly slows the plug-in down (the
    // stream pushes back), and those frames count as lost too.
    const double sent = FPS * w * elapsed;
    double worst = 1e9;
    double total_fps = 0;
    std::size_t total_bytes = 0;
    for (int i = 0; i < k; ++i) {
        std::size_t frames = 0, bytes = 0;
        std::istringstream(read_line(clients.child.from_child)) >> frames >> bytes;
        const double fps = static_cast<double>(frames) / elapsed;
        worst = std::min(worst, fps);
        total_fps += fps;
        total_bytes += bytes;
        const double ratio = static_cast<double>(frames) / sent;
        // The first client sets the ratio, and each later one can only lower it.
        r.delivered_ratio = i == 0 ? ratio : std::min(r.delivered_ratio, ratio);
        // Lost frames are summed over all clients; a client that got more frames than expected
        // adds zero.
        r.lost += static_cast<std::size_t>(std::max(0.0, sent - static_cast<double>(frames)));
    }
    std::istringstream(read_line(clients.child.from_child)) >> r.p50 >> r.p99 >> r.max;
    r.min_fps = worst;
    r.mean_fps = total_fps / k;
    // Example: 960 MB received by 4 clients over 5 s gives 48 MB/s per client.
    r.mean_mbps = static_cast<double>(total_bytes) / k / elapsed / 1e6;
    // Delivered bytes over all clients, in GB; main divides the CPU time by this figure.
    r.gb = static_cast<double>(total_bytes) / 1e9;
    r.cpu_s = cpu1 - cpu0;

    // The receiver stops before the server it was built on is destroyed.
    if (receiver) {
        receiver->stop();
    }
    receiver.reset();
    server.reset();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // A --clients call is the child side and expects the port, k and w, with an optional --udp as
    // the sixth argument.
    if (argc >= 5 && std::string(argv[1]) == "--clients") {
        return clients_main(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]),
                            std::stoi(argv[4]), argc >= 6 && std::string(argv[5]) == "--udp");
    }
    double seconds = 5;
    std::string cases = "1x1,4x1,16x1,1x4,4x4,16x4,32x8";
    std::string relay;
    bool udp = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::stod(argv[++i]);
        else if (a == "--cases" && i + 1 < argc)
            cases = argv[++i];
        else if (a == "--relay" && i + 1 < argc)
            relay = argv[++i];
        else if (a == "--udp")
            udp = true;
    }
    std::printf("%s, %s, 200 KB payloads at 60 frames/s per window, %.0f s per case\n",
                relay.empty() ? "korvane" : "node ws relay", udp ? "UDP" : "WebSocket", seconds);
    std::printf("%-6s %9s %9s %9s %8s %8s %8s %9s %8s %9s\n", "KxW", "min fps", "mean fps",
                "MB/s/cl", "p50 ms", "p99 ms", "max ms", "delivered", "lost", "CPU s/GB");
    std::stringstream list(cases);
    std::string item;
    while (std::getline(list, item, ',')) {
        // Each case is KxW; with no 'x', npos + 1 wraps to 0, and both numbers are read from the
        // whole item.
        const auto x = item.find('x');
        const int k = std::stoi(item.substr(0, x));
        const int w = std::stoi(item.substr(x + 1));
        const Result r = run_case(argv[0], k, w, seconds, udp, relay);
        // CPU per GB is printed as 0 when no bytes were delivered, which avoids dividing by zero.
        std::printf("%-6s %9.1f %9.1f %9.1f %8.2f %8.2f %8.2f %8.1f%% %8zu %9.3f\n", item.c_str(),
                    r.min_fps, r.mean_fps, r.mean_mbps, r.p50, r.p99, r.max,
                    100.0 * r.delivered_ratio, r.lost, r.gb > 0 ? r.cpu_s / r.gb : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
