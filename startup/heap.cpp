// The bump heap over the heap window.

#include "korva/heap.h"

extern "C" {

uint32_t heap_start;
uint32_t heap_end;
uint32_t heap_cursor;
int32_t heap_live_count;

void* heap_alloc(uint32_t size)
{
    if (size >= 0x80000000u)
        return nullptr;
    const uint32_t cursor = heap_cursor != 0 ? heap_cursor : heap_start;
    const uint32_t block = (cursor + 3u) & ~3u;
    const uint32_t block_end = block + size;
    // A block ends strictly below heap_end (with heap_end 0, below 2^32); a start or an end
    // that wraps past 2^32 - 1 is refused too. The cursor moves only for a block handed out.
    if (block < cursor || block_end < block || block_end > heap_end - 1u)
        return nullptr;
    heap_cursor = block_end;
    ++heap_live_count;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(block));
}

void heap_release(void*)
{
    if (--heap_live_count == 0)
        heap_cursor = heap_start;
}
}
