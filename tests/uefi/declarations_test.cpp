// The firmware declarations: GUID bytes in the UEFI order and the status values the stub
// reports. (Layouts are checked by the static_asserts of uefi/efi/ on both builds.)

#include <gtest/gtest.h>

#include <cstring>

#include "uefi/boot_steps.h"
#include "uefi/initrd.h"
#include "uefi/efi/load_file2.h"
#include "uefi/efi/pci_io.h"
#include "uefi/efi/rng.h"
#include "uefi/efi/services.h"
#include "uefi/efi/tcg2.h"
#include "uefi/entry.h"
#include "uefi/fake_firmware.h"
#include "uefi/tpm_log.h"
#include "uefi/secure_boot.h"

namespace {

// Holds identifiers and status constants against values written out by hand, so that a wrong digit
// or byte order shows without running a boot. The first test checks GUIDs as raw bytes and as
// text, the second checks status codes and the system table signature; neither depends on the
// other.
TEST(Declarations, GuidsInTheUefiByteOrder)
{
    // The first three fields are little-endian and the last eight bytes keep their written order:
    // 5568E427 becomes 27 E4 68 55, while AC74CA555231CC68 stays as it reads.
    const uint8_t initrd[16] = {0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                                0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68};
    EXPECT_EQ(std::memcmp(&KORVA_EFI_INITRD_MEDIA_GUID, initrd, 16), 0);

    struct named {
        const EFI_GUID& guid;
        const char* text;
    };
    // The last row is the GUID compared byte by byte above, which ties the text form to the memory
    // layout.
    const named guids[] = {
        {EFI_LOADED_IMAGE_PROTOCOL_GUID, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
        {EFI_LOAD_FILE2_PROTOCOL_GUID, "4006C0C1-FCB3-403E-996D-4A6C8724E06D"},
        {EFI_RNG_PROTOCOL_GUID, "3152BCA5-EADE-433D-862E-C01CDC291F44"},
        {EFI_RNG_ALGORITHM_RAW, "E43176D7-B6E8-4827-B784-7FFDC4B68561"},
        {EFI_TCG2_PROTOCOL_GUID, "607F766C-7455-42BE-930B-E4D76DB2720F"},
        {EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1E2ED096-30E2-4254-BD89-863BBEF82325"},
        {EFI_PCI_IO_PROTOCOL_GUID, "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"},
        {EFI_GLOBAL_VARIABLE, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
        {memreserve_table_guid, "888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2"},
        {seed_table_guid, "1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B"},
        {tpm_log_table_guid, "B7799CB0-ECA2-4943-9667-1FAE07B747FA"},
        {mok_vendor_guid, "605DAB50-E046-4300-ABB6-3DD810DD8B23"},
        {KORVA_EFI_INITRD_MEDIA_GUID, "5568E427-68FC-4F3D-AC74-CA555231CC68"},
    };
    for (const named& g : guids)
        EXPECT_EQ(fake_uefi::guid_text(g.guid), g.text);
}

TEST(Declarations, StatusValues)
{
    // The error flag is bit 31 here, so these literals hold for a 32-bit status.
    EXPECT_EQ(EFI_LOAD_ERROR, 0x80000001u);
    EXPECT_EQ(EFI_INVALID_PARAMETER, 0x80000002u);
    EXPECT_EQ(EFI_UNSUPPORTED, 0x80000003u);
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL, 0x80000005u);
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, 0x80000009u);
    EXPECT_EQ(EFI_NOT_FOUND, 0x8000000Eu);
    EXPECT_EQ(EFI_TIMEOUT, 0x80000012u);
    EXPECT_TRUE(efi_error(EFI_LOAD_ERROR));
    EXPECT_FALSE(efi_error(EFI_SUCCESS));
    EXPECT_FALSE(efi_error(1));  // a warning is no error
    EXPECT_EQ(EFI_SYSTEM_TABLE_SIGNATURE, 0x5453595320494249ull);
    // Little-endian storage puts the low byte 0x49, 'I', first; comparing 8 bytes leaves out the
    // array's terminating zero.
    const char sig[] = "IBI SYST";
    EXPECT_EQ(std::memcmp(&EFI_SYSTEM_TABLE_SIGNATURE, sig, 8), 0);
}

}  // namespace
