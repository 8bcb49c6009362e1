// The bump heap over the heap window: pure 32-bit address arithmetic, so the window can be
// put anywhere in the address space, including its very top.

#include <gtest/gtest.h>

#include <cstdint>

#include "korva/heap.h"

namespace {

struct Heap : ::testing::Test {
    void window(uint32_t start, uint32_t end)
    {
        heap_start = start;
        heap_end = end;
        heap_cursor = 0;
        heap_live_count = 0;
    }
    static uint32_t alloc(uint32_t size)
    {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap_alloc(size)));
    }
};

TEST_F(Heap, BlocksAreFourByteAlignedAndCounted)
{
    window(0x10000, 0x20000);
    EXPECT_EQ(alloc(5), 0x10000u);
    EXPECT_EQ(alloc(0), 0x10008u);  // a zero-byte request is a live block at the aligned cursor
    EXPECT_EQ(alloc(1), 0x10008u);
    EXPECT_EQ(alloc(4), 0x1000Cu);
    EXPECT_EQ(heap_live_count, 4);
    EXPECT_EQ(heap_cursor, 0x10010u);
}

TEST_F(Heap, LastByteOfTheWindowIsNeverHandedOut)
{
    window(0x10000, 0x10100);
    EXPECT_EQ(alloc(0x100), 0u);  // would end exactly at heap_end
    EXPECT_EQ(heap_cursor, 0u);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(alloc(0xFF), 0x10000u);  // one byte less fits
    EXPECT_EQ(alloc(0), 0u);           // the aligned cursor is heap_end itself
}

TEST_F(Heap, RefusalsLeaveCursorAndCountAlone)
{
    struct Case {
        const char* what;
        uint32_t start, end, first, request;
    };
    const Case cases[] = {
        {"2^31 bytes", 0x1000, 0, 0, 0x80000000u},
        {"all ones", 0x1000, 0, 0, 0xFFFFFFFFu},
        {"end wraps past 2^32 - 1", 0xFFFFFF00u, 0, 0x10, 0x7FFFFFFFu},
        {"end wraps to exactly 0", 0xFFFFFF00u, 0, 0x10, 0xF0},
        {"aligned start wraps", 0xFFFFFFF0u, 0, 0xD, 0},
        {"larger than the window", 0x1000, 0x2000, 0x10, 0x1000},
    };
    for (const Case& c : cases) {
        window(c.start, c.end);
        const uint32_t first = alloc(c.first);
        ASSERT_NE(first, 0u) << c.what;
        const uint32_t cursor = heap_cursor;
        EXPECT_EQ(alloc(c.request), 0u) << c.what;
        EXPECT_EQ(heap_cursor, cursor) << c.what;
        EXPECT_EQ(heap_live_count, 1) << c.what;
    }
}

TEST_F(Heap, AfterARefusalSmallRequestsStillSucceed)
{
    // A wrapping request must not leave a wrapped cursor behind from which the next request
    // would hand out a block outside the window.
    window(0xFFFF0000u, 0);
    ASSERT_EQ(alloc(0x100), 0xFFFF0000u);
    EXPECT_EQ(alloc(0x7FFFFFF0u), 0u);
    EXPECT_EQ(alloc(0x10), 0xFFFF0100u);
    EXPECT_EQ(heap_live_count, 2);
}

TEST_F(Heap, NoUpperLimitWhenHeapEndIsZero)
{
    window(0xFFFFF000u, 0);
    EXPECT_EQ(alloc(0xFFE), 0xFFFFF000u);  // ends at 0xFFFFFFFE
    EXPECT_EQ(alloc(1), 0u);               // would end at 2^32: wraps
    EXPECT_EQ(alloc(0), 0u);               // aligned start wraps
}

TEST_F(Heap, MemoryComesBackOnlyWithTheLastRelease)
{
    window(0x8000, 0x18000);
    void* a = heap_alloc(100);
    void* b = heap_alloc(200);
    void* c = heap_alloc(300);
    ASSERT_TRUE(a && b && c);
    heap_release(a);  // any order: the address plays no part
    heap_release(c);
    EXPECT_EQ(heap_live_count, 1);
    EXPECT_EQ(alloc(4), 0x8000u + 100 + 200 + 300);
    heap_release(b);
    heap_release(b);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_cursor, 0x8000u);
    EXPECT_EQ(alloc(8), 0x8000u);
}

TEST_F(Heap, FirstRequestStartsAtAnUnalignedWindowRoundedUp)
{
    window(0x8001, 0x9000);
    EXPECT_EQ(alloc(1), 0x8004u);
    EXPECT_EQ(alloc(0xFF8), 0u);       // would end at 0x9000, heap_end itself
    EXPECT_EQ(alloc(0xFF7), 0x8008u);  // ends on the window's last byte, which stays free
    EXPECT_EQ(alloc(0), 0u);
}

}  // namespace
