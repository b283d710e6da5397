// Network thread. Puts the periodic tasks on the server in the order the start sequence runs
// them; each feature adds its task here, in place.
#pragma once

namespace korvane {

class Server;

void register_periodic_tasks(Server& server);

}  // namespace korvane
