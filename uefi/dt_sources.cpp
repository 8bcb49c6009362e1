// Device-tree sources: the firmware's tree from its configuration table, and the checks that
// every supplied tree passes.

#include "dt_sources.h"

#include <libfdt.h>

#include "console.h"
#include "efi/tables.h"
#include "korva/byte_order.h"
#include "korva/fdt_check.h"
#include "memory.h"

namespace {

constexpr uint32_t HEADER_FIELDS_READ = 8;  // the magic and totalsize

// A tree read from files whose header claims more bytes than were read: the magic and
// totalsize are read byte by byte from the bytes that are there.
bool cut_short(const void* tree, uint32_t size)
{
    if (size < HEADER_FIELDS_READ)
        return false;
    const auto* t = static_cast<const uint8_t*>(tree);
    return load_be32(t) == FDT_MAGIC && load_be32(t + 4) > size;
}

}  // namespace

tree_fault check_supplied_tree(const void* tree, uint32_t size)
{
    // The bounded walk first: the library's own walks trust what the tree says of itself.
    if (!tree_is_sound(tree, size != 0 ? size : TREE_ROOM_UNKNOWN))
        return cut_short(tree, size) ? tree_fault::truncated : tree_fault::header;
    if (fdt_check_header(tree) != 0)
        return tree_fault::header;
    return tree_fault::none;
}

extern "C" {

void* find_firmware_fdt(uint32_t* size_out)
{
    void* tree = find_config_table(EFI_DTB_TABLE_GUID);
    if (tree == nullptr)
        return nullptr;
    if (check_supplied_tree(tree, 0) != tree_fault::none) {
        log_error("Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size_out = fdt_totalsize(tree);
    return tree;
}
}
