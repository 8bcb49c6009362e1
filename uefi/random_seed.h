// The random seed left to the kernel: fresh bytes from the firmware's generator, with any seed
// an earlier boot stage published under the same identifier carried behind them.
#pragma once

#include <stdint.h>

#include "efi/types.h"

// The record's identifier in the configuration table.
constexpr EFI_GUID seed_table_guid = efi_guid("1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B");

constexpr uint32_t SEED_FRESH_BYTES = 32;     // drawn on every boot
constexpr uint32_t SEED_CARRIED_LIMIT = 512;  // an earlier seed larger than this is not taken

// The record, in EfiACPIReclaimMemory pool: seed_size, then that many seed bytes (the fresh
// ones first). Exactly 4 + seed_size bytes long.
struct seed_table {
    uint32_t seed_size;
};
static_assert(sizeof(seed_table) == 4);

inline uint8_t* seed_bytes(seed_table* table)
{
    return reinterpret_cast<uint8_t*>(table) + sizeof(seed_table);
}

// What the seed step wrote that the kernel may read with its caches off: the published record,
// and the earlier seed's bytes, zeroed before their pool block was freed. Size 0: none.
struct seed_step_ranges {
    uint32_t record, record_size;
    uint32_t wiped, wiped_size;
};

extern "C" {

// Publishes a new record of 32 fresh bytes (the raw algorithm, else the generator's default)
// followed by an earlier record's bytes when it holds at most 512; the earlier record is then
// wiped and freed. On any failure after the allocation the new record is wiped and freed and
// an earlier record stays as it was. 0, or the failing status (a missing generator silently).
// `written`, when given, receives the ranges above.
EFI_STATUS install_seed_table(seed_step_ranges* written = nullptr);

// `size` bytes from the generator's default algorithm.
EFI_STATUS rng_read_bytes(uint32_t size, uint8_t* buffer);
}
