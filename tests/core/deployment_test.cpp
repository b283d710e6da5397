/*
 * Tests DeploymentConfig::load, which reads a JSON object of known names from a file and lets
 * KORVANE_-prefixed environment variables override them. env_of supplies a fake environment, so
 * results never depend on the real one. warnings() collects problems as text, configured_names()
 * lists the names that ended up with a value, and get and has read single names. The last test
 * loads the deployment.json kept in the source tree.
 */
#include "core/deployment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "build_paths.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using test::TempDir;
using test::write_text;

using test::env_of;

TEST(DeploymentConfig, FileValuesWithEnvironmentOverrides) {
    TempDir dir;
    write_text(dir / "deployment.json", R"({
        "AIRCRAFT_REPO_URL": "https://127.0.0.1:1/aircraft_repo.json",
        "FTP_HOST": "127.0.0.1",
        "FTP_PASS": "from-file",
        "MULTIPLAYER_URL": ""
    })");
    // An empty string in the file still counts as configured, and the environment replaces it;
    // KORVANE_NOT_A_NAME matches no known name, so it is dropped without a warning and get returns
    // an empty string.
    const auto config = DeploymentConfig::load(
        dir / "deployment.json", env_of({{"KORVANE_FTP_PASS", "from-env"},
                                         {"KORVANE_MULTIPLAYER_URL", "http://127.0.0.1:2"},
                                         {"KORVANE_NOT_A_NAME", "ignored"}}));
    EXPECT_TRUE(config.warnings().empty());
    EXPECT_EQ(config.get("AIRCRAFT_REPO_URL"), "https://127.0.0.1:1/aircraft_repo.json");
    EXPECT_EQ(config.get("FTP_PASS"), "from-env");
    EXPECT_EQ(config.get("MULTIPLAYER_URL"), "http://127.0.0.1:2");
    EXPECT_FALSE(config.has("UPDATE_JSON_URL"));
    EXPECT_EQ(config.get("NOT_A_NAME"), "");
    // Names overridden from the environment appear once each, alongside the names that come from
    // the file alone.
    EXPECT_EQ(config.configured_names(), (std::vector<std::string>{"AIRCRAFT_REPO_URL", "FTP_HOST",
                                                                   "FTP_PASS", "MULTIPLAYER_URL"}));
}

TEST(DeploymentConfig, BadFilesLeaveEverythingUnconfiguredWithOneWarning) {
    struct Case {
        const char* content;  // nullptr: no file at all
        const char* warning_part;
    };
    // A missing file, broken JSON and a JSON array each give exactly one warning, and the
    // environment still configures CA_BUNDLE on its own.
    for (const Case& c : {Case{nullptr, "No "}, Case{"{oops", "is not a JSON object"},
                          Case{"[\"FTP_HOST\"]", "is not a JSON object"}}) {
        SCOPED_TRACE(c.content ? c.content : "(missing)");
        TempDir dir;
        if (c.content != nullptr) {
            write_text(dir / "deployment.json", c.content);
        }
        const auto config = DeploymentConfig::load(dir / "deployment.json",
                                                   env_of({{"KORVANE_CA_BUNDLE", "/tmp/ca.pem"}}));
        ASSERT_EQ(config.warnings().size(), 1U);
        EXPECT_NE(config.warnings()[0].find(c.warning_part), std::string::npos)
            << config.warnings()[0];
        EXPECT_EQ(config.configured_names(), std::vector<std::string>{"CA_BUNDLE"});
    }
}

TEST(DeploymentConfig, WrongTypesAndUnknownNamesAreReportedWithoutValues) {
    TempDir dir;
    // FTP_PASS has the wrong type and SOMETHING is unknown, which makes the two warnings; FTP_USER
    // set to null adds none, and no value may appear in any warning text.
    write_text(
        dir / "deployment.json",
        R"({"FTP_PASS": 12345, "API_SECRET": "s3cret", "SOMETHING": "x", "FTP_USER": null})");
    const auto config = DeploymentConfig::load(dir / "deployment.json", env_of({}));
    ASSERT_EQ(config.warnings().size(), 2U);
    for (const auto& warning : config.warnings()) {
        EXPECT_EQ(warning.find("12345"), std::string::npos);
        EXPECT_EQ(warning.find("s3cret"), std::string::npos);
    }
    EXPECT_FALSE(config.has("FTP_PASS"));
    EXPECT_EQ(config.get("API_SECRET"), "s3cret");
}

TEST(DeploymentConfig, RepositoryDefaultBuildsInNoAddressOrCredential) {
    // Loads the file kept in the source tree; the loop allows only FTP_DIRECTORY and XOR_KEY to be
    // set there.
    const auto config = DeploymentConfig::load(
        std::filesystem::path(KORVANE_SOURCE_DIR) / "deployment.json", env_of({}));
    EXPECT_TRUE(config.warnings().empty());
    for (const auto& name : config.configured_names()) {
        EXPECT_TRUE(name == "FTP_DIRECTORY" || name == "XOR_KEY") << name;
    }
    // The layout key the bridge plug-in shares: 32 printable ASCII characters.
    const std::string& key = config.get("XOR_KEY");
    EXPECT_EQ(key.size(), 32u);
    // 0x20 up to 0x7E is the printable ASCII range, with the space included.
    EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
}

}  // namespace
}  // namespace korvane
