// The boot loader's data that the self-move must spare: its device tree and the initrd that
// the tree's "/chosen" names.
#pragma once

#include <stdint.h>

extern "C" {

// Where the moved image goes: `dest` (a multiple of 256 above the kernel's end), unless
// [dest, dest + extent) would overlap the device tree at `tree` ([tree, tree + totalsize),
// when it is a sound tree) or the initrd range ["korva,initrd-start", "korva,initrd-end") of
// its "/chosen" (each a 4- or 8-byte big-endian value; anything else names no initrd): then
// the lowest place above whichever of them lie in the way, rounded up to 256 bytes. A place
// that would pass 4 GiB comes back as 0xFFFFFF00, which the caller's bound refuses.
// Runs before the global-offset-table fix-up, like mem_start_from_dt.
uint32_t move_destination(uint32_t dest, uint32_t extent, const void* tree);
}
