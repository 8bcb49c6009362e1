// The kernel's device tree and the exit from boot services.
#pragma once

#include <stdint.h>

#include "efi/types.h"
#include "holdings.h"
#include "memory.h"

constexpr uint32_t NEW_TREE_SIZE = 0x200000;  // the new tree's buffer, 2 MiB

// What the memory-map callback of the exit works with.
struct exit_callback_args {
    EFI_MEMORY_DESCRIPTOR* runtime_regions;  // the first map's buffer, reused
    uint32_t runtime_room;                   // its size in bytes
    uint32_t* runtime_region_count;
    void* new_tree;
};

using exit_callback = EFI_STATUS (*)(memory_map_request* request, void* context);

extern "C" {

// The virtual base of the runtime regions (0x20000000 at load).
extern uint64_t runtime_virt_base;
// 1 when the firmware asks for runtime regions mapped one-to-one.
extern uint8_t identity_runtime_regions;

// Reads the firmware's properties tables: memory protection asks for runtime regions mapped
// one-to-one (identity_runtime_regions), and a runtime-properties table without
// SetVirtualAddressMap rules out the virtual map (opt_novamap set; otherwise the command line
// decides).
void decide_runtime_mapping();

// Copies the supplied tree (or makes an empty one) into a new 2 MiB buffer, writes "/chosen"
// from what the road holds (command line, initrd), exits boot services with the final memory
// map recorded in "/chosen" and installs the runtime services' virtual address map. The new
// tree goes to road->new_tree. 0 once boot services have ended; the status of the first
// memory-map fetch; else EFI_LOAD_ERROR, with the new tree freed.
EFI_STATUS build_kernel_tree_and_exit(boot_holdings* road);

// Fetches the map, runs the callback and calls ExitBootServices; on a stale map key reads the
// map once more into the same buffer, runs the callback again and calls ExitBootServices a
// last time.
EFI_STATUS exit_boot_services_with_map(EFI_HANDLE image, memory_map_request* request,
                                       void* context, exit_callback callback);

// The callback: the runtime regions and the four memory-map properties of "/chosen".
EFI_STATUS fill_memmap_properties(memory_map_request* request, void* args);

// Gives every runtime descriptor of the map its virtual address and copies it into `out`
// (room bytes); returns false when `out` cannot take them all.
bool collect_runtime_regions(EFI_MEMORY_DESCRIPTOR* map, uint32_t size, uint32_t descriptor_size,
                             EFI_MEMORY_DESCRIPTOR* out, uint32_t room, uint32_t* count);
}
