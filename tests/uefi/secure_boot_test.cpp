// The Secure Boot state from the fake firmware's variables: every combination that decides it,
// the variables read for each, and the one line printed.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stub_run.h"
#include "uefi/fake_firmware.h"
#include "uefi/secure_boot.h"
#include "uefi/stub.h"

namespace {

using fake_uefi::firmware;

// Stores a row's variables in a fresh firmware, arms at most one failing read, calls
// read_secure_boot_state() and compares the state, the console text and the sequence of
// GetVariable calls. The sequence is part of the contract: reading stops once the answer is
// settled, always along the order SecureBoot, SetupMode, MokSBStateRT. Each row gives both the
// stored variables and the reads expected, so a variable that is looked at needlessly fails as
// surely as a wrong state.
struct variable {
    std::u16string name;
    uint32_t attributes;
    std::vector<uint8_t> data;
};

constexpr uint32_t VOLATILE = 0x6;      // boot-service and runtime access
// Adds bit 0, the non-volatile attribute, to the two access bits. Two rows differ only in this bit
// and end in opposite states: MokSBStateRT 1 turns the result off only when it is volatile.
constexpr uint32_t NON_VOLATILE = 0x7;

struct state_row {
    const char* what;
    std::vector<variable> variables;           // SecureBoot, SetupMode: global; MokSBStateRT: the shim's
    // Runs after the variables are stored and just before the state is read.
    std::function<void(firmware&)> arrange;    // faults
    secure_boot_state state;
    std::vector<std::u16string> read;          // the variables asked for, in order
    std::string output;
};

TEST(SecureBootState, EveryCaseThatDecidesIt)
{
    const std::vector<std::u16string> sb = {u"SecureBoot"};
    const std::vector<std::u16string> sb_sm = {u"SecureBoot", u"SetupMode"};
    const std::vector<std::u16string> all = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
    const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
    const std::string unknown = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
    const auto none = [](firmware&) {};
    // Builds a fault for the nth read, capturing both values by copy because the returned function
    // outlives this call. As the order of reads is fixed, 1 means SecureBoot, 2 SetupMode and 3
    // MokSBStateRT.
    const auto nth_read_fails = [](unsigned n, EFI_STATUS status) {
        return [n, status](firmware& fw) { fw.fail("GetVariable", n, status); };
    };
    // The comparisons differ: any non-zero SecureBoot counts as set, while SetupMode and
    // MokSBStateRT must be exactly 1. Failures differ as well: an absent SecureBoot means off, but
    // an unreadable one is undetermined, and trouble with either later variable leaves the state
    // on.
    const state_row rows[] = {
        {"no SecureBoot: off, SetupMode not read", {}, none, secure_boot_off, sb, ""},
        {"SecureBoot 0: off after SetupMode", {{u"SecureBoot", VOLATILE, {0}}, {u"SetupMode", VOLATILE, {0}}},
         none, secure_boot_off, sb_sm, ""},
        {"SecureBoot 1 in setup mode: off", {{u"SecureBoot", VOLATILE, {1}}, {u"SetupMode", VOLATILE, {1}}},
         none, secure_boot_off, sb_sm, ""},
        {"SecureBoot 1, user mode, no MokSBStateRT: on",
         {{u"SecureBoot", VOLATILE, {1}}, {u"SetupMode", VOLATILE, {0}}}, none, secure_boot_on, all, enabled},
        {"SecureBoot 2 counts as 1", {{u"SecureBoot", VOLATILE, {2}}, {u"SetupMode", VOLATILE, {0}}},
         none, secure_boot_on, all, enabled},
        {"SetupMode 2 is not setup mode", {{u"SecureBoot", VOLATILE, {1}}, {u"SetupMode", VOLATILE, {2}}},
         none, secure_boot_on, all, enabled},
        {"a volatile MokSBStateRT 1: off",
         {{u"SecureBoot", VOLATILE, {1}}, {u"SetupMode", VOLATILE, {0}}, {u"MokSBStateRT", VOLATILE, {1}}},
         none, secure_boot_off, all, ""},
        {"a non-volatile MokSBStateRT 1: on",
         {{u"SecureBoot", VOLATILE, {1}}, {u"SetupMode", VOLATILE, {0}}, {u"MokSBStateRT", NON_VOLATILE, {1}}},
         none, secure_boot_on, all, enabled},
        {"a volatile MokSBStateRT 2: on",
         {{u"SecureBoot", VOLATILE, {1}}, {u"SetupMode", VOLATILE, {0}}, {u"MokSBStateRT", VOLATILE, {2}}},
         none, secure_boot_on, all, enabled},
        {"a MokSBStateRT of two bytes: on",
         {{u"SecureBoot", VOLATILE, {1}}, {u"SetupMode", VOLATILE, {0}}, {u"MokSBStateRT", VOLATILE, {1, 0}}},
         none, secure_boot_on, all, enabled},
        {"an unreadable MokSBStateRT: on",
         {{u"SecureBoot", VOLATILE, {1}}, {u"SetupMode", VOLATILE, {0}}, {u"MokSBStateRT", VOLATILE, {1}}},
         nth_read_fails(3, EFI_DEVICE_ERROR), secure_boot_on, all, enabled},
        {"an unreadable SetupMode is not setup mode",
         {{u"SecureBoot", VOLATILE, {1}}, {u"SetupMode", VOLATILE, {1}}},
         nth_read_fails(2, EFI_DEVICE_ERROR), secure_boot_on, all, enabled},
        {"a SetupMode of two bytes is not setup mode",
         {{u"SecureBoot", VOLATILE, {1}}, {u"SetupMode", VOLATILE, {1, 0}}}, none, secure_boot_on, all, enabled},
        {"SecureBoot unreadable: undetermined", {{u"SecureBoot", VOLATILE, {0}}},
         nth_read_fails(1, EFI_DEVICE_ERROR), secure_boot_undetermined, sb, unknown},
        {"a SecureBoot of two bytes: undetermined", {{u"SecureBoot", VOLATILE, {0, 0}}}, none,
         secure_boot_undetermined, sb, unknown},
    };
    for (const state_row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        stub_run::reset_stub_cells(fw);
        // Only MokSBStateRT goes under the shim's GUID; stored under the global one, it would not
        // be found by the lookup checked below.
        for (const variable& v : x.variables)
            fw.set_variable(v.name, v.name == u"MokSBStateRT" ? mok_vendor_guid : EFI_GLOBAL_VARIABLE,
                            v.attributes, v.data);
        x.arrange(fw);
        EXPECT_EQ(read_secure_boot_state(), x.state);
        EXPECT_EQ(fw.conout_utf8(), x.output);

        std::vector<std::u16string> read;
        for (const auto& c : fw.calls_of("GetVariable")) {
            // The log holds the pointers that were passed, and they are followed after the
            // function has returned. Names and GUIDs must therefore outlive the call.
            const std::u16string name = fake_uefi::read_utf16(fake_uefi::ptr<const CHAR16>(c.args[0]));
            read.push_back(name);
            const EFI_GUID* vendor = reinterpret_cast<const EFI_GUID*>(static_cast<uintptr_t>(c.args[1]));
            EXPECT_TRUE(fake_uefi::same_guid(*vendor, name == u"MokSBStateRT" ? mok_vendor_guid : EFI_GLOBAL_VARIABLE));
            // Only for MokSBStateRT do the attributes affect the result; the other two reads pass
            // null.
            EXPECT_EQ(c.args[2] != 0, name == u"MokSBStateRT") << "attributes asked for MokSBStateRT only";
            // With room for a single byte, a two-byte variable makes the read fail instead of
            // being cut short, which is what the two-byte rows depend on.
            EXPECT_EQ(c.args[3], 1u) << "one byte asked for";
        }
        EXPECT_EQ(read, x.read);
        EXPECT_EQ(fw.pool_block_count(), 0u);
        EXPECT_TRUE(fw.allocated_pages().empty());
    }
}

}  // namespace
