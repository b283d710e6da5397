// Test helper: runs a program with its own environment and working folder and collects what
// it prints, line by line, so a test can wait for a line instead of sleeping.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

class ChildProcess {
  public:
    // `env` replaces the environment entirely; stdout and stderr are captured together.
    ChildProcess(const std::filesystem::path& program, std::vector<std::string> args,
                 std::map<std::string, std::string> env, const std::filesystem::path& cwd);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until a line containing `text` has been printed; false on time-out or exit.
    bool wait_for_line(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the exit and gives its status (128 + signal for a killed child).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void signal(int sig);
    int pid() const { return pid_; }

    // Everything printed so far.
    std::string output();

  private:
    bool read_some(std::chrono::milliseconds timeout);

    int pid_ = -1;
    int out_fd_ = -1;
    std::string output_;
    std::optional<int> status_;
};

// Environment for the server under test: a private HOME (settings, installation id) and
// discovery kept on loopback.
std::map<std::string, std::string> server_test_env(const std::filesystem::path& home);

// Waits (up to `limit`) until the single-instance port can be bound. Another test's outgoing
// loopback connection may have been given that port as its own end and leave it in TIME-WAIT
// for a minute, and the server would then take itself for a second instance and leave.
void wait_for_instance_lock_free(std::chrono::seconds limit = std::chrono::seconds(70));

}  // namespace korvane::test
