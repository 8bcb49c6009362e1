// The structure check of a device tree that came from outside (the boot loader's r2, the
// firmware's configuration table, a "dtb=" file), made once before the device-tree library
// walks it. The library trusts what the tree says about itself: a property length near 2^32
// sends its walk back to the same offset for ever or past the tree, and a block at an offset
// that is not a multiple of 4 makes it load words unaligned, which faults on ARMv7 with the
// MMU off. A tree that passes this check gives the library none of that to trip over.
#pragma once

#include <stdint.h>

// No bound known besides the header's own totalsize (a tree somewhere in RAM).
#define TREE_ROOM_UNKNOWN 0xFFFFFFFFu

extern "C" {

// True when the bytes at `tree` are a device tree whose structure the library can walk
// safely: the tree 4-byte aligned; the magic; totalsize at most `room` (the bytes known to be
// readable there), below 2 GiB and not past the end of the address space; version 16 or
// later and a last compatible version the library knows (17 at most); the header, the
// memory-reservation block (4-byte aligned, ended by its zero entry), the structure block
// (4-byte aligned) and the strings block (ending in a NUL) inside totalsize; in the structure
// block, from a first node on, every token inside it, every node name and property value
// inside it, every property's name offset inside the strings block, properties only inside
// nodes, the nesting balanced and the end token after the one root node.
//
// Reads every byte singly, so a misaligned pointer is refused without a fault; uses a fixed
// few words of stack and reaches no data: it runs before the start-up's global-offset-table
// fix-up and in the UEFI stub. The walk takes one step per token, so its time is bounded by
// totalsize.
bool tree_is_sound(const void* tree, uint32_t room);
}
