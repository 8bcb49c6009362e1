// Device-tree sources: the firmware's tree from its configuration table.

#include "dt_sources.h"

#include <libfdt.h>

#include "console.h"
#include "efi/tables.h"
#include "memory.h"

extern "C" {

void* find_firmware_fdt(uint32_t* size_out)
{
    void* tree = find_config_table(EFI_DTB_TABLE_GUID);
    if (tree == nullptr)
        return nullptr;
    if (fdt_check_header(tree) != 0) {
        log_error("Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size_out = fdt_totalsize(tree);
    return tree;
}
}
