// The gathering steps that are still stand-ins (see boot_steps.h).

#include "boot_steps.h"

extern "C" {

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

void save_tpm_event_log() {}

void disable_pci_bus_mastering() {}
}
