// The initrd through the load-file 2 protocol on its vendor media device path.

#include "initrd.h"

#include "console.h"
#include "efi/load_file2.h"
#include "memory.h"
#include "stub.h"

extern "C" {

EFI_STATUS read_initrd_from_vendor_path(EFI_LOADED_IMAGE_PROTOCOL*, uint32_t* addr,
                                        uint32_t* size, uint32_t, uint32_t highest)
{
    if (addr == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;
    EFI_BOOT_SERVICES* bs = boot_services();

    // The firmware moves the path past the part it matched: what is left (the end node) is
    // what LoadFile is given.
    auto* path = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_vendor_path.vendor);
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status == EFI_NOT_FOUND) {
        // No loader offers an initrd. Past this point one was offered, and every refusal,
        // EFI_NOT_FOUND included, is an error the caller reports.
        *addr = 0;
        *size = 0;
        return EFI_SUCCESS;
    }
    if (efi_error(status))
        return status;

    EFI_LOAD_FILE2_PROTOCOL* loader = nullptr;
    status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&loader));
    if (efi_error(status))
        return status;

    // Without a buffer the loader must answer that it needs one, and how large.
    UINTN announced = 0;
    if (loader->LoadFile(loader, path, false, &announced, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    uint32_t pages = 0;
    status = alloc_pages_below(announced, &pages, highest);
    if (efi_error(status))
        return status;

    // The pages hold `announced` bytes: a load that fails, or that claims more than that, gives
    // back exactly what was allocated, whatever it left in the size cell.
    UINTN loaded = announced;
    status = loader->LoadFile(loader, path, false, &loaded, bytes_at(pages));
    if (status != EFI_SUCCESS || loaded > announced) {
        free_pages_span(announced, pages);
        return EFI_LOAD_ERROR;
    }

    *addr = pages;
    *size = loaded;
    log_info("Loaded initrd from KORVA_EFI_INITRD_MEDIA_GUID device path\n");
    return EFI_SUCCESS;
}
}
