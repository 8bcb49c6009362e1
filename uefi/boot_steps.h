// The steps of the UEFI entry that gather what the kernel may use besides its tree: the
// display information, the initrd, the random seed, the Secure Boot state, the TPM event log,
// and the PCI shutdown before the exit from boot services.
#pragma once

#include <stdint.h>

#include "efi.h"

struct display_info;

enum secure_boot_state : uint32_t {
    secure_boot_undetermined = 1,
    secure_boot_off = 2,
    secure_boot_on = 3,
};

extern "C" {

// The display-information record: allocated and published empty, then filled from the chosen
// graphics output; withdrawn and freed (null does nothing).
display_info* alloc_display_info();
EFI_STATUS configure_display(display_info* info, const EFI_GUID* gop_guid, uint32_t handle_bytes);
void free_display_info(display_info* info);

// The initrd through the load-file protocol on its vendor media device path; size 0: none.
EFI_STATUS read_initrd_from_vendor_path(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* addr,
                                        uint32_t* size, uint32_t preferred_limit,
                                        uint32_t highest);

EFI_STATUS install_seed_table();
secure_boot_state read_secure_boot_state();
void save_tpm_event_log();
void disable_pci_bus_mastering();
}
