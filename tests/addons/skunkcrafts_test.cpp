/*
 * Tests the add-on updater that reads pipe-separated config files from add-on folders. It parses
 * those files in several text encodings, picks the stable or beta channel, scans a simulator tree
 * for add-ons, and switches channel by rewriting disabled lines. The publisher tests run a local
 * HTTP publisher. An update check reads the remote config plus the sizes and once lists to decide
 * between update and repair, and an update downloads only the files that differ while keeping
 * protected ones. When per-file download fails, the manager can fall back to a branch archive from
 * a configured code host and extract only the sub-path that the module URL names.
 */
#include "addons/skunkcrafts.hpp"

#include <gtest/gtest.h>

#include "addons/addon_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::build_zip;
using test::LogCapture;
using test::Publisher;
using test::read_text;
using test::TempDir;
using test::tree_of;
using test::write_text;
using Tree = std::map<std::string, std::string>;

TEST(SkunkCfg, GrammarAndLocalEncodings) {
    // Keys are trimmed and lower-cased, and a line is split at its first bar only. Lines starting
    // with # or lacking a bar are skipped, and a later key replaces an earlier one, so version
    // ends as 1.3 rather than 1.2.
    EXPECT_EQ(parse_cfg_text("# module|ignored\nVERSION | 1.2 \nname|A|B\nno bar\n"
                             "version|1.3\n  module  |https://x/y/\n"),
              (CfgMap{{"version", "1.3"}, {"name", "A|B"}, {"module", "https://x/y/"}}));

    TempDir dir;
    // A missing file gives no map at all, whereas a readable file without any pair gives an empty
    // one, as the junk case at the end checks.
    EXPECT_EQ(parse_cfg(dir / "missing.cfg"), std::nullopt);
    const std::string text = "module|https://p/\nname|Caf\xC3\xA9\n";
    // UTF-16 little-endian text is built by hand: the byte-order mark, then each single-byte
    // character followed by a zero byte.
    std::string utf16 = "\xFF\xFE";
    for (const char c : std::string("module|https://p/\nname|Caf\xE9\n")) {
        utf16 += c;
        utf16 += '\0';
    }
    const std::pair<const char*, std::string> files[] = {
        {"utf8.cfg", text},
        {"bom.cfg", "\xEF\xBB\xBF" + text},
        {"utf16.cfg", utf16},
        {"latin1.cfg", "module|https://p/\nname|Caf\xE9\n"},
    };
    // Each file holds the same pairs in a different encoding. Only the ASCII prefix of the name is
    // compared, so the check holds whatever the last letter becomes after conversion.
    for (const auto& [name, bytes] : files) {
        write_text(dir / name, bytes);
        const auto map = parse_cfg(dir / name);
        ASSERT_TRUE(map.has_value()) << name;
        EXPECT_EQ(map->at("module"), "https://p/") << name;
        EXPECT_EQ(map->at("name").substr(0, 3), "Caf") << name;
    }
    write_text(dir / "junk.cfg", "this text has no separator at all");
    EXPECT_EQ(parse_cfg(dir / "junk.cfg"), CfgMap{});
}

// A URL ending in a slash is kept, and a last segment ending in .cfg, in any case, is dropped. Any
// other last segment is taken as a folder and gets a slash appended.
TEST(SkunkCfg, BaseUrlOfAModule) {
    EXPECT_EQ(skunk_base_url("https://h/a/"), "https://h/a/");
    EXPECT_EQ(skunk_base_url("https://h/a/skunkcrafts_updater.cfg"), "https://h/a/");
    EXPECT_EQ(skunk_base_url("https://h/a/X.CFG"), "https://h/a/");
    EXPECT_EQ(skunk_base_url("https://h/a"), "https://h/a/");
}

// stable and beta hold the text of each config file, or are empty when that file is absent; the
// remaining fields are the expected flags and the local version.
struct ChannelCase {
    const char* name;
    std::optional<const char*> stable;
    std::optional<const char*> beta;
    bool has_beta;
    bool is_beta;
    const char* version;
};

