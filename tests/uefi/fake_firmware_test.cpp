// The fake firmware itself: the rules later UEFI tests rely on it to enforce.

#include <gtest/gtest.h>

#include <cstring>

#include "uefi/fake_firmware.h"
#include "uefi/fake_protocols.h"
#include "uefi/efi/tables.h"
#include "uefi/initrd.h"
#include "uefi/random_seed.h"
#include "uefi/stub.h"

namespace {

using namespace fake_uefi;

// The constructor alone must do the wiring: nothing is called between building the firmware and
// finding stub_system_table pointed at its table.
TEST(FakeFirmware, InstallsItsTableForTheStub)
{
    firmware fw;
    EXPECT_EQ(stub_system_table, fw.system_table());
    EXPECT_EQ(fw.system_table()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
    EXPECT_NE(fw.system_table()->ConOut, nullptr);
    EXPECT_NE(fw.system_table()->ConIn, nullptr);
    // The interface found through the handle database must be the same object that loaded_image()
    // returns, not a copy, so a test and the stub look at one structure.
    void* image = nullptr;
    EXPECT_EQ(fw.boot_services()->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image),
              EFI_SUCCESS);
    EXPECT_EQ(image, fw.loaded_image());
}

TEST(FakeFirmware, PagesAreAccountedAndPartialFreesAllowed)
{
    firmware fw;
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    const uint32_t key0 = fw.map_key();
    // For AllocateMaxAddress this variable is the highest address allowed on the way in and the
    // block's base on the way out. The arena lies below 4 GiB, so 0xFFFFFFFF rules none of it out.
    EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &a), EFI_SUCCESS);
    // A key taken before an allocation must go stale, because ExitBootServices accepts only the
    // key of the current map.
    EXPECT_NE(fw.map_key(), key0);
    EXPECT_EQ(a % 4096, 0u);
    EXPECT_EQ(a + 4 * 4096, fw.arena_base() + fw.arena_size());  // top-down
    std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(a)), 0, 4 * 4096);  // real memory

    // Free the middle two pages, then the rest.
    ASSERT_EQ(bs->FreePages(a + 4096, 2), EFI_SUCCESS);
    // Freeing pages 1 and 2 of the four splits the record in two: page 0 at a and page 3 at a + 3
    // * 4096. Each remainder keeps its type and can be freed by itself.
    EXPECT_EQ(fw.allocated_pages(),
              (std::vector<page_block>{{a, 1, EfiLoaderData}, {a + 3 * 4096, 1, EfiLoaderData}}));
    ASSERT_EQ(bs->FreePages(a, 1), EFI_SUCCESS);
    ASSERT_EQ(bs->FreePages(a + 3 * 4096, 1), EFI_SUCCESS);
    EXPECT_EQ(fw.allocated_page_count(), 0u);
    EXPECT_TRUE(fw.problems().empty());
}

#if defined(__SANITIZE_ADDRESS__)
// Pages the stub does not hold are poisoned: a write to one is caught where it happens.
TEST(FakeFirmwareDeathTest, WritesToPagesNotHeldAreCaught)
{
    // The threadsafe style runs the test again from its start in a fresh child process, so the
    // firmware and the page are set up anew there before the fatal write.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    firmware fw;
    EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF;
    ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &a), EFI_SUCCESS);
    // Volatile keeps the compiler from dropping stores whose results are never read.
    volatile char* page = reinterpret_cast<volatile char*>(static_cast<uintptr_t>(a));
    // The last byte of the held page must stay writable, so the poison has to be lifted for the
    // whole page.
    page[4095] = 1;
    ASSERT_EQ(fw.boot_services()->FreePages(a, 1), EFI_SUCCESS);
    EXPECT_DEATH(page[0] = 1, "use-after-poison");
    // The single page came from the top of the arena, so its first page was never handed out. This
    // covers poison present from the start, where the check above covers poison put back by
    // FreePages.
    EXPECT_DEATH(reinterpret_cast<volatile char*>(static_cast<uintptr_t>(fw.arena_base()))[0] = 1, "use-after-poison");
}
#endif

