/*
 * Tests the guard around archive extraction. Entry names from an archive become relative paths
 * that must stay inside a folder, and those paths are then checked against links already on disk.
 * A reader built from archive bytes extracts entries under a target and refuses the rest. The
 * reader's limits are a byte budget and an entry count: the entry count is enforced when the
 * reader is built, and the byte budget before or while data is written. Archives are built in
 * memory and the temporary tree is read back afterwards, so any write outside the target shows up
 * as an extra file.
 */
#include "addons/safe_zip.hpp"

#include <gtest/gtest.h>

#include "addons/addon_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::build_zip;
using test::TempDir;

// Each case pairs an archive entry name with the generic-form path it must become; an empty
// optional means the name must be refused.
struct PathCase {
    const char* name;
    std::optional<const char*> expected;  // generic form, or refused
};

// Backslashes count as separators, "." parts and doubled slashes vanish, and a trailing slash is
// dropped. A name is refused when ".." climbs out, as in "a/../../evil", or when it starts at a
// root, share or drive. It is also refused when it holds a colon further on, or when nothing is
// left, as with "", "./" and "a/..", which collapses to the folder itself.
TEST(SafeRelativePath, AcceptsOnlyPathsThatStayInside) {
    const PathCase cases[] = {
        {"a/b.txt", "a/b.txt"},
        {"a\\b\\c.lua", "a/b/c.lua"},
        {"./a//b", "a/b"},
        {"dir/", "dir"},
        {"../../evil", std::nullopt},
        {"a/../../evil", std::nullopt},
        {"..\\..\\evil", std::nullopt},
        {"a/..", std::nullopt},
        {"/etc/x", std::nullopt},
        {"\\server\\share", std::nullopt},
        {"C:/Windows/x", std::nullopt},
        {"c:evil", std::nullopt},
        {"a/b:stream", std::nullopt},
        {"", std::nullopt},
        {"./", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = safe_relative_path(c.name);
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(result->generic_string(), *c.expected) << c.name;
        } else {
            // gtest evaluates the streamed message only when the check fails, that is only when a
            // name was accepted, so result holds a value whenever it is dereferenced here.
            EXPECT_FALSE(result.has_value()) << c.name << " -> " << result->generic_string();
        }
    }
}

// A directory link inside base points at another folder, and a path whose first part is that link
// must be refused. A path through a part that doesn't exist yet is accepted and comes back joined
// to base.
TEST(ConfinedPath, RefusesAWayThroughAnExistingSymbolicLink) {
    TempDir outside;
    TempDir base;
    fs::create_directory_symlink(outside.path(), base / "link");
    EXPECT_FALSE(confined_path(base.path(), "link/file.txt").has_value());
    EXPECT_EQ(confined_path(base.path(), "real/file.txt"), base / "real" / "file.txt");
}

TEST(ZipReader, MaliciousArchiveWritesNothingOutsideTheTarget) {
    TempDir root;
    const fs::path target = root / "deep" / "target";
    ZipReader archive(build_zip({{"good/file.txt", "kept", {}},
                                 {"../../evil", "escaped", {}},
                                 {"../sibling.txt", "escaped", {}},
                                 {"/etc/x", "absolute", {}},
                                 {"..\\..\\backslash_evil", "escaped", {}},
                                 {"C:/drive.txt", "drive", {}},
                                 {"link", "", std::string("/etc/passwd")},
                                 {"linkdir", "", std::string("..")}}));
    test::LogCapture log;
    const ZipExtractReport report = archive.extract_all(target);

    EXPECT_EQ(report.files, 1U);
    // Seven refusals: five names that climb out or start at a root or drive, plus both link
    // entries.
    EXPECT_EQ(report.refused.size(), 7U);
    // Nothing appeared anywhere under the temporary root except the target's one file.
    EXPECT_EQ(test::tree_of(root.path()),
              (std::map<std::string, std::string>{{"deep/target/good/file.txt", "kept"}}));
    EXPECT_FALSE(fs::exists("/etc/x"));
    EXPECT_TRUE(log.has("Refused unsafe archive entry: ../../evil"));
}

TEST(ZipReader, SymbolicLinkEntryIsNeverCreatedNorFollowed) {
    TempDir outside;
    TempDir target;
    // A link first, then a file "through" it: the second must not land outside.
    ZipReader archive(build_zip({{"out", "", outside.path().string()}, {"out/x.txt", "bad", {}}}));
    archive.extract_all(target.path());
    // The link entry leaves no link behind, and the empty outside folder shows that the file entry
    // did not reach it through one.
    EXPECT_FALSE(fs::is_symlink(target / "out"));
    EXPECT_TRUE(test::tree_of(outside.path()).empty());
}

TEST(ZipReader, StopsZipBombs) {
    TempDir target;
    const std::string big(5000, 'a');  // compresses to almost nothing
    {
        // Read from the three blocks, the limits are a byte budget of 8000 and a cap of 100
        // entries; the two entries total 10000 bytes, which is over the budget.
        ZipReader archive(build_zip({{"a.bin", big, {}}, {"b.bin", big, {}}}),
                          ZipLimits{8000, 100});
        EXPECT_THROW(archive.extract_all(target / "bytes"), ZipError);
        // Refused before anything was written.
        EXPECT_TRUE(test::tree_of(target / "bytes").empty());
    }
    {
        std::vector<test::ZipBuildEntry> many;
        for (int i = 0; i < 11; ++i) {
            many.push_back({"f" + std::to_string(i), "x", {}});
        }
        // Eleven entries against a cap of ten make the constructor itself throw, before any
        // extraction is asked for.
        EXPECT_THROW(ZipReader(build_zip(many), ZipLimits{1'000'000, 10}), ZipError);
    }
    {
        // Entry by entry the budget counts the bytes really produced.
        ZipReader archive(build_zip({{"a.bin", big, {}}}), ZipLimits{4000, 100});
        // 5000 bytes against a budget of 4000: extraction stops partway, and the partly written
        // file must not remain.
        EXPECT_THROW(archive.extract_entry(archive.entries().front(), target / "one.bin"),
                     ZipError);
        EXPECT_FALSE(fs::exists(target / "one.bin"));
    }
}

// Both arbitrary text and empty input are refused when the reader is built.
TEST(ZipReader, RejectsWhatIsNotAnArchive) {
    EXPECT_THROW(ZipReader(std::string("this is not a zip file")), ZipError);
    EXPECT_THROW(ZipReader(std::string()), ZipError);
}

}  // namespace
}  // namespace korvane
