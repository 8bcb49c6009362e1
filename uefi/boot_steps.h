// The gathering steps of the UEFI entry that are still stand-ins, in their "nothing there"
// form: no seed or TPM log is found, the Secure Boot state is undetermined (which keeps
// "dtb=" files out as an enabled Secure Boot would), and PCI shutdown does nothing. Each step
// moves to a file and header of its own, with its identifiers, when it is built; this pair
// goes away with the last one.
#pragma once

#include <stdint.h>

#include "efi/loaded_image.h"
#include "efi/types.h"

// ---- random seed

constexpr EFI_GUID seed_table_guid = efi_guid("1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B");

extern "C" EFI_STATUS install_seed_table();

// ---- Secure Boot state

// The shim's variable vendor (MokSBStateRT).
constexpr EFI_GUID mok_vendor_guid = efi_guid("605DAB50-E046-4300-ABB6-3DD810DD8B23");

enum secure_boot_state : uint32_t {
    secure_boot_undetermined = 1,
    secure_boot_off = 2,
    secure_boot_on = 3,
};

extern "C" secure_boot_state read_secure_boot_state();

// ---- PCI DMA shutdown, just before the exit from boot services

extern "C" void disable_pci_bus_mastering();
