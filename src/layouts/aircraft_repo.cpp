/*
 * Pulls a JSON list of aircraft layouts over HTTP and saves each one that is new or carries a
 * later last_modified than the stored one, then returns a summary of counts. Every failure becomes
 * a false RepoSyncResult with a short reason. The outer catch also turns any exception into such a
 * result, including the one thrown for a non-object element.
 */
#include "layouts/aircraft_repo.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/http_client.hpp"
#include "core/logger.hpp"
#include "layouts/database_manager.hpp"

namespace korvane {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::chrono::seconds REPO_TIMEOUT{10};

std::string text_member(const ojson& element, const char* key) {
    const auto it = element.find(key);
    if (it == element.end() || !it->is_string()) {
        return {};
    }
    return it->get<std::string>();
}

RepoSyncResult network_error() {
    log_line("[AircraftRepo] Network error fetching repository.");
    return {false, "Network error"};
}

}  // namespace

RepoSyncResult fetch_and_update_aircraft_repo(const DatabaseManager& db, const HttpClient& http,
                                              const std::string& repo_url) {
    try {
        log_line("[AircraftRepo] Fetching aircraft data from repository...");
        if (repo_url.empty()) {
            return network_error();
        }
        const HttpResponse response = http.get(repo_url, {}, REPO_TIMEOUT);
        if (!response.ok || response.status < 200 || response.status >= 300) {
            return network_error();
        }
        // ordered_json keeps each element's keys in their received order when the element goes to
        // save_layout.
        ojson repo;
        try {
            repo = ojson::parse(response.body);
        } catch (const nlohmann::json::parse_error&) {
            log_line("[AircraftRepo] Error: Failed to decode JSON response.");
            return {false, "Invalid JSON"};
        }
        if (!repo.is_array()) {
            log_line("[AircraftRepo] Error: Expected a list of aircraft objects.");
            return {false, "Invalid JSON format"};
        }
        int added = 0;
        int updated = 0;
        int up_to_date = 0;
        for (const ojson& element : repo) {
            if (!element.is_object()) {
                // The outer handler catches this, so the sync ends here with this message. Layouts
                // saved from earlier elements stay saved, and their counts are not reported.
                throw std::runtime_error("repository element is not an object: " +
                                         element.dump(-1, ' ', true));
            }
            // A key that is missing or not a string reads as empty, so "id" is the fallback, and
            // an element with neither is skipped without being counted.
            std::string aircraft_id = text_member(element, "aircraft");
            if (aircraft_id.empty()) {
                aircraft_id = text_member(element, "id");
            }
            if (aircraft_id.empty()) {
                continue;
            }
            const std::string stored = db.get_last_modified(aircraft_id).value_or("");
            const std::string remote = text_member(element, "last_modified");
            // last_modified values are compared as plain strings. A stored layout with no remote
            // last_modified counts as up to date, and one never stored is always saved.
            if (!stored.empty() && (remote.empty() || remote <= stored)) {
                ++up_to_date;
                continue;
            }
            if (db.save_layout(aircraft_id, element)) {
                // A save that returns false is counted nowhere.
                ++(stored.empty() ? added : updated);
            }
        }
        std::vector<std::string> parts;
        if (added > 0) {
            parts.push_back(fmt::format("{} added", added));
        }
        if (updated > 0) {
            parts.push_back(fmt::format("{} updated", updated));
        }
        if (up_to_date > 0) {
            parts.push_back(fmt::format("{} up to date", up_to_date));
        }
        // Example: 2 added and 3 up to date give "2 added, 3 up to date", and all zero gives "no
        // changes".
        const std::string summary =
            parts.empty() ? "no changes" : fmt::format("{}", fmt::join(parts, ", "));
        log_line("[AircraftRepo] Sync complete: {}.", summary);
        return {true, summary};
    } catch (const std::exception& e) {
        log_line("[AircraftRepo] Unexpected error: {}", e.what());
        return {false, e.what()};
    }
}

}  // namespace korvane
