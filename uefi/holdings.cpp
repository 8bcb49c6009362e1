// Giving back what the UEFI road obtained, when the boot fails.

#include "holdings.h"

#include "display.h"
#include "memory.h"
#include "stub.h"

// Frees the holdings newest first and clears each size, origin or pointer on the way, so a second
// call finds nothing to free; `status` passes through, letting a failing step return this call
// directly.
EFI_STATUS boot_holdings::give_back(EFI_STATUS status)
{
    free_pages_span(initrd_size, initrd_addr);
    initrd_size = 0;
    if (tree_from == tree_origin::files)
        free_pages_span(tree_size, tree);
    tree_from = tree_origin::none;
    free_pages_span(reserve_size, reserve_addr);
    reserve_size = 0;
    if (display != nullptr && !exit_boot_services_called)
        free_display_info(display);
    display = nullptr;
    if (cmdline != nullptr)
        boot_services()->FreePool(cmdline);
    cmdline = nullptr;
    return status;
}
