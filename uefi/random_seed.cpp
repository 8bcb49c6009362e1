// The random seed for the kernel, from the firmware's random number generator.

#include "random_seed.h"

#include "console.h"
#include "efi/rng.h"
#include "korva/string.h"
#include "memory.h"
#include "stub.h"

namespace {

// Zeroes seed bytes whose pool block is freed next: the barrier keeps the compiler from taking
// the stores for dead, whatever it knows of memset and of the free that follows.
void wipe(void* bytes, uint32_t size)
{
    memset(bytes, 0, size);
    asm volatile("" : : "r"(bytes) : "memory");
}

EFI_STATUS locate_rng(EFI_RNG_PROTOCOL** rng)
{
    return boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
                                           reinterpret_cast<void**>(rng));
}

// Called on the failure paths from the allocation onwards; a missing generator returns before it
// matters.
void note_earlier_seed_kept(const seed_table* previous)
{
    if (previous != nullptr)
        log_warning("Retaining bootloader-supplied seed only");
}

}  // namespace

extern "C" {

EFI_STATUS rng_read_bytes(uint32_t size, uint8_t* buffer)
{
    EFI_RNG_PROTOCOL* rng = nullptr;
    const EFI_STATUS status = locate_rng(&rng);
    if (efi_error(status))
        return status;
    return rng->GetRNG(rng, nullptr, size, buffer);
}

EFI_STATUS install_seed_table(seed_step_ranges* written)
{
    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_RNG_PROTOCOL* rng = nullptr;
    EFI_STATUS status = locate_rng(&rng);
    if (efi_error(status))
        return status;

    auto* previous = static_cast<seed_table*>(find_config_table(seed_table_guid));
    // An earlier seed of 512 bytes gives a total of 544 and a record of 548; one of 600 gives 32
    // and 36, because carried is then 0, which also skips the copy, the wipe and the free below.
    const uint32_t carried =
        previous != nullptr && previous->seed_size <= SEED_CARRIED_LIMIT ? previous->seed_size : 0;
    const uint32_t total = SEED_FRESH_BYTES + carried;
    const uint32_t record_size = sizeof(seed_table) + total;

    seed_table* record = nullptr;
    // The operating system keeps this memory type intact until it has finished with the tables in
    // it, so the record outlives boot services.
    status = bs->AllocatePool(EfiACPIReclaimMemory, record_size, reinterpret_cast<void**>(&record));
    if (efi_error(status)) {
        log_warning("Failed to allocate memory for RNG seed.\n");
        note_earlier_seed_kept(previous);
        return status;
    }

    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, SEED_FRESH_BYTES, seed_bytes(record));
    // Only an unsupported raw algorithm earns a second try; another error goes straight to the
    // cleanup.
    if (status == EFI_UNSUPPORTED)
        status = rng->GetRNG(rng, nullptr, SEED_FRESH_BYTES, seed_bytes(record));
    if (!efi_error(status)) {
        // The size and the carried bytes go in before the installation, because the configuration
        // table then points at the record.
        record->seed_size = total;
        if (carried != 0)
            memcpy(seed_bytes(record) + SEED_FRESH_BYTES, seed_bytes(previous), carried);
        // Replaces the earlier record's entry, if there is one.
        status = bs->InstallConfigurationTable(&seed_table_guid, record);
    }
    // Takes failures of both the generator and the installation. The whole block is wiped, since
    // it may already hold fresh bytes and a copy of the earlier seed.
    if (efi_error(status)) {
        wipe(record, record_size);
        bs->FreePool(record);
        log_warning("Failed to obtain seed from EFI_RNG_PROTOCOL\n");
        note_earlier_seed_kept(previous);
        return status;
    }

    if (written != nullptr)
        *written = {address_of(record), record_size, 0, 0};
    // Only now, with the table pointing at the new record, can the earlier block go; before this
    // point a failure still needs it in place.
    if (carried != 0) {
        if (written != nullptr) {
            written->wiped = address_of(seed_bytes(previous));
            written->wiped_size = carried;
        }
        wipe(seed_bytes(previous), carried);
        bs->FreePool(previous);
    }
    return EFI_SUCCESS;
}
}
