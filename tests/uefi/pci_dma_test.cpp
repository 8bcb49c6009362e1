// The PCI DMA shutdown against the fake firmware's PCI functions: which drivers are
// disconnected, which bridges lose bus mastering, the order of the two passes, every failure
// with its message, and, in whole runs, that it runs only under "efi=disable_early_pci_dma",
// between the final memory map and ExitBootServices, whose stale first answer is retried.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stub_run.h"
#include "uefi/efi/pci_io.h"
#include "uefi/fake_firmware.h"
#include "uefi/fake_protocols.h"
#include "uefi/pci_dma.h"
#include "uefi/stub.h"

namespace {

using fake_uefi::addr;
using fake_uefi::fake_pci_device;
using fake_uefi::firmware;

// Runs disable_pci_bus_mastering() against fake PCI functions and compares the recorded firmware
// calls, the console text and the final Command registers with tables of expected results. Each
// row builds its own firmware, fills it through install(), arms any faults and then calls
// run_shutdown(), so call numbers and logs start afresh. The order of devices in a table is also
// the order in which disconnections are expected. The last test boots the stub through run_entry()
// instead and checks where the shutdown falls among the map reads and exits.
constexpr uint16_t STORAGE = 0x0100, NETWORK = 0x0200, VGA = 0x0300, OTHER_DISPLAY = 0x0380;
// A class word holds the base class in its high byte and the subclass in the low one. BRIDGE and
// HOST_BRIDGE share base class 6, as VGA and OTHER_DISPLAY share 3, so code that compared only the
// high byte would fail the rows below.
constexpr uint16_t BRIDGE = 0x0604, HOST_BRIDGE = 0x0600;
// Command bit 0 enables I/O decoding, bit 1 memory decoding and bit 2 bus mastering. Turning
// mastering off is 0x0007 & ~0x0004 = 0x0003, which is MEM_IO.
constexpr uint16_t MEM_IO_MASTER = 0x0007, MEM_MASTER = 0x0006, MEM_IO = 0x0003;

// Input and expectation for one function. install() uses only the bus, class word and command; the
// other two fields are for the test to compare with.
struct function_spec {
    uint32_t bus;
    uint16_t class_word;
    uint16_t command;
    bool disconnected;   // its driver stopped in the first pass
    uint16_t after;      // the Command register afterwards
};

// Creates the devices in table order, so element i of the result belongs to specs[i], which the
// index-based checks rely on. Each device is held by pointer and keeps its address while the
// vector grows and is returned. The caller must keep the vector alive during the shutdown.
std::vector<std::unique_ptr<fake_pci_device>> install(firmware& fw, const std::vector<function_spec>& specs)
{
    std::vector<std::unique_ptr<fake_pci_device>> out;
    // Counts over the whole list rather than per bus, so two functions on the same bus never get
    // the same location.
    uint32_t slot = 1;
    for (const function_spec& s : specs)
        out.push_back(std::make_unique<fake_pci_device>(fw, s.bus, slot++, 0, s.class_word, s.command));
    return out;
}

// The cells are reset with the test's own firmware before the call, because every row makes a new
// one. Faults may be armed beforehand: the reset itself leaves no entry in the call log.
void run_shutdown(firmware& fw)
{
    stub_run::reset_stub_cells(fw);
    disable_pci_bus_mastering();
}

TEST(PciDma, WhichDriversStopAndWhichBridgesLoseBusMastering)
{
    struct row {
        const char* what;
        std::vector<function_spec> functions;
    };
    // The 0xFFFF entry shows that the register is read, changed and written back: only bit 2 goes,
    // giving 0xFFFB, and a fixed value written instead would fail. The last row also puts a
    // storage function between bridges, so that disconnections and bridge writes would interleave
    // if one pass did both.
    const row rows[] = {
        {"bus 0 keeps its drivers, whatever the class",
         {{0, STORAGE, MEM_MASTER, false, MEM_MASTER}, {0, NETWORK, MEM_MASTER, false, MEM_MASTER},
          {0, OTHER_DISPLAY, MEM_MASTER, false, MEM_MASTER}, {0, HOST_BRIDGE, 0, false, 0}}},
        {"off bus 0: VGA kept, other display classes and the rest disconnected",
         {{1, VGA, MEM_MASTER, false, MEM_MASTER}, {1, OTHER_DISPLAY, MEM_MASTER, true, MEM_MASTER},
          {2, STORAGE, MEM_MASTER, true, MEM_MASTER}, {7, NETWORK, 0, true, 0}}},
        {"bridges on bus 0 and behind others: bus mastering off where it was on",
         {{0, BRIDGE, MEM_IO_MASTER, false, MEM_IO}, {0, BRIDGE, MEM_IO, false, MEM_IO},
          {1, BRIDGE, MEM_IO_MASTER, true, MEM_IO}, {3, BRIDGE, MEM_IO, true, MEM_IO},
          {2, STORAGE, MEM_MASTER, true, MEM_MASTER}, {0, BRIDGE, 0xFFFF, false, 0xFFFB}}},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        auto functions = install(fw, x.functions);
        run_shutdown(fw);

        std::vector<EFI_HANDLE> want_disconnected;
        // Counts the functions whose Command is expected to change. The first two rows expect no
        // write; the third expects three, for the two bridges at 0x0007 and the one at 0xFFFF.
        size_t writes = 0;
        for (size_t i = 0; i < functions.size(); ++i) {
            SCOPED_TRACE("function " + std::to_string(i));
            if (x.functions[i].disconnected)
                want_disconnected.push_back(functions[i]->handle());
            EXPECT_EQ(functions[i]->config16(PCI_COMMAND), x.functions[i].after);
            writes += x.functions[i].after != x.functions[i].command;
        }
        EXPECT_EQ(fw.disconnected(), want_disconnected);
        const auto written = fw.calls_of("PciIo.Pci.Write");
        ASSERT_EQ(written.size(), writes) << "a bridge without bus mastering is not written";
        for (const auto& w : written) {
            // Width, register offset and count must describe a single 16-bit access. A 32-bit
            // write at the Command offset would also reach the Status register beside it, where
            // writing a 1 clears error bits.
            EXPECT_EQ(w.args[1], static_cast<uint64_t>(EfiPciIoWidthUint16));
            EXPECT_EQ(w.args[2], PCI_COMMAND);
            EXPECT_EQ(w.args[3], 1u);
        }
        for (const auto& r : fw.calls_of("PciIo.Pci.Read"))
            EXPECT_TRUE(r.args[1] == EfiPciIoWidthUint16 && r.args[3] == 1u);
        // Every disconnection before the first bridge is changed.
        const auto disconnects = fw.call_indices("DisconnectController");
        const auto writes_at = fw.call_indices("PciIo.Pci.Write");
        // back() and front() are undefined on an empty vector, and the bus 0 row has neither kind
        // of call. Where both exist, the last disconnection preceding the first write settles the
        // order for all of them.
        if (!disconnects.empty() && !writes_at.empty())
            EXPECT_LT(disconnects.back(), writes_at.front());
        for (const auto& d : fw.calls_of("DisconnectController"))
            EXPECT_TRUE(d.args[1] == 0 && d.args[2] == 0) << "every driver, every child";

        // The handle list: 4 bytes a handle, loader data, freed before the return; silent.
        const auto pools = fw.calls_of("AllocatePool");
        ASSERT_EQ(pools.size(), 1u);
        EXPECT_EQ(pools[0].args[0], static_cast<uint64_t>(EfiLoaderData));
        // Four functions make a block of 16 bytes, the six of the last row one of 24, so the
        // allocation follows the size the first LocateHandle reported.
        EXPECT_EQ(pools[0].args[1], 4u * functions.size());
        EXPECT_EQ(fw.pool_block_count(), 0u);
        EXPECT_EQ(fw.conout_utf8(), "");
    }
}

TEST(PciDma, ProgrammingInterfaceIsNotConsidered)
{
    firmware fw;
    fake_pci_device subtractive(fw, 0, 1, 0, BRIDGE, MEM_IO_MASTER);
    // The class word lies at offset 0x0A, so this 16-bit store leaves BRIDGE in place. Matching
    // the full 24-bit class code would now see 0x060401 instead of 0x060400 and overlook the
    // bridge.
    subtractive.set_config16(0x08, 0x0100);  // revision 0, programming interface 1
    run_shutdown(fw);
    EXPECT_EQ(subtractive.config16(PCI_COMMAND), MEM_IO);
}

TEST(PciDma, NoFunctionsMeansNoAllocationAndNoText)
{
    for (EFI_STATUS answer : {EFI_NOT_FOUND, EFI_SUCCESS}) {
        SCOPED_TRACE(answer);
        firmware fw;
        // Declared outside the if so that the device still exists when the shutdown runs.
        std::unique_ptr<fake_pci_device> device;
        if (answer == EFI_SUCCESS) {
            // A firmware that answers the size query with success has nothing to list.
            device = std::make_unique<fake_pci_device>(fw, 1, 0, 0, STORAGE, MEM_MASTER);
            // A size query with no room normally ends in EFI_BUFFER_TOO_SMALL when handles exist.
            // Forcing success leaves a storage function off bus 0 that would be disconnected if
            // the code went on to list it.
            fw.fail("LocateHandle", 1, EFI_SUCCESS);
        }
        run_shutdown(fw);
        // The exact log rules out a second LocateHandle, a pool request and any access to a
        // device.
        EXPECT_EQ(fw.call_names(), std::vector<std::string>{"LocateHandle"});
        EXPECT_EQ(fw.conout_utf8(), "");
    }
}

TEST(PciDma, FailuresAreReportedAndSkipped)
{
    const std::string LOCATE = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
    const std::string POOL = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";
    const std::string WRITE = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";
    // Three functions: storage behind a bridge, and two bridges on bus 1 with bus mastering.
    struct row {
        const char* what;
        // Receives both the firmware and the devices, because some faults hit the nth call of a
        // service while others stick to one device's register, whichever pass reads it.
        std::function<void(firmware&, std::vector<std::unique_ptr<fake_pci_device>>&)> faults;
        std::string text;
        // Indices into the three installed functions, in the order their disconnections are
        // expected.
        std::vector<size_t> disconnected;
        std::vector<uint16_t> commands;
    };
    // With three handles, HandleProtocol calls 1 to 3 belong to the first pass and 4 to 6 to the
    // second, so call 5 is function 1 as a bridge. A failed GetLocation costs only the
    // disconnection, since the second pass does not need the bus; an unreadable class word costs
    // function 1 both steps. The final 0 in the last row makes the fault last from the first write
    // onwards, hence one message for each of the two bridges.
    const row rows[] = {
        {"the size query fails", [](firmware& fw, auto&) { fw.fail("LocateHandle", 1, EFI_DEVICE_ERROR); },
         LOCATE, {}, {MEM_MASTER, MEM_IO_MASTER, MEM_IO_MASTER}},
        {"the handle list's pool", [](firmware& fw, auto&) { fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
         POOL, {}, {MEM_MASTER, MEM_IO_MASTER, MEM_IO_MASTER}},
        {"the listing fails", [](firmware& fw, auto&) { fw.fail("LocateHandle", 2, EFI_DEVICE_ERROR); },
         LOCATE, {}, {MEM_MASTER, MEM_IO_MASTER, MEM_IO_MASTER}},
        {"no protocol on the first handle in the first pass",
         [](firmware& fw, auto&) { fw.fail("HandleProtocol", 1, EFI_UNSUPPORTED); },
         "", {1, 2}, {MEM_MASTER, MEM_IO, MEM_IO}},
        {"no protocol on a bridge in the second pass",
         [](firmware& fw, auto&) { fw.fail("HandleProtocol", 5, EFI_UNSUPPORTED); },
         "", {0, 1, 2}, {MEM_MASTER, MEM_IO_MASTER, MEM_IO}},
        {"no location", [](firmware& fw, auto&) { fw.fail("PciIo.GetLocation", 2, EFI_DEVICE_ERROR); },
         "", {0, 2}, {MEM_MASTER, MEM_IO, MEM_IO}},
        {"class unreadable", [](firmware&, auto& f) { f[1]->fail_read_at(PCI_CLASS_WORD, EFI_DEVICE_ERROR); },
         "", {0, 2}, {MEM_MASTER, MEM_IO_MASTER, MEM_IO}},
        {"command unreadable", [](firmware&, auto& f) { f[2]->fail_read_at(PCI_COMMAND, EFI_DEVICE_ERROR); },
         "", {0, 1, 2}, {MEM_MASTER, MEM_IO, MEM_IO_MASTER}},
        {"a failing command write: reported, the next bridge still done",
         [](firmware&, auto& f) { f[1]->fail_write_at(PCI_COMMAND, EFI_DEVICE_ERROR); },
         WRITE, {0, 1, 2}, {MEM_MASTER, MEM_IO_MASTER, MEM_IO}},
        {"every command write fails",
         [](firmware& fw, auto&) { fw.fail("PciIo.Pci.Write", 1, EFI_DEVICE_ERROR, 0); },
         WRITE + WRITE, {0, 1, 2}, {MEM_MASTER, MEM_IO_MASTER, MEM_IO_MASTER}},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        auto functions = install(fw, {{2, STORAGE, MEM_MASTER, true, 0},
                                      {1, BRIDGE, MEM_IO_MASTER, true, 0},
                                      {1, BRIDGE, MEM_IO_MASTER, true, 0}});
        // Comes after install(), because some faults index the devices, and before the shutdown,
        // whose calls they count.
        x.faults(fw, functions);
        run_shutdown(fw);
        EXPECT_EQ(fw.conout_utf8(), x.text);
        std::vector<EFI_HANDLE> want;
        for (size_t i : x.disconnected)
            want.push_back(functions[i]->handle());
        EXPECT_EQ(fw.disconnected(), want);
        for (size_t i = 0; i < functions.size(); ++i)
            EXPECT_EQ(functions[i]->config16(PCI_COMMAND), x.commands[i]) << "function " << i;
        EXPECT_EQ(fw.pool_block_count(), 0u) << "the handle list never stays";
    }
}

// --- whole runs ---------------------------------------------------------------------------

struct pci_machine {
    // Must stay the first member: the devices are constructed with it and, as members are
    // destroyed in reverse order, are gone before it is.
    firmware fw;
    fake_pci_device root_port{fw, 0, 1, 0, BRIDGE, MEM_IO_MASTER};
    // The only function of the three that is off bus 0, and so the only one whose driver is
    // expected to stop.
    fake_pci_device behind{fw, 1, 0, 0, STORAGE, MEM_MASTER};
    fake_pci_device on_bus_0{fw, 0, 2, 0, STORAGE, MEM_MASTER};
};

TEST(PciDmaRun, OnlyUnderTheOptionAndJustBeforeTheExitWhoseStaleKeyIsRetried)
{
    struct row {
        const char16_t* options;
        bool shutdown;
    };
    // The third row shows a later word in the same list cancelling an earlier one; the fourth
    // shows a second efi= parameter adding to the first instead of replacing it.
    for (const row& x : {row{u"console=ttyAMA0", false}, row{u"efi=disable_early_pci_dma", true},
                         row{u"efi=disable_early_pci_dma,no_disable_early_pci_dma", false},
                         row{u"efi=disable_early_pci_dma efi=debug", true}}) {
        SCOPED_TRACE(fake_uefi::utf16_to_utf8(x.options));
        pci_machine m;
        m.fw.set_load_options(x.options);
        // The simulated registers are shared by all runs, so each row starts from a fresh set.
        stub_run::registers = stub_run::cpu{};
        const stub_run::result r = stub_run::run_entry();
        ASSERT_TRUE(r.handed_over) << m.fw.conout_utf8();
        EXPECT_TRUE(m.fw.problems().empty());

        const auto exits = m.fw.calls_of("ExitBootServices");
        if (!x.shutdown) {
            EXPECT_TRUE(m.fw.disconnected().empty());
            EXPECT_EQ(m.root_port.config16(PCI_COMMAND), MEM_IO_MASTER);
            // The first pass asks each function for its location, so an empty list shows that the
            // pass never began.
            EXPECT_TRUE(m.fw.calls_of("PciIo.GetLocation").empty());
            ASSERT_EQ(exits.size(), 1u);
            EXPECT_EQ(exits[0].status, EFI_SUCCESS);
            continue;
        }
        EXPECT_EQ(m.fw.disconnected(), std::vector<EFI_HANDLE>{m.behind.handle()});
        EXPECT_EQ(m.root_port.config16(PCI_COMMAND), MEM_IO);
        EXPECT_EQ(m.behind.config16(PCI_COMMAND), MEM_MASTER) << "its driver's business";
        EXPECT_EQ(m.on_bus_0.config16(PCI_COMMAND), MEM_MASTER);

        // After the final map's fetch and "/chosen" fill, just before the first exit; the
        // handle list and the disconnection make that map's key stale, the retry reads the
        // map once more and the second exit succeeds.
        const size_t first_exit = m.fw.call_indices("ExitBootServices").at(0);
        // back() takes the last LocateHandle of the whole run. Finding it before the first exit
        // also proves that the retry lists no handles again.
        const size_t pci_list = m.fw.call_indices("LocateHandle").back();
        const auto maps = m.fw.call_indices("GetMemoryMap");
        // Call indices ascend, so if the last map but one precedes the handle listing, just one
        // map read follows it. The check on maps.back() places that read after the refused exit.
        EXPECT_LT(maps[maps.size() - 2], pci_list);
        EXPECT_LT(pci_list, first_exit);
        EXPECT_GT(maps.back(), first_exit) << "the retry's map";
        ASSERT_EQ(exits.size(), 2u);
        EXPECT_EQ(exits[0].status, EFI_INVALID_PARAMETER);
        EXPECT_EQ(exits[1].status, EFI_SUCCESS);
        EXPECT_EQ(m.fw.call_indices("PciIo.Pci.Write").size(), 1u) << "the retry does not shut down again";
    }
}

}  // namespace
