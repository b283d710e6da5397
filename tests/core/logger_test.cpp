/*
 * Tests QueueLogger, which trims text chunks, drops debug chunks unless a shared atomic debug flag
 * is set, and then either queues lines for drain() or prints them to a stream set with
 * set_console. In debug mode each chunk is also appended to a stamped log file, created on first
 * use under the given folder. log_line reaches whichever logger install_logger last set.
 */
#include "core/logger.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using test::read_text;
using test::TempDir;

// One filter row: the chunk written with debug off, and whether it must vanish rather than reach
// the queue.
struct FilterCase {
    const char* chunk;
    bool dropped_outside_debug;
};

class DebugFilter : public ::testing::TestWithParam<FilterCase> {};

// With debug off, the log folder must never appear, whether the chunk is kept or dropped.
TEST_P(DebugFilter, DropsOnlyDebugLinesOutsideDebugMode) {
    TempDir dir;
    std::atomic<bool> debug{false};
    QueueLogger logger(debug, dir / "logs");
    logger.write(GetParam().chunk);
    const auto lines = logger.drain();
    if (GetParam().dropped_outside_debug) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1U);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

// Matching ignores case and position, so "dEbUg:" mid-line is dropped, and "[XTexture]" tags are
// dropped too. "DEBUG SC:", "DEBUG SLM:" and "debugging" with no colon are kept.
INSTANTIATE_TEST_SUITE_P(
    Table, DebugFilter,
    ::testing::Values(FilterCase{"[DEBUG] subscribed", true}, FilterCase{"[debug] x", true},
                      FilterCase{"DEBUG: Logic Error: boom", true},
                      FilterCase{"something dEbUg: inside", true},
                      FilterCase{"[XTexture] frame", true}, FilterCase{"[xtexture-gallery]", true},
                      FilterCase{"DEBUG SC: scanning", false}, FilterCase{"DEBUG SLM: x", false},
                      FilterCase{"[Server] debugging is fun", false},
                      FilterCase{"[Firewall] ok", false}));

// Chunks holding only whitespace or line ends are skipped and create no file, while a real chunk
// is trimmed at both ends before queueing.
TEST(QueueLogger, StripsAndSkipsBlankChunks) {
    TempDir dir;
    std::atomic<bool> debug{true};
    QueueLogger logger(debug, dir / "logs");
    for (const char* chunk : {"\n", "   ", "", "\r\n"}) {
        logger.write(chunk);
    }
    EXPECT_TRUE(logger.drain().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));  // nothing worth a file yet

    logger.write("  [Server] hello \n");
    EXPECT_EQ(logger.drain(), std::vector<std::string>{"[Server] hello"});
}

TEST(QueueLogger, DebugModeWritesFileWithHeaderAndStamps) {
    TempDir dir;
    std::atomic<bool> debug{true};
    QueueLogger logger(debug, dir / "logs");
    logger.write("DEBUG: first");
    logger.write("\n");
    logger.write("second line\n");

    const auto file = logger.log_file_path();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.parent_path(), dir / "logs");
    EXPECT_TRUE(file.filename().string().starts_with("kvn_server_"));
    EXPECT_EQ(file.extension(), ".log");

    const std::string text = read_text(file);
    const auto first_break = text.find('\n');
    ASSERT_NE(first_break, std::string::npos);
    EXPECT_TRUE(text.starts_with("--- Korvane Server Log Started at "));
    EXPECT_TRUE(text.substr(0, first_break).ends_with(" ---"));
    // "[HH:MM:SS] " then the chunk; a chunk with its own line end gets no second one.
    const std::string body = text.substr(first_break + 1);
    // Worked size: stamp 11, then "DEBUG: first" 12 plus an added '\n' makes 13. The lone "\n"
    // chunk adds nothing. Then stamp 11 and "second line\n" 12, so 47 bytes in all, with the
    // second line's text at 11+13+11 = 35.
    ASSERT_EQ(body.size(), 11 + 13 + 11 + 12);
    EXPECT_EQ(body[0], '[');
    EXPECT_EQ(body.substr(9, 2), "] ");
    EXPECT_EQ(body.substr(11, 13), "DEBUG: first\n");
    EXPECT_EQ(body.substr(35, 12), "second line\n");
    EXPECT_EQ(logger.drain(), (std::vector<std::string>{"DEBUG: first", "second line"}));
}

// A plain file sits where the log folder belongs, so the folder cannot be made, yet the line is
// still queued. The next write tries again once the file is removed.
TEST(QueueLogger, UnwritableLogFolderStillQueuesAndRetriesLater) {
    TempDir dir;
    test::write_text(dir / "logs", "a file where the folder should be");
    std::atomic<bool> debug{true};
    QueueLogger logger(debug, dir / "logs");
    logger.write("[Server] kept");
    EXPECT_TRUE(logger.log_file_path().empty());
    EXPECT_EQ(logger.drain(), std::vector<std::string>{"[Server] kept"});

    std::filesystem::remove(dir / "logs");
    logger.write("[Server] now on disk");
    EXPECT_FALSE(logger.log_file_path().empty());
}

// Lines go to the stream instead of the queue, with debug filtering and blank skipping still
// applied. Trailing whitespace and "\r\n" become one '\n', but leading indentation is kept.
TEST(QueueLogger, ConsoleModePrintsInsteadOfQueueing) {
    TempDir dir;
    std::atomic<bool> debug{false};
    QueueLogger logger(debug, dir / "logs");
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    logger.set_console(out);
    logger.write("[Server] one");
    logger.write("\n");
    logger.write("[DEBUG] hidden");
    logger.write("  - Port 8080 is already used by: x \r\n");
    EXPECT_TRUE(logger.drain().empty());
    std::rewind(out);
    char buf[128] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    EXPECT_EQ(std::string(buf, n), "[Server] one\n  - Port 8080 is already used by: x\n");
    std::fclose(out);
}

// Four threads each log 250 kept and 250 debug lines, so exactly 1000 are queued. The logger is
// uninstalled before it leaves scope so the global pointer never outlives it.
TEST(QueueLogger, LogLineGoesThroughTheInstalledLoggerFromManyThreads) {
    TempDir dir;
    std::atomic<bool> debug{false};
    QueueLogger logger(debug, dir / "logs");
    install_logger(&logger);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) {
                log_line("[T{}] line {}", t, i);
                log_line("DEBUG: dropped {}", i);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    install_logger(nullptr);
    EXPECT_EQ(logger.drain().size(), 1000U);
}

// The flag is sampled on each write, so flipping it between chunks changes which ones survive.
TEST(QueueLogger, DebugFlagIsReadPerChunk) {
    TempDir dir;
    std::atomic<bool> debug{false};
    QueueLogger logger(debug, dir / "logs");
    logger.write("[DEBUG] a");
    debug = true;
    logger.write("[DEBUG] b");
    EXPECT_EQ(logger.drain(), std::vector<std::string>{"[DEBUG] b"});
}

}  // namespace
}  // namespace korvane
