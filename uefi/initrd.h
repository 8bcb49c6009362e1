// The initrd, as a boot loader offers it through the firmware: the load-file 2 protocol on a
// handle whose device path is one fixed vendor media node.
#pragma once

#include <stdint.h>

#include "efi/device_path.h"
#include "efi/loaded_image.h"
#include "efi/types.h"

// The vendor of the media node that names the initrd.
constexpr EFI_GUID KORVA_EFI_INITRD_MEDIA_GUID = efi_guid("5568E427-68FC-4F3D-AC74-CA555231CC68");

// The device path the stub looks the initrd up by: the vendor media node, then the end node.
struct initrd_device_path {
    EFI_DEVICE_PATH_PROTOCOL vendor;
    EFI_GUID vendor_guid;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(offsetof(initrd_device_path, vendor_guid) == 4 &&
              offsetof(initrd_device_path, end) == 20 && sizeof(initrd_device_path) == 24);

constexpr initrd_device_path initrd_vendor_path = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}},
    KORVA_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

extern "C" {
// Loads the initrd into EfiLoaderData pages at or below `highest` and stores their address and
// the initrd's size; 0 and 0 when no loader offers one. On an error the cells are left as they
// were and nothing stays allocated. The image and the preferred limit play no part.
EFI_STATUS read_initrd_from_vendor_path(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* addr,
                                        uint32_t* size, uint32_t preferred_limit,
                                        uint32_t highest);
}
