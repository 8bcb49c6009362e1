// The gathering steps that are still stand-ins (see boot_steps.h).

#include "boot_steps.h"

extern "C" {

EFI_STATUS install_seed_table()
{
    return EFI_NOT_FOUND;
}

void disable_pci_bus_mastering() {}
}
