// Memory map, page and configuration-table services.

#include "memory.h"

#include "console.h"
#include "korva/string.h"
#include "stub.h"

extern "C" {

// Wraps the firmware's pool, page and table services in calls that take 32-bit sizes and
// addresses. The map reader repeats allocate, query and free until its buffer has spare
// descriptors left; the first-fit search walks such a map and claims a fitting range by address.
// Image relocation tries its preferred address first and falls back on that search. Page runs are
// freed by byte size, so a caller must pass a size that rounds to the same number of pages as the
// one it allocated with.
EFI_STATUS fetch_memory_map(memory_map_request* request)
{
    EFI_BOOT_SERVICES* bs = boot_services();
    *request->descriptor_size = MEMORY_MAP_GUESS_DESC_SIZE;
    *request->memory_map_size = *request->descriptor_size * MEMORY_MAP_FIRST_SLOTS;
    *request->allocated_size = *request->memory_map_size;

    for (;;) {
        void* buffer = nullptr;
        EFI_STATUS status = bs->AllocatePool(EfiLoaderData, *request->memory_map_size, &buffer);
        if (efi_error(status))
            return status;

        UINTN key = 0;
        UINT32 version = 0;
        *request->descriptor_size = 0;
        // The call overwrites the size cell with the map's real size, or with the size needed when
        // the buffer is too small; only allocated_size still knows the buffer's capacity.
        status = bs->GetMemoryMap(request->memory_map_size, static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer),
                                  &key, request->descriptor_size, &version);
        if (status != EFI_BUFFER_TOO_SMALL) {
            if (efi_error(status)) {
                bs->FreePool(buffer);
                return status;
            }
            // With 24 descriptors of 48 bytes, the first buffer of 1280 bytes leaves 128 / 48 = 2
            // spare, so the next round tries 1280 + 8 * 48 = 1664 bytes and leaves 10.
            const uint32_t spare =
                (*request->allocated_size - *request->memory_map_size) / *request->descriptor_size;
            if (spare >= MEMORY_MAP_SPARE_SLOTS) {
                if (request->map_key != nullptr)
                    *request->map_key = key;
                if (request->descriptor_version != nullptr)
                    *request->descriptor_version = version;
                *request->memory_map = static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer);
                return EFI_SUCCESS;
            }
        }

        // Grow by eight descriptors from the size the firmware last reported or from the buffer
        // just tried, whichever is larger. Growing from the reported size alone would never
        // end on a firmware whose map gains a descriptor with every pool allocation (the new
        // buffer's own among them): each round would again leave fewer than eight spare.
        bs->FreePool(buffer);
        if (*request->memory_map_size < *request->allocated_size)
            *request->memory_map_size = *request->allocated_size;
        *request->memory_map_size += MEMORY_MAP_SPARE_SLOTS * *request->descriptor_size;
        *request->allocated_size = *request->memory_map_size;
    }
}

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* address, uint32_t max)
{
    if (size == 0)
        return EFI_INVALID_PARAMETER;
    // The end of the last whole page at or below max; max + 1 wraps to 0 only for no limit.
    const uint32_t top = (max + 1) & ~(EFI_PAGE_SIZE - 1);
    // A max below 0xFFF also gives a top of 0 and would otherwise pass for no limit.
    if (top == 0 && max != 0xFFFFFFFFu)
        return EFI_OUT_OF_RESOURCES;
    // The subtraction is done in 32 bits, so a top of 0 becomes 0xFFFFFFFF. A max of 0x12345678
    // gives a top of 0x12345000 and a limit of 0x12344FFF.
    EFI_PHYSICAL_ADDRESS limit = top - 1;
    const EFI_STATUS status =
        boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &limit);
    if (!efi_error(status))
        *address = static_cast<uint32_t>(limit);
    return status;
}

void free_pages_span(uint32_t size, uint32_t address)
{
    if (size == 0)
        return;
    boot_services()->FreePages(address, pages_for(size));
}

