// The initrd step against the fake firmware's load-file 2 protocol: every answer of the three
// look-ups, the size query, the allocation and the load, with the status, the caller's cells,
// the console and exactly what stays allocated; and the highest address honoured.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stub_run.h"
#include "uefi/console.h"
#include "uefi/fake_firmware.h"
#include "uefi/fake_protocols.h"
#include "uefi/initrd.h"
#include "uefi/stub.h"

namespace {

using fake_uefi::fake_initrd;
using fake_uefi::firmware;
using fake_uefi::memory_region;
using fake_uefi::page_block;
using fake_uefi::patterned_bytes;

constexpr uint32_t MiB = 1u << 20;
constexpr uint32_t PAGE = 4096;

// Three pages and a bit: four pages, and a tail that a size off by a page would show.
constexpr uint32_t INITRD_BYTES = 3 * PAGE + 100;
constexpr uint32_t INITRD_PAGES = 4;

// Cell values that no call stores: "untouched" is visible.
constexpr uint32_t ADDR_SENTINEL = 0xA5A5A5A5u, SIZE_SENTINEL = 0x5A5A5A5Au;

const std::string LOADED_LINE = "EFI stub: Loaded initrd from KORVA_EFI_INITRD_MEDIA_GUID device path\r\n";

// The firmware calls of the step, in order, without the console's.
std::vector<std::string> step_calls(const firmware& fw)
{
    std::vector<std::string> out;
    for (const auto& c : fw.calls())
        if (c.service.rfind("ConOut.", 0) != 0)
            out.push_back(c.service);
    return out;
}

struct outcome {
    EFI_STATUS status;
    uint32_t addr = ADDR_SENTINEL, size = SIZE_SENTINEL;
};

outcome run_step(firmware& fw, uint32_t highest = 0xFFFFFFFF, bool null_addr = false, bool null_size = false)
{
    stub_run::reset_stub_cells(fw);
    outcome o{};
    o.status = read_initrd_from_vendor_path(fw.loaded_image(), null_addr ? nullptr : &o.addr,
                                            null_size ? nullptr : &o.size, 0xFFFFFFFF, highest);
    return o;
}

enum class cells { untouched, none, loaded };

const std::vector<std::string> LOOKUPS = {"LocateDevicePath", "HandleProtocol"};
const std::vector<std::string> TO_QUERY = {"LocateDevicePath", "HandleProtocol", "LoadFile2.LoadFile"};
const std::vector<std::string> TO_ALLOCATION = {"LocateDevicePath", "HandleProtocol", "LoadFile2.LoadFile",
                                                "AllocatePages"};
const std::vector<std::string> TO_LOAD = {"LocateDevicePath", "HandleProtocol", "LoadFile2.LoadFile",
                                          "AllocatePages", "LoadFile2.LoadFile"};
const std::vector<std::string> LOAD_GIVEN_BACK = {"LocateDevicePath", "HandleProtocol", "LoadFile2.LoadFile",
                                                  "AllocatePages", "LoadFile2.LoadFile", "FreePages"};

// A row's arrangement: the nth call of a service answers `status`.
std::function<void(firmware&, fake_initrd*)> fault(const char* service, unsigned nth, EFI_STATUS status)
{
    return [=](firmware& fw, fake_initrd*) { fw.fail(service, nth, status); };
}

TEST(Initrd, EveryAnswerOfTheFirmware)
{
    struct row {
        const char* what;
        bool offered;                                     // a loader installed the vendor path
        std::function<void(firmware&, fake_initrd*)> arrange;
        EFI_STATUS status;
        cells result;
        uint32_t size;                                    // when loaded
        std::vector<std::string> calls;
        bool stays_allocated;                             // the first answer's pages, at the address
        bool null_addr = false, null_size = false;
        uint32_t bytes = INITRD_BYTES;
    };
    const auto none = [](firmware&, fake_initrd*) {};
    const row rows[] = {
        {"no loader offers an initrd", false, none, EFI_SUCCESS, cells::none, 0, {"LocateDevicePath"}, false},
        {"the whole initrd", true, none, EFI_SUCCESS, cells::loaded, INITRD_BYTES, TO_LOAD, true},
        {"a shorter second answer: its size, the pages of the first",
         true, [](firmware&, fake_initrd* i) { i->set_short_read(PAGE + 5); },
         EFI_SUCCESS, cells::loaded, PAGE + 5, TO_LOAD, true},
        {"the vendor path's look-up fails otherwise",
         true, fault("LocateDevicePath", 1, EFI_DEVICE_ERROR),
         EFI_DEVICE_ERROR, cells::untouched, 0, {"LocateDevicePath"}, false},
        {"the protocol is refused",
         true, fault("HandleProtocol", 1, EFI_UNSUPPORTED),
         EFI_UNSUPPORTED, cells::untouched, 0, LOOKUPS, false},
        // Once the vendor path is found an initrd was offered: a missing protocol is an error.
        {"the protocol is not found on the handle",
         true, fault("HandleProtocol", 1, EFI_NOT_FOUND), EFI_NOT_FOUND, cells::untouched, 0, LOOKUPS, false},
        {"the size query answers EFI_SUCCESS",
         true, fault("LoadFile2.LoadFile", 1, EFI_SUCCESS),
         EFI_LOAD_ERROR, cells::untouched, 0, TO_QUERY, false},
        {"the size query answers EFI_DEVICE_ERROR",
         true, fault("LoadFile2.LoadFile", 1, EFI_DEVICE_ERROR),
         EFI_LOAD_ERROR, cells::untouched, 0, TO_QUERY, false},
        {"the allocation is refused: EFI_OUT_OF_RESOURCES",
         true, fault("AllocatePages", 1, EFI_OUT_OF_RESOURCES),
         EFI_OUT_OF_RESOURCES, cells::untouched, 0, TO_ALLOCATION, false},
        // No room below the limit for an initrd that the loader offered: an error, not "none".
        {"the allocation is refused: EFI_NOT_FOUND",
         true, fault("AllocatePages", 1, EFI_NOT_FOUND),
         EFI_NOT_FOUND, cells::untouched, 0, TO_ALLOCATION, false},
        {"the load fails",
         true, fault("LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR),
         EFI_LOAD_ERROR, cells::untouched, 0, LOAD_GIVEN_BACK, false},
        // The pages given back are those allocated, whatever the failed load left in the cell.
        {"the load fails leaving a smaller size",
         true, [](firmware&, fake_initrd* i) { i->fail_load(EFI_DEVICE_ERROR, 1); },
         EFI_LOAD_ERROR, cells::untouched, 0, LOAD_GIVEN_BACK, false},
        {"the load fails leaving a larger size",
         true, [](firmware&, fake_initrd* i) { i->fail_load(EFI_BUFFER_TOO_SMALL, 16 * PAGE); },
         EFI_LOAD_ERROR, cells::untouched, 0, LOAD_GIVEN_BACK, false},
        // Success with more bytes than the pages were allocated for would hand the kernel a
        // range past them, even one byte past within the last page.
        {"the load reports one byte more than was allocated",
         true, [](firmware&, fake_initrd* i) { i->set_reported_size(INITRD_BYTES + 1); },
         EFI_LOAD_ERROR, cells::untouched, 0, LOAD_GIVEN_BACK, false},
        {"the load reports a page more than was allocated",
         true, [](firmware&, fake_initrd* i) { i->set_reported_size(INITRD_BYTES + PAGE); },
         EFI_LOAD_ERROR, cells::untouched, 0, LOAD_GIVEN_BACK, false},
        // A loader announcing an empty initrd: no pages can hold it, the allocation refuses
        // without asking the firmware.
        {"the size query announces 0 bytes", true, none, EFI_INVALID_PARAMETER, cells::untouched, 0,
         TO_QUERY, false, false, false, 0},
        {"no address cell", true, none, EFI_INVALID_PARAMETER, cells::untouched, 0, {}, false, true, false},
        {"no size cell", true, none, EFI_INVALID_PARAMETER, cells::untouched, 0, {}, false, false, true},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        const std::vector<uint8_t> file = patterned_bytes(x.bytes);
        std::unique_ptr<fake_initrd> initrd;
        if (x.offered)
            initrd = std::make_unique<fake_initrd>(fw, file);
        x.arrange(fw, initrd.get());
        fw.clear_calls();

        const outcome o = run_step(fw, 0xFFFFFFFF, x.null_addr, x.null_size);
        EXPECT_EQ(o.status, x.status) << std::hex << o.status;
        EXPECT_EQ(step_calls(fw), x.calls);
        EXPECT_TRUE(fw.problems().empty());

        switch (x.result) {
        case cells::untouched:
            EXPECT_EQ(o.addr, ADDR_SENTINEL);
            EXPECT_EQ(o.size, SIZE_SENTINEL);
            break;
        case cells::none:
            EXPECT_EQ(o.addr, 0u);
            EXPECT_EQ(o.size, 0u);
            break;
        case cells::loaded:
            EXPECT_EQ(o.size, x.size);
            if (o.status == EFI_SUCCESS && o.size == x.size)
                EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(o.addr)), file.data(), o.size), 0);
            break;
        }
        EXPECT_EQ(fw.conout_utf8(), x.result == cells::loaded ? LOADED_LINE : "");