// From these cases, the beta file counts only when a disabled line appears in either file. Beta is
// then active unless the beta file itself says disabled|true. The version is read from the active
// file, and it is 0.0 when that file gives none.
TEST(SkunkItems, ChannelLogic) {
    const ChannelCase cases[] = {
        {"stable only, disabled ignored", "module|https://s/\nversion|1.0\ndisabled|true\n",
         std::nullopt, false, false, "1.0"},
        {"stable disabled, beta silent", "module|https://s/\nversion|1.0\ndisabled|true\n",
         "module|https://b/\nversion|1.1b\n", true, true, "1.1b"},
        {"neither has disabled", "module|https://s/\nversion|1.0\n",
         "module|https://b/\nversion|1.1b\n", false, false, "1.0"},
        {"beta enabled", "module|https://s/\nversion|1.0\n",
         "module|https://b/\nversion|1.1b\ndisabled|false\n", true, true, "1.1b"},
        {"beta disabled", "module|https://s/\nversion|1.0\ndisabled|false\n",
         "module|https://b/\nversion|1.1b\ndisabled|true\n", true, false, "1.0"},
        {"no version", "module|https://s/\n", std::nullopt, false, false, "0.0"},
    };
    // One manager serves every case; each case gets a fresh temporary folder, so no config file
    // carries over.
    SkunkcraftsManager manager(test::test_deployment());
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path folder = dir / "MyPlugin";
        fs::create_directories(folder);
        if (c.stable) {
            write_text(folder / "skunkcrafts_updater.cfg", *c.stable);
        }
        if (c.beta) {
            write_text(folder / "skunkcrafts_updater_beta.cfg", *c.beta);
        }
        const auto item = manager.item_from_folder(folder, "Plugin");
        ASSERT_TRUE(item.has_value()) << c.name;
        EXPECT_EQ(item->has_beta, c.has_beta) << c.name;
        EXPECT_EQ(item->is_beta, c.is_beta) << c.name;
        EXPECT_EQ(item->local_version, c.version) << c.name;
        EXPECT_EQ(item->name, "MyPlugin") << c.name;
        // The id starts with a fixed prefix and the folder name; the rest of it is not checked.
        EXPECT_TRUE(item->id.starts_with("skunk_MyPlugin_")) << c.name;
    }
    TempDir dir;
    // A config with no module key yields no item.
    write_text(dir / "NoModule" / "skunkcrafts_updater.cfg", "version|1\n");
    EXPECT_FALSE(manager.item_from_folder(dir / "NoModule", "Plugin").has_value());
}

// Plug-ins are looked for only one level down and count when either the stable or the beta config
// exists. Aircraft are searched deeper, so the liveries folder is an item too. Scenery takes its
// display name from the config's name key instead of the folder.
TEST(SkunkItems, ScanFindsPluginsAircraftAndScenery) {
    TempDir dir;
    const fs::path xp = dir / "XP";
    const std::string cfg = "module|https://p/\nname|{}\n";
    write_text(xp / "Resources" / "plugins" / "B" / "skunkcrafts_updater.cfg",
               "module|https://b/\n");
    write_text(xp / "Resources" / "plugins" / "A" / "skunkcrafts_updater_beta.cfg",
               "module|https://a/\n");
    write_text(xp / "Resources" / "plugins" / "A" / "deep" / "skunkcrafts_updater.cfg",
               "module|https://no/\n");  // plug-ins: direct subfolders only
    write_text(xp / "Resources" / "plugins" / "C" / "other.txt", "x");
    write_text(xp / "Aircraft" / "Jet" / "skunkcrafts_updater.cfg", "module|https://jet/\n");
    write_text(xp / "Aircraft" / "Jet" / "liveries" / "skunkcrafts_updater.cfg",
               "module|https://liv/\n");
    write_text(xp / "Custom Scenery" / "KSEA" / "skunkcrafts_updater.cfg",
               "module|https://ksea/\nname|Seattle\n");

    SkunkcraftsManager manager(test::test_deployment());
    const SkunkScan scan = manager.find_all_skunk_items(xp);
    // The order A then B is expected although B was written first, so results come sorted by name.
    ASSERT_EQ(scan.plugins.size(), 2U);
    EXPECT_EQ(scan.plugins[0].name, "A");
    EXPECT_EQ(scan.plugins[1].name, "B");
    ASSERT_EQ(scan.aircraft.size(), 2U);
    EXPECT_EQ(scan.aircraft[0].name, "Jet");
    EXPECT_EQ(scan.aircraft[1].name, "liveries");
    EXPECT_EQ(scan.aircraft[1].category, "Aircraft");
    ASSERT_EQ(scan.scenery.size(), 1U);
    EXPECT_EQ(scan.scenery[0].name, "Seattle");
    EXPECT_EQ(scan.scenery[0].category, "Scenery");
    EXPECT_EQ(manager.find_plugins(xp).size(), 2U);
    // A root that doesn't exist gives empty lists, not an error.
    EXPECT_TRUE(manager.find_all_skunk_items(dir / "missing").plugins.empty());
}

