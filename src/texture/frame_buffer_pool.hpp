// Any thread. Buffers for received panel frames, handed out again once every holder of a
// frame has let go: a fresh 200 KB buffer per frame means zero-filling it and the allocator
// returning its pages to the system and faulting them in again, which costs more than
// receiving the frame itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace korvane {

class FrameBufferPool : public std::enable_shared_from_this<FrameBufferPool> {
  public:
    // Keeps at most `keep` idle buffers, none larger than `largest_kept` bytes.
    static std::shared_ptr<FrameBufferPool> create(std::size_t keep = 32,
                                                   std::size_t largest_kept = 8 * 1024 * 1024);

    // A buffer of `size` bytes (contents unspecified); it comes back to the pool when the
    // last copy of the pointer is gone, also when that outlives the pool.
    std::shared_ptr<std::vector<std::uint8_t>> acquire(std::size_t size);

    std::size_t idle() const;

  private:
    FrameBufferPool(std::size_t keep, std::size_t largest_kept)
        : keep_(keep), largest_kept_(largest_kept) {}
    void release(std::vector<std::uint8_t>* buffer);

    const std::size_t keep_;
    const std::size_t largest_kept_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> idle_;
};

}  // namespace korvane
