// Device-tree sources: the firmware's tree from its configuration table, and the checks that
// every supplied tree passes.

#include "dt_sources.h"

#include <libfdt.h>

#include "console.h"
#include "efi/tables.h"
#include "memory.h"

tree_fault check_supplied_tree(const void* tree, uint32_t size)
{
    if (fdt_check_header(tree) != 0)
        return tree_fault::header;
    if (size != 0 && size < fdt_totalsize(tree))
        return tree_fault::truncated;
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
