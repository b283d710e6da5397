#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/state.hpp"
#include "platform/instance.hpp"

namespace korvane {

bool enforce_single_instance(State& state, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(SINGLE_INSTANCE_HOST).c_str(), &addr.sin_addr);
    // No SO_REUSEADDR and no listen: the bound port itself is the lock.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    state.SINGLE_INSTANCE_SOCKET = std::shared_ptr<void>(
        reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)),
        [](void* p) { ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(p))); });
    return true;
}

// Start at login is a Windows feature; elsewhere it is always off.
bool is_autostart_enabled() {
    return false;
}

void set_autostart(bool) {}

}  // namespace korvane
