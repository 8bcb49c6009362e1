// The kernel's device tree, the exit from boot services and the runtime services' address map.

#include "fdt_exit.h"

#include <libfdt.h>

#include "console.h"
#include "dt_sources.h"
#include "efi/tables.h"
#include "korva/string.h"
#include "options.h"
#include "pci_dma.h"
#include "stub.h"

extern "C" {

// Starting address for placing runtime regions. collect_runtime_regions copies it into a local and
// advances only the copy, so when a stale map key makes the callback run a second time, the
// regions are laid out from the same base again.
uint64_t STUB_CELL(runtime_virt_base) = 0x20000000;
uint8_t STUB_CELL(identity_runtime_regions) = 0;
}

namespace {

constexpr uint32_t SECTION_2M = 0x200000;
constexpr uint32_t ALIGN_64K = 0x10000;
constexpr uint32_t ALL_ONES_32 = 0xFFFFFFFF;
constexpr uint64_t ALL_ONES_64 = ~0ull;

// Steps by bytes, not by array index: the firmware reports its own descriptor size, which may be
// larger than sizeof(EFI_MEMORY_DESCRIPTOR). The caller keeps the offset within the map.
EFI_MEMORY_DESCRIPTOR* descriptor_at(EFI_MEMORY_DESCRIPTOR* map, uint32_t offset)
{
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<uint8_t*>(map) + offset);
}

// Every property of "/chosen" in its order; the memory-map ones with placeholders of their
// final lengths, so the exit fills them in place without moving anything in the tree.
bool write_chosen(void* tree, uint64_t initrd_addr, uint64_t initrd_size, const char* cmdline)
{
    int node = fdt_subnode_offset(tree, 0, "chosen");
    if (node < 0)
        node = fdt_add_subnode(tree, 0, "chosen");
    if (node < 0)
        return false;

    // An empty or null command line leaves any bootargs of the supplied tree as they were. The
    // length includes the terminating 0, as a string property requires.
    if (cmdline != nullptr && cmdline[0] != 0 &&
        fdt_setprop(tree, node, "bootargs", cmdline, static_cast<int>(strlen(cmdline) + 1)) != 0)
        return false;
    // The end is exclusive: an initrd of 0x1000 bytes at 0x48000000 gives an end of 0x48001000.
    // With size 0 neither property is written.
    if (initrd_size != 0 &&
        (fdt_setprop_u64(tree, node, "korva,initrd-start", initrd_addr) != 0 ||
         fdt_setprop_u64(tree, node, "korva,initrd-end", initrd_addr + initrd_size) != 0))
        return false;

    node = fdt_subnode_offset(tree, 0, "chosen");
    const uint64_t system_table = reinterpret_cast<uintptr_t>(stub_system_table);
    // The value widths matter: fdt_setprop_inplace_* refuses a length that differs from the
    // existing one, so start is 8 bytes here and the other three are 4 each, just as
    // fill_memmap_properties writes them later.
    return fdt_setprop_u64(tree, node, "korva,uefi-system-table", system_table) == 0 &&
           fdt_setprop_u64(tree, node, "korva,uefi-mmap-start", ALL_ONES_64) == 0 &&
           fdt_setprop_u32(tree, node, "korva,uefi-mmap-size", ALL_ONES_32) == 0 &&
           fdt_setprop_u32(tree, node, "korva,uefi-mmap-desc-size", ALL_ONES_32) == 0 &&
           fdt_setprop_u32(tree, node, "korva,uefi-mmap-desc-ver", ALL_ONES_32) == 0;
}

}  // namespace

