// Memory map, page and configuration-table services. All memory is EfiLoaderData; addresses
// handed back are 32-bit (every allocation lies below 4 GiB), widened to 64 bits for the
// firmware's page services.
#pragma once

#include <stdint.h>

#include "efi/types.h"

constexpr uint32_t MEMORY_MAP_FIRST_SLOTS = 32;
constexpr uint32_t MEMORY_MAP_GUESS_DESC_SIZE = 40;
constexpr uint32_t MEMORY_MAP_SPARE_SLOTS = 8;

// Where a fetched memory map and its attributes go. The caller owns the record and its cells.
struct memory_map_request {
    EFI_MEMORY_DESCRIPTOR** memory_map;  // receives the pool buffer's address
    uint32_t* memory_map_size;           // the map's byte size (in: buffer size for GetMemoryMap)
    uint32_t* descriptor_size;           // the firmware's descriptor stride
    uint32_t* descriptor_version;        // may be null
    uint32_t* map_key;                   // may be null
    uint32_t* allocated_size;            // the pool buffer's byte size
};

static_assert(sizeof(memory_map_request) == 24);

// Whole pages for `bytes` (0 for 0), counted in 64 bits so that the last page below 4 GiB
// counts too: the bytes up to 4 GiB - 1 are 1,048,576 pages.
constexpr uint32_t pages_for(uint32_t bytes)
{
    return static_cast<uint32_t>((uint64_t{bytes} + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT);
}
static_assert(pages_for(0) == 0 && pages_for(1) == 1 && pages_for(4096) == 1 && pages_for(4097) == 2 &&
              pages_for(0xFFFFFFFFu) == 0x100000);

extern "C" {

// Reads the map into a fresh pool buffer that leaves room for 8 more descriptors; the caller
// frees it with FreePool. Nothing stays allocated on failure.
EFI_STATUS fetch_memory_map(memory_map_request* request);

// Whole pages at or below `max`. A size of 0 is refused (EFI_INVALID_PARAMETER), and so is a
// max below which no whole page lies (EFI_OUT_OF_RESOURCES), without a firmware call.
EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* address, uint32_t max);

// Frees the pages covering `size` bytes at `address`; size 0 does nothing.
void free_pages_span(uint32_t size, uint32_t address);

// The first conventional-memory descriptor (in map order) with room for `size` bytes at an
// `align`-ed address (at least 4 KiB) at or above `min`, wholly below 4 GiB. EFI_NOT_FOUND when
// none takes it; EFI_INVALID_PARAMETER for a size of 0.
EFI_STATUS alloc_first_fit_above(uint32_t size, uint32_t align, uint32_t* address, uint32_t min);

// The VendorTable of the first configuration-table entry with this GUID, or null.
void* find_config_table(EFI_GUID guid);

// Copies an image into `allocation_size` bytes of new pages: at `preferred`, else at the first
// fit above `min`. The old image stays where it was.
EFI_STATUS relocate_image(uint32_t* image_address, uint32_t image_size, uint32_t allocation_size,
                          uint32_t preferred, uint32_t align, uint32_t min);
}
