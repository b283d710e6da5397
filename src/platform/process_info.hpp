// Any thread. What the operating system tells about the running processes. Failures give
// empty answers; processes that vanish or deny access mid-scan are skipped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

std::filesystem::path current_executable_path();

struct ProcessEntry {
    int pid = 0;
    std::string name;                // as the system names the process (not lower-cased)
    std::filesystem::path exe_path;  // empty when unknown or not asked for
};

// Every running process except zombies. The executable path is read only when asked
// for, because the plain name scan runs ten times a second.
std::vector<ProcessEntry> list_processes(bool with_exe_path);

// True when the lower-cased name of some live process contains `lower_fragment`. Stops at
// the first match and allocates nothing per process, so it can run many times a second.
bool any_process_name_contains(std::string_view lower_fragment);

// The name of one process as `list_processes` gives it; empty when it has ended or cannot
// be read.
std::string process_name_of(int pid);

}  // namespace korvane::platform
