// Load tool: panel frames from the simulated bridge plug-in (a child process sending 200 KB
// payloads that carry their send time, 60 frames/s per window) through the server's bridge
// link and fan-out to K WebSocket clients each subscribed to W windows. Reports per client
// delivered frames/s and MB/s, latency from the plug-in's send to the client's receive
// (p50/p99/max), frames lost, and the server's CPU time per delivered GB. With --relay it runs
// the same matrix against a Node.js relay (bench/texture_relay.js) for comparison; --udp
// measures the UDP path instead of WebSocket.
//   build/bench/bench_texture_fanout [--seconds S] [--cases 1x1,4x4,16x4,32x8] [--udp]
//                                    [--relay NODE_PATH_WITH_WS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench_support.hpp"
#include "bridge_sim.hpp"
#include "build_paths.hpp"
#include "texture/frame_fanout.hpp"
#include "texture/kvn_receiver.hpp"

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

double process_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double child_cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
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

std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawn");
        return -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end_child(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

// Ends the child when the case ends, also when it ends with an exception.
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() { end_child(pid); }
};

struct ClientStats {
    std::size_t frames = 0;
    std::size_t bytes = 0;
    std::vector<double> latency_ms;
};

struct Run {
    std::mutex mutex;
    std::vector<ClientStats> stats;
    std::atomic<bool> measuring{false};
};

void record(Run& run, std::size_t client, const std::uint8_t* data, std::size_t size) {
    if (!run.measuring || size < 9) {
        return;  // heartbeats and JSON
    }
    const double ms = static_cast<double>(sim_tool::steady_now_ns() -
                                          sim_tool::synthetic_send_time_ns(data + 1, size - 1)) /
                      1e6;
    std::lock_guard lock(run.mutex);
    auto& s = run.stats[client];
    ++s.frames;
    s.bytes += size;
    s.latency_ms.push_back(ms);
}

void read_ws(WsClient& c, Run& run, std::size_t index) {
    c.ws.async_read(c.buffer, [&c, &run, index](beast::error_code ec, std::size_t) {
        if (ec) {
            return;
        }
        if (c.ws.got_binary()) {
            const auto data = c.buffer.cdata();
            record(run, index, static_cast<const std::uint8_t*>(data.data()), data.size());
        }
        c.buffer.consume(c.buffer.size());
        read_ws(c, run, index);
    });
}

struct UdpClient {
    explicit UdpClient(asio::io_context& io)
        : socket(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        socket.set_option(asio::socket_base::receive_buffer_size(8 * 1024 * 1024));
    }
    asio::ip::udp::socket socket;
    std::array<std::uint8_t, 2048> datagram{};
    std::vector<std::uint8_t> frame;
    int seq = -1;
    int got = 0;
};

// Reassembles chunk trains; a frame counts when all its chunks arrived.
void read_udp(UdpClient& c, Run& run, std::size_t index) {
    c.socket.async_receive(
        asio::buffer(c.datagram), [&c, &run, index](beast::error_code ec, std::size_t n) {
            if (ec) {
                return;
            }
            if (n >= 6) {
                const int seq = (c.datagram[0] << 8) | c.datagram[1];
                const int i = c.datagram[2];
                const int total = c.datagram[3];
                if (seq != c.seq) {
                    c.seq = seq;
                    c.got = 0;
                    c.frame.assign(1, c.datagram[4]);
                }
                if (total > 0 && i == c.got) {
                    c.frame.insert(c.frame.end(), c.datagram.begin() + 6, c.datagram.begin() + n);
                    if (++c.got == total) {
                        record(run, index, c.frame.data(), c.frame.size());
                    }
                }
            }
            read_udp(c, run, index);
        });
}

struct Result {
    double min_fps = 0, mean_fps = 0, mean_mbps = 0, p50 = 0, p99 = 0, max = 0;
    double delivered_ratio = 0;  // worst client: delivered / sent by the plug-in
    double cpu_s = 0, gb = 0;
    std::size_t lost = 0;
};

