/*
 * Routes printed text through one process-wide logger. log_text hands each line to the installed
 * QueueLogger as the text and a separate line end, or prints it to standard output when none is
 * installed. QueueLogger::write drops debug chunks outside debug mode and blank chunks. In debug
 * mode it also appends the chunk to a log file, then prints it to the console set by set_console
 * or queues it for pop_line and drain. Separate mutexes guard the queue, the file and the console.
 */
#include "core/logger.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <system_error>

namespace korvane {
namespace {

// Atomic so any thread can read it while another installs or clears it.
std::atomic<QueueLogger*> g_logger{nullptr};

std::string_view strip(std::string_view s) {
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// localtime_r fills a local tm rather than a shared static; strftime returns 0 when the text
// exceeds 64 bytes, giving an empty string.
std::string local_time(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace

// Lower-cases a copy so "[DEBUG]" or "Debug:" match as well.
bool is_debug_chunk(std::string_view chunk) {
    std::string lower(chunk);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("[debug]") != std::string::npos ||
           lower.find("debug:") != std::string::npos ||
           lower.find("[xtexture") != std::string::npos;
}

QueueLogger::QueueLogger(const std::atomic<bool>& debug_mode, std::filesystem::path log_dir)
    : debug_mode_(debug_mode), log_dir_(std::move(log_dir)) {}

// Clears the global pointer only if it still names this logger, so a newer install survives.
QueueLogger::~QueueLogger() {
    if (g_logger.load() == this) {
        g_logger.store(nullptr);
    }
    std::lock_guard lock(file_mutex_);
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void QueueLogger::write(std::string_view chunk) {
    // Read once so the filter and the file decision agree for this chunk.
    const bool debug = debug_mode_.load();
    if (!debug && is_debug_chunk(chunk)) {
        return;
    }
    const std::string_view stripped = strip(chunk);
    // The lone "\n" chunk log_text sends after each line stops here, as does any whitespace-only
    // chunk.
    if (stripped.empty()) {
        return;
    }
    if (debug) {
        append_to_file(chunk);
    }
    if (std::FILE* out = console_.load(); out != nullptr) {
        // The console keeps a line's indentation ("  - Port ..."); only the line end goes.
        std::string_view line = chunk.substr(0, chunk.find_last_not_of(" \t\r\n") + 1);
        std::lock_guard lock(console_mutex_);
        std::fwrite(line.data(), 1, line.size(), out);
        std::fputc('\n', out);
        std::fflush(out);
        return;
    }
    // Queued text is stripped, so leading indentation kept on the console is lost here.
    std::lock_guard lock(queue_mutex_);
    queue_.emplace_back(stripped);
}

void QueueLogger::append_to_file(std::string_view chunk) {
    std::lock_guard lock(file_mutex_);
    // The file opens lazily on the first debug line; if opening fails, each later debug chunk
    // tries again.
    if (file_ == nullptr && !open_log_file()) {
        return;
    }
    const std::string stamp = "[" + local_time("%H:%M:%S") + "] ";
    std::fwrite(stamp.data(), 1, stamp.size(), file_);
    std::fwrite(chunk.data(), 1, chunk.size(), file_);
    // chunk is never empty here, because write returns early on blank chunks.
    if (chunk.back() != '\n') {
        std::fputc('\n', file_);
    }
    std::fflush(file_);
}

bool QueueLogger::open_log_file() {
    std::error_code ec;
    std::filesystem::create_directories(log_dir_, ec);
    if (ec) {
        return false;
    }
    const std::filesystem::path path =
        log_dir_ / ("kvn_server_" + local_time("%Y-%m-%d_%H-%M-%S") + ".log");
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) {
        return false;
    }
    const std::string header =
        "--- Korvane Server Log Started at " + local_time("%Y-%m-%d %H:%M:%S") + " ---\n";
    std::fwrite(header.data(), 1, header.size(), f);
    std::fflush(f);
    // Stored only after the header is written, so a failed open leaves file_ null and the path
    // empty.
    file_ = f;
    file_path_ = path;
    return true;
}

void QueueLogger::flush() {
    std::lock_guard lock(file_mutex_);
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

void QueueLogger::set_console(std::FILE* out) {
    console_.store(out);
}

std::optional<std::string> QueueLogger::pop_line() {
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) {
        return std::nullopt;
    }
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    return line;
}

// Moves every queued line out under a single lock, oldest first.
std::vector<std::string> QueueLogger::drain() {
    std::lock_guard lock(queue_mutex_);
    std::vector<std::string> lines(std::make_move_iterator(queue_.begin()),
                                   std::make_move_iterator(queue_.end()));
    queue_.clear();
    return lines;
}

std::filesystem::path QueueLogger::log_file_path() const {
    std::lock_guard lock(file_mutex_);
    return file_path_;
}

void install_logger(QueueLogger* logger) {
    g_logger.store(logger);
}

QueueLogger* installed_logger() {
    return g_logger.load();
}

void log_text(std::string_view line) {
    if (QueueLogger* logger = g_logger.load(); logger != nullptr) {
        // A print hands over the text and its line end as two chunks; keep that shape so
        // the filtering sees exactly what it would see for any other printed line.
        logger->write(line);
        logger->write("\n");
        return;
    }
    // Without a logger nothing is filtered: debug lines print even outside debug mode.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace korvane
