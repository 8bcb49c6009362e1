// Configuration tables of the firmware that the stub reads: the device tree and the two
// properties tables that shape the runtime services' address map.
#pragma once

#include "types.h"

constexpr EFI_GUID EFI_DTB_TABLE_GUID = efi_guid("B1B621D5-F19C-41A5-830B-D9152C69AAE0");
constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID = efi_guid("880AACA3-4ADC-4A04-9079-B747340825E5");
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = efi_guid("EB66918A-7EEF-402A-842E-931D21C38AE9");

struct EFI_PROPERTIES_TABLE {
    UINT32 Version;
    UINT32 Length;
    alignas(8) UINT64 MemoryProtectionAttribute;
};
static_assert(offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute) == 8 &&
              sizeof(EFI_PROPERTIES_TABLE) == 16);

struct EFI_RT_PROPERTIES_TABLE {
    UINT16 Version;
    UINT16 Length;
    UINT32 RuntimeServicesSupported;
};
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4 &&
              sizeof(EFI_RT_PROPERTIES_TABLE) == 8);

constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080u;
constexpr UINT32 EFI_RT_SUPPORTED_ALL = 0x3FFFu;
