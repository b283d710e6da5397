/*
 * Reads the updater cfg files of installed add-ons and decides whether each one needs an update or
 * a repair. Local cfg files are decoded as UTF-8, UTF-16 or Latin-1 and parsed into maps with
 * lowercase keys. item_from_folder merges a folder's stable and beta maps into one SkunkItem, and
 * the active channel's values win. find_all_skunk_items collects items from the plugins, Aircraft
 * and Custom Scenery folders in sorted order. check_for_update fetches the active channel's remote
 * cfg and compares versions; only when they match does it ask needs_repair to compare the
 * published size list and once list with the local files.
 */
#include "addons/skunkcrafts.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "addons/addon_text.hpp"
#include "addons/safe_zip.hpp"
#include "core/file_util.hpp"
#include "core/logger.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Timeout for fetching one remote cfg; the size and once lists use the longer LIST_TIMEOUT.
constexpr std::chrono::seconds CFG_TIMEOUT{5};
constexpr std::chrono::seconds LIST_TIMEOUT{10};

// Encodes one code point as 1 to 4 bytes, chosen by range; e.g. U+00E9 gives 0xC0|3 = 0xC3, then
// 0x80|0x29 = 0xA9. Callers pass only Latin-1 bytes, BMP non-surrogates or combined surrogate
// pairs.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 (byte-order mark honoured, little-endian without one); broken pairs are dropped.
std::string utf16_lossy(std::string_view bytes) {
    // Without a byte-order mark the text is read as little-endian.
    bool big_endian = false;
    if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFE\xFF")) {
        big_endian = true;
        bytes.remove_prefix(2);
    }
    std::string out;
    // Builds one code unit from the two bytes at i and i+1; the loop condition keeps i+1 in range,
    // so an odd trailing byte is ignored.
    const auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t u = unit(i);
        // A high surrogate with a unit after it is combined with a following low surrogate; e.g.
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the next unit is not a low
        // surrogate, only the high one is dropped and the next unit is read normally.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char16_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                     (static_cast<char32_t>(low) - 0xDC00));
                i += 2;
            }
            continue;
        }
        // Lone low surrogates, and a high surrogate in the last unit, are dropped.
        if (u >= 0xD800 && u <= 0xDFFF) {
            continue;
        }
        append_utf8(out, u);
    }
    return out;
}

// Latin-1 bytes equal the code points U+0000 to U+00FF, so each byte goes straight to append_utf8.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        append_utf8(out, static_cast<unsigned char>(c));
    }
    return out;
}

// A failed status query counts as "no cfg" here.
bool has_cfg(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / SKUNK_CFG, ec) ||
           fs::is_regular_file(folder / SKUNK_BETA_CFG, ec);
}

// Only direct subfolders that are not symbolic links are kept. Sorting makes the scan order
// stable. The iterator constructor throws when the folder cannot be opened; callers catch that.
std::vector<fs::path> sorted_subfolders(const fs::path& folder) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        if (!entry.is_symlink(ec) && entry.is_directory(ec)) {
            folders.push_back(entry.path());
        }
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

// Writes "disabled|<value>" into one cfg file (replacing every such line, else appending one).
void set_disabled(const fs::path& file, bool disabled) {
    // A missing cfg is left missing, so switching channels never creates one.
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return;
    }
    try {
        const auto bytes = read_file(file);
        if (!bytes) {
            throw std::runtime_error("cannot read the file");
        }
        // Only the UTF-8 reading is used here, not the fallbacks that parse_cfg tries.
        const std::string text = utf8_lossy(*bytes);
        const std::string line = std::string("disabled|") + (disabled ? "true" : "false") + "\n";
        std::string out;
        bool replaced = false;
        std::size_t start = 0;
        // Each line is taken with its terminator, so untouched lines are copied byte for byte.
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string_view current(text.data() + start, end - start);
            // The test runs on the trimmed line, so indented "disabled|" lines are replaced too.
            // Every such line becomes the new one.
            if (trim_copy(current).starts_with("disabled|")) {
                out += line;
                replaced = true;
            } else {
                out += current;
            }
            start = end;
        }
        if (!replaced) {
            // Makes sure the appended line starts on a line of its own when the file lacks a final
            // newline.
            if (!out.empty() && out.back() != '\n') {
                out += '\n';
            }
            out += line;
        }
        write_file_atomically(file, out);
    } catch (const std::exception& e) {
        // Failures are only logged; toggle_beta still reports success.
        log_line("Error setting disabled state in {}: {}", file.string(), e.what());
    }
}

