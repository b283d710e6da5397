/*
 * Builds the layout store's shared pieces from the deployment configuration and schedules its two
 * start-time jobs. One cipher, built from the XOR_KEY setting, goes into the DatabaseManager that
 * open_layout_store places in the state record, and a fresh one is built for the migration. The
 * repository sync is a coroutine that waits on the server and then hands the blocking HTTP and
 * database work to the worker pool. The migration waits on a steady timer on the server loop and
 * then posts its file work to the pool.
 */
#include "layouts/layout_startup.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "core/async.hpp"
#include "core/deployment.hpp"
#include "core/http_client.hpp"
#include "core/logger.hpp"
#include "layouts/aircraft_repo.hpp"
#include "layouts/database_manager.hpp"
#include "layouts/security.hpp"
#include "server/server.hpp"
#include "sim/xplane_utils.hpp"

namespace korvane {

LayoutCipher layout_cipher_from(const DeploymentConfig& deployment) {
    LayoutCipher cipher(deployment.get("XOR_KEY"));
    // An unusable key is only logged here; the cipher is still returned, and each later scramble
    // or unscramble reports the problem itself.
    if (!cipher.usable()) {
        log_line("[Security] {}: layout documents cannot be scrambled or read.",
                 cipher.key_problem());
    }
    return cipher;
}

void open_layout_store(State& state, const std::filesystem::path& db_path,
                       const DeploymentConfig& deployment) {
    state.DB_MANAGER.set(
        std::make_shared<DatabaseManager>(db_path, layout_cipher_from(deployment)));
}

asio::awaitable<void> sync_repository_after_start(Server& server, std::chrono::milliseconds delay) {
    // A false answer means the wait did not run its full course, and the sync is dropped.
    const bool waited = co_await server.sleep(delay);
    if (!waited) {
        co_return;
    }
    // A copy of the shared pointer, captured by the lambda below so the manager stays alive while
    // the worker uses it.
    auto db = server.state().DB_MANAGER.copy();
    if (!db) {
        co_return;
    }
    HttpClientOptions options;
    options.ca_bundle = server.config().deployment.get("CA_BUNDLE");
    const std::string url = server.config().deployment.get("AIRCRAFT_REPO_URL");
    // GCC 12 destroys non-trivial temporaries of a co_await expression twice: keep the work
    // in a named variable.
    auto work = [db, options, url] {
        return fetch_and_update_aircraft_repo(*db, HttpClient(options), url);
    };
    co_await run_blocking(server.pool(), std::move(work));
}

void schedule_layout_migration(Server& server, std::chrono::milliseconds delay) {
    auto timer = std::make_shared<asio::steady_timer>(server.loop(), delay);
    Server* s = &server;
    // The timer is captured by its own handler, which keeps it alive until it fires.
    timer->async_wait([timer, s](const boost::system::error_code& ec) {
        if (ec || !s->state().SERVER_RUNNING) {
            return;
        }
        asio::post(s->pool(), [s] {
            // Any exception is logged here so none escapes into the worker pool.
            try {
                XPlaneLocator locator(s->state(), s->settings());
                const std::filesystem::path bridge = locator.get_xte_plugin_dir();
                if (!bridge.empty()) {
                    run_migration(bridge, layout_cipher_from(s->config().deployment));
                }
            } catch (const std::exception& e) {
                log_line("Migration Warning: {}", e.what());
            }
        });
    });
}

}  // namespace korvane
