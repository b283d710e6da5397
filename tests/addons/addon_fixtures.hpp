// Test helpers for the add-on managers: a local HTTPS publisher serving files by path, a log
// capture, and a fake X-Plane folder.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/deployment.hpp"
#include "core/logger.hpp"
#include "support/local_https_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvane::test {

// One test CA for the whole test program: making keys is the slow part.
inline const TestPki& shared_pki() {
    static TestPki pki;
    return pki;
}

// An HTTPS server on 127.0.0.1 that serves whatever the test put at a path (404 otherwise).
class Publisher {
  public:
    Publisher()
        : server_([this](const LocalHttpRequest& request) { return answer(request); },
                  shared_pki().server()) {}

    void put(const std::string& path, std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        files_[path] = LocalHttpResponse::text(std::move(body), status);
    }
    void remove(const std::string& path) {
        std::lock_guard lock(mutex_);
        files_.erase(path);
    }
    std::string url(const std::string& path = "") const { return server_.url(path); }
    // Paths requested so far, in order.
    std::vector<std::string> requested() const {
        std::vector<std::string> paths;
        for (const auto& r : server_.requests()) {
            paths.push_back(r.target);
        }
        return paths;
    }
    std::size_t count(const std::string& path) const {
        const auto paths = requested();
        return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
    }
    const LocalHttpsServer& server() const { return server_; }

  private:
    LocalHttpResponse answer(const LocalHttpRequest& request) {
        std::lock_guard lock(mutex_);
        const auto it = files_.find(request.target);
        if (it == files_.end()) {
            return LocalHttpResponse::text("not found", 404);
        }
        return it->second;
    }

    mutable std::mutex mutex_;
    std::map<std::string, LocalHttpResponse> files_;
    LocalHttpsServer server_;
};

// A deployment whose TLS trusts the test CA and whose names point where the test says.
inline DeploymentConfig test_deployment(std::map<std::string, std::string> values = {}) {
    DeploymentConfig config;
    config.set("CA_BUNDLE", shared_pki().ca_bundle().string());
    for (auto& [name, value] : values) {
        config.set(name, std::move(value));
    }
    return config;
}

// Every regular file below `root` with its content, by generic relative path.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(root)) {
        return files;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[std::filesystem::relative(entry.path(), root).generic_string()] =
                read_text(entry.path());
        }
    }
    return files;
}

}  // namespace korvane::test