Result run_case(int k, int w, double seconds, bool udp, const std::string& relay_node_path) {
    const std::uint16_t bridge_port = free_port();
    const pid_t sim = spawn(
        {KORVANE_XPLANE_SIM_BINARY, "--port", std::to_string(free_port()), "--plugin-port",
         std::to_string(free_port()), "--server-port", std::to_string(free_port()), "--bridge-port",
         std::to_string(bridge_port), "--bridge-fps", "60", "--bridge-windows", std::to_string(w),
         "--bridge-payload-size", std::to_string(PAYLOAD), "--info-interval", "3600"});
    ChildGuard sim_guard{sim};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    Run run;
    run.stats.resize(static_cast<std::size_t>(k));
    std::atomic<std::size_t> plugin_frames{0};  // frames the link received while measuring
    std::unique_ptr<BenchServer> server;
    std::shared_ptr<FrameFanout> fanout;
    std::unique_ptr<KVNReceiver> receiver;
    pid_t relay = -1;
    ChildGuard relay_guard;
    std::uint16_t ws_port = 0;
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
        receiver->start([&, f = fanout](const TextureFrame& frame) {
            if (run.measuring && !frame.heartbeat()) {
                ++plugin_frames;
            }
            f->frame_callback(frame);
        });
        ws_port = srv.ws_port();
    } else {
        ws_port = free_port();
        relay = spawn({"/usr/bin/node", KORVANE_SOURCE_DIR "/bench/texture_relay.js",
                       std::to_string(bridge_port), std::to_string(ws_port)},
                      {"NODE_PATH=" + relay_node_path});
        relay_guard.pid = relay;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    asio::io_context io;
    std::vector<std::unique_ptr<WsClient>> clients;
    std::vector<std::unique_ptr<UdpClient>> udp_clients;
    for (int i = 0; i < k; ++i) {
        auto c = std::make_unique<WsClient>(io);
        // The relay may still be starting: retry for a few seconds.
        for (int attempt = 0;; ++attempt) {
            beast::error_code ec;
            beast::get_lowest_layer(c->ws).socket().connect(
                {asio::ip::make_address("127.0.0.1"), ws_port}, ec);
            if (!ec) {
                break;
            }
            if (attempt > 100) {
                throw beast::system_error(ec);
            }
            beast::get_lowest_layer(c->ws).socket().close();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        c->ws.handshake("127.0.0.1", "/");
        c->ws.read_message_max(64 * 1024 * 1024);
        if (udp) {
            auto u = std::make_unique<UdpClient>(io);
            c->ws.write(asio::buffer(nlohmann::json{{"command", "udp_texture_register"},
                                                    {"port", u->socket.local_endpoint().port()}}
                                         .dump()));
            read_udp(*u, run, static_cast<std::size_t>(i));
            udp_clients.push_back(std::move(u));
        }
        for (int win = 1; win <= w; ++win) {  // the simulated panel numbers from 1
            c->ws.write(asio::buffer(
                nlohmann::json{{"command", "stream_xtexture_start"}, {"window_id", win}}.dump()));
        }
        read_ws(*c, run, static_cast<std::size_t>(i));
        clients.push_back(std::move(c));
    }
    double client_cpu = 0;
    double cpu0 = 0, child0 = 0, sim0 = 0;
    std::thread client_thread([&] {
        const double start = thread_cpu_s();
        io.run();
        client_cpu = thread_cpu_s() - start;
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up: link up, streams steady
    // Excluded from the server's CPU: the clients' own thread until now.
    cpu0 = process_cpu_s();
    child0 = relay > 0 ? child_cpu_s(relay) : 0;
    sim0 = child_cpu_s(sim);
    const auto t0 = Clock::now();
    run.measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    run.measuring = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = process_cpu_s();
    const double child1 = relay > 0 ? child_cpu_s(relay) : 0;
    (void)sim0;
    const double client_cpu_at_end = [&] {
        // The client thread's CPU so far is read when it stops; stop it now.
        io.stop();
        client_thread.join();
        return client_cpu;
    }();

    Result r;
    const double sent = relay > 0 ? FPS * w * elapsed : static_cast<double>(plugin_frames.load());
    std::vector<double> all;
    double worst = 1e9;
    double total_fps = 0;
    std::size_t total_bytes = 0;
    for (const auto& s : run.stats) {
        const double fps = static_cast<double>(s.frames) / elapsed;
        worst = std::min(worst, fps);
        total_fps += fps;
        total_bytes += s.bytes;
        all.insert(all.end(), s.latency_ms.begin(), s.latency_ms.end());
        r.delivered_ratio = r.delivered_ratio == 0
                                ? static_cast<double>(s.frames) / sent
                                : std::min(r.delivered_ratio, static_cast<double>(s.frames) / sent);
        r.lost += static_cast<std::size_t>(std::max(0.0, sent - static_cast<double>(s.frames)));
    }
    r.min_fps = worst;
    r.mean_fps = total_fps / k;
    r.mean_mbps = static_cast<double>(total_bytes) / k / elapsed / 1e6;
    r.p50 = percentile(all, 0.5);
    r.p99 = percentile(all, 0.99);
    r.max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    r.gb = static_cast<double>(total_bytes) / 1e9;
    // Server CPU: the relay's own counters, or this process's less the client thread (whose
    // share during the measured window is scaled from its total).
    r.cpu_s = relay > 0 ? child1 - child0
                        : (cpu1 - cpu0) - client_cpu_at_end * (elapsed / (elapsed + 2.0));

    if (receiver) {
        receiver->stop();
    }
    receiver.reset();
    server.reset();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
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
        const auto x = item.find('x');
        const int k = std::stoi(item.substr(0, x));
        const int w = std::stoi(item.substr(x + 1));
        const Result r = run_case(k, w, seconds, udp, relay);
        std::printf("%-6s %9.1f %9.1f %9.1f %8.2f %8.2f %8.2f %8.1f%% %8zu %9.3f\n", item.c_str(),
                    r.min_fps, r.mean_fps, r.mean_mbps, r.p50, r.p99, r.max,
                    100.0 * r.delivered_ratio, r.lost, r.gb > 0 ? r.cpu_s / r.gb : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
