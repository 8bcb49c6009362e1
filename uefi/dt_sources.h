// Where the kernel's device tree comes from on the UEFI road.
#pragma once

#include <stdint.h>

#include "efi/loaded_image.h"
#include "efi/types.h"

extern "C" {

// The files that a UTF-16 option (such as "dtb=") names in the load options, read from the
// image's own volume and concatenated in one run of pages. 0 with address 0 when the option
// does not occur.
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option,
                             uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t* addr_out, uint32_t* size_out);

// The firmware's tree from its configuration table when its header is sound (its totalsize
// through size_out), else null.
void* find_firmware_fdt(uint32_t* size_out);
}
