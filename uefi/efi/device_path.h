// Device paths: the node header and the node kinds the stub builds or walks.
#pragma once

#include "types.h"

constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = efi_guid("09576E91-6D3F-11D2-8E39-00A0C969723B");

// A device-path node header; nodes follow one another, Length (little-endian, in bytes,
// header included) leads to the next. Byte fields only: a path may lie at any alignment.
struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    UINT8 Length[2];
};

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);
