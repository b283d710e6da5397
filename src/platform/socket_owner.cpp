// The /proc/net table format is plain text; parsing it needs no Linux, so it is built and
// tested everywhere.
#include "platform/socket_owner.hpp"

#include <charconv>

namespace korvane::platform {
namespace {

// Splits on runs of spaces, tabs and carriage returns, so alignment padding never yields empty
// fields; a blank line gives no fields, and "  0: 0100007F:1F90" gives {"0:", "0100007F:1F90"}.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const auto start = line.find_first_not_of(" \t\r", pos);
        if (start == std::string_view::npos) {
            break;
        }
        auto end = line.find_first_of(" \t\r", start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        fields.push_back(line.substr(start, end - start));
        pos = end;
    }
    return fields;
}

// Succeeds only when the whole text is a number in `base` that fits `T`: empty text, trailing
// characters ("1F90x") and out-of-range values all give false.
template <class T>
bool parse_number(std::string_view text, int base, T& out) {
    if (text.empty()) {
        return false;
    }
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && ptr == text.data() + text.size();
}

bool is_hex(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == text.npos;
}

// "0100007F:1F90" (IPv4, 8 hex digits) or 32 hex digits for IPv6, then a 4-digit hex port.
bool parse_endpoint(std::string_view text, std::uint16_t& port) {
    // Checks the address only for its shape and keeps just the port: "0100007F:1F90" passes and
    // sets `port` to 0x1F90, which is 8080.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string_view address = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if ((address.size() != 8 && address.size() != 32) || !is_hex(address) ||
        port_text.size() != 4 || !is_hex(port_text)) {
        return false;
    }
    return parse_number(port_text, 16, port);
}

}  // namespace

std::vector<ProcNetSocket> parse_proc_net_table(std::string_view text) {
    // Row: "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ..."
    constexpr std::size_t local_field = 1;
    constexpr std::size_t remote_field = 2;
    constexpr std::size_t state_field = 3;
    constexpr std::size_t inode_field = 9;

    std::vector<ProcNetSocket> rows;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const auto fields = split_fields(text.substr(pos, end - pos));
        // When the last line has no newline, `end` is the text size, so `pos` passes the end and
        // the loop stops.
        pos = end + 1;

        // Rows need at least ten fields and a first field like "0:"; the header's first field "sl"
        // has no colon, so it is skipped here.
        if (fields.size() <= inode_field || fields[0].size() < 2 || !fields[0].ends_with(':')) {
            continue;
        }
        ProcNetSocket row;
        unsigned slot = 0;
        // The slot number is parsed only to confirm the row's shape and is then discarded.
        if (!parse_number(fields[0].substr(0, fields[0].size() - 1), 10, slot) ||
            !parse_endpoint(fields[local_field], row.local_port) ||
            !parse_endpoint(fields[remote_field], row.remote_port) ||
            fields[state_field].size() != 2 || !parse_number(fields[state_field], 16, row.state) ||
            !parse_number(fields[inode_field], 10, row.inode)) {
            continue;
        }
        rows.push_back(row);
    }
    return rows;
}

// Datagram rows always count; stream rows count only when listening, or when closed with no remote
// port, which marks a bound but unconnected socket.
bool holds_local_port(const ProcNetSocket& socket, SocketKind kind) {
    if (kind == SocketKind::Datagram) {
        return true;  // any bound datagram socket takes its port
    }
    return socket.state == TCP_STATE_LISTEN ||
           (socket.state == TCP_STATE_CLOSE && socket.remote_port == 0);
}

}  // namespace korvane::platform
