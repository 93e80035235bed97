/*
 * Runs the arena over a 1024-byte region inside the fixture, so a block's address shows whether it
 * was cut from the region or mapped. Each test gets a new fixture and so starts with nothing used
 * and no latest block. Sizes are chosen around the rounding to 16 bytes and the 16-byte header.
 */
#include "LinuxPlatform/StandIns/MemoryArena.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace velmor {
namespace {

class MemoryArena : public ::testing::Test {
protected:
    alignas(16) unsigned char region[1024];
    velmor_arena arena{region, sizeof region, 0, nullptr};

    bool inRegion(const void* block) const {
        auto* byte = static_cast<const unsigned char*>(block);
        return byte >= region && byte < region + sizeof region;
    }
};

TEST_F(MemoryArena, CutsAlignedBlocksThatDoNotOverlap) {
    auto* a = static_cast<unsigned char*>(velmor_arena_allocate(&arena, 1));
    auto* b = static_cast<unsigned char*>(velmor_arena_allocate(&arena, 40));
    auto* empty = velmor_arena_allocate(&arena, 0);
    ASSERT_TRUE(a && b && empty);
    for (const void* block : {static_cast<const void*>(a), static_cast<const void*>(b), static_cast<const void*>(empty)}) {
        EXPECT_TRUE(inRegion(block));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    }
    EXPECT_GE(b, a + 16);
    // 40 bytes are rounded up to 48, so the next block cannot begin sooner, even one of size 0.
    EXPECT_GE(static_cast<unsigned char*>(empty), b + 48);
}

// The different fill letters show that neither the growth nor the move overwrites the other block.
TEST_F(MemoryArena, GrowsTheLatestBlockInPlaceAndMovesAnEarlierOne) {
    auto* first = static_cast<unsigned char*>(velmor_arena_allocate(&arena, 16));
    std::memset(first, 'a', 16);
    auto* latest = static_cast<unsigned char*>(velmor_arena_allocate(&arena, 16));
    std::memset(latest, 'b', 16);
    EXPECT_EQ(velmor_arena_resize(&arena, latest, 200), latest);
    auto* moved = static_cast<unsigned char*>(velmor_arena_resize(&arena, first, 64));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, first);
    EXPECT_GE(moved, latest + 200);
    EXPECT_EQ(std::vector<unsigned char>(moved, moved + 16), std::vector<unsigned char>(16, 'a'));
    EXPECT_EQ(std::vector<unsigned char>(latest, latest + 16), std::vector<unsigned char>(16, 'b'));
}

TEST_F(MemoryArena, GivesTheLatestBlockBackAndMapsWhatTheRegionCannotHold) {
    void* latest = velmor_arena_allocate(&arena, 100);
    velmor_arena_release(&arena, latest);
    // Getting the same address again shows that the release moved the region's offset back.
    EXPECT_EQ(velmor_arena_allocate(&arena, 100), latest);

    auto* big = static_cast<unsigned char*>(velmor_arena_allocate(&arena, 4000));
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(inRegion(big));
    std::memset(big, 'c', 4000);
    // A block that outgrows the region moves out of it whole.
    auto* grown = static_cast<unsigned char*>(velmor_arena_resize(&arena, latest, 5000));
    ASSERT_NE(grown, nullptr);
    EXPECT_FALSE(inRegion(grown));
    velmor_arena_release(&arena, grown);
    velmor_arena_release(&arena, big);
    // Adding 15 to this size for the rounding would wrap to 6, so it must be refused before that
    // sum.
    EXPECT_EQ(velmor_arena_allocate(&arena, SIZE_MAX - 8), nullptr);
    EXPECT_EQ(velmor_arena_resize(&arena, latest, SIZE_MAX - 8), nullptr);
}

}  // namespace
}  // namespace velmor
