// Regions that a kernel started through UEFI firmware finds through its device tree: the
// system table and the memory map named in "/chosen", the firmware's configuration tables, and
// the initrd.
// The probe dumps them so that a boot test can check them on the host.
#pragma once

#include <stdint.h>

#pragma GCC visibility push(hidden)

namespace probe_uefi {

// Resolves the region of a PROBE_REQ_UEFI_DUMP or PROBE_REQ_UEFI_CRC request for the tree at `tree` (r2). false
// when the tree, a property, the system table or the table asked for is missing or unusable.
bool region(uint32_t tree, uint32_t selector, uint32_t param, uint32_t length, uint32_t offset,
            uint32_t& start, uint32_t& size);

}  // namespace probe_uefi

#pragma GCC visibility pop
