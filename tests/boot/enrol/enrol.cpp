// The enrolment program of the Secure Boot tests: an EFI application that sets the variables
// of its bundle with SetVariable, in the bundle's order (db and KEK before PK, while the
// firmware is in setup mode), reports each status and then SetupMode over semihosting, and
// makes QEMU exit with the number of failed writes.
//
// Bundle (written by secure_boot.py, little-endian): "KVAR", the entry count, then per entry a
// 64-byte NUL-padded UTF-16 name, the vendor GUID (16 bytes), the attributes, the data size
// and the data, padded to 4 bytes.

#include <stdint.h>

#include "common/bytes.h"
#include "common/target_io.h"
#include "uefi/efi/services.h"

#pragma GCC visibility push(hidden)
extern "C" const uint8_t enrol_bundle[];
extern "C" const uint8_t enrol_bundle_end[];
#pragma GCC visibility pop

namespace {

constexpr uint32_t BUNDLE_MAGIC = 0x5241564B;  // "KVAR"
constexpr uint32_t NAME_BYTES = 64;

void report(const char* what, uint32_t index, EFI_STATUS status)
{
    boot_test::line l;
    l.text("KORVA-ENROL").field_hex(what, index).field_hex("status", status).end();
}

}  // namespace

extern "C" EFI_STATUS efi_app_main(EFI_HANDLE, EFI_SYSTEM_TABLE* system_table)
{
    EFI_RUNTIME_SERVICES* rt = system_table->RuntimeServices;
    const uint8_t* p = enrol_bundle;
    uint32_t failures = 0;
    if (boot_test::load_le32(p) != BUNDLE_MAGIC) {
        boot_test::semihost_write0("KORVA-ENROL no bundle\n");
        boot_test::semihost_exit(0x7F);
    }
    const uint32_t count = boot_test::load_le32(p + 4);
    p += 8;
    for (uint32_t i = 0; i < count; ++i) {
        const auto* name = reinterpret_cast<const CHAR16*>(p);
        const auto* vendor = reinterpret_cast<const EFI_GUID*>(p + NAME_BYTES);
        const uint32_t attributes = boot_test::load_le32(p + NAME_BYTES + 16);
        const uint32_t size = boot_test::load_le32(p + NAME_BYTES + 20);
        const uint8_t* data = p + NAME_BYTES + 24;
        if (data + size > enrol_bundle_end) {
            boot_test::semihost_write0("KORVA-ENROL bundle overrun\n");
            boot_test::semihost_exit(0x7E);
        }
        const EFI_STATUS status = rt->SetVariable(name, vendor, attributes, size, const_cast<uint8_t*>(data));
        report("var", i, status);
        failures += status != EFI_SUCCESS;
        p = data + ((size + 3) & ~3u);
    }

    // Once PK is in, the firmware has left setup mode.
    uint8_t setup_mode = 0xFF;
    UINTN size = 1;
    const EFI_STATUS status = rt->GetVariable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &size, &setup_mode);
    report("setup-mode", setup_mode, status);
    boot_test::semihost_exit(failures);
}