extern "C" {

// Has to run before the exit, because collect_runtime_regions reads both flags it settles.
void decide_runtime_mapping()
{
    const auto* properties =
        static_cast<const EFI_PROPERTIES_TABLE*>(find_config_table(EFI_PROPERTIES_TABLE_GUID));
    // Bit 0 means the firmware may describe the code and data of one runtime image in separate
    // descriptors. Their distance from each other must survive the mapping, which one-to-one
    // addresses guarantee.
    identity_runtime_regions =
        properties != nullptr &&
        (static_cast<uint32_t>(properties->MemoryProtectionAttribute) & 1) != 0;
    const auto* rt_properties =
        static_cast<const EFI_RT_PROPERTIES_TABLE*>(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
    // A missing table counts as full support, so only an explicit table can rule the virtual map
    // out.
    const uint32_t supported = rt_properties != nullptr
                                   ? rt_properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL
                                   : EFI_RT_SUPPORTED_ALL;
    if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0)
        opt_novamap = 1;
}

// Everything that needs memory is allocated before the exit: the first map's buffer, the new tree,
// and then the final map's buffer. After that the callback only fills existing room. Failures
// before ExitBootServices is called can still be logged.
EFI_STATUS build_kernel_tree_and_exit(boot_holdings* road)
{
    EFI_BOOT_SERVICES* bs = boot_services();
    uint32_t* const new_tree = &road->new_tree;
    const void* const supplied = road->supplied_tree();
    EFI_MEMORY_DESCRIPTOR* first_map = nullptr;
    EFI_MEMORY_DESCRIPTOR* final_map = nullptr;
    uint32_t map_size = 0, descriptor_size = 0, descriptor_version = 0, map_key = 0;
    uint32_t allocated = 0;
    // The request points at these locals, so each later fetch through it updates map_size,
    // descriptor_size, descriptor_version and map_key here as well.
    memory_map_request request = {&first_map, &map_size, &descriptor_size, &descriptor_version,
                                  &map_key, &allocated};

    EFI_STATUS status = fetch_memory_map(&request);
    if (efi_error(status)) {
        log_error("Unable to retrieve UEFI memory map.\n");
        return status;
    }
    // The first map's buffer becomes the runtime-region array; its room is fixed now, before
    // the final fetch reuses the size cells.
    const uint32_t runtime_room = allocated;
    log_info("Exiting boot services...\n");
    // From here fetches store their buffer in final_map, which leaves first_map free to take the
    // runtime descriptors.
    request.memory_map = &final_map;

    if (efi_error(alloc_pages_below(NEW_TREE_SIZE, new_tree, 0xFFFFFFFF))) {
        log_error("Unable to allocate memory for new device tree.\n");
        bs->FreePool(first_map);
        return EFI_LOAD_ERROR;
    }
    void* tree = bytes_at(*new_tree);

    bool built = false;
    if (supplied != nullptr) {
        const tree_fault fault = check_supplied_tree(supplied, road->tree_size);
        if (fault == tree_fault::header)
            log_error("Device Tree header not valid!\n");
        else if (fault == tree_fault::truncated)
            log_error("Truncated device tree! foo!\n");
        else
            built = fdt_open_into(supplied, tree, NEW_TREE_SIZE) == 0;
    } else if (fdt_create_empty_tree(tree, NEW_TREE_SIZE) == 0) {
        const int root = fdt_path_offset(tree, "/");
        (void)fdt_setprop_u32(tree, root, "#address-cells", 2);
        (void)fdt_setprop_u32(tree, root, "#size-cells", 2);
        built = true;
    }
    if (built) {
        // Deletes from the last entry down, since a removal shifts the later ones forward. With
        // three entries, counting up would remove the first and third and then miss the second.
        for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; --i)
            (void)fdt_del_mem_rsv(tree, i);
        built = write_chosen(tree, road->initrd_addr, road->initrd_size, road->cmdline);
    }
    if (!built) {
        log_error("Unable to construct new device tree.\n");
        free_pages_span(NEW_TREE_SIZE, *new_tree);
        bs->FreePool(first_map);
        return EFI_LOAD_ERROR;
    }
    (void)fdt_pack(tree);

    uint32_t runtime_count = 0;
    exit_callback_args args = {first_map, runtime_room, &runtime_count, tree};
    status = exit_boot_services_with_map(road->image_handle, &request, &args, fill_memmap_properties);
    if (efi_error(status)) {
        // Once ExitBootServices has been called, only the memory services remain: the frees
        // below are allowed, and the message stays unprinted.
        log_error("Exit boot services failed.\n");
        free_pages_span(NEW_TREE_SIZE, *new_tree);
        bs->FreePool(first_map);
        return EFI_LOAD_ERROR;
    }
    // These values are taken only after success, because a retry may have rewritten map_size along
    // with the map's contents.
    road->final_map = address_of(final_map);
    road->final_map_size = map_size;
    // Read before SetVirtualAddressMap, which converts this pointer in the system table to a
    // virtual address.
    road->config_tables = address_of(stub_system_table->ConfigurationTable);
    road->config_table_count = stub_system_table->NumberOfTableEntries;

    // Without a virtual map, the runtime descriptors keep VirtualStart equal to PhysicalStart, as
    // collect_runtime_regions left them.
    if (opt_novamap)
        return EFI_SUCCESS;
    status = stub_system_table->RuntimeServices->SetVirtualAddressMap(
        runtime_count * descriptor_size, descriptor_size, descriptor_version, first_map);
    // Not fatal, as boot services are already gone and there is no way back. The virtual addresses
    // in the final map, the one recorded in the tree, were never installed, so they are cleared to
    // keep them from being used.
    if (efi_error(status)) {
        for (uint32_t offset = 0; offset + descriptor_size <= map_size; offset += descriptor_size) {
            EFI_MEMORY_DESCRIPTOR* d = descriptor_at(final_map, offset);
            if ((d->Attribute & EFI_MEMORY_RUNTIME) != 0)
                d->VirtualStart = 0;
        }
    }
    return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services_with_map(EFI_HANDLE image, memory_map_request* request,
                                       void* context, exit_callback callback)
{
    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_STATUS status = fetch_memory_map(request);
    if (efi_error(status))
        return status;
    // Runs between the fetch and ExitBootServices, so it must not allocate or free: either would
    // change the memory map and make the key stale.
    status = callback(request, context);
    if (efi_error(status)) {
        bs->FreePool(*request->memory_map);
        return status;
    }
    // Done once, ahead of the first ExitBootServices call; the retry below does not repeat it.
    if (opt_disable_pci_dma)
        disable_pci_bus_mastering();

    // Set before the call, not after it, because even a failed ExitBootServices may have shut down
    // part of the boot services.
    exit_boot_services_called = 1;
    status = bs->ExitBootServices(image, *request->map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // A stale map key: the same buffer, its whole room, once more.
    *request->memory_map_size = *request->allocated_size;
    UINTN key = 0;
    UINTN descriptor_size = 0;
    UINT32 version = 0;
    status = bs->GetMemoryMap(request->memory_map_size, *request->memory_map, &key,
                              &descriptor_size, &version);
    // The map may have outgrown the buffer; GetMemoryMap then fails and nothing larger is tried.
    if (efi_error(status))
        return status;
    *request->map_key = key;
    *request->descriptor_size = descriptor_size;
    if (request->descriptor_version != nullptr)
        *request->descriptor_version = version;
    // The new fetch overwrote the virtual addresses and may have changed the size, so the regions
    // are collected again and the tree's properties overwritten.
    status = callback(request, context);
    if (efi_error(status))
        return status;
    return bs->ExitBootServices(image, key);
}

EFI_STATUS fill_memmap_properties(memory_map_request* request, void* context)
{
    auto* args = static_cast<exit_callback_args*>(context);
    EFI_MEMORY_DESCRIPTOR* map = *request->memory_map;
    // Comes first because it also writes VirtualStart into the map itself, the same buffer whose
    // address goes into the tree below.
    if (!collect_runtime_regions(map, *request->memory_map_size, *request->descriptor_size,
                                 args->runtime_regions, args->runtime_room,
                                 args->runtime_region_count))
        return EFI_LOAD_ERROR;

    void* tree = args->new_tree;
    const int node = fdt_path_offset(tree, "/chosen");
    if (node < 0)
        return EFI_LOAD_ERROR;
    const uint64_t map_address = reinterpret_cast<uintptr_t>(map);
    const uint32_t version = request->descriptor_version != nullptr ? *request->descriptor_version : 0;
    // In-place writes keep the packed tree's size and offsets, so they work without spare room and
    // can be repeated on a retry.
    if (fdt_setprop_inplace_u64(tree, node, "korva,uefi-mmap-start", map_address) != 0 ||
        fdt_setprop_inplace_u32(tree, node, "korva,uefi-mmap-size", *request->memory_map_size) != 0 ||
        fdt_setprop_inplace_u32(tree, node, "korva,uefi-mmap-desc-size", *request->descriptor_size) != 0 ||
        fdt_setprop_inplace_u32(tree, node, "korva,uefi-mmap-desc-ver", version) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

bool collect_runtime_regions(EFI_MEMORY_DESCRIPTOR* map, uint32_t size, uint32_t descriptor_size,
                             EFI_MEMORY_DESCRIPTOR* out, uint32_t room, uint32_t* count)
{
    *count = 0;
    uint64_t base = runtime_virt_base;
    uint32_t used = 0;
    // Whole descriptors only: a partial one at the end of the map is not read.
    for (uint32_t offset = 0; offset + descriptor_size <= size && descriptor_size != 0;
         offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR* d = descriptor_at(map, offset);
        if ((d->Attribute & EFI_MEMORY_RUNTIME) == 0)
            continue;
        // The one-to-one address is the default; it stands when opt_novamap or
        // identity_runtime_regions is set.
        d->VirtualStart = d->PhysicalStart;
        if (opt_novamap)
            continue;
        if (!identity_runtime_regions) {
            const uint64_t p = d->PhysicalStart;
            // Example: 4 pages at 0x7C013000 with base 0x20000000. p64 is 0x7C010000 and span
            // 0x7000, so VirtualStart becomes 0x20003000, keeping the offset within the 64 KiB
            // unit. The base moves to 0x20007000, and the next region rounds it up to 0x20010000.
            const uint64_t p64 = p & ~static_cast<uint64_t>(ALIGN_64K - 1);
            const uint64_t span = p + (d->NumberOfPages << EFI_PAGE_SHIFT) - p64;
            // A region that starts on a 2 MiB boundary and covers at least 2 MiB gets a 2 MiB
            // aligned virtual address too, so it can be mapped with sections. After the example
            // above, such a region would land at 0x20200000.
            const uint64_t align = ((p & (SECTION_2M - 1)) == 0 && span >= SECTION_2M) ? SECTION_2M : ALIGN_64K;
            base = (base + align - 1) & ~(align - 1);
            d->VirtualStart = base + (p - p64);
            base += span;
        }
        // used never exceeds room, so the subtraction cannot wrap.
        if (room - used < descriptor_size)
            return false;
        // Copied after VirtualStart is set, and with the firmware's full descriptor size, since
        // SetVirtualAddressMap walks the array with that same stride.
        memcpy(reinterpret_cast<uint8_t*>(out) + used, d, descriptor_size);
        used += descriptor_size;
        ++*count;
    }
    return true;
}
}