        // What stays: the pages of the first answer at the address handed back, or nothing.
        const std::vector<page_block> held = fw.allocated_pages();
        if (x.stays_allocated)
            EXPECT_EQ(held, (std::vector<page_block>{{o.addr, INITRD_PAGES, EfiLoaderData}}));
        else
            EXPECT_TRUE(held.empty());
        // A load given back frees exactly the pages it was allocated.
        const auto allocations = fw.calls_of("AllocatePages");
        const auto frees = fw.calls_of("FreePages");
        if (!frees.empty()) {
            ASSERT_EQ(allocations.size(), 1u);
            ASSERT_EQ(frees.size(), 1u);
            EXPECT_EQ(allocations[0].args[2], INITRD_PAGES);
            EXPECT_EQ(frees[0].args[1], INITRD_PAGES);
        }
    }
}

// What the calls were given: the vendor path byte for byte, the protocol on the handle found,
// a size query with no buffer, then the load of the announced size into pages of that size at
// or below the highest address, both with the remaining path (the end node) and BootPolicy
// FALSE.
TEST(Initrd, CallsCarryThePathTheSizesAndTheLimit)
{
    firmware fw;
    fake_initrd initrd(fw, patterned_bytes(INITRD_BYTES));
    fw.clear_calls();
    const outcome o = run_step(fw);
    ASSERT_EQ(o.status, EFI_SUCCESS);

    const std::vector<uint8_t> vendor_path = {
        0x04, 0x03, 0x14, 0x00,                                      // vendor media node, 20 bytes
        0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,              // 5568E427-68FC-4F3D-
        0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68,              // AC74-CA555231CC68
        0x7F, 0xFF, 0x04, 0x00};                                     // end of the whole path
    EXPECT_EQ(fake_initrd::vendor_path(), vendor_path) << "the fake's own path";
    const auto locate = fw.calls_of("LocateDevicePath");
    ASSERT_EQ(locate.size(), 1u);
    const auto* passed = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(locate[0].args[1]));
    EXPECT_EQ(std::vector<uint8_t>(passed, passed + 24), vendor_path);

    const auto handle = fw.calls_of("HandleProtocol");
    ASSERT_EQ(handle.size(), 1u);
    EXPECT_EQ(handle[0].args[0], reinterpret_cast<uintptr_t>(initrd.handle()));

    const auto loads = fw.calls_of("LoadFile2.LoadFile");
    ASSERT_EQ(loads.size(), 2u);
    for (const auto& c : loads) {
        EXPECT_EQ(c.args[1], locate[0].args[1] + 20) << "the remaining path: the end node";
        EXPECT_EQ(c.args[2], 0u) << "BootPolicy";
    }
    EXPECT_EQ(loads[0].args[3], 0u);
    EXPECT_EQ(loads[0].args[4], 0u) << "the size query has no buffer";
    EXPECT_EQ(loads[1].args[3], INITRD_BYTES);
    EXPECT_EQ(loads[1].args[4], o.addr);

    const auto pages = fw.calls_of("AllocatePages");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].args[0], static_cast<uint64_t>(AllocateMaxAddress));
    EXPECT_EQ(pages[0].args[1], static_cast<uint64_t>(EfiLoaderData));
    EXPECT_EQ(pages[0].args[2], INITRD_PAGES);
    EXPECT_EQ(pages[0].args[3], 0xFFFFFFFFu);
}

