// Frame buffers come back for reuse once every holder let go, within the pool's bounds.
#include "texture/frame_buffer_pool.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(FrameBufferPool, ReusesABufferOnlyAfterItsLastHolderLetGo) {
    const auto pool = FrameBufferPool::create(2);
    auto first = pool->acquire(200'000);
    ASSERT_EQ(first->size(), 200'000U);
    const std::uint8_t* storage = first->data();
    auto shared = first;  // a second holder, as when a frame waits for two clients
    first.reset();
    EXPECT_EQ(pool->idle(), 0U);
    auto other = pool->acquire(100);  // the held buffer must not be handed out again
    EXPECT_NE(other->data(), storage);
    shared.reset();
    EXPECT_EQ(pool->idle(), 1U);
    const auto again = pool->acquire(150'000);  // smaller: fits the returned one
    EXPECT_EQ(again->data(), storage);
    EXPECT_EQ(again->size(), 150'000U);
}

TEST(FrameBufferPool, KeepsBoundedNumberAndSizeAndOutlivesThePool) {
    auto pool = FrameBufferPool::create(2, 1024);
    {
        std::vector<std::shared_ptr<std::vector<std::uint8_t>>> held;
        for (int i = 0; i < 5; ++i) {
            held.push_back(pool->acquire(512));
        }
        held.push_back(pool->acquire(4096));  // larger than the pool keeps
    }
    EXPECT_EQ(pool->idle(), 2U);
    auto survivor = pool->acquire(10);
    pool.reset();
    survivor->assign(10, 7);  // still usable; freed normally when let go
    survivor.reset();
}

}  // namespace
}  // namespace korvane
