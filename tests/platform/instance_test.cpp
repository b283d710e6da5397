/*
 * Checks that only one State at a time can hold the single-instance loopback port, and that
 * autostart stays off on this platform.
 */
#include "platform/instance.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/state.hpp"

namespace korvane {
namespace {

// Binds port 0 so the kernel picks a free loopback port, then closes the socket and returns that
// port for the test to reuse.
std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(SingleInstance, SecondHolderIsRefusedUntilTheFirstIsGone) {
    const std::uint16_t port = free_loopback_port();
    auto first = std::make_unique<State>("a");
    State second("b");
    ASSERT_TRUE(enforce_single_instance(*first, port));
    EXPECT_NE(first->SINGLE_INSTANCE_SOCKET, nullptr);
    EXPECT_FALSE(enforce_single_instance(second, port));
    EXPECT_EQ(second.SINGLE_INSTANCE_SOCKET, nullptr);

    // Destroying the State frees the port, so the second State can now take it.
    first.reset();  // the process of the first instance ends
    EXPECT_TRUE(enforce_single_instance(second, port));
}

TEST(Autostart, IsAWindowsFeatureOnly) {
    set_autostart(true);
    EXPECT_FALSE(is_autostart_enabled());
}

}  // namespace
}  // namespace korvane
