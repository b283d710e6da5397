/*
 * Implements ChildProcess. The constructor forks and execs the program with stdout and stderr both
 * sent to one pipe. read_some copies whatever is in that pipe into an in-memory buffer, and
 * wait_for_line, wait_exit and output all drive it. The exit status is stored once wait_exit reaps
 * the child, and the destructor kills and reaps a child not yet seen to exit. Two helpers for
 * server tests follow: one builds a private environment with a settings file, the other waits
 * until the single-instance port can be bound.
 */
#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "core/constants.hpp"

namespace korvane::test {

ChildProcess::ChildProcess(const std::filesystem::path& program, std::vector<std::string> args,
                           std::map<std::string, std::string> env,
                           const std::filesystem::path& cwd) {
    int fds[2];
    // O_CLOEXEC keeps these descriptors out of the exec'd program; the copies dup2 makes on 1 and
    // 2 do not carry the flag, so the child keeps its output.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) {
        env_strings.push_back(k + "=" + v);
    }
    // argv[0] is the program path, which execve also uses as the file to run.
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (auto& a : args) {
        // The pointers point into args and env_strings, which stay alive in this frame until
        // execve.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        // Exit codes 126 (bad folder) and 127 (exec failed) let wait_exit tell setup failures
        // apart.
        if (::chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so read reports end of file once the child side closes.
    out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
    // status_ is set only by wait_exit, so a child never reaped is killed and reaped here.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
}

// Does one read of at most 4096 bytes. It returns false on timeout, poll error, end of file or
// read error; a zero timeout makes it a non-blocking check.
bool ChildProcess::read_some(std::chrono::milliseconds timeout) {
    pollfd pfd{out_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
        return false;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Searches the whole buffer, so the text can match anywhere, even across line breaks. The time
// left is recomputed on each pass.
bool ChildProcess::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(left)) {
            return output_.find(text) != std::string::npos;
        }
    }
    return true;
}

// Checks waitpid about every 20 ms while draining output, so the child cannot stall on a full
// pipe. A child killed by signal 9 gives 137.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        read_some(std::chrono::milliseconds(20));
    }
    // Drains whatever the child wrote before exiting.
    while (read_some(std::chrono::milliseconds(0))) {
    }
    return status_;
}

void ChildProcess::signal(int sig) {
    ::kill(pid_, sig);
}

std::string ChildProcess::output() {
    while (read_some(std::chrono::milliseconds(0))) {
    }
    return output_;
}

// Only HOME and PATH are set. The settings file is written only when missing, so settings a test
// wrote first are kept.
std::map<std::string, std::string> server_test_env(const std::filesystem::path& home) {
    std::map<std::string, std::string> env{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    std::filesystem::create_directories(home / ".config" / "KorvaneServer");
    const auto settings = home / ".config" / "KorvaneServer" / "settings.json";
    if (!std::filesystem::exists(settings)) {
        FILE* f = std::fopen(settings.c_str(), "w");
        if (f != nullptr) {
            std::fputs("{\n    \"DiscoveryAddress\": \"127.0.0.1\"\n}", f);
            std::fclose(f);
        }
    }
    return env;
}

// Tries to bind the port every 200 ms and closes the socket at once so the port is free again. At
// the deadline it returns without reporting failure.
void wait_for_instance_lock_free(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(SINGLE_INSTANCE_PORT);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace korvane::test