std::string host_of(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    const auto slash = url.find('/');
    return lower_copy(url.substr(0, slash));
}

// Strips every trailing slash, so joining with "/" yields exactly one.
std::string without_trailing_slash(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

}  // namespace

// Lines look like "path|size", and text after a second bar is ignored; lines without a bar are
// skipped. E.g. " a/b.dds | +42 |x" gives ("a/b.dds", 42).
std::vector<std::pair<std::string, long long>> parse_sizes_list(std::string_view text) {
    std::vector<std::pair<std::string, long long>> entries;
    for (const std::string& line : split_lines(text)) {
        const auto bar = line.find('|');
        if (bar == std::string::npos) {
            continue;
        }
        const auto second = line.find('|', bar + 1);
        const std::string size_text = trim_copy(std::string_view(line).substr(
            bar + 1, second == std::string::npos ? std::string::npos : second - bar - 1));
        long long size = 0;
        const char* first = size_text.data();
        const char* last = first + size_text.size();
        // from_chars rejects a leading '+', so it is skipped first; a leading '-' is parsed, which
        // lets -1 through.
        if (!size_text.empty() && *first == '+') {
            ++first;
        }
        const auto [ptr, ec] = std::from_chars(first, last, size);
        // An empty size or trailing text such as "42kb" throws, which rejects the whole list.
        if (size_text.empty() || ec != std::errc{} || ptr != last) {
            throw std::invalid_argument("invalid size \"" + size_text + "\" in size list");
        }
        entries.emplace_back(trim_copy(std::string_view(line).substr(0, bar)), size);
    }
    return entries;
}

// Lines are trimmed, and '#' lines and lines without a bar are skipped. The key is trimmed and
// lowercased. The value is everything after the first bar, trimmed, so it may itself contain '|'.
// A later duplicate key overwrites an earlier one; e.g. "Version | 1.2" gives {"version": "1.2"}.
CfgMap parse_cfg_text(std::string_view text) {
    CfgMap map;
    for (const std::string& raw : split_lines(text)) {
        const std::string line = trim_copy(raw);
        if (line.starts_with("#")) {
            continue;
        }
        const auto bar = line.find('|');
        if (bar == std::string::npos) {
            continue;
        }
        map[lower_copy(trim_copy(std::string_view(line).substr(0, bar)))] =
            trim_copy(std::string_view(line).substr(bar + 1));
    }
    return map;
}

// Returns none only when the file does not exist. An unreadable file gives an empty map, so
// item_from_folder still counts the file as present when it sets has_beta.
std::optional<CfgMap> parse_cfg(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return std::nullopt;
    }
    const auto bytes = read_file(file);
    if (!bytes) {
        return CfgMap{};
    }
    // The decoders run in this order; the reordering below only changes which one is tried first.
    std::vector<std::function<std::string(std::string_view)>> decoders = {utf8_lossy, utf16_lossy,
                                                                          latin1_to_utf8};
    // A UTF-16 file announces itself by its byte-order mark; try that reading first.
    if (bytes->starts_with("\xFF\xFE") || bytes->starts_with("\xFE\xFF")) {
        std::swap(decoders[0], decoders[1]);
    }
    for (const auto& decode : decoders) {
        const std::string text = decode(*bytes);
        // The next decoder is tried when this one yields nothing, or more than 10 characters with
        // no bar at all. It is also tried when parsing finds no keys.
        if (text.empty() || (text.find('|') == std::string::npos && text.size() > 10)) {
            continue;
        }
        CfgMap map = parse_cfg_text(text);
        if (!map.empty()) {
            return map;
        }
    }
    // The file exists but no reading produced keys, so the result is an empty map rather than
    // none.
    return CfgMap{};
}

std::string skunk_base_url(const std::string& module) {
    if (module.ends_with("/")) {
        return module;
    }
    if (lower_copy(module).ends_with(".cfg")) {
        return module.substr(0, module.rfind('/') + 1);
    }
    return module + "/";
}

