// Running the UEFI entry on the host against the fake firmware: the processor registers it
// reads, the start-up it hands over to (captured instead of entered) and the global-offset-table
// routines are seams here; the stub's cells go back to their load values before each run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/efi/services.h"

namespace fake_uefi {
class firmware;
}

namespace stub_run {

// What the processor-register seam answers.
struct cpu {
    uint32_t cpsr = 0x600001D3;       // SVC, I, F, A masked
    uint32_t sctlr = 0x00C5187D;      // MMU, caches on: as the firmware leaves them
    uint32_t hsctlr = 0x30C50830;
    uint32_t id_mmfr0 = 0x10201105;   // VMSA field 5: long descriptors
};
extern cpu registers;

// The kernel's unpacked size the stub sees (the image's size word).
extern uint32_t kernel_size;

// Every cell of the stub at its load value.
void reset_stub_cells();
// The same, then the system table fw's, as the entry sets it first: for a step called alone.
void reset_stub_cells(fake_uefi::firmware& fw);

// One call of the start-up's clean for the stub: [start, end), and what the range held then
// (kept: when the host could read it).
struct clean_call {
    uint32_t start = 0, end = 0;
    std::vector<uint8_t> bytes;
    bool kept = false;
};

struct result {
    bool handed_over = false;
    EFI_STATUS status = 0;            // when it returned to the firmware
    uint32_t kernel_run_addr = 0, tree = 0, tree_size = 0;  // when it handed over
    int32_t got_balance = 0;          // sum of the displacements added to the GOT at the end
    std::vector<clean_call> cleans;   // in order
    // Cleaned ranges whose bytes had changed by the hand-over (indices into cleans): written
    // after their clean, so the kernel would miss the write with its caches off.
    std::vector<size_t> written_after_clean;
};

// Resets the cells and runs uefi_entry with the current fake firmware's handle and table.
result run_entry();

}  // namespace stub_run
