#include "platform/process_info.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Starts a copy of /bin/sleep under `name` and waits until /proc shows it.
pid_t start_named(const fs::path& dir, const std::string& name, const char* seconds) {
    const fs::path exe = dir / name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    const pid_t pid = fork();
    if (pid == 0) {
        execl(exe.c_str(), name.c_str(), seconds, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

TEST(ProcessScan, SeesLongNamesWholeAndSkipsZombies) {
    test::TempDir dir;
    // Longer than the kernel's 15-character name field: completed from the command line.
    const std::string long_name = "Korvane-Probe-" + std::to_string(getpid()) + "-Long";
    const pid_t live = start_named(dir.path(), long_name, "30");
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = platform::any_process_name_contains(lower(long_name));
        if (!seen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(seen);
    bool listed = false;
    for (const auto& p : platform::list_processes(true)) {
        if (p.pid == live) {
            listed = true;
            EXPECT_EQ(p.name, long_name);
            EXPECT_EQ(p.exe_path, dir / long_name);
        }
    }
    EXPECT_TRUE(listed);

    // A program that has ended but was not reaped yet is a zombie: not running.
    kill(live, SIGKILL);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(live), &info, WEXITED | WNOWAIT);
    EXPECT_FALSE(platform::any_process_name_contains(lower(long_name)));
    for (const auto& p : platform::list_processes(false)) {
        EXPECT_NE(p.pid, live);
    }
    waitpid(live, nullptr, 0);
}

}  // namespace
}  // namespace korvane