TEST(FakeFirmware, DoubleAndForeignFreesAreProblems)
{
    firmware fw;
    // Problems are only collected here; otherwise the first bad free below would fail the test by
    // itself.
    fw.set_fail_on_problem(false);
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &a), EFI_SUCCESS);
    // The range must be held in full. Two of the three pages are, yet the call may not free those
    // two and then report an error.
    EXPECT_EQ(bs->FreePages(a, 3), EFI_NOT_FOUND);  // one page too many: nothing freed
    EXPECT_EQ(fw.allocated_page_count(), 2u);
    EXPECT_EQ(bs->FreePages(a, 2), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(a, 2), EFI_NOT_FOUND);
    void* block = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 10, &block), EFI_SUCCESS);
    EXPECT_EQ(fw.pool_block_count(), 1u);
    EXPECT_EQ(bs->FreePool(block), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(block), EFI_INVALID_PARAMETER);
    // A stack address was never a pool block, which tests a foreign pointer as opposed to one
    // freed twice.
    int local;
    EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
    // One problem for each refused call: the three-page free, the repeated FreePages, the repeated
    // FreePool and the free of a local.
    EXPECT_EQ(fw.problems().size(), 4u);
}

// A freed pool block can be looked at afterwards as it was when it was freed.
TEST(FakeFirmware, FreedPoolBlocksKeepTheirLastContents)
{
    firmware fw;
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    void* block = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 3, &block), EFI_SUCCESS);
    // The length is explicit because the data has a zero byte in the middle, where a string copy
    // would stop.
    std::memcpy(block, "\x01\x00\x02", 3);
    ASSERT_EQ(bs->FreePool(block), EFI_SUCCESS);
    ASSERT_EQ(fw.freed_pool().size(), 1u);
    // This refers to an element of the firmware's own vector, so another FreePool could move it.
    // The later check that freed_block returns &f relies on that too.
    const freed_pool_block& f = fw.freed_pool()[0];
    EXPECT_EQ(f.address, block);
    EXPECT_EQ(f.type, EfiACPIReclaimMemory);
    EXPECT_EQ(f.contents, (std::vector<uint8_t>{1, 0, 2}));
    // The record holds an index into the call log, so it can be looked up only while the log has
    // not been cleared.
    EXPECT_EQ(fw.calls()[f.call].service, "FreePool");
    EXPECT_EQ(fw.freed_block(block), &f);
    EXPECT_EQ(fw.freed_block(&f), nullptr);
}

// A disconnection changes the map key; a PCI function's configuration space answers reads and
// writes, and a failing offset changes nothing.
TEST(FakeFirmware, DisconnectionsAndPciConfigurationSpace)
{
    firmware fw;
    fake_pci_device pci(fw, 1, 2, 3, 0x0604, 0x0007);
    // The key is read after the device is set up, so that only the disconnection can account for
    // the change.
    const uint32_t key = fw.map_key();
    EXPECT_EQ(fw.boot_services()->DisconnectController(pci.handle(), nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.disconnected(), std::vector<EFI_HANDLE>{pci.handle()});
    EXPECT_NE(fw.map_key(), key);

    void* iface = nullptr;
    ASSERT_EQ(fw.boot_services()->HandleProtocol(pci.handle(), &EFI_PCI_IO_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    auto* io = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
    // Segment starts at 9 so that GetLocation has to write the zero: 0 * 1000 + 1 * 100 + 2 * 10 +
    // 3 is 123, while an untouched segment would give 9123.
    UINTN segment = 9, bus = 0, device = 0, function = 0;
    EXPECT_EQ(io->GetLocation(io, &segment, &bus, &device, &function), EFI_SUCCESS);
    EXPECT_EQ(segment * 1000 + bus * 100 + device * 10 + function, 123u);
    uint16_t word = 0;
    EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0x0A, 1, &word), EFI_SUCCESS);
    EXPECT_EQ(word, 0x0604);
    pci.fail_write_at(0x04, EFI_DEVICE_ERROR);
    word = 0x0003;
    EXPECT_EQ(io->Pci.Write(io, EfiPciIoWidthUint16, 0x04, 1, &word), EFI_DEVICE_ERROR);
    // The refused write leaves the old value in place; 0x0003 must not have been stored before the
    // error was returned.
    EXPECT_EQ(pci.config16(0x04), 0x0007);
    // The fault sits on the second byte of the 16-bit read at 0x0A, so an access fails when it
    // covers the offset, not only when it starts there.
    pci.fail_read_at(0x0B, EFI_DEVICE_ERROR);
    EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0x0A, 1, &word), EFI_DEVICE_ERROR);
    // Four bytes from 0xFE would run to 0x101, past the 256 bytes of conventional configuration
    // space.
    EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0xFE, 1, &word), EFI_INVALID_PARAMETER);
}

