// Any thread; immutable once built. One panel frame as the bridge link received it: a single
// buffer holding the window-id byte and then the image payload, shared by every WebSocket send
// and sliced (not copied) for the UDP chunks, so a frame is never copied once per client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace korvane {

struct TextureFrame {
    // bytes[0] is the window id's low byte (the WebSocket message's first byte); the payload
    // follows. An empty payload is a heartbeat.
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    // The plug-in's id, which may exceed one byte in gallery scans and manual mode.
    int window_id = 0;

    std::span<const std::uint8_t> payload() const {
        if (!bytes || bytes->empty()) {
            return {};
        }
        return {bytes->data() + 1, bytes->size() - 1};
    }
    // The binary WebSocket message: window-id byte plus payload.
    std::span<const std::uint8_t> message() const {
        if (!bytes) {
            return {};
        }
        return {bytes->data(), bytes->size()};
    }
    bool heartbeat() const { return payload().empty(); }
};

// Called on the bridge reader thread for every image packet that goes past the link.
using FrameHandler = std::function<void(const TextureFrame& frame)>;

}  // namespace korvane
