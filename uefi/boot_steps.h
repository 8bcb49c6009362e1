// The gathering steps of the UEFI entry that are still stand-ins, in their "nothing there"
// form: no initrd, seed or TPM log is found, and PCI shutdown does nothing. Each step
// moves to a file and header of its own, with its identifiers, when it is built; this pair
// goes away with the last one.
#pragma once

#include <stdint.h>

#include "efi/loaded_image.h"
#include "efi/types.h"

// ---- initrd

// The vendor media device path on which the firmware offers the initrd.
constexpr EFI_GUID KORVA_EFI_INITRD_MEDIA_GUID = efi_guid("5568E427-68FC-4F3D-AC74-CA555231CC68");

extern "C" {
// The initrd through the load-file protocol on its vendor media device path; size 0: none.
EFI_STATUS read_initrd_from_vendor_path(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* addr,
                                        uint32_t* size, uint32_t preferred_limit,
                                        uint32_t highest);
}

// ---- random seed

constexpr EFI_GUID seed_table_guid = efi_guid("1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B");

extern "C" EFI_STATUS install_seed_table();

// ---- TPM event log

constexpr EFI_GUID tpm_log_table_guid = efi_guid("B7799CB0-ECA2-4943-9667-1FAE07B747FA");

extern "C" void save_tpm_event_log();

// ---- PCI DMA shutdown, just before the exit from boot services

extern "C" void disable_pci_bus_mastering();
