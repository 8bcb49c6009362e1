// The gathering steps of the UEFI entry that are still stand-ins, in their "nothing there"
// form: no seed is found, and PCI shutdown does nothing. Each step
// moves to a file and header of its own, with its identifiers, when it is built; this pair
// goes away with the last one.
#pragma once

#include <stdint.h>

#include "efi/loaded_image.h"
#include "efi/types.h"

// ---- random seed

constexpr EFI_GUID seed_table_guid = efi_guid("1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B");

extern "C" EFI_STATUS install_seed_table();

// ---- PCI DMA shutdown, just before the exit from boot services

extern "C" void disable_pci_bus_mastering();