EFI_STATUS alloc_first_fit_above(uint32_t size, uint32_t align, uint32_t* address, uint32_t min)
{
    if (size == 0)
        return EFI_INVALID_PARAMETER;

    EFI_MEMORY_DESCRIPTOR* map = nullptr;
    uint32_t map_size = 0;
    uint32_t descriptor_size = 0;
    uint32_t allocated_size = 0;
    memory_map_request request{&map, &map_size, &descriptor_size, nullptr, nullptr, &allocated_size};
    EFI_STATUS status = fetch_memory_map(&request);
    if (efi_error(status))
        return status;

    // In 64 bits: a size in the last page below 4 GiB is 2^32 bytes, not 0.
    const uint32_t pages = pages_for(size);
    const uint64_t bytes = static_cast<uint64_t>(pages) << EFI_PAGE_SHIFT;
    if (align < EFI_PAGE_SIZE)
        align = EFI_PAGE_SIZE;
    const uint64_t align_mask = static_cast<uint64_t>(align) - 1;

    status = EFI_NOT_FOUND;
    const uint32_t count = map_size / descriptor_size;
    const uint8_t* entry = reinterpret_cast<const uint8_t*>(map);
    // Steps by the firmware's descriptor size, which may be larger than the structure; indexing as
    // an array could misread every entry after the first.
    for (uint32_t i = 0; i < count; ++i, entry += descriptor_size) {
        const EFI_MEMORY_DESCRIPTOR* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(entry);
        if (d->Type != EfiConventionalMemory || d->NumberOfPages < pages)
            continue;
        const uint64_t start = d->PhysicalStart;
        const uint64_t lowest = start > min ? start : min;
        // The mask works only for a power of two: a lowest of 0x1234000 with an align of 0x200000
        // gives 0x1400000.
        const uint64_t candidate = (lowest + align_mask) & ~align_mask;
        if (candidate < lowest)
            continue;  // rounding wrapped past 2^64
        const uint64_t end = start + (d->NumberOfPages << EFI_PAGE_SHIFT);
        // Raising the start to min and aligning it uses up part of the range, so the page count
        // tested above is not enough. Ending at exactly 4 GiB is allowed.
        if (candidate + bytes > end || candidate + bytes > 0x100000000ull)
            continue;
        EFI_PHYSICAL_ADDRESS where = candidate;
        // The map is a snapshot and the range may be taken by now, so a refusal moves on to the
        // next descriptor.
        if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &where) == EFI_SUCCESS) {
            *address = static_cast<uint32_t>(candidate);
            status = EFI_SUCCESS;
            break;
        }
    }

    boot_services()->FreePool(map);
    return status;
}

void* find_config_table(EFI_GUID guid)
{
    const EFI_SYSTEM_TABLE* table = stub_system_table;
    const EFI_CONFIGURATION_TABLE* entries = table->ConfigurationTable;
    for (uint32_t i = 0; i < table->NumberOfTableEntries; ++i) {
        if (memcmp(&entries[i].VendorGuid, &guid, sizeof guid) == 0)
            return entries[i].VendorTable;
    }
    return nullptr;
}

EFI_STATUS relocate_image(uint32_t* image_address, uint32_t image_size, uint32_t allocation_size,
                          uint32_t preferred, uint32_t align, uint32_t min)
{
    if (image_address == nullptr || image_size == 0 || allocation_size == 0 ||
        image_size > allocation_size)
        return EFI_INVALID_PARAMETER;

    uint32_t new_address;
    EFI_PHYSICAL_ADDRESS where = preferred;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData,
                                                      pages_for(allocation_size), &where);
    if (!efi_error(status)) {
        new_address = static_cast<uint32_t>(where);
    } else {
        // Reached on any refusal of the preferred address; align and min bind only this path.
        status = alloc_first_fit_above(allocation_size, align, &new_address, min);
        if (efi_error(status)) {
            log_error("Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    // Only image_size bytes are copied; the rest of the allocation keeps whatever the pages held.
    memcpy(reinterpret_cast<void*>(new_address), reinterpret_cast<const void*>(*image_address),
           image_size);
    *image_address = new_address;
    return EFI_SUCCESS;
}

}  // extern "C"
