// The self-move's destination, kept clear of the boot loader's device tree and initrd, which
// loaders put above the kernel, where the move goes. Runs before the global-offset-table
// fix-up on the start-up's stack (its strings relative to the program counter), and reads
// "/chosen" only of a tree that passed the structure check.

#include "boot_data.h"

#include <libfdt.h>

#include "korva/byte_order.h"
#include "korva/constants.h"
#include "korva/fdt_check.h"

namespace {

constexpr uint32_t HIGHEST_DEST = 0xFFFFFF00;  // past any extent's room below 4 GiB

struct Range {
    uint64_t start;
    uint64_t end;  // exclusive; start == end: nothing
};

// A 4- or 8-byte big-endian value of "/chosen", or false. (Not cloned: a clone's stack-usage
// entry loses its name, and check-stack needs it.)
[[gnu::noclone]] bool chosen_value(const void* tree, int chosen, const char* name,
                                   uint64_t* value)
{
    int len = 0;
    const uint8_t* p = static_cast<const uint8_t*>(fdt_getprop(tree, chosen, name, &len));
    if (p == nullptr)
        return false;
    if (len == 4)
        *value = load_be32(p);
    else if (len == 8)
        *value = static_cast<uint64_t>(load_be32(p)) << 32 | load_be32(p + 4);
    else
        return false;
    return true;
}

Range initrd_range(const void* tree)
{
    const int chosen = fdt_path_offset(tree, "/chosen");
    uint64_t start = 0, end = 0;
    if (chosen < 0 || !chosen_value(tree, chosen, "korva,initrd-start", &start) ||
        !chosen_value(tree, chosen, "korva,initrd-end", &end) || end <= start)
        return {0, 0};
    return {start, end};
}

// dest, or the first multiple of 256 above r when [dest, dest + extent) overlaps it.
uint64_t clear_of(uint64_t dest, uint64_t extent, Range r)
{
    if (r.start < r.end && r.start < dest + extent && dest < r.end)
        return (r.end + MOVE_ALIGN - 1) & ~static_cast<uint64_t>(MOVE_ALIGN - 1);
    return dest;
}

}  // namespace

extern "C" {

uint32_t move_destination(uint32_t dest, uint32_t extent, const void* tree)
{
    if (!tree_is_sound(tree, TREE_ROOM_UNKNOWN))
        return dest;
    const uint64_t at = reinterpret_cast<uintptr_t>(tree);
    const Range tree_range = {at, at + fdt_totalsize(tree)};
    const Range initrd = initrd_range(tree);
    // Each step leaves the range it steps over below the destination, and the destination
    // only rises: over the tree, the initrd and the tree again, it is clear of both.
    uint64_t d = clear_of(dest, extent, tree_range);
    d = clear_of(d, extent, initrd);
    d = clear_of(d, extent, tree_range);
    return d > HIGHEST_DEST ? HIGHEST_DEST : static_cast<uint32_t>(d);
}
}
