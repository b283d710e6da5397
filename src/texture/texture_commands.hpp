// Network thread. The clients' texture capture commands: window subscriptions with the delayed
// stop of the bridge link, the window list, manual texture mode, gallery scans, quality and the
// automatic cutting of the 2D panel into windows. A handler's failure reaches the dispatcher,
// which logs it; the auto-segmentation logs its own failures after the image is found.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/state.hpp"
#include "texture/texture_frame.hpp"

namespace korvane {

class Server;
class KVNReceiver;

struct TextureCommandOptions {
    // The frame handler a subscribing client installs on the link (the frame fan-out's).
    // Empty: the link keeps whatever handler it has.
    std::function<FrameHandler(const ClientPtr& client)> make_frame_handler;
    // Delay before the link stops once no window is wanted.
    std::chrono::milliseconds grace_period = std::chrono::milliseconds(2000);
    // Time the plug-in gets to write its snapshot, and the pause between stopping the link
    // and asking the plug-in to reload its panel file.
    std::chrono::milliseconds snapshot_wait = std::chrono::milliseconds(2000);
    std::chrono::milliseconds reload_pause = std::chrono::milliseconds(500);
    // The bridge plug-in's folder, or empty (runs on the worker pool). Default: the X-Plane
    // locator.
    std::function<std::filesystem::path()> bridge_folder;
    // Sends one X-Plane command. Default: through the server's X-Plane UDP socket.
    std::function<void(const std::string& command)> send_xplane_command;
};

// Puts "stream_xtexture_start", "stream_xtexture_stop", "xtexture_list_windows",
// "xtexture_set_manual", "xtexture_quality", "xtexture_scan", "xtexture_stop_scan" and
// "xtexture_autoscan" into the server's dispatch table.
void register_texture_commands(Server& server, TextureCommandOptions options = {});

// After a client's clean-up: stops the link when nobody is left to watch, unless clients remain
// and the link has not yet learned its window list (its first connection is still coming up).
void release_texture_link(KVNReceiver* link, bool no_client_left, bool no_window_requested);

// The identifier may name files in the bridge folder: it must be a plain file name.
bool is_plain_file_name(const std::string& name);

}  // namespace korvane
