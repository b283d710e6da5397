/*
 * Decides whether one version text is newer than another, and pulls the trailing build number out
 * of a version. split_parts turns a text into a list of number runs and letter runs, after
 * dropping leading v/V and blanks and treating underscores as dots. compare orders two parts, and
 * is_new_version_available walks both lists in step. When a number run overflows, splitting yields
 * nothing, and the two texts are then compared only for inequality.
 */
#include "addons/version_compare.hpp"

#include <cctype>
#include <charconv>
#include <variant>
#include <vector>

namespace korvane {

namespace {

using Part = std::variant<unsigned long long, std::string>;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

// Nothing when a number does not fit: the caller then falls back to plain inequality.
std::optional<std::vector<Part>> split_parts(std::string_view text) {
    // Leading "v"/"V" and blanks, in any mix, go.
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V' ||
                             std::isspace(static_cast<unsigned char>(text.front())) != 0)) {
        text.remove_prefix(1);
    }
    text = trim_blanks(text);
    std::string normalised(text);
    for (char& c : normalised) {
        if (c == '_') {
            c = '.';
        }
    }
    std::vector<Part> parts;
    std::size_t start = 0;
    // This runs one extra round when the text ends in a dot, because start can then equal size;
    // that last piece is empty and adds no part. An empty text gives an empty list.
    while (start <= normalised.size()) {
        std::size_t end = normalised.find('.', start);
        if (end == std::string::npos) {
            end = normalised.size();
        }
        std::string_view piece(normalised.data() + start, end - start);
        start = end + 1;
        while (!piece.empty() && (piece.front() == '#' ||
                                  std::isspace(static_cast<unsigned char>(piece.front())) != 0)) {
            piece.remove_prefix(1);
        }
        piece = trim_blanks(piece);
        std::size_t i = 0;
        // Each piece splits into runs: "2b" gives the number 2 and then the text "b". Characters
        // that are neither digits nor ASCII letters, such as '-', only separate runs.
        while (i < piece.size()) {
            if (is_digit(piece[i])) {
                const std::size_t run = i;
                while (i < piece.size() && is_digit(piece[i])) {
                    ++i;
                }
                unsigned long long value = 0;
                const auto [ptr, ec] = std::from_chars(piece.data() + run, piece.data() + i, value);
                // A run too long for unsigned long long sets an error, which makes the whole split
                // fail.
                if (ec != std::errc{} || ptr != piece.data() + i) {
                    return std::nullopt;
                }
                parts.emplace_back(value);
            } else if (is_letter(piece[i])) {
                const std::size_t run = i;
                while (i < piece.size() && is_letter(piece[i])) {
                    ++i;
                }
                parts.emplace_back(std::string(piece.substr(run, i - run)));
            } else {
                ++i;
            }
        }
    }
    return parts;
}

std::string as_text(const Part& part) {
    if (const auto* number = std::get_if<unsigned long long>(&part)) {
        return std::to_string(*number);
    }
    return std::get<std::string>(part);
}

// <0, 0, >0 like strcmp.
int compare(const Part& a, const Part& b) {
    // A number paired with text is compared as its decimal text, so 10 against "b" compares "10"
    // with "b" and ranks lower.
    const auto* na = std::get_if<unsigned long long>(&a);
    const auto* nb = std::get_if<unsigned long long>(&b);
    if (na != nullptr && nb != nullptr) {
        return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
    }
    // Character codes, so upper case ranks below lower case and letters above digits.
    const int c = as_text(a).compare(as_text(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool starts_with_date_year(std::string_view text) {
    return text.starts_with("2025.") || text.starts_with("2026.");
}

}  // namespace

bool is_new_version_available(std::string_view local, std::string_view remote) {
    if (local.empty() || remote.empty()) {
        return false;
    }
    // A local version starting "2025." or "2026." counts as older than any remote text not
    // starting that way, before any parts are compared.
    if (starts_with_date_year(local) && !starts_with_date_year(remote)) {
        return true;
    }
    const auto local_parts = split_parts(local);
    const auto remote_parts = split_parts(remote);
    if (!local_parts || !remote_parts) {
        return local != remote;
    }
    // The first unequal part decides: local "1.9" against remote "1.10" gives 10 > 9, so the
    // remote is newer. With all common parts equal, the longer list wins, so "1.2.1" is newer than
    // "1.2"; equal lists are not newer.
    const std::size_t common = std::min(local_parts->size(), remote_parts->size());
    for (std::size_t i = 0; i < common; ++i) {
        const int c = compare((*remote_parts)[i], (*local_parts)[i]);
        if (c != 0) {
            return c > 0;
        }
    }
    return remote_parts->size() > local_parts->size();
}

std::optional<long long> build_number(std::string_view version) {
    const auto dot = version.rfind('.');
    std::string_view tail =
        trim_blanks(dot == std::string_view::npos ? version : version.substr(dot + 1));
    // The tail is the part after the last dot, with one leading '+' dropped: "2026.02.28.40" gives
    // 40 and "1.2.+7" gives 7. A tail left empty, or with any non-digit after the number, gives
    // nothing.
    if (!tail.empty() && tail.front() == '+') {
        tail.remove_prefix(1);
    }
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), value);
    if (tail.empty() || ec != std::errc{} || ptr != tail.data() + tail.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace korvane
