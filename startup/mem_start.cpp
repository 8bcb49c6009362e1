// The RAM-start check: the start-up guesses that RAM begins at its running address rounded
// down to 128 MiB and asks the boot loader's device tree whether that guess lies in usable
// memory. Runs before the global-offset-table fix-up on the start-up's stack: it reaches its
// strings relative to the program counter, writes nothing and never fails. The boot loader's
// tree is checked with our own bounded walk before the device-tree library sees it (here, and
// again in the self-move's look at "/chosen"): the library loops for ever or reads past the
// tree on some damaged ones.

#include "mem_start.h"

#include <libfdt.h>

#include "korva/byte_order.h"
#include "korva/fdt_check.h"
#include "korva/string.h"

namespace {

constexpr uint32_t MEM_START_ALIGN = 0x200000;

bool is_memory_node(const void* tree, int node)
{
    int len = 0;
    const char* type = static_cast<const char*>(fdt_getprop(tree, node, "device_type", &len));
    // A value without its terminator inside the property is no "memory".
    return type != nullptr && len > 0 &&
           strnlen(type, static_cast<size_t>(len)) < static_cast<size_t>(len) &&
           strcmp(type, "memory") == 0;
}

}  // namespace

extern "C" {

uint32_t root_cell_count(const void* tree, const char* name)
{
    const int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int len = 0;
    const void* value = fdt_getprop(tree, root, name, &len);
    if (value == nullptr || len < 4)
        return 1;
    return load_be32(static_cast<const uint8_t*>(value));
}

uint32_t mem_start_from_dt(uint32_t mem_start_guess, const void* tree)
{
    // No tree (another kind of parameter block, or none), or a damaged one: the guess stands.
    if (!tree_is_sound(tree, TREE_ROOM_UNKNOWN))
        return mem_start_guess;

    const uint32_t ac = root_cell_count(tree, "#address-cells");
    const uint32_t sc = root_cell_count(tree, "#size-cells");
    if (ac - 1 > 1 || sc - 1 > 1)
        return mem_start_guess;
    const uint32_t entry_bytes = 4 * (ac + sc);

    uint32_t lowest = 0xFFFFFFFF;
    for (int node = fdt_next_node(tree, -1, nullptr); node >= 0;
         node = fdt_next_node(tree, node, nullptr)) {
        if (!is_memory_node(tree, node))
            continue;
        int len = 0;
        const void* ranges = fdt_getprop(tree, node, "korva,usable-memory", &len);
        if (ranges == nullptr)
            ranges = fdt_getprop(tree, node, "reg", &len);
        if (ranges == nullptr || len < 0 || static_cast<uint32_t>(len) / 4 < ac + sc)
            continue;

        const uint8_t* entry = static_cast<const uint8_t*>(ranges);
        const uint8_t* end = entry + (static_cast<uint32_t>(len) & ~3u);
        for (; static_cast<uint32_t>(end - entry) >= entry_bytes; entry += entry_bytes) {
            const uint8_t* size_cells = entry + 4 * ac;
            const uint64_t size = sc == 2 ? static_cast<uint64_t>(load_be32(size_cells)) << 32 |
                                                load_be32(size_cells + 4)
                                          : load_be32(size_cells);
            if (size == 0)
                continue;
            if (ac == 2 && load_be32(entry) != 0)
                continue;  // above 4 GiB
            const uint32_t start = load_be32(entry + 4 * (ac - 1));
            if (start <= mem_start_guess && mem_start_guess < start + size)
                return mem_start_guess;
            if (start < lowest)
                lowest = start;
        }
    }

    if (lowest == 0xFFFFFFFF)
        return mem_start_guess;
    const uint32_t rounded = (lowest + (MEM_START_ALIGN - 1)) & ~(MEM_START_ALIGN - 1);
    // A start in the last 2 MiB below 4 GiB would round up past the address space.
    if (rounded < lowest)
        return mem_start_guess;
    return rounded;
}
}
