// Worker thread (blocking: one HTTP GET and database writes). Brings the layout database up to
// date with the published aircraft repository. Failures come back as (false, reason); nothing
// throws.
#pragma once

#include <string>
#include <utility>

namespace korvane {

class DatabaseManager;
class HttpClient;

struct RepoSyncResult {
    bool success = false;
    std::string message;
};

// An empty `repo_url` (not configured) is treated like an unreachable server.
RepoSyncResult fetch_and_update_aircraft_repo(const DatabaseManager& db, const HttpClient& http,
                                              const std::string& repo_url);

}  // namespace korvane
