// What every part of the UEFI stub shares: the firmware declarations and the system table
// through which each firmware call goes.
//
// The stub runs from a PE image without relocations and before the start-up's global-offset-
// table fix-up, so its cells live in initialised data (never the zero data, which is not
// cleared yet) and are reached relative to the program counter; STUB_CELL puts each in a
// section of its own under .data, also when its load value is 0.
#pragma once

#include "efi/services.h"

#define STUB_CELL(name) __attribute__((section(".data." #name))) name

extern "C" {
// Set by the UEFI entry first of all; 0 at load.
extern EFI_SYSTEM_TABLE* stub_system_table;

// Set just before the first ExitBootServices call. From then on the stub prints nothing and
// calls no firmware service but the memory services (and, once boot services have ended,
// SetVirtualAddressMap), whatever ExitBootServices answered.
extern uint8_t exit_boot_services_called;
}

inline EFI_BOOT_SERVICES* boot_services()
{
    return stub_system_table->BootServices;
}

// Addresses are 32-bit: everything the stub allocates, reads or hands on lies below 4 GiB.
inline uint32_t address_of(const void* p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

inline uint8_t* bytes_at(uint32_t address)
{
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}