// The keys mirror the SkunkItem fields; cfg_data becomes a JSON object of strings.
nlohmann::json skunk_item_json(const SkunkItem& item) {
    return {{"id", item.id},
            {"name", item.name},
            {"local_version", item.local_version},
            {"path", item.path},
            {"is_beta", item.is_beta},
            {"has_beta", item.has_beta},
            {"category", item.category},
            {"cfg_data", item.cfg_data}};
}

std::optional<BranchArchive> branch_archive_for(const std::string& base_url,
                                                const std::string& web_host,
                                                const std::string& raw_host) {
    // Only base URLs whose host equals the configured web host or raw host qualify; an empty
    // configured host never matches.
    const std::string host = host_of(base_url);
    const bool on_web = !web_host.empty() && host == host_of(web_host);
    const bool on_raw = !raw_host.empty() && host == host_of(raw_host);
    if (host.empty() || (!on_web && !on_raw)) {
        return std::nullopt;
    }
    // Keeps only the path part, from the first slash after the host, without query or fragment.
    std::string_view path(base_url);
    if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
        path.remove_prefix(scheme + 3);
    }
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (const auto query = path.find_first_of("?#"); query != std::string_view::npos) {
        path = path.substr(0, query);
    }
    // Only non-empty segments are kept, so leading, trailing and doubled slashes add none.
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            segments.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    // At least an owner and a repository segment are needed.
    if (segments.size() < 2) {
        return std::nullopt;
    }
    // Without a recognised branch form, "main" is used with an empty subpath, because sub_from
    // equals the segment count.
    std::string branch = "main";
    std::size_t sub_from = segments.size();
    const auto refs_heads = [&] {
        return segments.size() >= 5 && segments[2] == "refs" && segments[3] == "heads";
    };
    // Web host forms: "/o/r/raw/<branch>/..." or "/o/r/refs/heads/<branch>/..."; e.g.
    // ".../o/r/raw/dev/pkg/" gives branch "dev" and subpath "pkg".
    if (on_web) {
        if (segments.size() >= 4 && segments[2] == "raw") {
            branch = segments[3];
            sub_from = 4;
        } else if (refs_heads()) {
            branch = segments[4];
            sub_from = 5;
        }
    } else if (refs_heads()) {
        branch = segments[4];
        sub_from = 5;
    } else if (segments.size() >= 3) {
        branch = segments[2];
        sub_from = 3;
    }
    std::string web = web_host;
    // The web host may be configured without a scheme; https is assumed then.
    if (web.find("://") == std::string::npos) {
        web = "https://" + web;
    }
    BranchArchive result;
    result.archive_url = without_trailing_slash(web) + "/" + segments[0] + "/" + segments[1] +
                         "/archive/refs/heads/" + branch + ".zip";
    // The remaining segments are joined with "/" and carry no outer slashes.
    for (std::size_t i = sub_from; i < segments.size(); ++i) {
        result.subpath += (result.subpath.empty() ? "" : "/") + segments[i];
    }
    return result;
}

// debug_mode is kept as a raw pointer and read on every debug() call, so when it is given it must
// outlive the manager.
SkunkcraftsManager::SkunkcraftsManager(const DeploymentConfig& deployment,
                                       const std::atomic<bool>* debug_mode)
    : deployment_(deployment),
      http_(addon_http_options(deployment, "KVNT-Server/Updater")),
      debug_mode_(debug_mode) {}

