// Processor checks, the processor-state record, and where the kernel will live.
#pragma once

#include <stdint.h>

#include "efi/types.h"
#include "korva/constants.h"

constexpr uint32_t KERNEL_SEARCH_SIZE = 0x2200000;   // 34 MiB, first fit
constexpr uint32_t KERNEL_RESERVATION_SIZE = 0x2000000;  // 32 MiB kept for the kernel
constexpr uint32_t KERNEL_BASE_ALIGN = 0x200000;     // kernel_base on a 2 MiB boundary
constexpr uint32_t KERNEL_RESERVE_OFFSET = 0x3000;   // the reservation starts 12 KiB above it
// and the kernel KERNEL_RUN_OFFSET (32 KiB) above it: the boot-loader road's offset above RAM.

// The record published under cpu_state_table_guid for the kernel: the processor status and
// the current mode's control register at the stub's entry and just before the hand-over.
struct cpu_state_record {
    uint32_t entry_cpsr;
    uint32_t entry_sctlr;
    uint32_t exit_cpsr;
    uint32_t exit_sctlr;
};
static_assert(sizeof(cpu_state_record) == 16);

// What the kernel may take above kernel_run_addr: the reservation minus the 20 KiB below it.
constexpr uint32_t KERNEL_ROOM = KERNEL_RESERVATION_SIZE - (KERNEL_RUN_OFFSET - KERNEL_RESERVE_OFFSET);

extern "C" {

// The kernel's unpacked size, the image's size word (host tests provide it).
uint32_t kernel_unpacked_size();

extern EFI_GUID cpu_state_table_guid;
extern cpu_state_record* cpu_state_ptr;

// Reports the mode and the MMU state, publishes the record, and refuses a processor without
// the long-descriptor translation format (EFI_UNSUPPORTED, the record withdrawn and freed).
EFI_STATUS check_cpu_mode_and_lpae();

// Completes the record just before the hand-over; calls no firmware service.
void record_exit_cpu_state();

// Reserves 32 MiB for the kernel out of the first free 34 MiB block and fixes the address it
// is unpacked and entered at. A kernel larger than the room above that address is refused.
EFI_STATUS place_kernel_image(uint32_t* kernel_run_addr, uint32_t* reserve_addr,
                              uint32_t* reserve_size);
}
