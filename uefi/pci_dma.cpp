// Stopping PCI DMA: drivers off the devices behind bridges, bus mastering off on the bridges.

#include "pci_dma.h"

#include "console.h"
#include "efi/pci_io.h"
#include "stub.h"

namespace {

// Stops DMA by PCI devices in two passes over one list of PCI I/O handles.
// disable_pci_bus_mastering fetches the list, gives each handle to disconnect_driver, and only
// then to stop_bridge_bus_mastering, so a driver is unhooked while the bridges above its device
// still pass memory traffic. Both helpers look the protocol up through pci_io_of and classify the
// function through read_config16; a handle that fails one of these steps is skipped without a
// message.
EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL* pci = nullptr;
    if (efi_error(boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID,
                                                  reinterpret_cast<void**>(&pci))))
        return nullptr;
    return pci;
}

bool read_config16(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t* value)
{
    return !efi_error(pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value));
}

// Leaves the drivers of bus 0 and of VGA-compatible display controllers alone.
void disconnect_driver(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (efi_error(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0)
        return;
    uint16_t class_word = 0;
    if (!read_config16(pci, PCI_CLASS_WORD, &class_word) || class_word == PCI_CLASS_DISPLAY_VGA)
        return;
    (void)boot_services()->DisconnectController(handle, nullptr, nullptr);
}

void stop_bridge_bus_mastering(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    uint16_t class_word = 0, command = 0;
    if (!read_config16(pci, PCI_CLASS_WORD, &class_word) || class_word != PCI_CLASS_BRIDGE_PCI)
        return;
    if (!read_config16(pci, PCI_COMMAND, &command) || (command & PCI_COMMAND_BUS_MASTER) == 0)
        return;
    // Clears bit 2 alone, so 0x0007 becomes 0x0003; the single 16-bit write leaves the Status
    // register beside it untouched.
    command &= static_cast<uint16_t>(~PCI_COMMAND_BUS_MASTER);
    if (efi_error(pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND, 1, &command)))
        log_error("Failed to disable PCI busmastering\n");
}

}  // namespace

extern "C" {

void disable_pci_bus_mastering()
{
    EFI_BOOT_SERVICES* bs = boot_services();
    UINTN size = 0;
    // With no buffer and size 0 the call can only measure: EFI_BUFFER_TOO_SMALL is the useful
    // answer and puts the needed byte count in size.
    EFI_STATUS status =
        bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;  // no PCI functions
    if (status != EFI_BUFFER_TOO_SMALL) {
        log_error("Failed to locate PCI I/O handles'\n");
        return;
    }
    EFI_HANDLE* handles = nullptr;
    if (efi_error(bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<void**>(&handles)))) {
        log_error("Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles);
    if (efi_error(status)) {
        log_error("Failed to locate PCI I/O handles'\n");
        bs->FreePool(handles);
        return;
    }

    // size is a byte count, as the second LocateHandle call left it.
    const uint32_t count = size / sizeof(EFI_HANDLE);
    for (uint32_t i = 0; i < count; ++i)
        disconnect_driver(handles[i]);
    // The list is not fetched again, but pci_io_of repeats the lookup, so a handle that has lost
    // the protocol since is passed over.
    for (uint32_t i = 0; i < count; ++i)
        stop_bridge_bus_mastering(handles[i]);
    bs->FreePool(handles);
}
}
