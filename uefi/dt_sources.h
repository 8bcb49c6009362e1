// Where the kernel's device tree comes from on the UEFI road: files named by "dtb=" in the
// load options (option_files.h), the firmware's configuration table, or none. Every tree the
// boot is given passes check_supplied_tree before the device-tree library walks it.
#pragma once

#include <stdint.h>

#include "efi/types.h"

// Why a supplied tree was refused.
enum class tree_fault : uint8_t {
    none,
    header,     // the header or the structure is not that of a tree the library can walk
    truncated,  // its totalsize reaches beyond the bytes that were read
};

extern "C" {

// The firmware's tree from its configuration table when it passes the checks (its totalsize
// through size_out), else null.
void* find_firmware_fdt(uint32_t* size_out);
}

// The checks of a tree that the boot was given, the firmware's or one read from files: its
// structure (tree_is_sound, within its own totalsize and, when `size` is not 0, within the
// `size` bytes that were read) and its header. A tree whose totalsize runs past the bytes read
// is `truncated`; every other fault counts as a bad `header`.
tree_fault check_supplied_tree(const void* tree, uint32_t size);
