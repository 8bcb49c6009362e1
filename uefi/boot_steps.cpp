// The gathering steps in their "nothing there" form: no graphics output is described, no
// initrd, seed or TPM log is found, no "dtb=" file is read, and the Secure Boot state is
// undetermined, which keeps "dtb=" files out as an enabled Secure Boot would.

#include "boot_steps.h"

#include "dt_sources.h"
#include "options.h"

extern "C" {

display_info* alloc_display_info()
{
    return nullptr;
}

EFI_STATUS configure_display(display_info*, const EFI_GUID*, uint32_t)
{
    return EFI_NOT_FOUND;
}

void free_display_info(display_info*) {}

void parse_video_request(const char*) {}

EFI_STATUS read_initrd_from_vendor_path(EFI_LOADED_IMAGE_PROTOCOL*, uint32_t* addr,
                                        uint32_t* size, uint32_t, uint32_t)
{
    *addr = 0;
    *size = 0;
    return EFI_SUCCESS;
}

EFI_STATUS install_seed_table()
{
    return EFI_NOT_FOUND;
}

secure_boot_state read_secure_boot_state()
{
    return secure_boot_undetermined;
}

void save_tpm_event_log() {}

void disable_pci_bus_mastering() {}

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL*, const CHAR16*, uint32_t, uint32_t,
                             uint32_t, uint32_t* addr_out, uint32_t* size_out)
{
    if (addr_out == nullptr || size_out == nullptr)
        return EFI_INVALID_PARAMETER;
    *addr_out = 0;
    *size_out = 0;
    return EFI_SUCCESS;
}
}
