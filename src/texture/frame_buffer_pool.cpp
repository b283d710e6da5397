/*
 * Recycles byte vectors for received frames instead of allocating a new one per frame. acquire
 * takes the most recently returned idle buffer whose capacity fits, or else the newest idle one,
 * or else a new one, and resizes it. The returned shared_ptr's deleter hands the vector to
 * release. release keeps it only when it is within largest_kept_ and the idle list has room. The
 * deleter holds only a weak pointer, so a buffer that outlives its pool is deleted instead.
 */
#include "texture/frame_buffer_pool.hpp"

#include <algorithm>

namespace korvane {

std::shared_ptr<FrameBufferPool> FrameBufferPool::create(std::size_t keep,
                                                         std::size_t largest_kept) {
    return std::shared_ptr<FrameBufferPool>(new FrameBufferPool(keep, largest_kept));
}

std::shared_ptr<std::vector<std::uint8_t>> FrameBufferPool::acquire(std::size_t size) {
    std::unique_ptr<std::vector<std::uint8_t>> buffer;
    {
        std::lock_guard lock(mutex_);
        // The most recently returned buffer that is large enough: its pages are still warm.
        const auto fits = std::find_if(idle_.rbegin(), idle_.rend(),
                                       [&](const auto& b) { return b->capacity() >= size; });
        if (fits != idle_.rend()) {
            buffer = std::move(*fits);
            // std::next(fits).base() is the forward iterator to the same element; base() alone
            // would point one past it.
            idle_.erase(std::next(fits).base());
        } else if (!idle_.empty()) {
            // A buffer too small for the request is still reused: resize below grows it.
            buffer = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!buffer) {
        buffer = std::make_unique<std::vector<std::uint8_t>>();
    }
    buffer->resize(size);  // fills only what grows past its previous size
    std::weak_ptr<FrameBufferPool> pool = weak_from_this();
    return {buffer.release(), [pool](std::vector<std::uint8_t>* returned) {
                if (auto owner = pool.lock()) {
                    owner->release(returned);
                } else {
                    delete returned;
                }
            }};
}

void FrameBufferPool::release(std::vector<std::uint8_t>* buffer) {
    std::unique_ptr<std::vector<std::uint8_t>> owned(buffer);
    if (owned->capacity() > largest_kept_) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) {
        idle_.push_back(std::move(owned));
    }
}

std::size_t FrameBufferPool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace korvane
