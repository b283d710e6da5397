// Network thread. The body of the network thread: builds the server on an event loop, puts
// the periodic tasks on it in start order and runs the start sequence and the status loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

namespace korvane {

class Server;
class State;
class SettingsStore;
class DeploymentConfig;
class FrameFanout;
struct XPlaneLinkContext;

// What the X-Plane link's tasks get from the server (incl. the "prereq_status" source).
XPlaneLinkContext xplane_link_context(Server& server);

void register_periodic_tasks(Server& server);
// Puts every client command handler, by concern, into the server's dispatch table.
// `fanout` serves the texture frames of every subscribing client (none: the link keeps its
// handler).
void register_command_handlers(Server& server, const std::shared_ptr<FrameFanout>& fanout = {});

struct NetworkCallbacks {
    // Called once the server exists, before the loop runs (e.g. to hook up stop signals).
    std::function<void(Server&)> on_built;
    // Called when the start sequence and status loop end; `started` is false when a required
    // port could not be bound.
    std::function<void(bool started)> on_finished;
};

// Runs `loop` (storing it in the state record's LOOP meanwhile) until every task has ended.
// Returns 0 after a normal stop, 1 when a required port could not be bound.
int run_asyncio_loop(boost::asio::io_context& loop, State& state, const SettingsStore& settings,
                     const DeploymentConfig& deployment, const NetworkCallbacks& callbacks = {});

}  // namespace korvane