// Enabling beta appends disabled|true to the stable file, first adding the missing final newline.
// It also rewrites every disabled line of the beta file to disabled|false and drops the line's
// leading spaces.
TEST(SkunkItems, ToggleBetaRewritesTheDisabledLines) {
    TempDir dir;
    write_text(dir / "skunkcrafts_updater.cfg", "module|https://s/\nversion|1.0");
    write_text(dir / "skunkcrafts_updater_beta.cfg",
               "module|https://b/\n  disabled|true\nx|y\ndisabled|true\n");
    SkunkcraftsManager manager(test::test_deployment());
    EXPECT_TRUE(manager.toggle_beta(dir.path(), true));
    EXPECT_EQ(read_text(dir / "skunkcrafts_updater.cfg"),
              "module|https://s/\nversion|1.0\ndisabled|true\n");
    EXPECT_EQ(read_text(dir / "skunkcrafts_updater_beta.cfg"),
              "module|https://b/\ndisabled|false\nx|y\ndisabled|false\n");
    auto item = manager.item_from_folder(dir.path(), "Plugin");
    EXPECT_TRUE(item->is_beta);
    EXPECT_TRUE(manager.toggle_beta(dir.path(), false));
    item = manager.item_from_folder(dir.path(), "Plugin");
    EXPECT_FALSE(item->is_beta);
    EXPECT_TRUE(item->has_beta);
    // A folder without config files still reports success.
    EXPECT_TRUE(manager.toggle_beta(dir / "nothing-here", true));
}

// Fixture with a local publisher and a plug-in folder inside a simulator-like tree. install_local
// writes a stable config whose module points at the publisher's /pub/ config, so every check and
// update goes to the publisher.
class SkunkPublisherTest : public ::testing::Test {
  protected:
    SkunkItem install_local(const std::string& version, const std::string& extra = "") {
        write_text(item_dir / "skunkcrafts_updater.cfg",
                   "module|" + publisher.url("/pub/skunkcrafts_updater.cfg") + "\nversion|" +
                       version + "\n" + extra);
        return *manager.item_from_folder(item_dir, "Plugin");
    }

    TempDir dir;
    // Declared after dir because members are initialised in declaration order and this one is
    // built from dir.
    fs::path item_dir = dir / "XP" / "Resources" / "plugins" / "Tool";
    Publisher publisher;
    SkunkcraftsManager manager{test::test_deployment()};
};

