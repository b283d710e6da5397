/*
 * Registers the layout commands a client can send as coroutine handlers on the server's
 * dispatcher: global layout save and load, dataref search, compatible-aircraft listing, repository
 * sync, and aircraft export, delete and save. Each handler checks the incoming JSON and moves any
 * file, database or network work onto the server pool through run_blocking. It then answers the
 * same client with a JSON message whose "type" names the result. Some malformed requests end with
 * no answer at all. One LayoutCommandShared, made in register_layout_commands and captured by the
 * handlers that need it, keeps the paths and the search index across calls; the database comes
 * from each call's CommandContext.
 */
#include "layouts/layout_commands.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/async.hpp"
#include "core/file_util.hpp"
#include "core/http_client.hpp"
#include "core/logger.hpp"
#include "core/paths.hpp"
#include "layouts/aircraft_datarefs.hpp"
#include "layouts/aircraft_repo.hpp"
#include "layouts/database_manager.hpp"
#include "server/client_session.hpp"
#include "server/server.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The file is placed in program_dir, next to the executable.
constexpr std::string_view GLOBAL_LAYOUT_FILE = "touch_zones.json";

// Everything the handlers share; touched only on the network thread.
struct LayoutCommandShared {
    LayoutCommandPaths paths;
    // Built from the builtin catalogue on the first search, then replaced at most once by a
    // catalogue that also includes the X-Plane lists.
    std::shared_ptr<const DatarefSearchIndex> index;
    // Set once the X-Plane load has been tried, whether or not it worked, so the load is attempted
    // at most once.
    bool completed_from_xplane = false;
    // True while a load is being awaited. A search that arrives meanwhile uses the current index
    // instead of starting a second load.
    bool loading = false;
};

asio::awaitable<void> reply(const ClientPtr& client, const ojson& message) {
    // A null client gets nothing, and the coroutine returns normally.
    if (client) {
        // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
        const SharedText text = std::make_shared<const std::string>(message.dump(-1, ' ', true));
        co_await client->send_text(text, std::nullopt);
    }
}

// Falsy in the tablets' sense: null, false, 0, "", [] or {}.
bool is_empty_value(const json& value) {
    // value == 0 also matches 0.0, so a "data" of 0.0 counts as empty.
    return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
           (value.is_number() && value == 0) ||
           (value.is_string() && value.get<std::string>().empty()) ||
           ((value.is_array() || value.is_object()) && value.empty());
}

// nlohmann::json keeps object keys sorted, so this text round trip yields an ordered_json with
// alphabetical keys, not the order the client sent.
ojson to_ordered(const json& value) {
    return ojson::parse(value.dump());
}

std::string pretty(const ojson& value, int indent) {
    return value.dump(indent, ' ', true);
}

