// The firmware's Secure Boot state, as far as the stub needs it: files named in the load
// options are taken only while Secure Boot is off.
#pragma once

#include <stdint.h>

#include "efi/types.h"

// The shim's variable vendor (MokSBStateRT).
constexpr EFI_GUID mok_vendor_guid = efi_guid("605DAB50-E046-4300-ABB6-3DD810DD8B23");

enum secure_boot_state : uint32_t {
    secure_boot_undetermined = 1,  // SecureBoot could not be read (other than by its absence)
    secure_boot_off = 2,
    secure_boot_on = 3,
};

extern "C" {

// From SecureBoot, SetupMode and MokSBStateRT; prints at most one line. Allocates nothing.
secure_boot_state read_secure_boot_state();
}
