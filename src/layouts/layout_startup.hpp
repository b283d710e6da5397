// Network thread schedules, worker pool runs. The layout store's part of the start sequence:
// opening the database into the state record, the repository sync shortly after start and the
// one-off migration of plain layout files. Failures are logged; nothing throws out of a task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>

namespace korvane {

class DeploymentConfig;
class LayoutCipher;
class Server;
class State;

// The key the deployment configuration names as XOR_KEY; logs once when it is not usable.
LayoutCipher layout_cipher_from(const DeploymentConfig& deployment);

// Builds the DatabaseManager on `db_path` and stores it in State::DB_MANAGER.
void open_layout_store(State& state, const std::filesystem::path& db_path,
                       const DeploymentConfig& deployment);

// Waits `delay`, then runs the repository sync on the worker pool when the store is open.
boost::asio::awaitable<void> sync_repository_after_start(Server& server,
                                                         std::chrono::milliseconds delay);

// After `delay`, on the worker pool: finds the bridge folder and migrates its plain layout
// files (logs "Migration Warning: {error}" on failure).
void schedule_layout_migration(Server& server, std::chrono::milliseconds delay);

}  // namespace korvane
