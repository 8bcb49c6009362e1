// The RAM-start check against the boot loader's device tree.
#pragma once

#include <stdint.h>

extern "C" {

// The root node's property `name` as a cell count: its first big-endian cell when it holds at
// least 4 bytes, otherwise 1.
uint32_t root_cell_count(const void* tree, const char* name);

// The start of RAM: the guess, when `tree` is no device tree, when its root's cell counts are
// not 1 or 2, or when the first usable memory range (in tree order) that contains the guess
// is found; otherwise the lowest usable start rounded up to 2 MiB. Never fails.
uint32_t mem_start_from_dt(uint32_t mem_start_guess, const void* tree);
}