TEST(FakeFirmware, MemoryMapFollowsAllocationsWithTheGivenStride)
{
    firmware fw;
    // The stride is larger than the 40-byte structure, so a reader that steps by sizeof instead of
    // the reported size goes wrong from the second entry.
    fw.set_descriptor_size(48);
    const uint64_t base = fw.arena_base();
    // The regions are not in address order, since the one at 0x1000000000 precedes the one at
    // 0x200000000. The rows expected below keep the order given here.
    fw.set_memory_map({{EfiConventionalMemory, base, 16},
                       {EfiRuntimeServicesData, 0x1000000000ull, 2, EFI_MEMORY_RUNTIME},
                       {EfiConventionalMemory, 0x200000000ull, 16}});  // synthetic, above 4 GiB
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    // Taking pages 4 and 5 out of the 16 leaves 4 free pages before them and 10 after, so one
    // region becomes three descriptors.
    EFI_PHYSICAL_ADDRESS a = base + 4 * 4096;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 2, &a), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS high = 0x200000000ull;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &high), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &a), EFI_NOT_FOUND);

    UINTN size = 0;
    UINTN key = 0;
    UINTN descriptor_size = 0;
    UINT32 version = 0;
    // A size of zero asks for the space needed: three entries from the arena region, one runtime
    // entry and two from the synthetic region, 6 * 48 = 288 bytes.
    ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 6u * 48);
    EXPECT_EQ(descriptor_size, 48u);
    // The vector comes from the host heap, not from AllocatePool, so the map cannot change between
    // the two calls and the size still fits.
    std::vector<uint8_t> buffer(size);
    ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key,
                               &descriptor_size, &version),
              EFI_SUCCESS);
    EXPECT_EQ(key, fw.map_key());
    struct row { uint32_t type; uint64_t start, pages; };
    const row expected[] = {{EfiConventionalMemory, base, 4},         {EfiLoaderData, base + 4 * 4096, 2},
                            {EfiConventionalMemory, base + 6 * 4096, 10}, {EfiRuntimeServicesData, 0x1000000000ull, 2},
                            {EfiLoaderCode, 0x200000000ull, 1},       {EfiConventionalMemory, 0x200001000ull, 15}};
    for (size_t i = 0; i < 6; ++i) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, buffer.data() + i * 48, sizeof d);
        EXPECT_EQ(d.Type, expected[i].type) << i;
        EXPECT_EQ(d.PhysicalStart, expected[i].start) << i;
        EXPECT_EQ(d.NumberOfPages, expected[i].pages) << i;
    }
    // Any-address allocations come from real (arena) memory only.
    EFI_PHYSICAL_ADDRESS any = 0;
    // The free arena runs are pages 0 to 3 and 6 to 15, so ten pages fit only at page 6. The 15
    // free synthetic pages do not count, which is why five more are refused next.
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 10, &any), EFI_SUCCESS);
    EXPECT_EQ(any, base + 6 * 4096);
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 5, &any), EFI_OUT_OF_RESOURCES);  // 4 are left
}

TEST(FakeFirmware, FaultsHitTheNthCallOfAServiceOrOfAny)
{
    firmware fw;
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
    // The empty name counts calls of all services together, and calls failed by the other rule
    // count as well: three AllocatePool calls come first, so the fourth is a FreePool.
    fw.fail("", 4, EFI_DEVICE_ERROR);
    void* b[4] = {};
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 1, &b[0]), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 1, &b[1]), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 1, &b[2]), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(b[0]), EFI_DEVICE_ERROR);  // the 4th call of any service
    // An injected failure replaces the service's work, so b[0] is still held and this is its first
    // real free. The rule covers one call only and no longer applies.
    EXPECT_EQ(bs->FreePool(b[0]), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(b[2]), EFI_SUCCESS);
    EXPECT_EQ(fw.call_names(), (std::vector<std::string>{"AllocatePool", "AllocatePool", "AllocatePool",
                                                          "FreePool", "FreePool", "FreePool"}));
    EXPECT_TRUE(fw.calls()[1].injected);
    // Arguments follow the prototype, so index 0 is the pool type and index 1 the size of one
    // byte.
    EXPECT_EQ(fw.calls()[0].args[1], 1u);
    EXPECT_EQ(fw.pool_block_count(), 0u);
}