// The sizes list maps a backslash-separated path to a byte size, where -1 only asks that the file
// exist. A size mismatch or a missing once-list file asks for repair. A malformed size makes the
// whole check fail with an empty base URL, and an HTTP error only logs.
TEST_F(SkunkPublisherTest, UpdateCheckAndIntegrity) {
    LogCapture log;
    const SkunkItem item = install_local("1.1");
    write_text(item_dir / "a.txt", "12345");
    const std::string base = publisher.url("/pub/");

    // An older published version is still an update.
    publisher.put("/pub/skunkcrafts_updater.cfg", "version|1.0\n");
    auto check = manager.check_for_update(item);
    EXPECT_TRUE(check.has_update);
    EXPECT_EQ(check.remote_version, "1.0");
    // The base URL is the module URL with its config file name removed.
    EXPECT_EQ(check.base_url, base);

    publisher.put("/pub/skunkcrafts_updater.cfg", "version|1.1\n");
    // Here a.txt matches its 5 bytes but b/c.txt is absent.
    publisher.put("/pub/skunkcrafts_updater_sizeslist.txt", "a.txt|5\nb\\c.txt|-1\n");
    check = manager.check_for_update(item);
    EXPECT_FALSE(check.has_update);
    EXPECT_TRUE(check.needs_repair);  // b/c.txt is missing
    write_text(item_dir / "b" / "c.txt", "any size");
    EXPECT_FALSE(manager.check_for_update(item).needs_repair);
    write_text(item_dir / "a.txt", "1234");
    EXPECT_TRUE(manager.check_for_update(item).needs_repair);
    write_text(item_dir / "a.txt", "12345");
    // Once-list files only have to exist; lines starting with # are skipped.
    publisher.put("/pub/skunkcrafts_updater_oncelist.txt", "# note\nprefs.ini\n");
    EXPECT_TRUE(manager.check_for_update(item).needs_repair);
    write_text(item_dir / "prefs.ini", "user");
    EXPECT_FALSE(manager.check_for_update(item).needs_repair);

    publisher.put("/pub/skunkcrafts_updater_sizeslist.txt", "a.txt|five\n");
    check = manager.check_for_update(item);
    EXPECT_FALSE(check.has_update);
    EXPECT_EQ(check.base_url, "");
    EXPECT_TRUE(log.has("Error parsing remote data for Tool: "));

    publisher.put("/pub/skunkcrafts_updater.cfg", "gone", 500);
    EXPECT_FALSE(manager.check_for_update(item).has_update);
    EXPECT_TRUE(log.has("Failed to check update for Tool: "));
    // Every request the publisher saw, across all the checks, must carry the updater's User-Agent.
    for (const auto& request : publisher.server().requests()) {
        EXPECT_EQ(request.header("User-Agent"), "KVNT-Server/Updater");
    }
}

// A beta item whose remote beta config is missing, or lacks a version, takes the version from the
// remote stable config.
TEST_F(SkunkPublisherTest, BetaChannelFallsBackToStableAndBorrowsTheVersion) {
    write_text(item_dir / "skunkcrafts_updater_beta.cfg", "disabled|false\n");
    SkunkItem item = install_local("1.0");
    ASSERT_TRUE(item.is_beta);
    publisher.put("/pub/skunkcrafts_updater.cfg", "version|2.0\n");
    auto check = manager.check_for_update(item);  // the beta file answers 404
    EXPECT_TRUE(check.has_update);
    EXPECT_EQ(check.remote_version, "2.0");
    publisher.put("/pub/skunkcrafts_updater_beta.cfg", "name|beta without version\n");
    check = manager.check_for_update(item);
    EXPECT_EQ(check.remote_version, "2.0");
}

