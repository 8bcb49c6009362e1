// The UEFI entry and the start-up routines it uses.
#pragma once

#include <stdint.h>

#include "efi/services.h"

// Published empty under memreserve_table_guid; the kernel reads it.
struct memreserve_entry {
    uint32_t reserved0;
    uint32_t reserved1;
    alignas(8) uint64_t reserved2;
};
static_assert(sizeof(memreserve_entry) == 16);

constexpr EFI_GUID memreserve_table_guid = efi_guid("888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2");

extern "C" {

// The highest address for the initrd: 512 MiB above the kernel's 4 MiB unit, saturated at
// the top of the address space.
uint32_t initrd_highest_address(uint32_t kernel_run_addr);

// The image's PE/COFF entry point.
EFI_STATUS uefi_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);

// The start-up's UEFI hand-over entry: unpacks the kernel at kernel_run_addr and enters it with
// the tree in r2.
[[noreturn]] void startup_uefi_entry(uint32_t kernel_run_addr, uint32_t tree, uint32_t tree_size);

// The start-up's clean_caches for the stub: [start, end) cleaned from the data cache to the
// point of coherency, caches_deferred clear (safe before the fix-up; host tests record it).
void startup_clean_range(uint32_t start, uint32_t end);

// The image's run-time displacement, and the addition of an amount to every slot of its global
// offset table (both safe to call before the fix-up).
int32_t startup_run_delta();
void got_adjust(int32_t amount);
}
