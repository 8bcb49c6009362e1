// The steps of the UEFI entry that gather what the kernel may use besides its tree: the
// display information, the initrd, the random seed, the Secure Boot state, the TPM event log,
// and the PCI shutdown before the exit from boot services.
#pragma once

#include <stdint.h>

#include "efi/loaded_image.h"
#include "efi/types.h"

struct display_info;

// The identifiers of these steps, until each has a header of its own: the initrd's vendor
// media device path, the records published for the kernel, and the shim's variable vendor.
constexpr EFI_GUID KORVA_EFI_INITRD_MEDIA_GUID = efi_guid("5568E427-68FC-4F3D-AC74-CA555231CC68");
constexpr EFI_GUID seed_table_guid = efi_guid("1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B");
constexpr EFI_GUID tpm_log_table_guid = efi_guid("B7799CB0-ECA2-4943-9667-1FAE07B747FA");
constexpr EFI_GUID mok_vendor_guid = efi_guid("605DAB50-E046-4300-ABB6-3DD810DD8B23");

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
