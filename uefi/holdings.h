// What the UEFI road has obtained on its way to the kernel, in one record. Each step stores
// what it hands over here; a failure gives it all back in one call, newest first, and on
// success all of it stays allocated for the kernel.
#pragma once

#include <stdint.h>

#include "efi/loaded_image.h"
#include "efi/types.h"
#include "random_seed.h"
#include "stub.h"

struct display_info;

// Where the device tree that the boot starts from came from.
enum class tree_origin : uint8_t {
    none,      // no tree: the update step generates one
    files,     // read from "dtb=" files into pages of the stub's own
    firmware,  // the firmware's configuration table: used in place, never freed
};

struct boot_holdings {
    EFI_HANDLE image_handle;
    EFI_LOADED_IMAGE_PROTOCOL* image;

    // In the order the steps obtain them; given back in the reverse order.
    char* cmdline;                        // UTF-8, NUL-terminated, pool memory; or null
    int32_t cmdline_size;                 // its size with the NUL
    display_info* display;                // the published display information, or null
    uint32_t kernel_run_addr;             // where the kernel is unpacked and entered
    uint32_t reserve_addr, reserve_size;  // the kernel's reservation (size 0: none)
    uint32_t tree, tree_size;             // the supplied tree (0 and 0: none)
    tree_origin tree_from;
    uint32_t initrd_addr, initrd_size;    // the initrd (size 0: none)
    seed_step_ranges seed;                // what the seed step wrote (published: stays)
    uint32_t memreserve;                  // the published memory-reservation record, or 0

    // The tree that the update step builds; that step frees it itself when it fails.
    uint32_t new_tree;
    // Set by the update step once boot services have ended: the final memory map that
    // "/chosen" names, and the firmware's array of configuration tables at its physical
    // place (SetVirtualAddressMap then turns the system table's pointer to it virtual).
    uint32_t final_map, final_map_size;
    uint32_t config_tables, config_table_count;

    const void* supplied_tree() const
    {
        return bytes_at(tree);
    }

    // Frees, newest first: the initrd, a tree read from files, the reservation, the display
    // information (withdrawn first), the command line; returns `status`. A firmware tree is
    // never freed, and once ExitBootServices has been called nothing can be withdrawn any
    // more: the display record then stays allocated with the rest.
    EFI_STATUS give_back(EFI_STATUS status);
};