asio::awaitable<void> save_global_layout(Server& server, const LayoutCommandShared& shared,
                                         const json& message, const ClientPtr& client) {
    const auto it = message.find("data");
    // A missing or empty "data" is ignored silently, with no sync_status reply.
    if (it == message.end() || is_empty_value(*it)) {
        co_return;
    }
    const fs::path file = shared.paths.program_dir / GLOBAL_LAYOUT_FILE;
    // The text is serialized on the network thread. The lambda captures the path and text by value
    // because it runs later on a pool thread.
    const std::string text = pretty(to_ordered(*it), 2);
    auto write_layout = [file, text]() -> std::string {
        try {
            write_file_atomically(file, text);
            // An empty string means success, so the worker reports errors as text instead of
            // throwing across threads.
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    const std::string error = co_await run_blocking(server.pool(), std::move(write_layout));
    if (error.empty()) {
        log_line("[DEBUG] Global layout saved to {}", file.string());
    } else {
        log_line("[Error] Failed to save global layout: {}", error);
    }
    const ojson answer_msg = [&] {
        return ojson{{"type", "sync_status"}, {"success", error.empty()}};
    }();
    co_await reply(client, answer_msg);
}

asio::awaitable<void> load_global_layout(Server& server, const LayoutCommandShared& shared,
                                         const ClientPtr& client) {
    const fs::path file = shared.paths.program_dir / GLOBAL_LAYOUT_FILE;
    struct Loaded {
        std::optional<ojson> data;
        std::string error;
    };
    auto read_layout = [file]() -> Loaded {
        try {
            std::error_code ec;
            if (!fs::exists(file, ec)) {
                // A missing file, or one whose existence cannot be checked, is not treated as an
                // error: the reply carries "data": null.
                return {ojson(), {}};
            }
            const auto text = read_file(file);
            if (!text) {
                return {std::nullopt, "cannot read " + file.string()};
            }
            return {ojson::parse(*text), {}};
        } catch (const std::exception& e) {
            return {std::nullopt, e.what()};
        }
    };
    const Loaded loaded = co_await run_blocking(server.pool(), std::move(read_layout));
    // Read and parse failures are logged, and the client gets no reply.
    if (!loaded.data) {
        log_line("[Error] Failed to load global layout: {}", loaded.error);
        co_return;
    }
    const ojson answer_msg = [&] {
        return ojson{{"type", "global_layout_data"}, {"data", *loaded.data}};
    }();
    co_await reply(client, answer_msg);
}

asio::awaitable<void> search_datarefs(Server& server, LayoutCommandShared& shared,
                                      const json& message, const ClientPtr& client) {
    const std::string query = message.value("query", std::string());
    // An empty or missing query gets no reply.
    if (query.empty()) {
        co_return;
    }
    log_line("[DEBUG] Search Request: '{}'", query);
    bool failed = false;
    try {
        // If building the builtin index throws, failed stays set for this request. The X-Plane
        // load is then skipped, and the client receives an empty result list.
        if (!shared.index) {
            shared.index = std::make_shared<const DatarefSearchIndex>(*DatarefCatalogue::builtin());
        }
    } catch (const std::exception&) {
        failed = true;
    }
    const fs::path xplane = server.state().CACHED_XPLANE_PATH.copy();
    // The X-Plane lists are loaded only when the simulator path is known, nothing has failed, no
    // earlier attempt has finished and none is running. The flags are changed only on the network
    // thread, so no lock guards them.
    if (!failed && !xplane.empty() && !shared.completed_from_xplane && !shared.loading) {
        shared.loading = true;
        std::shared_ptr<const DatarefSearchIndex> completed;
        try {
            auto load_catalogue = [xplane] {
                return std::make_shared<const DatarefSearchIndex>(
                    *catalogue_with_xplane_lists(xplane));
            };
            completed = co_await run_blocking(server.pool(), std::move(load_catalogue));
        } catch (const std::exception&) {
            // A failed load leaves the current index in place, and the attempt still counts as
            // done below.
            completed.reset();
        }
        shared.loading = false;
        shared.completed_from_xplane = true;
        if (completed) {
            shared.index = completed;
        }
    }
    std::vector<std::string> results;
    if (failed || !shared.index) {
        log_line("[Server] Could not load aircraft_datarefs for search");
    } else {
        const std::shared_ptr<const DatarefSearchIndex> index = shared.index;
        log_line("[DEBUG] Search Candidates Count: {}", index->size());
        results = index->search(query);
        log_line("[DEBUG] Sent {} search results.", results.size());
    }
    // A reply is sent in every case, with an empty results list on failure.
    const ojson answer_msg = [&] {
        return ojson{{"type", "search_results"}, {"query", query}, {"results", results}};
    }();
    co_await reply(client, answer_msg);
}

asio::awaitable<void> get_compatible_aircraft(Server& server, const json& message,
                                              const ClientPtr& client, CommandContext& ctx) {
    // The requested type defaults to "G1000" and is lowercased, so matching ignores ASCII case.
    const std::string requested = ascii_lower(message.value("type", std::string("G1000")));
    log_line("[DEBUG] Fetching compatible aircraft for type: {}", requested);
    ojson matches = ojson::array();
    if (auto db = ctx.db_manager) {
        // This runs on the pool because it decrypts every stored layout, with one get_layout call
        // and one connection per record. It matches on the document's "type", not the panel_type
        // column.
        auto find_matches = [db, requested] {
            ojson found = ojson::array();
            for (const LayoutRecord& record : db->get_all_layouts()) {
                const std::optional<ojson> doc = db->get_layout(record.aircraft_id);
                if (!doc || !doc->is_object()) {
                    continue;
                }
                // A layout without "type" counts as "generic". A non-string type is compared by
                // its JSON text, so 5 is compared as "5".
                const ojson type = doc->value("type", ojson("generic"));
                const std::string t =
                    ascii_lower(type.is_string() ? type.get<std::string>() : type.dump());
                // "all" and "any" match everything, and "g1000" also matches any type containing
                // "garmin"; otherwise a substring match decides. For example, a request for "g3x"
                // against "Garmin G3X" gives t = "garmin g3x", which contains "g3x", so it
                // matches.
                const bool match =
                    requested == "all" || requested == "any" ||
                    (requested == "g1000" && (t.find("g1000") != std::string::npos ||
                                              t.find("garmin") != std::string::npos)) ||
                    t.find(requested) != std::string::npos;
                if (match) {
                    found.push_back(ojson{{"id", record.aircraft_id}, {"type", type}});
                }
            }
            return found;
        };
        matches = co_await run_blocking(server.pool(), std::move(find_matches));
    }
    const ojson answer_msg = [&] {
        return ojson{{"type", "compatible_aircraft"}, {"data", matches}};
    }();
    co_await reply(client, answer_msg);
}

asio::awaitable<void> update_aircraft_repo(Server& server, const ClientPtr& client,
                                           CommandContext& ctx) {
    log_line("[DEBUG] Client requested Aircraft Repo Update");
    // This default answer is sent when ctx has no database.
    RepoSyncResult result{false, "Database not initialized"};
    if (auto db = ctx.db_manager) {
        const DeploymentConfig& deployment = server.config().deployment;
        HttpClientOptions options;
        // The settings are read on the network thread. HttpClient is built inside the worker, so
        // the client and its blocking request exist only on the pool thread.
        options.ca_bundle = deployment.get("CA_BUNDLE");
        const std::string url = deployment.get("AIRCRAFT_REPO_URL");
        auto sync = [db, options, url] {
            return fetch_and_update_aircraft_repo(*db, HttpClient(options), url);
        };
        result = co_await run_blocking(server.pool(), std::move(sync));
    }
    const ojson answer_msg = [&] {
        return ojson{{"type", "repo_update_status"},
                     {"success", result.success},
                     {"message", result.message}};
    }();
    co_await reply(client, answer_msg);
}

asio::awaitable<void> export_aircraft(Server& server, const LayoutCommandShared& shared,
                                      const json& message, const ClientPtr& client,
                                      CommandContext& ctx) {
    const auto it = message.find("id");
    // A missing or null id, or a missing database, ends the request with no reply.
    if (it == message.end() || it->is_null() || !ctx.db_manager) {
        co_return;
    }
    const std::string aircraft_id = it->get<std::string>();
    log_line("[DEBUG] Exporting aircraft layout: {}", aircraft_id);
    // The id is checked before it becomes a file name, so the file lands directly in export_dir.
    // For example, "../x" is refused and answered with success false.
    if (const auto reason = unsafe_export_id_reason(aircraft_id)) {
        log_line("[Error] Export failed: {}", *reason);
        const ojson answer_msg = [&] {
            return ojson{{"type", "export_status"}, {"success", false}, {"message", *reason}};
        }();
        co_await reply(client, answer_msg);
        co_return;
    }
    struct Outcome {
        bool success = false;
        std::string message;
        std::string path;
    };
    auto db = ctx.db_manager;
    const fs::path folder = shared.paths.export_dir;
    auto export_file = [db, folder, aircraft_id] {
        try {
            const std::optional<ojson> doc = db->get_layout(aircraft_id);
            if (!doc) {
                return Outcome{false, "Layout not found", {}};
            }
            // The export folder is created on demand. The exported file holds the decrypted
            // document, pretty-printed with a two-space indent.
            fs::create_directories(folder);
            const std::string file_name = aircraft_id + ".json";
            const fs::path target = folder / file_name;
            write_file_atomically(target, pretty(*doc, 2));
            log_line("[DEBUG] Exported to {}", target.string());
            // The message names the fixed text Desktop/KVN_Exports, while "path" carries the real
            // target.
            return Outcome{true, "Exported to Desktop/KVN_Exports/" + file_name, target.string()};
        } catch (const std::exception& e) {
            log_line("[Error] Export failed: {}", e.what());
            return Outcome{false, e.what(), {}};
        }
    };
    const Outcome outcome = co_await run_blocking(server.pool(), std::move(export_file));
    ojson answer{
        {"type", "export_status"}, {"success", outcome.success}, {"message", outcome.message}};
    // "path" is added to the reply only on success.
    if (outcome.success) {
        answer["path"] = outcome.path;
    }
    co_await reply(client, answer);
}

asio::awaitable<void> delete_aircraft(Server& server, const json& message, const ClientPtr& client,
                                      CommandContext& ctx) {
    const auto it = message.find("id");
    if (it == message.end() || it->is_null() || !ctx.db_manager) {
        co_return;
    }
    const std::string aircraft_id = it->get<std::string>();
    log_line("[DEBUG] Deleting aircraft: {}", aircraft_id);
    auto db = ctx.db_manager;
    auto remove = [db, aircraft_id] {
        try {
            // deleted is also false when the id had no row.
            return db->delete_layout(aircraft_id);
        } catch (const std::exception& e) {
            log_line("[Error] Delete failed: {}", e.what());
            return false;
        }
    };
    const bool deleted = co_await run_blocking(server.pool(), std::move(remove));
    const ojson answer_msg = [&] {
        return ojson{{"type", "delete_status"}, {"success", deleted}, {"id", aircraft_id}};
    }();
    co_await reply(client, answer_msg);
}

asio::awaitable<void> save_aircraft(Server& server, const json& message, const ClientPtr& client,
                                    CommandContext& ctx) {
    const auto id_it = message.find("id");
    const auto data_it = message.find("data");
    // The database check comes after this validation, and a missing database also ends the request
    // with no reply.
    if (id_it == message.end() || id_it->is_null() || data_it == message.end() ||
        is_empty_value(*data_it)) {
        co_return;
    }
    const std::string aircraft_id = id_it->get<std::string>();
    log_line("[DEBUG] Saving aircraft: {}", aircraft_id);
    auto db = ctx.db_manager;
    if (!db) {
        co_return;
    }
    const json data = *data_it;
    auto store = [db, aircraft_id, data] {
        // A string "data" goes through the text overload, which parses it and keeps it unchanged
        // unless last_modified has to be added. An object goes through to_ordered, so its keys are
        // stored in alphabetical order.
        if (data.is_string()) {
            return db->save_layout(aircraft_id, data.get<std::string>());
        }
        return db->save_layout(aircraft_id, to_ordered(data));
    };
    const bool saved = co_await run_blocking(server.pool(), std::move(store));
    const ojson answer_msg = [&] {
        return ojson{{"type", "save_status"}, {"success", saved}, {"id", aircraft_id}};
    }();
    co_await reply(client, answer_msg);
}

}  // namespace

LayoutCommandPaths default_layout_command_paths() {
    LayoutCommandPaths paths;
    paths.program_dir = get_executable_dir();
    // The export folder sits under the home directory, taken from USERPROFILE on Windows and HOME
    // elsewhere. With neither set, "." makes the folder relative to the working directory.
    std::optional<std::string> home = platform::CURRENT_OS == platform::Os::Windows
                                          ? process_env("USERPROFILE")
                                          : process_env("HOME");
    paths.export_dir = fs::path(home.value_or(".")) / "Desktop" / "KVN_Exports";
    return paths;
}

std::optional<std::string> unsafe_export_id_reason(const std::string& aircraft_id) {
    // The explicit length 4 keeps the NUL in the set; a plain literal would end at it. Any ".."
    // substring is refused, so "a..b" is rejected too, as are "", "." and names containing "/",
    // "\" or ":".
    if (aircraft_id.empty() || aircraft_id == "." ||
        aircraft_id.find_first_of(std::string("/\\:\0", 4)) != std::string::npos ||
        aircraft_id.find("..") != std::string::npos) {
        return "Invalid aircraft id: it must be a plain name without path separators, '..' or "
               "NUL";
    }
    return std::nullopt;
}

void register_layout_commands(Server& server, LayoutCommandPaths paths) {
    // One shared state serves all handlers of this registration. Held by shared_ptr, it lives as
    // long as the handlers that capture it.
    auto shared = std::make_shared<LayoutCommandShared>();
    shared->paths = std::move(paths);
    auto& handlers = server.dispatcher().COMMAND_HANDLERS;
    // The handlers keep a raw pointer, so the Server must outlive them.
    Server* s = &server;
    handlers["save_global_layout"] = [s, shared](const json& m, const ClientPtr& c,
                                                 CommandContext&) {
        return save_global_layout(*s, *shared, m, c);
    };
    handlers["load_global_layout"] = [s, shared](const json&, const ClientPtr& c, CommandContext&) {
        return load_global_layout(*s, *shared, c);
    };
    handlers["search_datarefs"] = [s, shared](const json& m, const ClientPtr& c, CommandContext&) {
        return search_datarefs(*s, *shared, m, c);
    };
    handlers["get_compatible_aircraft"] = [s](const json& m, const ClientPtr& c,
                                              CommandContext& ctx) {
        return get_compatible_aircraft(*s, m, c, ctx);
    };
    handlers["update_aircraft_repo"] = [s](const json&, const ClientPtr& c, CommandContext& ctx) {
        return update_aircraft_repo(*s, c, ctx);
    };
    handlers["export_aircraft"] = [s, shared](const json& m, const ClientPtr& c,
                                              CommandContext& ctx) {
        return export_aircraft(*s, *shared, m, c, ctx);
    };
    handlers["delete_aircraft"] = [s](const json& m, const ClientPtr& c, CommandContext& ctx) {
        return delete_aircraft(*s, m, c, ctx);
    };
    handlers["save_aircraft"] = [s](const json& m, const ClientPtr& c, CommandContext& ctx) {
        return save_aircraft(*s, m, c, ctx);
    };
}

}  // namespace korvane
