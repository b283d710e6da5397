/*
 * Tests the helpers that choose per-platform storage folders, keep a persistent installation id
 * and find the running executable's folder. The path functions take a fake environment from env_of
 * and an explicit operating system, so each platform's layout can be checked on any host. The id
 * tests run in temporary folders and read the id file back to see what was written. is_uuid4 is
 * the shared format check for generated ids.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

using test::env_of;

TEST(AppDataPath, FollowsEachPlatformsConvention) {
    const auto env = env_of({{"HOME", "/home/pilot"}, {"APPDATA", "C:/Users/p/AppData/Roaming"}});
    EXPECT_EQ(app_data_path_for("KorvaneServer", env, platform::Os::Linux),
              std::filesystem::path("/home/pilot/.config/KorvaneServer"));
    EXPECT_EQ(app_data_path_for("KorvaneServer", env, platform::Os::MacOS),
              std::filesystem::path("/home/pilot/Library/Application Support/KorvaneServer"));
    EXPECT_EQ(app_data_path_for("KorvaneServer", env, platform::Os::Windows),
              std::filesystem::path("C:/Users/p/AppData/Roaming/KorvaneServer"));
    // The installation id on Windows without APPDATA lives in the working folder.
    EXPECT_EQ(installation_id_folder(env_of({}), platform::Os::Windows),
              std::filesystem::current_path() / "Korvane");
    // On Linux the id folder sits under .config like the app data folder, but with its own folder
    // name instead of the server's.
    EXPECT_EQ(installation_id_folder(env, platform::Os::Linux),
              std::filesystem::path("/home/pilot/.config/Korvane"));
}

TEST(AppDataPath, IsCreatedWhenAskedFor) {
    TempDir dir;
    // HOME points into the temporary folder, so the call must create .config/KorvaneServer there
    // for the is_directory check to pass.
    const auto path =
        get_app_data_path(env_of({{"HOME", dir.path().string()}}), platform::Os::Linux);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(path, dir / ".config/KorvaneServer");
}

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hex.
bool is_uuid4(const std::string& s) {
    // The fixed positions are checked first: 36 characters, the version digit '4' at index 14, and
    // index 19 drawn from 8, 9, a or b. A string with 'c' at index 19 fails here before the loop
    // runs.
    if (s.size() != 36 || s[14] != '4' || std::string("89ab").find(s[19]) == std::string::npos) {
        return false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
        // Positions 8, 13, 18 and 23 must hold '-', and every other position a lower-case hex
        // digit, so upper-case hex is rejected.
        if (dash ? s[i] != '-' : !hex) {
            return false;
        }
    }
    return true;
}

TEST(InstallationId, CreatedOnceThenKept) {
    TempDir dir;
    const auto folder = dir / "Korvane";
    const std::string id = read_or_create_installation_id(folder);
    EXPECT_TRUE(is_uuid4(id)) << id;
    EXPECT_EQ(read_text(folder / "analytics_client_id.txt"), id);  // no line break
    // The second call reads the stored file instead of generating an id, so it returns the same
    // value.
    EXPECT_EQ(read_or_create_installation_id(folder), id);
}

TEST(InstallationId, ExistingIdIsStrippedAndBlankOnesReplaced) {
    TempDir dir;
    write_text(dir / "analytics_client_id.txt", "  my-old-id \n");
    // Spaces and the newline around a stored id are trimmed. The rest is returned as it is, with
    // no UUID format check.
    EXPECT_EQ(read_or_create_installation_id(dir.path()), "my-old-id");

    // An empty file and a file of only whitespace both count as blank: a fresh UUID is generated
    // and written over the file.
    for (const char* blank : {"", "  \n\t "}) {
        write_text(dir / "analytics_client_id.txt", blank);
        const std::string id = read_or_create_installation_id(dir.path());
        EXPECT_TRUE(is_uuid4(id)) << id;
        EXPECT_EQ(read_text(dir / "analytics_client_id.txt"), id);
    }
}

TEST(InstallationId, UnwritableFolderGivesAnIdForThisRunOnly) {
    TempDir dir;
    // A regular file named blocker stands where a folder is needed, so the id folder cannot be
    // created. Each call then makes a new id that is never stored, which is why the two calls
    // differ.
    write_text(dir / "blocker", "x");
    const std::string a = read_or_create_installation_id(dir / "blocker" / "Korvane");
    const std::string b = read_or_create_installation_id(dir / "blocker" / "Korvane");
    EXPECT_TRUE(is_uuid4(a));
    EXPECT_NE(a, b);
}

TEST(ExecutableDir, IsTheFolderOfTheRunningProgram) {
    const auto dir = get_executable_dir();
    // The test binary korvane_tests must sit in the returned folder.
    EXPECT_TRUE(std::filesystem::exists(dir / "korvane_tests"));
}

}  // namespace
}  // namespace korvane