// Files whose local size matches the sizes list are not downloaded. Protected once-list files that
// already exist are kept even when the sizes differ. A failed download leaves the old file in
// place, names that climb out or are absolute are refused, and the remote config replaces the
// local one.
TEST_F(SkunkPublisherTest, UpdateSyncsFilesAndKeepsProtectedOnes) {
    LogCapture log;
    const SkunkItem item = install_local("1.0");
    write_text(item_dir / "same.txt", "same");
    write_text(item_dir / "prefs.ini", "user settings");
    write_text(item_dir / "wrong.txt", "older");
    write_text(item_dir / "broken.txt", "keep me");
    publisher.put("/pub/skunkcrafts_updater.cfg", "module|x\nversion|2.0\n");
    publisher.put("/pub/skunkcrafts_updater_sizeslist.txt",
                  "same.txt|4\n"
                  "wrong.txt|3|ignored\n"
                  "prefs.ini|99\n"
                  "sub\\new file.txt|-1\n"
                  "broken.txt|1\n"
                  "../escape.txt|1\n"
                  "/etc/abs.txt|1\n");
    publisher.put("/pub/skunkcrafts_updater_oncelist.txt", "prefs.ini\ndefaults\\new.ini\n");
    // wrong.txt is 5 bytes locally against 3 listed, so it is fetched; the third field on its line
    // is ignored.
    publisher.put("/pub/wrong.txt", "new");
    publisher.put("/pub/prefs.ini", "publisher settings");
    // The space in sub\new file.txt is requested percent-encoded, and the missing sub folder is
    // created.
    publisher.put("/pub/sub/new%20file.txt", "fresh");
    // defaults/new.ini appears only in the once list and is absent locally, so it is downloaded.
    publisher.put("/pub/defaults/new.ini", "default ini");
    publisher.put("/pub/escape.txt", "x");
    publisher.put("/pub/broken.txt", "nope", 500);

    EXPECT_TRUE(manager.update_plugin(item, publisher.url("/pub")));
    const Tree tree = tree_of(item_dir);
    EXPECT_EQ(tree.at("same.txt"), "same");
    EXPECT_EQ(tree.at("wrong.txt"), "new");
    EXPECT_EQ(tree.at("prefs.ini"), "user settings");
    EXPECT_EQ(tree.at("sub/new file.txt"), "fresh");
    EXPECT_EQ(tree.at("defaults/new.ini"), "default ini");
    EXPECT_EQ(tree.at("broken.txt"), "keep me");  // a failed download leaves the file alone
    EXPECT_EQ(tree.at("skunkcrafts_updater.cfg"), "module|x\nversion|2.0\n");
    EXPECT_FALSE(fs::exists(dir / "XP" / "Resources" / "plugins" / "escape.txt"));
    // A zero count shows that no request at all was made for the matching file or the protected
    // one.
    EXPECT_EQ(publisher.count("/pub/same.txt"), 0U);
    EXPECT_EQ(publisher.count("/pub/prefs.ini"), 0U);
    EXPECT_TRUE(log.has("Skunkcrafts: Skipping protected file: prefs.ini"));
    // There are eight distinct paths across both lists; the failed download and the two refused
    // paths leave five.
    EXPECT_TRUE(log.has("Skunkcrafts: Update finished with errors. (5/8 files)"));

    publisher.put("/pub/skunkcrafts_updater_sizeslist.txt", "a|b\n");
    // Unlike the update check, which only logs, update_plugin throws on a size that is not a
    // number.
    EXPECT_THROW(manager.update_plugin(item, publisher.url("/pub/")), std::invalid_argument);
    // An empty base URL fails without throwing.
    EXPECT_FALSE(manager.update_plugin(item, ""));
}

