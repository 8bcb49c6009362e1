// Device-tree sources: the firmware's tree from its configuration table, and the files named
// in the load options (still a stand-in that finds none).

#include "dt_sources.h"

#include <libfdt.h>

#include "console.h"
#include "efi/tables.h"
#include "memory.h"

extern "C" {

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL*, const CHAR16*, uint32_t, uint32_t,
                             uint32_t, uint32_t* addr_out, uint32_t* size_out)
{
    if (addr_out == nullptr || size_out == nullptr)
        return EFI_INVALID_PARAMETER;
    *addr_out = 0;
    *size_out = 0;
    return EFI_SUCCESS;
}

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
