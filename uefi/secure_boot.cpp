// The Secure Boot state from the firmware's variables.

#include "secure_boot.h"

#include "console.h"
#include "stub.h"

namespace {

constexpr CHAR16 secure_boot_name[] = u"SecureBoot";
constexpr CHAR16 setup_mode_name[] = u"SetupMode";
// Set by the shim when its user turned validation off; only a volatile one counts, so that
// nothing stored in the variable file can switch Secure Boot off.
constexpr CHAR16 mok_state_name[] = u"MokSBStateRT";

// Each variable is read as one byte: a larger one answers EFI_BUFFER_TOO_SMALL.
EFI_STATUS read_byte_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                              uint8_t* byte)
{
    UINTN size = 1;
    return stub_system_table->RuntimeServices->GetVariable(name, vendor, attributes, &size, byte);
}

}  // namespace

extern "C" {

secure_boot_state read_secure_boot_state()
{
    uint8_t secure_boot = 0;
    const EFI_STATUS status =
        read_byte_variable(secure_boot_name, &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return secure_boot_off;
    if (status != EFI_SUCCESS) {
        log_error("Could not determine UEFI Secure Boot status.\n");
        return secure_boot_undetermined;
    }

    // Read whatever SecureBoot held; a SetupMode that cannot be read leaves the byte 0, not
    // in setup mode.
    uint8_t setup_mode = 0;
    (void)read_byte_variable(setup_mode_name, &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return secure_boot_off;

    uint8_t mok_state = 0;
    UINT32 attributes = 0;
    if (read_byte_variable(mok_state_name, &mok_vendor_guid, &attributes, &mok_state) == EFI_SUCCESS &&
        (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1)
        return secure_boot_off;

    log_info("UEFI Secure Boot is enabled.\n");
    return secure_boot_on;
}
}
