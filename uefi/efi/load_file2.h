// The load-file 2 protocol, through which the firmware hands over the initrd.
#pragma once

#include "types.h"

// Declares the one-function protocol used to fetch the initrd: LoadFile, called with a null
// Buffer, reports the needed BufferSize, and a second call with a large enough buffer delivers the
// data.
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = efi_guid("4006C0C1-FCB3-403E-996D-4A6C8724E06D");

struct EFI_DEVICE_PATH_PROTOCOL;

struct EFI_LOAD_FILE2_PROTOCOL;

using EFI_LOAD_FILE2 = EFI_STATUS (*)(EFI_LOAD_FILE2_PROTOCOL* This,
                                      EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                                      UINTN* BufferSize, void* Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_LOAD_FILE2 LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);