TEST(FakeFirmware, OnlySetVirtualAddressMapMayFollowExitBootServices)
{
    firmware fw;
    fw.set_fail_on_problem(false);
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    // A wrong key is an ordinary failure that the stub may meet, not a problem: the list is still
    // empty further down, and a second attempt with the right key succeeds.
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key() + 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
    EFI_MEMORY_DESCRIPTOR d{};
    EXPECT_EQ(fw.runtime_services()->SetVirtualAddressMap(sizeof d, sizeof d, 1, &d), EFI_SUCCESS);
    EXPECT_TRUE(fw.problems().empty());
    void* block;
    // The status is ignored because only the recorded problem matters here.
    bs->AllocatePool(EfiLoaderData, 4, &block);
    fw.system_table()->ConOut->OutputString(fw.system_table()->ConOut, const_cast<CHAR16*>(u"x"));
    ASSERT_EQ(fw.problems().size(), 2u);
    EXPECT_EQ(fw.problems()[0], "AllocatePool called after ExitBootServices");
    EXPECT_EQ(fw.problems()[1], "ConOut.OutputString called after ExitBootServices");
}

TEST(FakeFirmware, TimersKeysAndStallRunOnTheVirtualClock)
{
    firmware fw;
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = fw.system_table()->ConIn;
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 100000000), EFI_SUCCESS);  // 10 s
    EFI_EVENT both[2] = {in->WaitForKey, timer};
    // Index 9 names neither event, so the checks below prove that WaitForEvent wrote it.
    UINTN index = 9;
    ASSERT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    // With no key queued, the wait moves the clock from 0 straight to the timer's deadline without
    // spending real time.
    EXPECT_EQ(fw.now(), 100000000u);

    // The key is due 5000 ticks (0.5 ms) from now, well before the timer's 10 s, so the same wait
    // now ends on the key.
    fw.push_key({0, u'y'}, fw.now() + 5000);
    ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 100000000), EFI_SUCCESS);
    ASSERT_EQ(bs->WaitForEvent(2, both, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
    EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
    // The console's key event exists throughout but is not counted, so zero means that the caller
    // closed all it created.
    EXPECT_EQ(fw.open_events(), 0u);

    const uint64_t before = fw.now();
    // Stall takes microseconds and the clock counts 100 ns units, so 10000000 becomes 100000000
    // ticks, or 10 s.
    bs->Stall(10000000);
    EXPECT_EQ(fw.now() - before, 100000000u);
}

TEST(FakeFirmware, HandlesTablesVariablesAndDevicePaths)
{
    firmware fw;
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    fake_graphics_output gop(fw, {fake_graphics_output::mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)}, 0,
                             0x80000000);
    UINTN size = 0;
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    // The size is in bytes: one handle, which is a 4-byte pointer in this 32-bit process.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_NOT_FOUND);

    int table = 0;
    EXPECT_EQ(bs->InstallConfigurationTable(&seed_table_guid, &table), EFI_SUCCESS);
    EXPECT_EQ(fw.system_table()->NumberOfTableEntries, 1u);
    EXPECT_EQ(fw.config_table(seed_table_guid), &table);
    // Installing a null table under a known GUID removes its entry.
    EXPECT_EQ(bs->InstallConfigurationTable(&seed_table_guid, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.config_table_count(), 0u);

    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
    uint8_t byte = 0;
    UINTN data_size = 1;
    UINT32 attributes = 0;
    EXPECT_EQ(fw.runtime_services()->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &data_size, &byte),
              EFI_SUCCESS);
    EXPECT_EQ(byte, 1);
    EXPECT_EQ(attributes, 6u);
    EXPECT_EQ(fw.runtime_services()->GetVariable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &data_size, &byte),
              EFI_NOT_FOUND);

    fake_initrd initrd(fw, {1, 2, 3});
    // LocateDevicePath moves dp forward inside this vector, so the vector must outlive every use
    // of dp.
    std::vector<uint8_t> path = fake_initrd::vendor_path();
    auto* dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &handle), EFI_SUCCESS);
    EXPECT_EQ(handle, initrd.handle());
    // The vendor node takes 20 bytes, a 4-byte header and a 16-byte GUID. Stopping right after it
    // means that the whole path matched.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(dp), path.data() + 20);  // at the end node
}

}  // namespace