std::optional<SkunkItem> SkunkcraftsManager::item_from_folder(const fs::path& folder,
                                                              const std::string& category) const {
    const auto stable = parse_cfg(folder / SKUNK_CFG);
    const auto beta = parse_cfg(folder / SKUNK_BETA_CFG);
    // A cfg that exists but holds no keys counts as missing for this test.
    const bool stable_keys = stable && !stable->empty();
    const bool beta_keys = beta && !beta->empty();
    if (!stable_keys && !beta_keys) {
        return std::nullopt;
    }
    const auto disabled_of = [](const std::optional<CfgMap>& map) {
        if (!map) {
            return std::string();
        }
        const auto it = map->find("disabled");
        return it == map->end() ? std::string() : lower_copy(it->second);
    };
    const std::string s = disabled_of(stable);
    const std::string b = disabled_of(beta);
    const auto is_flag = [](const std::string& v) { return v == "true" || v == "false"; };
    SkunkItem item;
    // Beta support needs both files to exist, even empty ones, and at least one of them with a
    // disabled value of true or false, in any case.
    item.has_beta = stable && beta && (is_flag(s) || is_flag(b));
    // Beta is active when the beta cfg says "disabled|false" or the stable cfg says
    // "disabled|true".
    item.is_beta = item.has_beta && (b == "false" || s == "true");
    const CfgMap empty;
    // The active channel's map is applied last, so its keys win and the other map only supplies
    // missing keys.
    const CfgMap& base = item.is_beta ? (stable ? *stable : empty) : (beta ? *beta : empty);
    const CfgMap& over = item.is_beta ? (beta ? *beta : empty) : (stable ? *stable : empty);
    item.cfg_data = base;
    for (const auto& [key, value] : over) {
        item.cfg_data[key] = value;
    }
    // Without a module line there is nothing to check against, so the folder yields no item.
    const auto module = item.cfg_data.find("module");
    if (module == item.cfg_data.end() || module->second.empty()) {
        return std::nullopt;
    }
    const std::string folder_name = folder.filename().string();
    // std::hash of a string is only guaranteed to be stable within one run of the program, so ids
    // may differ between runs.
    item.id =
        "skunk_" + folder_name + "_" + std::to_string(std::hash<std::string>{}(folder.string()));
    const auto name = item.cfg_data.find("name");
    item.name = name != item.cfg_data.end() && !name->second.empty() ? name->second : folder_name;
    const auto version = item.cfg_data.find("version");
    // The fallback "0.0" lets a cfg without a version still be compared with the remote one.
    item.local_version =
        version != item.cfg_data.end() && !version->second.empty() ? version->second : "0.0";
    item.path = folder.string();
    item.category = category;
    if (debug()) {
        log_line("Skunkcrafts: Found '{}' at {}", item.name, item.path);
        log_line("  - Configs: Stable={}, Beta={}", stable_keys ? "Yes" : "No",
                 beta_keys ? "Yes" : "No");
        log_line("  - Logic: {}, Mode: {}, Local Version: {}",
                 item.has_beta ? "[BETA SUPPORTED]" : "[NO BETA]",
                 item.is_beta ? "BETA ACTIVE" : "STABLE", item.local_version);
    }
    return item;
}