// The only free block lies just above the highest address: the allocation is refused and
// nothing is loaded. A limit at the block's end, or inside it, puts the initrd right below.
TEST(Initrd, HighestAddressIsHonoured)
{
    struct row {
        const char* what;
        int64_t highest_from_block;    // the highest address, from the free block's start
        EFI_STATUS status;
        uint64_t at_from_block;        // where the initrd lands
    };
    const row rows[] = {
        {"the limit just below the only free block", -1, EFI_OUT_OF_RESOURCES, 0},
        {"the limit at the last byte of the initrd's pages", INITRD_PAGES * PAGE - 1, EFI_SUCCESS, 0},
        {"the limit a page short of them", INITRD_PAGES * PAGE - 1 - PAGE, EFI_OUT_OF_RESOURCES, 0},
        {"the limit inside the block, off a page boundary", 5 * MiB + 123, EFI_SUCCESS,
         5 * MiB - INITRD_PAGES * PAGE},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        const uint64_t block = fw.arena_base() + 8 * MiB;
        fw.set_memory_map({{EfiBootServicesData, fw.arena_base(), 8 * MiB / PAGE},
                           {EfiConventionalMemory, block, 16 * MiB / PAGE},
                           {EfiBootServicesData, block + 16 * MiB, (fw.arena_size() - 24 * MiB) / PAGE}});
        fake_initrd initrd(fw, patterned_bytes(INITRD_BYTES));
        const uint32_t highest = static_cast<uint32_t>(static_cast<int64_t>(block) + x.highest_from_block);
        const outcome o = run_step(fw, highest);
        EXPECT_EQ(o.status, x.status) << std::hex << o.status;
        if (x.status != EFI_SUCCESS) {
            EXPECT_EQ(o.addr, ADDR_SENTINEL);
            EXPECT_TRUE(fw.allocated_pages().empty());
            continue;
        }
        EXPECT_EQ(o.addr, block + x.at_from_block);
        EXPECT_LE(o.addr + uint64_t{INITRD_PAGES} * PAGE - 1, highest);
        EXPECT_EQ(fw.allocated_pages(), (std::vector<page_block>{{o.addr, INITRD_PAGES, EfiLoaderData}}));
    }
}

}  // namespace
