// Files named in the load options: every name that follows a UTF-16 option (such as "dtb=")
// is read from the volume the image itself was loaded from, and the files are handed back
// back to back in one run of pages.
#pragma once

#include <stdint.h>

#include "efi/loaded_image.h"
#include "efi/types.h"

extern "C" {

// option_bytes is the option's length in bytes ("dtb=": 8). The pages lie at or below
// soft_limit when it is the lower limit and has room, else at or below hard_limit. On success
// *addr_out is the buffer (0 when no file gave a byte) and *size_out the total; the caller
// frees the buffer with free_pages_span(total, address). Without the option: 0, address 0.
// EFI_INVALID_PARAMETER for a null result cell; otherwise a failing service's status after its
// message, with everything opened closed and the pages given back (the cells unwritten).
EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option,
                             uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t* addr_out, uint32_t* size_out);
}
