#include "server/network_side.hpp"

#include "server/server.hpp"

namespace korvane {

void register_periodic_tasks(Server& server) {
    server.add_task("discovery broadcaster", [&server] { return server.discovery_broadcaster(); });
    server.add_task("WebFMC detection", [&server] { return server.webfmc_discovery(); });
}

}  // namespace korvane
