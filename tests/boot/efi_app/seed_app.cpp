// A test program that plays an earlier boot stage: it publishes a random-seed record of
// EARLIER_SEED_BYTES pattern bytes under the seed identifier, as a boot loader started before
// the boot image would, and a note under an identifier of the tests that gives the record's
// address and size (the first two words), so that the probe kernel can look at that memory
// after the boot image has taken the seed over. Run by the UEFI Shell before the boot image;
// configuration tables stay until boot services end.
#include "uefi/efi/services.h"

#pragma GCC visibility push(hidden)

namespace {

constexpr EFI_GUID seed_guid = efi_guid("1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B");
constexpr EFI_GUID note_guid = efi_guid("8646A0C8-D33F-4161-B387-03E634B6DAA3");
constexpr UINT32 EARLIER_SEED_BYTES = 512;

// Byte i of the earlier seed; never 0, so a wiped byte shows.
UINT8 pattern(UINT32 i) { return static_cast<UINT8>(0x80 | (i & 0x7F)); }

}  // namespace

extern "C" EFI_STATUS efi_app_main(EFI_HANDLE, EFI_SYSTEM_TABLE* system_table)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    // The same pool type as the boot image's own record, and the note first: the note keeps
    // the pool's page held after the record has been freed.
    UINT32* note = nullptr;
    UINT8* record = nullptr;
    const UINT32 record_size = 4 + EARLIER_SEED_BYTES;
    EFI_STATUS status = bs->AllocatePool(EfiACPIReclaimMemory, 8, reinterpret_cast<void**>(&note));
    if (efi_error(status))
        return status;
    status = bs->AllocatePool(EfiACPIReclaimMemory, record_size, reinterpret_cast<void**>(&record));
    if (efi_error(status))
        return status;
    record[0] = EARLIER_SEED_BYTES & 0xFF;
    record[1] = EARLIER_SEED_BYTES >> 8;
    record[2] = record[3] = 0;
    for (UINT32 i = 0; i < EARLIER_SEED_BYTES; ++i)
        record[4 + i] = pattern(i);
    note[0] = static_cast<UINT32>(reinterpret_cast<UINTN>(record));
    note[1] = record_size;
    status = bs->InstallConfigurationTable(&seed_guid, record);
    if (efi_error(status))
        return status;
    return bs->InstallConfigurationTable(&note_guid, note);
}

#pragma GCC visibility pop
