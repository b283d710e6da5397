// Load tool: what sending the panel-frame traffic over loopback TCP costs the system alone, as
// a floor for the fan-out's figures. One thread sends each 200 KB frame to K sockets (one
// non-blocking send per socket and frame, W frames per tick, 60 ticks/s); a child process
// drains the sockets. Prints the sender's CPU time per sent GB.
//   build/bench/bench_loopback_floor [--seconds S] [--cases 4x4,16x4,32x8]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Bytes per frame; every send and the byte total use it.
constexpr std::size_t PAYLOAD = 200'000;

// User plus system CPU seconds of this process, with the seconds and microseconds parts summed
// separately; RUSAGE_SELF leaves out the forked child, so the draining side is not counted.
double own_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs in the forked child: opens k connections to the parent's listener and reads until each one
// reaches end of stream, then exits without returning into the parent's code.
[[noreturn]] void drain(const sockaddr_in& server, int k) {
    const int poller = epoll_create1(0);
    for (int i = 0; i < k; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
            // _exit skips the atexit handlers and stdio buffers copied from the parent.
            _exit(1);
        }
        epoll_event e{EPOLLIN, {.fd = s}};
        epoll_ctl(poller, EPOLL_CTL_ADD, s, &e);
    }
    // One 1 MiB buffer is reused for every read, and the data is thrown away.
    std::vector<char> buffer(1 << 20);
    std::array<epoll_event, 64> events{};
    int open = k;
    while (open > 0) {
        const int n = epoll_wait(poller, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            // One non-blocking recv per ready event; level-triggered epoll reports the socket
            // again while data remains.
            const ssize_t got = ::recv(events[static_cast<std::size_t>(i)].data.fd, buffer.data(),
                                       buffer.size(), MSG_DONTWAIT);
            // A zero-byte read means the parent closed that socket, which happens only after the
            // timed run is over.
            if (got == 0) {
                epoll_ctl(poller, EPOLL_CTL_DEL, events[static_cast<std::size_t>(i)].data.fd,
                          nullptr);
                --open;
            }
        }
    }
    _exit(0);
}

// Returns the sender's CPU seconds per GB sent, for k sockets and w frames per tick, or 0 if the
// listener cannot be set up.
double run_case(int k, int w, double seconds) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // Port 0 lets the system pick a port; getsockname writes the chosen port back into `at`, which
    // the child then copies when it connects.
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        std::perror("listen");
        return 0;
    }
    // The parent accepts exactly k connections, so index i names the i-th accepted socket; the
    // child never returns from drain.
    const pid_t child = fork();
    if (child == 0) {
        drain(at, k);
    }
    std::vector<int> clients;
    const int poller = epoll_create1(0);
    for (int i = 0; i < k; ++i) {
        const int c = ::accept(listener, nullptr, nullptr);
        const int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        fcntl(c, F_SETFL, O_NONBLOCK);
        // Edge-triggered EPOLLOUT, tagged with the client index, reports a socket only when it
        // becomes writable again after a send filled its buffer.
        epoll_event e{EPOLLOUT | EPOLLET, {.u32 = static_cast<std::uint32_t>(i)}};
        epoll_ctl(poller, EPOLL_CTL_ADD, c, &e);
        clients.push_back(c);
    }
    const std::vector<unsigned char> frame(PAYLOAD, 7);
    std::vector<std::size_t> sent_of(clients.size());
    // Sends whatever is left of the current frame to client i. It returns false when the socket
    // buffer is full or the send fails, and sent_of[i] keeps the progress made so far.
    const auto send_rest = [&](std::size_t i) {
        while (sent_of[i] < PAYLOAD) {
            const ssize_t n = ::send(clients[i], frame.data() + sent_of[i], PAYLOAD - sent_of[i],
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent_of[i] += static_cast<std::size_t>(n);
        }
        return true;
    };
    // A pause before the timed window starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu0 = own_cpu_s();
    const auto start = Clock::now();
    auto next_tick = start;
    std::size_t total = 0;
    std::array<epoll_event, 64> events{};
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        // Ticks step by a fixed 16666 µs from `start`, so a late tick is followed by shorter
        // sleeps instead of drifting.
        next_tick += std::chrono::microseconds(1'000'000 / 60);
        std::this_thread::sleep_until(next_tick);
        // Each tick sends w frames, and each frame goes to every socket before the next frame
        // begins.
        for (int f = 0; f < w; ++f) {
            std::size_t pending = 0;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                sent_of[i] = 0;
                pending += send_rest(i) ? 0 : 1;
            }
            // Waits for blocked sockets to drain and finishes their frames there; a full second
            // with no event ends the wait for this frame.
            while (pending > 0) {
                const int n =
                    epoll_wait(poller, events.data(), static_cast<int>(events.size()), 1000);
                if (n <= 0) {
                    break;
                }
                for (int e = 0; e < n; ++e) {
                    const std::size_t i = events[static_cast<std::size_t>(e)].data.u32;
                    // The size check skips events for sockets that have already finished this
                    // frame.
                    if (sent_of[i] < PAYLOAD && send_rest(i)) {
                        --pending;
                    }
                }
            }
            // The whole frame counts for every socket, even when the wait above gave up early.
            total += PAYLOAD * clients.size();
        }
    }
    // Time spent sleeping adds wall time but no CPU time, so only the sending work is measured.
    const double cpu = own_cpu_s() - cpu0;
    for (const int c : clients) {
        ::close(c);
    }
    ::close(poller);
    ::close(listener);
    // Closing the sockets gives the child end of stream on each one, so it exits and can be reaped
    // here.
    int status = 0;
    waitpid(child, &status, 0);
    // Example: 4 sockets × 4 frames × 300 ticks × 200 000 bytes is 0.96 GB; 0.3 s of CPU gives
    // 0.3125 s per GB.
    return cpu / (static_cast<double>(total) / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    std::string cases = "4x4,16x4,32x8";
    // Unknown options, and an option given without its value, are ignored.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::stod(argv[++i]);
        else if (a == "--cases" && i + 1 < argc)
            cases = argv[++i];
    }
    std::printf("bare loopback sender, 200 KB frames at 60 frames/s per window, %.0f s per case\n",
                seconds);
    std::printf("%-6s %9s\n", "KxW", "CPU s/GB");
    std::stringstream list(cases);
    std::string item;
    while (std::getline(list, item, ',')) {
        // Each case is KxW, so "16x4" gives k = 16 and w = 4. With no 'x', npos + 1 wraps to 0,
        // and both numbers are read from the whole item.
        const auto x = item.find('x');
        const double cpu =
            run_case(std::stoi(item.substr(0, x)), std::stoi(item.substr(x + 1)), seconds);
        std::printf("%-6s %9.3f\n", item.c_str(), cpu);
        // Flushes so that each result line appears as soon as its case ends.
        std::fflush(stdout);
    }
    return 0;
}
