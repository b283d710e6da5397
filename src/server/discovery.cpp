/*
 * Builds the discovery datagram and runs two endless server tasks: one broadcasts that datagram
 * over UDP each discovery interval, the other probes the configured WebFMC host and port and keeps
 * the WebFMC flags in the state record. Both loops end only when the server's sleep returns false.
 * The broadcaster gives up for good when its socket or target address cannot be set up, but keeps
 * going after failed sends. The WebFMC probe runs only while X-Plane is running; at any other time
 * the detected flag is cleared.
 */
#include "server/discovery.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/logger.hpp"
#include "core/udp_socket.hpp"
#include "server/server.hpp"

namespace korvane {

using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

std::string encode_discovery_datagram(std::string_view host_name, std::uint16_t ws_port) {
    // Written by hand: the clients expect exactly these separators and this member order.
    const std::string name = nlohmann::json(std::string(host_name))
                                 .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return fmt::format("{{\"type\": \"xplane_bridge\", \"name\": {}, \"port\": {}}}", name,
                       ws_port);
}

std::string local_host_name() {
    boost::system::error_code ec;
    std::string name = asio::ip::host_name(ec);
    // On error the name is empty, so the datagram still goes out with "name": "".
    return ec ? std::string() : name;
}

asio::awaitable<void> Server::discovery_broadcaster() {
    std::unique_ptr<UdpSocket> socket;
    asio::ip::udp::endpoint target;
    // A failure here ends the task with one log line and no retry.
    try {
        socket =
            std::make_unique<UdpSocket>(loop_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        socket->enable_broadcast();
        target = asio::ip::udp::endpoint(asio::ip::make_address_v4(config_.discovery_address),
                                         config_.discovery_port);
    } catch (const std::exception& e) {
        log_line("[Discovery] Cannot start the discovery broadcast to {}:{}: {}",
                 config_.discovery_address, config_.discovery_port, e.what());
        co_return;
    }
    const std::string datagram = encode_discovery_datagram(local_host_name(), config_.ws_port);
    log_line("Discovery broadcast active (port {})", config_.discovery_port);
    // GCC 12 miscompiles co_await inside conditions, so every awaited result gets a name.
    bool running = true;
    while (running) {
        socket->send_to(datagram, target);  // no network, or broadcast refused: try again later
        // A false result from sleep ends the broadcast.
        running = co_await sleep(config_.discovery_interval);
    }
}

asio::awaitable<bool> Server::check_webfmc() {
    asio::ip::tcp::socket socket(loop_);
    asio::steady_timer timeout(loop_, config_.webfmc_probe_timeout);
    boost::system::error_code address_ec;
    const auto address = asio::ip::make_address(config_.webfmc_host, address_ec);
    if (address_ec) {
        co_return false;
    }
    const asio::ip::tcp::endpoint endpoint(address, config_.webfmc_port);
    // The || operator yields a variant: index 0 when the connect finished first, 1 when the timer
    // fired first, and the other operation is cancelled.
    auto result = co_await (socket.async_connect(endpoint, as_tuple(use_awaitable)) ||
                            timeout.async_wait(as_tuple(use_awaitable)));
    // Not found when the timeout won or the connect reported an error.
    if (result.index() != 0 || std::get<0>(std::get<0>(result))) {
        co_return false;
    }
    boost::system::error_code ec;
    // Errors are ignored; the probe only needs to know that the port accepted a connection.
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
    co_return true;
}

asio::awaitable<void> Server::webfmc_discovery() {
    log_line("WebFMC Discovery started");
    bool running = true;
    while (running) {
        bool found = false;
        if (xplane_running()) {
            found = co_await check_webfmc();
        }
        if (found) {
            // Logs only when the flag goes from not detected to detected.
            if (!state_.WEBFMC_DETECTED) {
                log_line("WebFMC Detected on {}:{}", config_.webfmc_host, config_.webfmc_port);
            }
            state_.WEBFMC_IP.set(config_.webfmc_host);
            state_.WEBFMC_DETECTED = true;
        } else {
            state_.WEBFMC_DETECTED = false;
        }
        running = co_await sleep(config_.webfmc_interval);
    }
}

}  // namespace korvane
