// The heap window: a bump heap over [heap_start, heap_end) with 4-byte aligned blocks, no
// per-block header and a live-block count. The unpacker takes its state from it; releasing
// the last live block makes the whole window free again.
#pragma once

#include <stdint.h>

extern "C" {

// Zero-data cells (all 0 after the start-up clears the zero data).
extern uint32_t heap_start;       // first byte of the window
extern uint32_t heap_end;         // first byte past the window; 0 = no upper limit
extern uint32_t heap_cursor;      // next free byte; 0 until the first allocation
extern int32_t heap_live_count;   // blocks handed out and not yet released

// Returns a block of `size` bytes, or null. A refused request changes nothing.
void* heap_alloc(uint32_t size);

// Releases one block; memory comes back only when the last live block is released.
void heap_release(void* block);
}
