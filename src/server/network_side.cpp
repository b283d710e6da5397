#include "server/network_side.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/logger.hpp"
#include "core/state.hpp"
#include "server/server.hpp"

namespace korvane {

namespace {

// Blocking work (web requests, file scans, installs) runs here, never on the loop.
constexpr int WORKER_THREADS = 4;

}  // namespace

void register_periodic_tasks(Server& server) {
    server.add_task("discovery broadcaster", [&server] { return server.discovery_broadcaster(); });
    server.add_task("WebFMC detection", [&server] { return server.webfmc_discovery(); });
}

int run_asyncio_loop(boost::asio::io_context& loop, State& state, const SettingsStore& settings,
                     const NetworkCallbacks& callbacks) {
    boost::asio::thread_pool pool(WORKER_THREADS);
    Server server(loop, pool, state, settings, ServerConfig::from_settings(state, settings));
    register_periodic_tasks(server);
    state.LOOP = &loop;
    if (callbacks.on_built) {
        callbacks.on_built(server);
    }
    int status = 0;
    boost::asio::co_spawn(loop, server.server_main(),
                          [&](const std::exception_ptr& error, bool started) {
                              if (error) {
                                  log_line("[Server] The network side failed to start.");
                              }
                              if (error || !started) {
                                  status = 1;
                                  server.stop();
                              }
                              if (callbacks.on_finished) {
                                  callbacks.on_finished(!error && started);
                              }
                          });
    loop.run();
    state.LOOP = nullptr;
    pool.join();
    return status;
}

}  // namespace korvane
