// The headless program and the layout store: plain layout files are scrambled shortly after
// start, and the database in the bridge folder is opened with the configured key.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "build_paths.hpp"
#include "layouts/database_manager.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
// Passed both to the seeding DatabaseManager and, through KORVANE_XOR_KEY, to the server, so rows
// written here and files the server scrambles can be read back with the same LayoutCipher.
constexpr const char* KEY = "0123456789abcdefghijABCDEFGHIJ!?";

TEST(HeadlessLayouts, MigratesPlainFilesAndOpensTheStore) {
    test::TempDir dir;
    const fs::path xplane = dir / "X-Plane 12";
    const fs::path aircraft = xplane / "Resources/plugins/KorvaneBridge/Aircraft";
    // Only this file holds valid JSON; broken.json holds a lone "{" and must stay as it is, which
    // is why the migration line below counts 1.
    test::write_text(aircraft / "Zibo_B738.json", R"({"type":"Other"})");
    test::write_text(aircraft / "broken.json", "{");
    {
        // The inner scope destroys this manager before the server starts, so only the server uses
        // the database file from then on; a failed save stops the test at once.
        const DatabaseManager seed(aircraft / "aircraft_layouts.db", LayoutCipher(KEY));
        ASSERT_TRUE(seed.save_layout("Zibo_B738", nlohmann::ordered_json{{"type", "Other"}}));
    }
    boost::asio::io_context io;
    // Binding port 0 lets the system choose a free port; the temporary acceptor goes away at the
    // end of the statement, so the server can then listen on it as WSPort.
    const std::uint16_t port =
        boost::asio::ip::tcp::acceptor(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
            .local_endpoint()
            .port();
    auto env = test::server_test_env(dir / "home");
    env["KORVANE_XOR_KEY"] = KEY;
    env["KORVANE_AIRCRAFT_REPO_URL"] = "";
    nlohmann::json settings{
        {"DiscoveryAddress", "127.0.0.1"}, {"WSPort", port}, {"XPlanePath", xplane.string()}};
    test::write_text(dir / "home/.config/KorvaneServer/settings.json", settings.dump());

    test::wait_for_instance_lock_free();
    test::ChildProcess server(KORVANE_SERVER_BINARY, {"--headless"}, env, dir.path());
    EXPECT_TRUE(server.wait_for_line("[Server] Database initialized at ")) << server.output();
    ASSERT_TRUE(server.wait_for_line("[Security] Migrated 1 aircraft configuration files."))
        << server.output();
    EXPECT_FALSE(fs::exists(aircraft / "Zibo_B738.json"));
    // The plain .json is gone and a .dat with the same stem decrypts with the shared key back to
    // the original text.
    EXPECT_EQ(LayoutCipher(KEY).decrypt_data(test::read_text(aircraft / "Zibo_B738.dat")),
              R"({"type":"Other"})");
    EXPECT_EQ(test::read_text(aircraft / "broken.json"), "{");
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
}  // namespace korvane
