// Any thread. The discovery datagram that lets client apps find the server; never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// {"type": "xplane_bridge", "name": "<host>", "port": <port>} with ", " and ": " separators,
// non-ASCII characters of the host name as \u escapes.
std::string encode_discovery_datagram(std::string_view host_name, std::uint16_t ws_port);

// The computer's host name as the system reports it ("" when it cannot be read).
std::string local_host_name();

}  // namespace korvane
