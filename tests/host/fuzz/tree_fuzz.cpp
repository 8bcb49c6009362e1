// libFuzzer target on the RAM-start check (and so on the structure check in front of the
// device-tree library). The tree lies in an allocation of exactly the size its header gives,
// since a tree in RAM has no other bound: any read past totalsize is an ASan report, any walk
// that never ends a libFuzzer time-out. A tree that passes the check is also copied with
// fdt_open_into, as the UEFI stub copies the tree it was given.
//
// make check runs it for 20 seconds from seeds made by dtc (ctest entry tree_fuzz_short).
// A longer run, from the build tree:
//   build/host/tests/host/fuzz/tree_fuzz -max_total_time=3600 -timeout=10 -jobs=8 -workers=8 \
//       build/host/tests/host/fuzz/corpus build/host/tests/host/fuzz/seeds

#include <libfdt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "korva/fdt_check.h"
#include "mem_start.h"

namespace {

constexpr uint32_t LARGEST_ALLOCATION = 1u << 20;

uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return -1;
    // The input's bytes, cut or zero-filled to the header's totalsize; a totalsize too large
    // to allocate is replaced by the input's size.
    uint32_t total = be32(data + 4);
    const bool rewrite = total < 8 || total > LARGEST_ALLOCATION;
    if (rewrite)
        total = static_cast<uint32_t>(size);
    uint8_t* tree = static_cast<uint8_t*>(std::malloc(total));
    std::memset(tree, 0, total);
    std::memcpy(tree, data, size < total ? size : total);
    if (rewrite) {
        tree[4] = static_cast<uint8_t>(total >> 24);
        tree[5] = static_cast<uint8_t>(total >> 16);
        tree[6] = static_cast<uint8_t>(total >> 8);
        tree[7] = static_cast<uint8_t>(total);
    }

    const bool sound = tree_is_sound(tree, total);
    if (tree_is_sound(tree, TREE_ROOM_UNKNOWN) != sound)
        std::abort();  // with the exact room, the header's totalsize is the same bound
    const uint32_t guess = 0x08000000;
    const uint32_t start = mem_start_from_dt(guess, tree);
    if (!sound && start != guess)
        std::abort();  // a refused tree must leave the guess
    if (sound) {
        const int room = static_cast<int>(total) * 2 + 1024;
        void* copy = std::malloc(static_cast<size_t>(room));
        if (fdt_open_into(tree, copy, room) == 0 && fdt_check_header(copy) != 0)
            std::abort();
        std::free(copy);
    }
    std::free(tree);
    return 0;
}