SkunkScan SkunkcraftsManager::find_all_skunk_items(const fs::path& xplane_folder) const {
    SkunkScan scan;
    std::error_code ec;
    // An empty or missing simulator folder gives an empty scan without logging.
    if (xplane_folder.empty() || !fs::is_directory(xplane_folder, ec)) {
        return scan;
    }
    const fs::path plugins = xplane_folder / "Resources" / "plugins";
    try {
        if (fs::is_directory(plugins, ec)) {
            // Plugins are looked for one level deep only, with no recursion.
            for (const auto& folder : sorted_subfolders(plugins)) {
                if (has_cfg(folder)) {
                    if (auto item = item_from_folder(folder, "Plugin")) {
                        scan.plugins.push_back(std::move(*item));
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        log_line("Error scanning {}: {}", plugins.string(), e.what());
    }
    // Walks every subfolder, including those below a folder that already gave an item. The
    // category depends on whether "Aircraft" (case-sensitive) appears anywhere in the full path.
    const auto walk_tree = [&](const fs::path& top) {
        const std::function<void(const fs::path&)> walk = [&](const fs::path& folder) {
            if (has_cfg(folder)) {
                const std::string category =
                    folder.string().find("Aircraft") != std::string::npos ? "Aircraft" : "Scenery";
                if (auto item = item_from_folder(folder, category)) {
                    (category == "Aircraft" ? scan.aircraft : scan.scenery)
                        .push_back(std::move(*item));
                }
            }
            for (const auto& sub : sorted_subfolders(folder)) {
                walk(sub);
            }
        };
        // An exception anywhere in one tree ends that tree's walk and keeps the items already
        // found; the other tree is still walked.
        try {
            if (fs::is_directory(top, ec)) {
                walk(top);
            }
        } catch (const std::exception& e) {
            log_line("Error scanning {}: {}", top.string(), e.what());
        }
    };
    walk_tree(xplane_folder / "Aircraft");
    walk_tree(xplane_folder / "Custom Scenery");
    return scan;
}

std::vector<SkunkItem> SkunkcraftsManager::find_plugins(const fs::path& xplane_folder) const {
    return find_all_skunk_items(xplane_folder).plugins;
}

// Enabling beta writes "disabled|false" to the beta cfg and "disabled|true" to the stable one.
// Missing files are skipped and write failures are only logged, so the result is always true.
bool SkunkcraftsManager::toggle_beta(const fs::path& folder, bool enable_beta) const {
    set_disabled(folder / SKUNK_BETA_CFG, !enable_beta);
    set_disabled(folder / SKUNK_CFG, enable_beta);
    return true;
}

SkunkUpdateCheck SkunkcraftsManager::check_for_update(const SkunkItem& item) const {
    const auto module = item.cfg_data.find("module");
    if (module == item.cfg_data.end() || module->second.empty()) {
        return {};
    }
    const std::string base = skunk_base_url(module->second);
    // The active channel's cfg is fetched first; other_name is the one used later to fill in a
    // missing version.
    const std::string first_name(item.is_beta ? SKUNK_BETA_CFG : SKUNK_CFG);
    std::string other_name(item.is_beta ? SKUNK_CFG : SKUNK_BETA_CFG);
    std::string body;
    try {
        HttpResponse reply = http_.get(base + first_name, {}, CFG_TIMEOUT);
        // A beta item whose beta cfg is missing on the server (404) falls back to the stable cfg.
        // other_name then points at the beta file, the one not yet read.
        if (reply.ok && reply.status == 404 && item.is_beta) {
            reply = http_.get(base + std::string(SKUNK_CFG), {}, CFG_TIMEOUT);
            other_name = SKUNK_BETA_CFG;
        }
        // A transport failure or any status other than 200 is logged and gives the default result:
        // no update and no repair.
        if (!reply.ok) {
            throw std::runtime_error(reply.error);
        }
        if (reply.status != 200) {
            throw std::runtime_error("HTTP " + std::to_string(reply.status));
        }
        body = utf8_lossy(reply.body);
    } catch (const std::exception& e) {
        log_line("Failed to check update for {}: {}", item.name, e.what());
        return {};
    }
    try {
        CfgMap remote = parse_cfg_text(body);
        // try_emplace only adds keys that are still missing, so the first cfg's values are kept.
        if (remote.find("version") == remote.end()) {
            if (const auto other = fetch_text(base + other_name, LIST_TIMEOUT, true)) {
                for (auto& [key, value] : parse_cfg_text(*other)) {
                    remote.try_emplace(key, value);
                }
            }
        }
        const auto version = remote.find("version");
        const std::string published = version == remote.end() ? std::string() : version->second;
        // Any difference counts as an update, not only a higher version; e.g. local "1.3" and
        // remote "1.2" still report one.
        if (!published.empty() && published != item.local_version) {
            return {true, published, base, false};
        }
        // The repair check runs only when the versions match or no version is published; a
        // malformed size list thrown from it is caught below.
        return {false, published, base, needs_repair(item, base)};
    } catch (const std::exception& e) {
        log_line("Error parsing remote data for {}: {}", item.name, e.what());
        return {};
    }
}

// Returns true at the first missing or wrongly sized file in the size list, or at the first
// missing once-list file. A list that cannot be fetched is skipped.
bool SkunkcraftsManager::needs_repair(const SkunkItem& item, const std::string& base) const {
    const fs::path folder = item.path;
    if (const auto sizes = fetch_text(base + std::string(SKUNK_SIZES), LIST_TIMEOUT, true)) {
        for (const auto& [rel, expected] : parse_sizes_list(*sizes)) {
            const auto local = confined_path(folder, rel);
            if (!local) {
                // Never written by an update either, so it cannot be repaired.
                continue;
            }
            std::error_code ec;
            if (!fs::is_regular_file(*local, ec)) {
                return true;
            }
            // -1 means any size, so only the file's existence is checked.
            if (expected != -1) {
                const auto size = fs::file_size(*local, ec);
                // A size that cannot be read counts as needing a repair.
                if (ec || static_cast<long long>(size) != expected) {
                    return true;
                }
            }
        }
    }
    if (const auto once = fetch_text(base + std::string(SKUNK_ONCE), LIST_TIMEOUT, true)) {
        for (const std::string& raw : split_lines(*once)) {
            const std::string line = trim_copy(raw);
            // Blank and '#' lines are skipped; for once-list files only existence matters, not
            // size.
            if (line.empty() || line.starts_with("#")) {
                continue;
            }
            const auto local = confined_path(folder, line);
            std::error_code ec;
            if (local && !fs::exists(*local, ec)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace korvane
