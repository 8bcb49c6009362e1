// The UEFI entry: the image's PE/COFF entry point. It runs the UEFI road's steps in their
// order, decides which failures end the boot, gives back on failure what the steps obtained,
// and on success leaves boot services and hands over to the start-up.

#include "entry.h"

#include <libfdt.h>

#include "boot_steps.h"
#include "console.h"
#include "cpu_regs.h"
#include "display.h"
#include "dt_sources.h"
#include "efi/loaded_image.h"
#include "efi/tables.h"
#include "fdt_exit.h"
#include "korva/string.h"
#include "memory.h"
#include "options.h"
#include "placement.h"
#include "stub.h"

namespace {

constexpr uint32_t INITRD_WINDOW = 0x20000000;     // 512 MiB above the kernel's 4 MiB unit

constexpr CHAR16 dtb_option[] = u"dtb=";

// The device-tree library reads its stack guard through a global-offset-table slot, which
// holds a link address until the start-up's fix-up; for as long as the stub runs the slots
// point into the running image, and they get their link values back before the hand-over
// (the fix-up then adds the displacement once) and before any return to the firmware.
class running_got {
public:
    running_got() : delta_(startup_run_delta()) { got_adjust(delta_); }
    ~running_got() { restore(); }
    void restore()
    {
        got_adjust(-delta_);
        delta_ = 0;
    }

private:
    int32_t delta_;
};

void publish_memreserve()
{
    EFI_BOOT_SERVICES* bs = boot_services();
    void* record = nullptr;
    if (efi_error(bs->AllocatePool(EfiLoaderData, sizeof(memreserve_entry), &record))) {
        log_error("Failed to allocate memreserve entry!\n");
        return;
    }
    memset(record, 0, sizeof(memreserve_entry));
    if (efi_error(bs->InstallConfigurationTable(&memreserve_table_guid, record)))
        log_error("Failed to install memreserve config table!\n");
}

}  // namespace

extern "C" {

// The sum saturates at the top of the address space instead of wrapping below the kernel.
uint32_t initrd_highest_address(uint32_t kernel_run_addr)
{
    const uint32_t unit = kernel_run_addr & ~0x3FFFFFu;
    return unit > 0xFFFFFFFFu - INITRD_WINDOW ? 0xFFFFFFFFu : unit + INITRD_WINDOW;
}

EFI_STATUS uefi_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table)
{
    stub_system_table = system_table;
    if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;
    running_got got;
    EFI_BOOT_SERVICES* bs = boot_services();

    EFI_STATUS status = check_cpu_mode_and_lpae();
    if (status != EFI_SUCCESS)
        return status;

    EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
    status = bs->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                reinterpret_cast<void**>(&image));
    if (efi_error(status)) {
        log_error("Failed to get loaded image protocol\n");
        return status;
    }

    int32_t cmdline_size = 0;
    char* cmdline = load_options_to_cmdline(image, &cmdline_size);
    if (cmdline == nullptr) {
        log_error("getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    status = parse_stub_options(cmdline);
    if (efi_error(status)) {
        log_error("Failed to parse options\n");
        bs->FreePool(cmdline);
        return status;
    }
    log_info("Booting Korva Kernel...\n");

    display_info* display = publish_display_info();

    uint32_t kernel_run_addr = 0, reserve_addr = 0, reserve_size = 0;
    status = place_kernel_image(&kernel_run_addr, &reserve_addr, &reserve_size);
    if (efi_error(status)) {
        log_error("Failed to relocate kernel\n");
        free_display_info(display);
        bs->FreePool(cmdline);
        return status;
    }

    save_tpm_event_log();

    // Device-tree files only while Secure Boot is off; anything else keeps them out.
    uint32_t file_tree = 0, file_tree_size = 0;
    if (read_secure_boot_state() == secure_boot_off) {
        status = load_option_files(image, dtb_option, sizeof dtb_option - sizeof dtb_option[0],
                                   0xFFFFFFFF, 0xFFFFFFFF, &file_tree, &file_tree_size);
        if (efi_error(status)) {
            log_error("Failed to load device tree!\n");
            free_pages_span(reserve_size, reserve_addr);
            free_display_info(display);
            bs->FreePool(cmdline);
            return status;
        }
    } else if (strstr(cmdline, "dtb=") != nullptr) {
        log_error("Ignoring DTB from command line.\n");
    }

    const void* supplied = nullptr;
    uint32_t supplied_size = 0;
    if (file_tree != 0) {
        log_info("Using DTB from command line\n");
        supplied = reinterpret_cast<const void*>(static_cast<uintptr_t>(file_tree));
        supplied_size = file_tree_size;
    } else {
        supplied = find_firmware_fdt(&supplied_size);
        if (supplied != nullptr)
            log_info("Using DTB from configuration table\n");
        else
            log_info("Generating empty DTB\n");
    }

    uint32_t initrd_addr = 0, initrd_size = 0;
    if (!opt_noinitrd &&
        efi_error(read_initrd_from_vendor_path(image, &initrd_addr, &initrd_size, 0xFFFFFFFF,
                                               initrd_highest_address(kernel_run_addr))))
        log_error("Failed to load initrd!\n");

    (void)install_seed_table();

    const auto* properties =
        static_cast<const EFI_PROPERTIES_TABLE*>(find_config_table(EFI_PROPERTIES_TABLE_GUID));
    identity_runtime_regions =
        properties != nullptr &&
        (static_cast<uint32_t>(properties->MemoryProtectionAttribute) & 1) != 0;
    const auto* rt_properties =
        static_cast<const EFI_RT_PROPERTIES_TABLE*>(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
    const uint32_t supported = rt_properties != nullptr
                                   ? rt_properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL
                                   : EFI_RT_SUPPORTED_ALL;
    if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0)
        opt_novamap = 1;

    publish_memreserve();

    uint32_t new_tree = 0;
    status = build_kernel_tree_and_exit(image_handle, &new_tree, initrd_addr, initrd_size, cmdline,
                                        supplied, supplied_size);
    if (efi_error(status)) {
        log_error("Failed to update FDT and exit boot services\n");
        free_pages_span(initrd_size, initrd_addr);
        if (file_tree != 0)
            free_pages_span(file_tree_size, file_tree);
        free_pages_span(reserve_size, reserve_addr);
        // After ExitBootServices was called a published record can no longer be withdrawn:
        // it stays allocated.
        if (!exit_boot_services_called)
            free_display_info(display);
        bs->FreePool(cmdline);
        return status;
    }

    record_exit_cpu_state();
    const void* tree = reinterpret_cast<const void*>(static_cast<uintptr_t>(new_tree));
    const uint32_t tree_size = fdt_totalsize(tree);
    got.restore();
    startup_uefi_entry(kernel_run_addr, new_tree, tree_size);
}
}
