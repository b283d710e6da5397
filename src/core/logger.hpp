// Any thread, locks internally. The one logging entry point of the program; it never throws.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Receives every line the program prints. Outside debug mode debug lines are dropped; in
// debug mode every line also goes to a log file. Lines that survive go to the queue the
// window drains, and in headless mode to standard output instead (there is no window to
// drain the queue, so it would only grow).
class QueueLogger {
public:
    // `debug_mode` is read on every chunk, so flipping it takes effect at once.
    explicit QueueLogger(const std::atomic<bool>& debug_mode,
                         std::filesystem::path log_dir = std::filesystem::path("logs"));
    ~QueueLogger();
    QueueLogger(const QueueLogger&) = delete;
    QueueLogger& operator=(const QueueLogger&) = delete;

    // One chunk as a print delivers it: the text and the line end arrive separately.
    void write(std::string_view chunk);
    void flush();

    // Headless mode: surviving lines are printed to `out` (flushed per line), not queued.
    void set_console(std::FILE* out);

    std::optional<std::string> pop_line();
    std::vector<std::string> drain();

    // Path of the debug log file, empty until it has been opened.
    std::filesystem::path log_file_path() const;

private:
    void append_to_file(std::string_view chunk);
    bool open_log_file();

    const std::atomic<bool>& debug_mode_;
    std::filesystem::path log_dir_;

    std::mutex queue_mutex_;
    std::deque<std::string> queue_;

    mutable std::mutex file_mutex_;
    std::FILE* file_ = nullptr;
    std::filesystem::path file_path_;

    std::atomic<std::FILE*> console_{nullptr};
    std::mutex console_mutex_;
};

// True when the chunk is a debug line by the program's convention: it contains "[debug]",
// "debug:" or "[xtexture" in any mix of cases.
bool is_debug_chunk(std::string_view chunk);

// The logger lines go to; without one they go to standard output.
void install_logger(QueueLogger* logger);
QueueLogger* installed_logger();

void log_text(std::string_view line);

template <class... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
    log_text(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace korvane
