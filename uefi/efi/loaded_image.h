// The loaded-image protocol: the image's load options and the device it came from.
#pragma once

#include "types.h"

// Describes the record the firmware keeps for a loaded image, from which the image learns its
// options, its memory range and its boot device. DeviceHandle leads on to protocols of that
// device, such as its file system.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = efi_guid("5B1B31A1-9562-11D2-8E3F-00A0C969723B");

struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_SYSTEM_TABLE;

using EFI_IMAGE_UNLOAD_ENTRY = EFI_STATUS (*)(EFI_HANDLE ImageHandle);

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    void* Reserved;
    // In bytes, not characters; LoadOptions is untyped and its length comes from here, not from a
    // terminator.
    UINT32 LoadOptionsSize;
    void* LoadOptions;
    void* ImageBase;
    // ImageBase ends at 36, so four bytes of padding put this at 40.
    alignas(8) UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_IMAGE_UNLOAD_ENTRY Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);