// A raw-host URL gives owner, repository and branch: refs/heads/ is optional, main is used when no
// branch is named, and what follows is the sub-path. On the web host the branch is read only after
// raw/ or refs/heads/; otherwise it is main with no sub-path. Host names match in any case. A
// single path part, another host or empty host settings give nothing.
TEST(SkunkBranchArchive, LocatesTheArchiveOnTheCodeHost) {
    const std::string web = "https://web.example";
    const std::string raw = "https://raw.example";
    struct Case {
        const char* base;
        std::optional<BranchArchive> expected;
    };
    const Case cases[] = {
        {"https://raw.example/u/r/refs/heads/dev/sub/dir/",
         BranchArchive{"https://web.example/u/r/archive/refs/heads/dev.zip", "sub/dir"}},
        {"https://raw.example/u/r/beta/",
         BranchArchive{web + "/u/r/archive/refs/heads/beta.zip", ""}},
        {"https://raw.example/u/r/", BranchArchive{web + "/u/r/archive/refs/heads/main.zip", ""}},
        {"https://web.example/u/r/raw/rel/x/",
         BranchArchive{web + "/u/r/archive/refs/heads/rel.zip", "x"}},
        {"https://WEB.example/u/r/refs/heads/b2/",
         BranchArchive{web + "/u/r/archive/refs/heads/b2.zip", ""}},
        {"https://web.example/u/r/tree/x/",
         BranchArchive{web + "/u/r/archive/refs/heads/main.zip", ""}},
        {"https://web.example/u/", std::nullopt},
        {"https://elsewhere.example/u/r/", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = branch_archive_for(c.base, web, raw);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.base;
        if (got) {
            EXPECT_EQ(got->archive_url, c.expected->archive_url) << c.base;
            EXPECT_EQ(got->subpath, c.expected->subpath) << c.base;
        }
    }
    // Empty host settings turn the fallback off.
    EXPECT_FALSE(branch_archive_for("https://raw.example/u/r/", "", "").has_value());
}

// The raw publisher serves nothing, so the archive from the web publisher is used instead. Only
// entries under the archive's top folder plus sub/ are written, with that prefix stripped. The
// README outside it, the climbing entry and the link are skipped. The protected prefs.ini and the
// local config files stay as they were.
TEST(SkunkBranchArchive, FallbackExtractsTheSubPathOnly) {
    Publisher raw;
    Publisher web;
    TempDir dir;
    const fs::path item_dir = dir / "Tool";
    write_text(item_dir / "prefs.ini", "user settings");
    write_text(item_dir / "skunkcrafts_updater_oncelist.txt", "prefs.ini\n");
    write_text(item_dir / "skunkcrafts_updater.cfg",
               "module|" + raw.url("/u/r/refs/heads/dev/sub/") + "\nversion|1\n");
    web.put("/u/r/archive/refs/heads/dev.zip",
            build_zip({{"r-dev/", "", {}},
                       {"r-dev/README.md", "outside the sub-path", {}},
                       {"r-dev/sub/", "", {}},
                       {"r-dev/sub/plugin.xpl", "binary", {}},
                       {"r-dev/sub/prefs.ini", "publisher", {}},
                       {"r-dev/sub/data/", "", {}},
                       {"r-dev/sub/data/a.txt", "a", {}},
                       {"r-dev/sub/../../../escape.txt", "escape", {}},
                       {"r-dev/sub/link", "", std::string("/etc/passwd")}}));
    SkunkcraftsManager manager(
        test::test_deployment({{"CODE_HOST_WEB", web.url("")}, {"CODE_HOST_RAW", raw.url("")}}));
    const SkunkItem item = *manager.item_from_folder(item_dir, "Plugin");
    LogCapture log;
    EXPECT_TRUE(manager.update_plugin(item, raw.url("/u/r/refs/heads/dev/sub/")));
    EXPECT_EQ(tree_of(dir.path()),
              (Tree{{"Tool/data/a.txt", "a"},
                    {"Tool/plugin.xpl", "binary"},
                    {"Tool/prefs.ini", "user settings"},
                    {"Tool/skunkcrafts_updater.cfg",
                     "module|" + raw.url("/u/r/refs/heads/dev/sub/") + "\nversion|1\n"},
                    {"Tool/skunkcrafts_updater_oncelist.txt", "prefs.ini\n"}}));
    // Two files, plugin.xpl and data/a.txt: prefs.ini was protected, and folder entries are not
    // counted.
    EXPECT_TRUE(log.has("Skunkcrafts: GitHub update complete (Extracted 2 files)."));

    // Not on the code host: no fallback, the update fails.
    SkunkcraftsManager plain(test::test_deployment());
    // Without code-host settings the same update has no fallback and fails.
    EXPECT_FALSE(plain.update_plugin(item, raw.url("/u/r/refs/heads/dev/sub/")));
    EXPECT_TRUE(log.has("Skunkcrafts: Aborting update."));
}

}  // namespace
}  // namespace korvane
