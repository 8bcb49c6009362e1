// The UEFI entry: the image's PE/COFF entry point. It runs the UEFI road's steps in their
// order, decides which failures end the boot, and on success leaves boot services and hands
// over to the start-up. What the steps obtain goes into one boot_holdings record, which gives
// it all back when a later step ends the boot.

#include "entry.h"

#include <libfdt.h>

#include "console.h"
#include "display.h"
#include "dt_sources.h"
#include "efi/loaded_image.h"
#include "fdt_exit.h"
#include "holdings.h"
#include "initrd.h"
#include "korva/string.h"
#include "option_files.h"
#include "options.h"
#include "placement.h"
#include "random_seed.h"
#include "secure_boot.h"
#include "stub.h"
#include "tpm_log.h"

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

// The tree the boot starts from: "dtb=" files only while Secure Boot is off (anything else
// keeps them out), else the firmware's, else none, and the update step generates one. Fails
// only when the files cannot be read.
EFI_STATUS take_device_tree(boot_holdings& road)
{
    uint32_t file_tree = 0, file_tree_size = 0;
    if (read_secure_boot_state() == secure_boot_off) {
        const EFI_STATUS status =
            load_option_files(road.image, dtb_option, sizeof dtb_option - sizeof dtb_option[0],
                              0xFFFFFFFF, 0xFFFFFFFF, &file_tree, &file_tree_size);
        if (efi_error(status)) {
            log_error("Failed to load device tree!\n");
            return status;
        }
    } else if (strstr(road.cmdline, "dtb=") != nullptr) {
        log_error("Ignoring DTB from command line.\n");
    }

    if (file_tree != 0) {
        log_info("Using DTB from command line\n");
        road.tree = file_tree;
        road.tree_size = file_tree_size;
        road.tree_from = tree_origin::files;
        return EFI_SUCCESS;
    }
    uint32_t size = 0;
    const void* firmware_tree = find_firmware_fdt(&size);
    if (firmware_tree == nullptr) {
        log_info("Generating empty DTB\n");
        return EFI_SUCCESS;
    }
    log_info("Using DTB from configuration table\n");
    road.tree = address_of(firmware_tree);
    road.tree_size = size;
    road.tree_from = tree_origin::firmware;
    return EFI_SUCCESS;
}

// The published record, or 0. It stays allocated, unpublished, when its publication fails.
uint32_t publish_memreserve()
{
    EFI_BOOT_SERVICES* bs = boot_services();
    void* record = nullptr;
    if (efi_error(bs->AllocatePool(EfiLoaderData, sizeof(memreserve_entry), &record))) {
        log_error("Failed to allocate memreserve entry!\n");
        return 0;
    }
    memset(record, 0, sizeof(memreserve_entry));
    if (efi_error(bs->InstallConfigurationTable(&memreserve_table_guid, record))) {
        log_error("Failed to install memreserve config table!\n");
        return 0;
    }
    return address_of(record);
}

// [start, start + size) to memory; an end past 4 GiB is cut at the last byte, which still
// lies in the last line cleaned. Size 0 cleans nothing.
void clean_range(uint32_t start, uint32_t size)
{
    if (size != 0)
        startup_clean_range(start, size > 0xFFFFFFFFu - start ? 0xFFFFFFFFu : start + size);
}

// Everything the kernel is given that was written with the data cache on, cleaned to memory
// before the start-up turns the cache off (the disable routines write nothing back): the
// stub's records and what the firmware wrote for it. The new tree and the start-up's own code
// are startup_uefi_entry's to clean. Runs last before the hand-over: nothing writes these
// ranges afterwards.
void clean_what_the_kernel_reads(const boot_holdings& road)
{
    clean_range(road.final_map, road.final_map_size);
    clean_range(address_of(cpu_state_ptr), sizeof(cpu_state_record));
    clean_range(road.memreserve, road.memreserve != 0 ? sizeof(memreserve_entry) : 0);
    clean_range(address_of(road.display), road.display != nullptr ? sizeof(display_info) : 0);
    clean_range(road.seed.record, road.seed.record_size);
    clean_range(road.seed.wiped, road.seed.wiped_size);  // the earlier seed, zeroed and freed
    if (tpm_log_record != nullptr)
        clean_range(address_of(tpm_log_record), tpm_log_record->log_size + TPM_LOG_BUFFER_EXTRA);
    clean_range(road.initrd_addr, road.initrd_size);     // read in by the firmware's LoadFile
    // The system table and its array, as InstallConfigurationTable and SetVirtualAddressMap
    // left them.
    clean_range(address_of(stub_system_table), sizeof(EFI_SYSTEM_TABLE));
    clean_range(road.config_tables, road.config_table_count * sizeof(EFI_CONFIGURATION_TABLE));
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

    EFI_STATUS status = check_cpu_mode_and_lpae();
    if (status != EFI_SUCCESS)
        return status;

    boot_holdings road{};
    road.image_handle = image_handle;
    status = boot_services()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                             reinterpret_cast<void**>(&road.image));
    if (efi_error(status)) {
        log_error("Failed to get loaded image protocol\n");
        return status;
    }

    road.cmdline = load_options_to_cmdline(road.image, &road.cmdline_size);
    if (road.cmdline == nullptr) {
        log_error("getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    status = parse_stub_options(road.cmdline);
    if (efi_error(status)) {
        log_error("Failed to parse options\n");
        return road.give_back(status);
    }
    log_info("Booting Korva Kernel...\n");

    road.display = publish_display_info();

    status = place_kernel_image(&road.kernel_run_addr, &road.reserve_addr, &road.reserve_size);
    if (efi_error(status)) {
        log_error("Failed to relocate kernel\n");
        return road.give_back(status);
    }

    save_tpm_event_log();

    status = take_device_tree(road);
    if (efi_error(status))
        return road.give_back(status);

    if (!opt_noinitrd &&
        efi_error(read_initrd_from_vendor_path(road.image, &road.initrd_addr, &road.initrd_size,
                                               0xFFFFFFFF,
                                               initrd_highest_address(road.kernel_run_addr))))
        log_error("Failed to load initrd!\n");

    (void)install_seed_table(&road.seed);
    decide_runtime_mapping();
    road.memreserve = publish_memreserve();

    status = build_kernel_tree_and_exit(&road);
    if (efi_error(status)) {
        log_error("Failed to update FDT and exit boot services\n");
        return road.give_back(status);
    }

    record_exit_cpu_state();
    clean_what_the_kernel_reads(road);
    const uint32_t tree_size = fdt_totalsize(bytes_at(road.new_tree));
    got.restore();
    startup_uefi_entry(road.kernel_run_addr, road.new_tree, tree_size);
}
}
