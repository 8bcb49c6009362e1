// The UEFI entry and its steps against the fake firmware: the boot sequence, every early
// failure with its message, status and what is freed, the processor checks, the kernel's
// placement, the device-tree update, the exit from boot services, and a fault sweep over a
// whole run.

#include <gtest/gtest.h>

#include <libfdt.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/tree_writer.h"
#include "stub_run.h"
#include "uefi/console.h"
#include "uefi/display.h"
#include "uefi/efi/tables.h"
#include "uefi/entry.h"
#include "uefi/fake_firmware.h"
#include "uefi/fake_protocols.h"
#include "uefi/fdt_exit.h"
#include "uefi/holdings.h"
#include "uefi/initrd.h"
#include "uefi/memory.h"
#include "uefi/options.h"
#include "uefi/placement.h"
#include "uefi/random_seed.h"
#include "uefi/stub.h"
#include "uefi/tpm_log.h"

namespace {

using fake_uefi::addr;
using fake_uefi::call_record;
using fake_uefi::firmware;
using fake_uefi::memory_region;
using fake_uefi::page_block;
using fake_uefi::patterned_bytes;

constexpr uint32_t MiB = 1u << 20;

// --- device trees -------------------------------------------------------------------------

struct tree_prop {
    std::string name;
    std::vector<uint8_t> value;
};

// A tree with memory reservations, a memory node and (optionally) a "/chosen" of its own.
std::vector<uint8_t> supplied_tree(int reservations, std::vector<tree_prop> chosen, bool with_chosen)
{
    std::vector<uint8_t> buf(8192);
    void* fdt = buf.data();
    EXPECT_EQ(fdt_create(fdt, static_cast<int>(buf.size())), 0);
    for (int i = 0; i < reservations; ++i)
        EXPECT_EQ(fdt_add_reservemap_entry(fdt, 0x48000000ull + i * 0x10000, 0x1000), 0);
    EXPECT_EQ(fdt_finish_reservemap(fdt), 0);
    EXPECT_EQ(fdt_begin_node(fdt, ""), 0);
    fdt_property_u32(fdt, "#address-cells", 1);
    fdt_property_u32(fdt, "#size-cells", 1);
    EXPECT_EQ(fdt_begin_node(fdt, "memory@40000000"), 0);
    fdt_property_string(fdt, "device_type", "memory");
    const auto reg = tree_writer::be_cells({0x40000000, 0x10000000});
    fdt_property(fdt, "reg", reg.data(), static_cast<int>(reg.size()));
    EXPECT_EQ(fdt_end_node(fdt), 0);
    if (with_chosen) {
        EXPECT_EQ(fdt_begin_node(fdt, "chosen"), 0);
        for (const tree_prop& p : chosen)
            fdt_property(fdt, p.name.c_str(), p.value.data(), static_cast<int>(p.value.size()));
        EXPECT_EQ(fdt_end_node(fdt), 0);
    }
    EXPECT_EQ(fdt_end_node(fdt), 0);
    EXPECT_EQ(fdt_finish(fdt), 0);
    buf.resize(fdt_totalsize(fdt));
    return buf;
}

const void* tree_at(uint32_t address)
{
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
}

// A property of "/chosen" as bytes; nullopt-like empty vector plus a flag.
struct found {
    bool present = false;
    std::vector<uint8_t> value;
};

found chosen_prop(const void* tree, const char* name)
{
    const int node = fdt_path_offset(tree, "/chosen");
    if (node < 0)
        return {};
    int len = 0;
    const auto* p = static_cast<const uint8_t*>(fdt_getprop(tree, node, name, &len));
    if (p == nullptr)
        return {};
    return {true, std::vector<uint8_t>(p, p + len)};
}

uint64_t be(const std::vector<uint8_t>& v)
{
    uint64_t x = 0;
    for (uint8_t b : v)
        x = x << 8 | b;
    return x;
}

// --- runs -------------------------------------------------------------------------------------

std::vector<std::string> frees_after(const firmware& fw, size_t first_call)
{
    std::vector<std::string> out;
    const auto& calls = fw.calls();
    for (size_t i = first_call; i < calls.size(); ++i) {
        if (calls[i].service == "FreePages")
            out.push_back("pages " + std::to_string(calls[i].args[0]) + " x" + std::to_string(calls[i].args[1]));
        else if (calls[i].service == "FreePool")
            out.push_back("pool " + std::to_string(calls[i].args[0]));
    }
    return out;
}

struct Entry : ::testing::Test {
    void SetUp() override
    {
        stub_run::registers = stub_run::cpu{};
        stub_run::kernel_size = 0x600000;
    }
};

// --- the boot sequence -------------------------------------------------------------------------

TEST_F(Entry, SuccessfulBootHandsOverWithTheNewTree)
{
    firmware fw;
    fw.set_load_options(u"console=ttyAMA0 root=/dev/vda");
    const stub_run::result r = stub_run::run_entry();
    ASSERT_TRUE(r.handed_over) << fw.conout_utf8();
    EXPECT_TRUE(fw.boot_services_exited());
    EXPECT_EQ(r.got_balance, 0) << "the GOT must hold its link values at the hand-over";

    // The kernel 0x8000 above a 2 MiB boundary, inside the reservation, 12 KiB above it.
    EXPECT_EQ(r.kernel_run_addr % (2 * MiB), 0x8000u);
    const auto pages = fw.allocated_pages();
    const bool reserved = std::any_of(pages.begin(), pages.end(), [&](const page_block& b) {
        return b.start == r.kernel_run_addr - 0x5000 && b.pages == KERNEL_RESERVATION_SIZE / 4096;
    });
    EXPECT_TRUE(reserved);

    const void* tree = tree_at(r.tree);
    ASSERT_EQ(fdt_check_header(tree), 0);
    EXPECT_EQ(r.tree_size, fdt_totalsize(tree));
    const found bootargs = chosen_prop(tree, "bootargs");
    ASSERT_TRUE(bootargs.present);
    EXPECT_STREQ(reinterpret_cast<const char*>(bootargs.value.data()), "console=ttyAMA0 root=/dev/vda");
    EXPECT_EQ(be(chosen_prop(tree, "korva,uefi-system-table").value), addr(fw.system_table()));

    const std::string out = fw.conout_utf8();
    EXPECT_NE(out.find("EFI stub: Entering in SVC mode with MMU enabled\r\n"), std::string::npos);
    EXPECT_NE(out.find("EFI stub: Booting Korva Kernel...\r\n"), std::string::npos);
    EXPECT_NE(out.find("EFI stub: Generating empty DTB\r\n"), std::string::npos);
    EXPECT_NE(out.find("EFI stub: Exiting boot services...\r\n"), std::string::npos);

    // The processor state at entry and at exit, the reservation record, both published.
    const auto* state = static_cast<const cpu_state_record*>(fw.config_table(cpu_state_table_guid));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->entry_cpsr, stub_run::registers.cpsr);
    EXPECT_EQ(state->entry_sctlr, stub_run::registers.sctlr);
    EXPECT_EQ(state->exit_cpsr, stub_run::registers.cpsr);
    const auto* memreserve = static_cast<const uint8_t*>(fw.config_table(memreserve_table_guid));
    ASSERT_NE(memreserve, nullptr);
    EXPECT_TRUE(std::all_of(memreserve, memreserve + 16, [](uint8_t b) { return b == 0; }));
}

TEST_F(Entry, EmptyLoadOptionsWriteNoBootargs)
{
    firmware fw;
    fw.clear_load_options();
    const stub_run::result r = stub_run::run_entry();
    ASSERT_TRUE(r.handed_over) << fw.conout_utf8();
    EXPECT_FALSE(chosen_prop(tree_at(r.tree), "bootargs").present);
}

TEST_F(Entry, FirmwareTreeIsCopiedAndLeftAlone)
{
    firmware fw;
    std::vector<uint8_t> tree = supplied_tree(2, {}, false);
    const std::vector<uint8_t> before = tree;
    fw.set_config_table(EFI_DTB_TABLE_GUID, tree.data());
    const stub_run::result r = stub_run::run_entry();
    ASSERT_TRUE(r.handed_over);
    EXPECT_NE(fw.conout_utf8().find("Using DTB from configuration table"), std::string::npos);
    EXPECT_EQ(tree, before);
    EXPECT_EQ(fdt_num_mem_rsv(tree_at(r.tree)), 0);
    EXPECT_GE(fdt_path_offset(tree_at(r.tree), "/memory@40000000"), 0);
}

TEST_F(Entry, DamagedFirmwareTreeIsIgnored)
{
    firmware fw;
    std::vector<uint8_t> tree = supplied_tree(0, {}, false);
    tree[0] ^= 0xFF;
    fw.set_config_table(EFI_DTB_TABLE_GUID, tree.data());
    const stub_run::result r = stub_run::run_entry();
    ASSERT_TRUE(r.handed_over);
    const std::string out = fw.conout_utf8();
    EXPECT_NE(out.find("EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n"),
              std::string::npos);
    EXPECT_NE(out.find("Generating empty DTB"), std::string::npos);
}

std::vector<std::string> lines_of(const std::string& out)
{
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(out.substr(at, end - at));
    return lines;
}

// Trees whose structure the device-tree library would walk for ever, past their end or with
// unaligned loads: each is refused by the structure check before the library sees it. Each
// lies in a block of exactly its size, so a read past it is an ASan report, and a walk that
// never ends trips the alarm.
struct damaged_tree {
    const char* what;
    std::vector<uint8_t> bytes;
};

std::vector<damaged_tree> damaged_trees()
{
    using namespace tree_writer;
    Writer w;
    w.begin_node("");
    w.prop("#address-cells", be_cells({1}));
    w.prop("#size-cells", be_cells({1}));
    w.begin_node("memory@40000000");
    w.prop("device_type", text("memory"));
    const size_t reg = w.prop("reg", be_cells({0x40000000, 0x10000000}));
    w.end_node();
    w.end_node();
    const size_t end = w.end();
    const std::vector<uint8_t> good = w.finish();
    const size_t s = get_be32(good, OFF_STRUCT);

    std::vector<damaged_tree> out;
    auto add = [&](const char* what, auto damage) {
        std::vector<uint8_t> t = good;
        damage(t);
        out.push_back({what, t});
    };
    add("property length 0xFFFFFFF4", [&](auto& t) { put_be32(t, s + reg + 4, 0xFFFFFFF4); });
    add("property length 0xFFFFFFFF", [&](auto& t) { put_be32(t, s + reg + 4, 0xFFFFFFFF); });
    add("structure block at an offset that is not a multiple of 4", [&](auto& t) {
        t.insert(t.begin() + static_cast<ptrdiff_t>(s), {0, 0});
        put_be32(t, OFF_STRUCT, static_cast<uint32_t>(s + 2));
        put_be32(t, OFF_STRINGS, get_be32(t, OFF_STRINGS) + 2);
        put_be32(t, TOTALSIZE, static_cast<uint32_t>(t.size()));
    });
    add("structure block size past totalsize",
        [&](auto& t) { put_be32(t, SIZE_STRUCT, static_cast<uint32_t>(t.size() - s + 4)); });
    add("cut before the end token (totalsize and the block sizes cut with it)", [&](auto& t) {
        t.resize(s + end);
        put_be32(t, TOTALSIZE, static_cast<uint32_t>(t.size()));
        put_be32(t, SIZE_STRUCT, static_cast<uint32_t>(end));
        put_be32(t, OFF_STRINGS, static_cast<uint32_t>(t.size()));
        put_be32(t, SIZE_STRINGS, 0);
    });
    return out;
}

struct DamagedTrees : Entry {
    void SetUp() override
    {
        Entry::SetUp();
        alarm(60);
    }
    void TearDown() override { alarm(0); }
};

// A damaged firmware tree counts as a bad header: its message, then a generated tree, and
// the boot goes on.
TEST_F(DamagedTrees, FirmwareTreeIsIgnoredAndATreeGenerated)
{
    for (const damaged_tree& d : damaged_trees()) {
        SCOPED_TRACE(d.what);
        const std::unique_ptr<uint8_t[]> block(new uint8_t[d.bytes.size()]);
        std::memcpy(block.get(), d.bytes.data(), d.bytes.size());
        firmware fw;
        fw.set_config_table(EFI_DTB_TABLE_GUID, block.get());
        const stub_run::result r = stub_run::run_entry();
        ASSERT_TRUE(r.handed_over) << fw.conout_utf8();
        EXPECT_EQ(lines_of(fw.conout_utf8()),
                  (std::vector<std::string>{
                      "EFI stub: Entering in SVC mode with MMU enabled", "EFI stub: Booting Korva Kernel...",
                      "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...",
                      "EFI stub: Generating empty DTB", "EFI stub: Exiting boot services..."}));
        EXPECT_LT(fdt_path_offset(tree_at(r.tree), "/memory@40000000"), 0);
        EXPECT_EQ(std::memcmp(block.get(), d.bytes.data(), d.bytes.size()), 0);
    }
}

// --- device-tree files from the load options ------------------------------------------------

// A tree of its own, marked, cut in two files that the stub puts back together.
struct split_tree {
    std::vector<uint8_t> whole = marked_tree();
    std::vector<uint8_t> first{whole.begin(), whole.begin() + 100};
    std::vector<uint8_t> second{whole.begin() + 100, whole.end()};

    static std::vector<uint8_t> marked_tree()
    {
        std::vector<uint8_t> tree = supplied_tree(1, {}, false);
        tree.resize(tree.size() + 64);
        EXPECT_EQ(fdt_open_into(tree.data(), tree.data(), static_cast<int>(tree.size())), 0);
        EXPECT_EQ(fdt_setprop_string(tree.data(), 0, "korva,test-tree", "from-file"), 0);
        EXPECT_EQ(fdt_pack(tree.data()), 0);
        tree.resize(fdt_totalsize(tree.data()));
        return tree;
    }
    void add_to(fake_uefi::fake_file_system& fs) const
    {
        fs.add_file(u"trees\\a.part", first);
        fs.add_file(u"trees\\b.part", second);
    }
};

constexpr char16_t two_parts[] = u"console=ttyAMA0 dtb=\\trees/a.part dtb=/trees\\b.part";

// "dtb=" files are read only while Secure Boot is off; in any other state the option is
// refused (also inside a longer word) and no file system is touched.
TEST_F(Entry, DtbFilesOnlyWhileSecureBootIsOff)
{
    const std::vector<uint8_t> on = {1}, user_mode = {0};
    struct row {
        const char* what;
        std::vector<std::pair<std::u16string, std::vector<uint8_t>>> variables;
        bool unreadable;
        const char16_t* options;
        std::vector<std::string> lines;  // between "Booting" and "Exiting"
        bool from_files;
    };
    const row rows[] = {
        {"off: no SecureBoot variable", {}, false, two_parts, {"Using DTB from command line"}, true},
        {"off: setup mode", {{u"SecureBoot", on}, {u"SetupMode", {1}}}, false, two_parts,
         {"Using DTB from command line"}, true},
        {"on", {{u"SecureBoot", on}, {u"SetupMode", user_mode}}, false, two_parts,
         {"UEFI Secure Boot is enabled.", "ERROR: Ignoring DTB from command line.",
          "Using DTB from configuration table"}, false},
        {"on, the option inside a word", {{u"SecureBoot", on}, {u"SetupMode", user_mode}}, false,
         u"xdtb=trees/a.part", {"UEFI Secure Boot is enabled.", "ERROR: Ignoring DTB from command line.",
                                "Using DTB from configuration table"}, false},
        {"on, no option", {{u"SecureBoot", on}, {u"SetupMode", user_mode}}, false, u"console=ttyAMA0",
         {"UEFI Secure Boot is enabled.", "Using DTB from configuration table"}, false},
        {"undetermined", {{u"SecureBoot", {0}}}, true, two_parts,
         {"ERROR: Could not determine UEFI Secure Boot status.", "ERROR: Ignoring DTB from command line.",
          "Using DTB from configuration table"}, false},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        fake_uefi::fake_file_system fs{fw};
        const split_tree files;
        files.add_to(fs);
        std::vector<uint8_t> firmware_tree = supplied_tree(0, {}, false);
        fw.set_config_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
        for (const auto& [name, data] : x.variables)
            fw.set_variable(name, EFI_GLOBAL_VARIABLE, 6, data);
        if (x.unreadable)
            fw.fail("GetVariable", 1, EFI_DEVICE_ERROR);
        fw.set_load_options(x.options);
        const stub_run::result r = stub_run::run_entry();
        ASSERT_TRUE(r.handed_over) << fw.conout_utf8();

        std::vector<std::string> want = {"Entering in SVC mode with MMU enabled", "Booting Korva Kernel..."};
        want.insert(want.end(), x.lines.begin(), x.lines.end());
        want.push_back("Exiting boot services...");
        for (std::string& l : want)
            l = "EFI stub: " + l;
        EXPECT_EQ(lines_of(fw.conout_utf8()), want);
        EXPECT_EQ(fw.calls_of("SFS.OpenVolume").size(), x.from_files ? 1u : 0u);
        EXPECT_EQ(fs.open_files(), 0u);

        // The kernel's tree is a copy of the files' tree (or of the firmware's) with "/chosen".
        const void* tree = tree_at(r.tree);
        EXPECT_EQ(fdt_getprop(tree, 0, "korva,test-tree", nullptr) != nullptr, x.from_files);
        EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
        EXPECT_GE(fdt_path_offset(tree, "/memory@40000000"), 0);
        EXPECT_TRUE(chosen_prop(tree, "korva,uefi-system-table").present);
        // On success the files' pages stay for the kernel, beside the reservation and the tree.
        const auto pages = fw.allocated_pages();
        EXPECT_EQ(std::count_if(pages.begin(), pages.end(), [](const page_block& b) { return b.pages == 1; }),
                  x.from_files ? 1 : 0);
    }
}

// A failed load ends the boot: the entry's line after the loader's, the loader's status, and
// everything given back but the published records.
TEST_F(Entry, FailedDtbFilesEndTheBootAndGiveBackWhatItHeld)
{
    firmware fw;
    fake_uefi::fake_file_system fs{fw};
    const split_tree files;
    files.add_to(fs);
    fw.set_load_options(u"quiet dtb=trees/a.part dtb=trees/missing.dtb");
    const stub_run::result r = stub_run::run_entry();
    ASSERT_FALSE(r.handed_over);
    EXPECT_EQ(r.status, EFI_NOT_FOUND);
    EXPECT_EQ(lines_of(fw.conout_utf8()),
              (std::vector<std::string>{"EFI stub: Entering in SVC mode with MMU enabled",
                                        "EFI stub: ERROR: Failed to open file: trees\\missing.dtb",
                                        "EFI stub: ERROR: Failed to load device tree!"}));
    EXPECT_EQ(fs.open_files(), 0u);
    EXPECT_TRUE(fw.allocated_pages().empty());
    EXPECT_EQ(fw.pool_block_count(), 1u) << "the processor-state record alone";
    // The first file's page, then the reservation and the command line, newest first.
    const size_t failed = fw.call_indices("File.Open").at(1);
    std::vector<std::string> kinds;
    for (size_t i = failed + 1; i < fw.calls().size(); ++i) {
        const auto& c = fw.calls()[i];
        if (c.service == "FreePages")
            kinds.push_back("pages " + std::to_string(c.args[1]));
        else if (c.service == "FreePool")
            kinds.push_back("pool");
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"pages 1", "pages 8192", "pool"}));
}

// A tree from files that the update refuses fails the boot: a damaged one as a bad header
// does, one shorter than its own totalsize as a truncated one; each with the update's and the
// entry's lines after its own, and everything given back (the files' pages once, by the entry).
TEST_F(DamagedTrees, TreeFromFilesFailsTheUpdate)
{
    struct row {
        std::string what;
        std::vector<uint8_t> bytes;
        const char* line;
    };
    std::vector<row> rows = {{"cut short of its totalsize", split_tree{}.first, "Truncated device tree! foo!"}};
    for (const damaged_tree& d : damaged_trees())
        rows.push_back({d.what, d.bytes, "Device Tree header not valid!"});
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        fake_uefi::fake_file_system fs{fw};
        fs.add_file(u"board.dtb", x.bytes);
        fw.set_load_options(u"quiet dtb=board.dtb");
        const stub_run::result r = stub_run::run_entry();
        ASSERT_FALSE(r.handed_over);
        EXPECT_EQ(r.status, EFI_LOAD_ERROR);
        EXPECT_EQ(lines_of(fw.conout_utf8()),
                  (std::vector<std::string>{"EFI stub: Entering in SVC mode with MMU enabled",
                                            std::string("EFI stub: ERROR: ") + x.line,
                                            "EFI stub: ERROR: Unable to construct new device tree.",
                                            "EFI stub: ERROR: Failed to update FDT and exit boot services"}));
        EXPECT_TRUE(fw.allocated_pages().empty());
        EXPECT_EQ(fs.open_files(), 0u);
        unsigned one_page_frees = 0;
        for (const auto& c : fw.calls_of("FreePages"))
            one_page_frees += c.args[1] == 1;
        EXPECT_EQ(one_page_frees, 1u);
        EXPECT_TRUE(fw.problems().empty());
    }
}

TEST_F(Entry, PropertiesTablesDecideTheVirtualMap)
{
    struct row {
        const char* what;
        bool rt_table;
        uint32_t supported;
        bool properties;
        uint64_t protection;
        const char16_t* options;
        bool virtual_map;
        bool identity;
    };
    const row rows[] = {
        {"no tables", false, 0, false, 0, u"", true, false},
        {"runtime table without SetVirtualAddressMap", true, 0x3FFF & ~0x80u, false, 0, u"", false, false},
        {"runtime table with it", true, 0x80, false, 0, u"", true, false},
        {"bits above 0x3FFF do not count", true, 0xFFFFC000u, false, 0, u"", false, false},
        {"novamap on the command line", false, 0, false, 0, u"efi=novamap", false, false},
        {"memory protection: identity regions", false, 0, true, 1, u"", true, true},
        {"memory protection bit clear", false, 0, true, 2, u"", true, false},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        fw.set_load_options(x.options);
        EFI_RT_PROPERTIES_TABLE rt{1, 8, x.supported};
        EFI_PROPERTIES_TABLE props{};
        props.Version = 0x10000;
        props.Length = sizeof props;
        props.MemoryProtectionAttribute = x.protection;
        if (x.rt_table)
            fw.set_config_table(EFI_RT_PROPERTIES_TABLE_GUID, &rt);
        if (x.properties)
            fw.set_config_table(EFI_PROPERTIES_TABLE_GUID, &props);
        const stub_run::result r = stub_run::run_entry();
        ASSERT_TRUE(r.handed_over);
        EXPECT_EQ(fw.virtual_address_map_called(), x.virtual_map);
        EXPECT_EQ(identity_runtime_regions, x.identity ? 1 : 0);
    }
}

// --- early failures ----------------------------------------------------------------------------

TEST_F(Entry, WrongSignatureReturnsAtOnceAndSilently)
{
    firmware fw;
    fw.system_table()->Hdr.Signature ^= 1ull << 40;
    const stub_run::result r = stub_run::run_entry();
    EXPECT_FALSE(r.handed_over);
    EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls_made(), 0u);
}

struct early_failure {
    const char* what;
    std::function<void(firmware&)> arrange;
    EFI_STATUS status;
    std::vector<std::string> lines;   // the error lines printed, in order (quiet: no others)
    size_t pools;                     // pool blocks left: the published records
    bool record_published;            // the processor-state record stays
};

TEST_F(Entry, EarlyFailuresPrintReturnAndFree)
{
    const early_failure rows[] = {
        {"record pool", [](firmware& fw) { fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, {"EFI stub: ERROR: allocate_pool() failed"}, 0, false},
        {"record publication", [](firmware& fw) { fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, {"EFI stub: ERROR: install_configuration_table() failed"}, 0, false},
        {"no long descriptors", [](firmware&) { stub_run::registers.id_mmfr0 = 0x10201104; },
         EFI_UNSUPPORTED, {"EFI stub: ERROR: This LPAE kernel is not supported by your CPU"}, 0, false},
        {"loaded image", [](firmware& fw) { fw.fail("HandleProtocol", 1, EFI_UNSUPPORTED); },
         EFI_UNSUPPORTED, {"EFI stub: ERROR: Failed to get loaded image protocol"}, 1, true},
        {"command line", [](firmware& fw) { fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, {"EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL"}, 1, true},
        {"options", [](firmware& fw) { fw.fail("AllocatePool", 3, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, {"EFI stub: ERROR: Failed to parse options"}, 1, true},
        {"placement", [](firmware& fw) { fw.set_memory_map({{EfiConventionalMemory, fw.arena_base(), 32 * MiB / 4096}}); },
         EFI_NOT_FOUND,
         {"EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.", "EFI stub: ERROR: Failed to relocate kernel"},
         1, true},
        {"kernel larger than the reservation", [](firmware&) { stub_run::kernel_size = KERNEL_ROOM + 1; },
         EFI_OUT_OF_RESOURCES,
         {"EFI stub: ERROR: The kernel needs 33533953 bytes, more than the 33533952 reserved for it.",
          "EFI stub: ERROR: Failed to relocate kernel"},
         1, true},
        {"new tree", [](firmware& fw) { fw.fail("AllocatePages", 2, EFI_OUT_OF_RESOURCES); },
         EFI_LOAD_ERROR,
         {"EFI stub: ERROR: Unable to allocate memory for new device tree.",
          "EFI stub: ERROR: Failed to update FDT and exit boot services"},
         2, true},
        {"first memory map", [](firmware& fw) { fw.fail("GetMemoryMap", 2, EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR,
         {"EFI stub: ERROR: Unable to retrieve UEFI memory map.",
          "EFI stub: ERROR: Failed to update FDT and exit boot services"},
         2, true},
    };
    for (const early_failure& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        fw.set_load_options(u"quiet");
        stub_run::registers = stub_run::cpu{};
        stub_run::kernel_size = 0x600000;
        x.arrange(fw);
        const stub_run::result r = stub_run::run_entry();
        EXPECT_FALSE(r.handed_over);
        EXPECT_EQ(r.status, x.status);
        EXPECT_EQ(r.got_balance, 0);
        // Every printed line, in order: the mode line comes before the options are read, then
        // "quiet" leaves the errors alone.
        std::string want = "EFI stub: Entering in SVC mode with MMU enabled\r\n";
        for (const std::string& l : x.lines)
            want += l + "\r\n";
        EXPECT_EQ(fw.conout_utf8(), want);
        // Nothing but the published records stays allocated.
        EXPECT_TRUE(fw.allocated_pages().empty());
        EXPECT_EQ(fw.pool_block_count(), x.pools);
        EXPECT_EQ(fw.config_table(cpu_state_table_guid) != nullptr, x.record_published);
        if (x.record_published)
            EXPECT_TRUE(fw.holds_pool(fw.config_table(cpu_state_table_guid)));
    }
}

TEST_F(Entry, FailedTreeUpdateFreesNewestFirst)
{
    firmware fw;
    fw.set_load_options(u"quiet");
    fw.fail("AllocatePages", 2, EFI_OUT_OF_RESOURCES);  // the new tree's 2 MiB
    const stub_run::result r = stub_run::run_entry();
    ASSERT_FALSE(r.handed_over);
    // After the failing allocation: the first map, then the reservation, then the command line.
    const auto calls = fw.calls();
    const size_t failed = fw.call_indices("AllocatePages").at(1);
    std::vector<std::string> kinds;
    for (size_t i = failed + 1; i < calls.size(); ++i)
        if (calls[i].service == "FreePages" || calls[i].service == "FreePool")
            kinds.push_back(calls[i].service + (calls[i].service == "FreePages" ? " " + std::to_string(calls[i].args[1]) : ""));
    EXPECT_EQ(kinds, (std::vector<std::string>{"FreePool", "FreePages 8192", "FreePool"}));
    // The memory reservation record was published before and stays.
    EXPECT_NE(fw.config_table(memreserve_table_guid), nullptr);
    EXPECT_EQ(fw.pool_block_count(), 2u);  // processor state and memory reservation
}

TEST_F(Entry, FailedExitCallsNothingButTheMemoryServicesAfterwards)
{
    firmware fw;
    fw.set_load_options(u"console=ttyAMA0");
    fw.fail("ExitBootServices", 1, EFI_DEVICE_ERROR);
    const stub_run::result r = stub_run::run_entry();
    ASSERT_FALSE(r.handed_over);
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_TRUE(fw.problems().empty());
    const size_t exit = fw.call_indices("ExitBootServices").at(0);
    std::set<std::string> after;
    for (size_t i = exit + 1; i < fw.calls().size(); ++i)
        after.insert(fw.calls()[i].service);
    EXPECT_EQ(after, (std::set<std::string>{"FreePages", "FreePool"}));
    // Nothing printed from the exit on: the information lines before it only.
    const std::string out = fw.conout_utf8();
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    // The exit's own map stays (the firmware's state after the failure is unknown); the tree,
    // the first map, the reservation and the command line are freed.
    EXPECT_EQ(fw.allocated_pages().size(), 0u);
    EXPECT_EQ(fw.pool_block_count(), 3u);  // processor state, memory reservation, final map
}

// What the road holds goes back newest first: the initrd, a tree read from files, the
// reservation, the command line; a firmware tree stays, and a second call frees nothing more.
TEST_F(Entry, HoldingsAreGivenBackNewestFirst)
{
    for (tree_origin origin : {tree_origin::files, tree_origin::firmware}) {
        SCOPED_TRACE(origin == tree_origin::files ? "tree from files" : "firmware tree");
        firmware fw;
        stub_run::reset_stub_cells(fw);
        boot_holdings road{};
        void* line = nullptr;
        ASSERT_EQ(fw.boot_services()->AllocatePool(EfiLoaderData, 8, &line), EFI_SUCCESS);
        road.cmdline = static_cast<char*>(line);
        road.reserve_size = 8 * 4096;
        ASSERT_EQ(alloc_pages_below(road.reserve_size, &road.reserve_addr, 0xFFFFFFFF), EFI_SUCCESS);
        road.tree_size = 2 * 4096 - 100;
        ASSERT_EQ(alloc_pages_below(road.tree_size, &road.tree, 0xFFFFFFFF), EFI_SUCCESS);
        road.tree_from = origin;
        road.initrd_size = 3 * 4096;
        ASSERT_EQ(alloc_pages_below(road.initrd_size, &road.initrd_addr, 0xFFFFFFFF), EFI_SUCCESS);

        const size_t before = fw.calls().size();
        EXPECT_EQ(road.give_back(EFI_DEVICE_ERROR), EFI_DEVICE_ERROR);
        std::vector<std::string> want = {"pages " + std::to_string(road.initrd_addr) + " x3"};
        if (origin == tree_origin::files)
            want.push_back("pages " + std::to_string(road.tree) + " x2");
        want.push_back("pages " + std::to_string(road.reserve_addr) + " x8");
        want.push_back("pool " + std::to_string(addr(line)));
        EXPECT_EQ(frees_after(fw, before), want);
        EXPECT_EQ(fw.pool_block_count(), 0u);
        EXPECT_EQ(fw.allocated_pages().size(), origin == tree_origin::files ? 0u : 1u);

        const size_t after = fw.calls().size();
        EXPECT_EQ(road.give_back(EFI_LOAD_ERROR), EFI_LOAD_ERROR);
        EXPECT_EQ(fw.calls().size(), after);
    }
}

TEST_F(Entry, InitrdLimitSaturatesHighInTheAddressSpace)
{
    // 512 MiB above the kernel's 4 MiB unit, a 32-bit sum that must not wrap below the kernel.
    const std::pair<uint32_t, uint32_t> rows[] = {
        {0x40008000, 0x60000000}, {0x403F8000, 0x60000000}, {0xDFC08000, 0xFFC00000},
        {0xE0008000, 0xFFFFFFFF}, {0xFFC08000, 0xFFFFFFFF},
    };
    for (const auto& [kernel, limit] : rows)
        EXPECT_EQ(initrd_highest_address(kernel), limit) << std::hex << kernel;
}

// --- processor checks ----------------------------------------------------------------------

TEST_F(Entry, ProcessorChecks)
{
    struct row {
        const char* what;
        uint32_t cpsr, sctlr, hsctlr, mmfr0;
        const char* line;
        bool accepted;
        uint32_t recorded_control;
    };
    const row rows[] = {
        {"SVC, MMU on", 0x600001D3, 0x00C5187D, 0, 0x5, "Entering in SVC mode with MMU enabled", true, 0x00C5187D},
        {"SVC, MMU off", 0x600001D3, 0x00C51878, 0, 0x5, "Entering in SVC mode with MMU disabled", true, 0x00C51878},
        {"SYS counts as SVC", 0x600001DF, 0x00C5187D, 0, 0x6, "Entering in SVC mode with MMU enabled", true, 0x00C5187D},
        {"HYP, HYP MMU off", 0x600001DA, 0x00C5187D, 0x30C50830, 0x7, "Entering in HYP mode with MMU disabled", true, 0x30C50830},
        {"HYP, HYP MMU on", 0x600001DA, 0x00C51878, 0x30C50831, 0x5, "Entering in HYP mode with MMU enabled", true, 0x30C50831},
        {"VMSA 4: no long descriptors", 0x600001D3, 0x00C5187D, 0, 0x4, "Entering in SVC mode with MMU enabled", false, 0},
        {"VMSA 3", 0x600001D3, 0x00C5187D, 0, 0x3, "Entering in SVC mode", false, 0},
        {"VMSA 8", 0x600001D3, 0x00C5187D, 0, 0x8, "Entering in SVC mode", false, 0},
        {"VMSA 15", 0x600001D3, 0x00C5187D, 0, 0xF, "Entering in SVC mode", false, 0},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        stub_run::registers = {x.cpsr, x.sctlr, x.hsctlr, 0x10201100 | x.mmfr0};
        stub_run::reset_stub_cells(fw);
        EXPECT_EQ(check_cpu_mode_and_lpae(), x.accepted ? EFI_SUCCESS : EFI_UNSUPPORTED);
        EXPECT_NE(fw.conout_utf8().find(x.line), std::string::npos) << fw.conout_utf8();
        const auto* state = static_cast<const cpu_state_record*>(fw.config_table(cpu_state_table_guid));
        if (!x.accepted) {
            EXPECT_EQ(state, nullptr);
            EXPECT_EQ(fw.pool_block_count(), 0u);
            continue;
        }
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->entry_cpsr, x.cpsr);
        EXPECT_EQ(state->entry_sctlr, x.recorded_control);
        EXPECT_EQ(state->exit_cpsr, 0u) << "the exit fields read 0 until the hand-over";
        EXPECT_EQ(state->exit_sctlr, 0u);
        stub_run::registers.cpsr = 0x600001D3;
        stub_run::registers.sctlr = 0x1234;
        record_exit_cpu_state();
        EXPECT_EQ(state->exit_cpsr, 0x600001D3u);
        EXPECT_EQ(state->exit_sctlr, 0x1234u);
    }
}

// --- placement ------------------------------------------------------------------------------------

TEST_F(Entry, PlacementAtEachOffsetWithinTwoMegabytes)
{
    struct row {
        uint32_t offset;          // of the free block within its 2 MiB unit
        uint32_t head_bytes;      // given back below the reservation
        bool rounded_up;
    };
    const row rows[] = {
        {0x0000, 0x3000, false}, {0x1000, 0x2000, false}, {0x2000, 0x1000, false},
        {0x3000, 0, false},      {0x4000, 0x1FF000, true}, {0x1FF000, 0x4000, true},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.offset);
        firmware fw;
        const uint64_t unit = fw.arena_base() + 4 * MiB;  // arena base is 4 MiB aligned
        fw.set_memory_map({{EfiReservedMemoryType, fw.arena_base(), 4 * MiB / 4096},
                           {EfiConventionalMemory, unit + x.offset, 40 * MiB / 4096}});
        stub_run::reset_stub_cells(fw);
        log_threshold = 10;
        uint32_t run = 0, reserve = 0, size = 0;
        ASSERT_EQ(place_kernel_image(&run, &reserve, &size), EFI_SUCCESS);
        const uint32_t block = static_cast<uint32_t>(unit + x.offset);
        const uint32_t base = static_cast<uint32_t>(unit) + (x.rounded_up ? 2 * MiB : 0);
        EXPECT_EQ(run, base + 0x8000);
        EXPECT_EQ(reserve, base + 0x3000);
        EXPECT_EQ(size, 32 * MiB);
        std::vector<std::pair<uint64_t, uint64_t>> frees;
        for (const auto& c : fw.calls_of("FreePages"))
            frees.push_back({c.args[0], c.args[1]});
        std::vector<std::pair<uint64_t, uint64_t>> want;
        if (x.head_bytes != 0)
            want.push_back({block, x.head_bytes / 4096});
        want.push_back({reserve + 32ull * MiB, (2 * MiB - x.head_bytes) / 4096});
        EXPECT_EQ(frees, want);
        const std::string out = fw.conout_utf8();
        char line[160];
        std::snprintf(line, sizeof line, "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\r\n",
                      block, base);
        EXPECT_EQ(out.find(line) != std::string::npos, x.rounded_up) << out;
        std::snprintf(line, sizeof line, "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\r\n", run, reserve);
        EXPECT_NE(out.find(line), std::string::npos) << out;
        ASSERT_EQ(fw.allocated_pages().size(), 1u);
        EXPECT_EQ(fw.allocated_pages()[0], (page_block{reserve, 32 * MiB / 4096, EfiLoaderData}));
    }
}

TEST_F(Entry, KernelFillingTheReservationExactlyIsPlaced)
{
    firmware fw;
    stub_run::kernel_size = KERNEL_ROOM;
    const stub_run::result r = stub_run::run_entry();
    EXPECT_TRUE(r.handed_over);
}

TEST_F(Entry, PlacementAtTheTopOfTheAddressSpaceAndWithNoRoom)
{
    {
        firmware fw;
        const uint64_t start = 0x100000000ull - 34 * MiB;  // ends exactly at 4 GiB
        fw.set_memory_map({{EfiConventionalMemory, start, 34 * MiB / 4096}});
        stub_run::reset_stub_cells(fw);
        uint32_t run = 0, reserve = 0, size = 0;
        ASSERT_EQ(place_kernel_image(&run, &reserve, &size), EFI_SUCCESS);
        EXPECT_EQ(run, 0xFDE00000u + 0x8000);
    }
    {
        firmware fw;
        fw.set_memory_map({{EfiConventionalMemory, fw.arena_base(), 34 * MiB / 4096 - 1},
                           {EfiConventionalMemory, 0x100000000ull, 64 * MiB / 4096}});
        stub_run::reset_stub_cells(fw);
        uint32_t run = 0, reserve = 0, size = 0;
        EXPECT_EQ(place_kernel_image(&run, &reserve, &size), EFI_NOT_FOUND);
        EXPECT_NE(fw.conout_utf8().find("EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"),
                  std::string::npos);
        EXPECT_TRUE(fw.allocated_pages().empty());
    }
}

// --- the tree update ------------------------------------------------------------------------------

// What the entry holds when it builds the tree: the command line (copied, as the record owns
// a pool string), the initrd and the supplied tree.
struct road_for_build {
    std::string line;
    boot_holdings road{};
    road_for_build(firmware& fw, const char* cmdline, const void* supplied, uint32_t supplied_size,
                   uint32_t initrd_addr = 0, uint32_t initrd_size = 0)
        : line(cmdline != nullptr ? cmdline : "")
    {
        road.image_handle = fw.image_handle();
        road.cmdline = cmdline != nullptr ? line.data() : nullptr;
        road.initrd_addr = initrd_addr;
        road.initrd_size = initrd_size;
        road.tree = static_cast<uint32_t>(addr(supplied));
        road.tree_size = supplied_size;
        road.tree_from = supplied != nullptr ? tree_origin::firmware : tree_origin::none;
    }
};

struct TreeUpdate : Entry {
    uint32_t new_tree = 0;
    EFI_STATUS build(firmware& fw, const char* cmdline, const void* supplied, uint32_t supplied_size,
                     uint64_t initrd_addr = 0, uint64_t initrd_size = 0)
    {
        stub_run::reset_stub_cells(fw);
        road_for_build r(fw, cmdline, supplied, supplied_size, static_cast<uint32_t>(initrd_addr),
                         static_cast<uint32_t>(initrd_size));
        const EFI_STATUS status = build_kernel_tree_and_exit(&r.road);
        new_tree = r.road.new_tree;
        return status;
    }
};

TEST_F(TreeUpdate, GeneratedTreeHasRootCellsAndEveryChosenValue)
{
    firmware fw;
    ASSERT_EQ(build(fw, "root=/dev/vda", nullptr, 0), EFI_SUCCESS);
    const void* tree = tree_at(new_tree);
    int len = 0;
    const auto* ac = static_cast<const uint8_t*>(fdt_getprop(tree, 0, "#address-cells", &len));
    ASSERT_EQ(len, 4);
    EXPECT_EQ(be({ac, ac + 4}), 2u);
    const auto* sc = static_cast<const uint8_t*>(fdt_getprop(tree, 0, "#size-cells", &len));
    ASSERT_EQ(len, 4);
    EXPECT_EQ(be({sc, sc + 4}), 2u);

    EXPECT_EQ(chosen_prop(tree, "korva,uefi-system-table").value.size(), 8u);
    EXPECT_EQ(be(chosen_prop(tree, "korva,uefi-system-table").value), addr(fw.system_table()));
    EXPECT_FALSE(chosen_prop(tree, "korva,initrd-start").present);

    // The memory-map properties describe the final map: the one fetched last, in the pool.
    const found start = chosen_prop(tree, "korva,uefi-mmap-start");
    const found size = chosen_prop(tree, "korva,uefi-mmap-size");
    const found desc = chosen_prop(tree, "korva,uefi-mmap-desc-size");
    const found ver = chosen_prop(tree, "korva,uefi-mmap-desc-ver");
    ASSERT_EQ(start.value.size(), 8u);
    ASSERT_EQ(size.value.size(), 4u);
    const auto maps = fw.calls_of("GetMemoryMap");
    const uint64_t final_map = maps.back().args[1];
    EXPECT_EQ(be(start.value), final_map);
    EXPECT_TRUE(fw.holds_pool(reinterpret_cast<void*>(static_cast<uintptr_t>(final_map))));
    EXPECT_EQ(be(desc.value), fw.descriptor_size());
    EXPECT_EQ(be(ver.value), 1u);
    EXPECT_EQ(be(size.value) % fw.descriptor_size(), 0u);
    EXPECT_EQ(be(size.value) / fw.descriptor_size(), fw.memory_map().size());
}

TEST_F(TreeUpdate, SuppliedTreeLosesItsReservationsAndKeepsItsChosen)
{
    firmware fw;
    const std::vector<uint8_t> supplied = supplied_tree(
        3, {{"stdout-path", {'s', 'e', 'r', 'i', 'a', 'l', '0', 0}}, {"bootargs", {'o', 'l', 'd', 0}}}, true);
    ASSERT_EQ(build(fw, "", supplied.data(), static_cast<uint32_t>(supplied.size())), EFI_SUCCESS);
    const void* tree = tree_at(new_tree);
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_GE(fdt_path_offset(tree, "/memory@40000000"), 0);
    EXPECT_TRUE(chosen_prop(tree, "stdout-path").present);
    // An empty command line writes no bootargs: the old one stays.
    EXPECT_STREQ(reinterpret_cast<const char*>(chosen_prop(tree, "bootargs").value.data()), "old");
}

TEST_F(TreeUpdate, InitrdPair)
{
    firmware fw;
    ASSERT_EQ(build(fw, nullptr, nullptr, 0, 16 * MiB, 2 * MiB), EFI_SUCCESS);
    const void* tree = tree_at(new_tree);
    const found start = chosen_prop(tree, "korva,initrd-start");
    const found end = chosen_prop(tree, "korva,initrd-end");
    ASSERT_EQ(start.value.size(), 8u);
    ASSERT_EQ(end.value.size(), 8u);
    EXPECT_EQ(be(start.value), 16u * MiB);
    EXPECT_EQ(be(end.value), 18u * MiB);
    EXPECT_FALSE(chosen_prop(tree, "bootargs").present);
}

TEST_F(TreeUpdate, BadSuppliedTreesFailWithBothLines)
{
    struct row {
        const char* what;
        bool damage_magic;
        uint32_t size_cut;
        const char* line;
    };
    const row rows[] = {
        {"bad header", true, 0, "EFI stub: ERROR: Device Tree header not valid!\r\n"},
        {"file shorter than totalsize", false, 1, "EFI stub: ERROR: Truncated device tree! foo!\r\n"},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        std::vector<uint8_t> supplied = supplied_tree(0, {}, false);
        if (x.damage_magic)
            supplied[3] ^= 1;
        EXPECT_EQ(build(fw, "x", supplied.data(), static_cast<uint32_t>(supplied.size() - x.size_cut)),
                  EFI_LOAD_ERROR);
        EXPECT_EQ(fw.conout_utf8(), std::string("EFI stub: Exiting boot services...\r\n") + x.line +
                                        "EFI stub: ERROR: Unable to construct new device tree.\r\n");
        EXPECT_TRUE(fw.allocated_pages().empty());
        EXPECT_EQ(fw.pool_block_count(), 0u);
        EXPECT_FALSE(fw.exit_boot_services_attempted());
    }
}

// --- the exit from boot services --------------------------------------------------------------

struct runtime_setup {
    std::vector<memory_region> regions;
};

// The map of the worked example: runtime regions of one page at a 2 MiB boundary, three pages
// 4 KiB above one, 512 pages at one, and 32 pages 64 KiB below one, then a region that is not
// runtime, all outside the arena.
std::vector<memory_region> runtime_map(const firmware& fw)
{
    const uint64_t R = EFI_MEMORY_RUNTIME;
    return {{EfiConventionalMemory, fw.arena_base(), fw.arena_size() / 4096},
            {EfiRuntimeServicesCode, 0x10000000, 1, R},
            {EfiRuntimeServicesData, 0x10201000, 3, R},
            {EfiRuntimeServicesData, 0x10400000, 512, R},
            {EfiReservedMemoryType, 0x10800000, 16, 0},
            {EfiRuntimeServicesCode, 0x10BF0000, 32, R}};
}

std::vector<EFI_MEMORY_DESCRIPTOR> final_map_of(const firmware& fw, const void* tree)
{
    const uint64_t start = be(chosen_prop(tree, "korva,uefi-mmap-start").value);
    const uint64_t size = be(chosen_prop(tree, "korva,uefi-mmap-size").value);
    const uint64_t stride = be(chosen_prop(tree, "korva,uefi-mmap-desc-size").value);
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    for (uint64_t off = 0; off + stride <= size; off += stride) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(start)) + off, sizeof d);
        out.push_back(d);
    }
    (void)fw;
    return out;
}

uint64_t virtual_of(const std::vector<EFI_MEMORY_DESCRIPTOR>& map, uint64_t physical)
{
    for (const auto& d : map)
        if (d.PhysicalStart == physical)
            return d.VirtualStart;
    return ~0ull;
}

TEST_F(TreeUpdate, RuntimeRegionsArePackedAboveTheVirtualBase)
{
    for (uint32_t stride : {40u, 48u}) {
        SCOPED_TRACE(stride);
        firmware fw;
        fw.set_descriptor_size(stride);
        fw.set_memory_map(runtime_map(fw));
        ASSERT_EQ(build(fw, "x", nullptr, 0), EFI_SUCCESS);
        const auto map = final_map_of(fw, tree_at(new_tree));
        const uint64_t B = 0x20000000;
        EXPECT_EQ(virtual_of(map, 0x10000000), B);
        EXPECT_EQ(virtual_of(map, 0x10201000), B + 68 * 1024);
        EXPECT_EQ(virtual_of(map, 0x10400000), B + 2 * MiB);
        EXPECT_EQ(virtual_of(map, 0x10BF0000), B + 4 * MiB);
        EXPECT_EQ(virtual_of(map, 0x10800000), 0u) << "not runtime: untouched";

        // SetVirtualAddressMap got exactly the four runtime descriptors, at the firmware's stride.
        ASSERT_TRUE(fw.virtual_address_map_called());
        const auto calls = fw.calls_of("SetVirtualAddressMap");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[0], 4u * stride);
        EXPECT_EQ(calls[0].args[1], stride);
        EXPECT_EQ(fw.virtual_map().size(), 4u * stride);
    }
}

TEST_F(TreeUpdate, IdentityNovamapAndRefusedMap)
{
    struct row {
        const char* what;
        bool identity, novamap;
        EFI_STATUS map_status;
        bool called;
        std::function<uint64_t(uint64_t)> virt;
    };
    const row rows[] = {
        {"identity regions", true, false, EFI_SUCCESS, true, [](uint64_t p) { return p; }},
        {"novamap", false, true, EFI_SUCCESS, false, [](uint64_t p) { return p; }},
        {"refused map", false, false, EFI_UNSUPPORTED, true, [](uint64_t) { return 0ull; }},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        fw.set_memory_map(runtime_map(fw));
        fw.set_virtual_address_map_status(x.map_status);
        stub_run::reset_stub_cells(fw);
        identity_runtime_regions = x.identity;
        opt_novamap = x.novamap;
        road_for_build r(fw, "x", nullptr, 0);
        ASSERT_EQ(build_kernel_tree_and_exit(&r.road), EFI_SUCCESS);
        new_tree = r.road.new_tree;
        EXPECT_EQ(fw.virtual_address_map_called(), x.called);
        const auto map = final_map_of(fw, tree_at(new_tree));
        for (uint64_t p : {0x10000000ull, 0x10201000ull, 0x10400000ull, 0x10BF0000ull})
            EXPECT_EQ(virtual_of(map, p), x.virt(p)) << std::hex << p;
        if (x.identity)
            EXPECT_EQ(fw.virtual_map().size(), 4u * fw.descriptor_size());
    }
}

TEST_F(TreeUpdate, StaleMapKeyRetriesOnceIntoTheSameBuffer)
{
    firmware fw;
    fw.set_memory_map(runtime_map(fw));
    fw.fail("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    ASSERT_EQ(build(fw, "x", nullptr, 0), EFI_SUCCESS);
    const auto maps = fw.calls_of("GetMemoryMap");
    ASSERT_GE(maps.size(), 2u);
    // The last fetch reads into the buffer of the one before, with its whole room.
    EXPECT_EQ(maps.back().args[1], maps[maps.size() - 2].args[1]);
    EXPECT_EQ(fw.calls_of("ExitBootServices").size(), 2u);
    // The properties and the runtime regions come from the second pass: four regions, not
    // eight.
    EXPECT_EQ(fw.calls_of("SetVirtualAddressMap")[0].args[0], 4u * fw.descriptor_size());
    EXPECT_EQ(be(chosen_prop(tree_at(new_tree), "korva,uefi-mmap-start").value), maps.back().args[1]);
}

TEST_F(TreeUpdate, StaleMapKeyTwiceIsFinal)
{
    firmware fw;
    fw.fail("ExitBootServices", 1, EFI_INVALID_PARAMETER, 2);
    EXPECT_EQ(build(fw, "x", nullptr, 0), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.calls_of("ExitBootServices").size(), 2u);
    EXPECT_TRUE(fw.problems().empty());
    // Nothing printed after the first ExitBootServices; the final map stays allocated.
    EXPECT_EQ(fw.conout_utf8(), "EFI stub: Exiting boot services...\r\n");
    EXPECT_TRUE(fw.allocated_pages().empty());
    EXPECT_EQ(fw.pool_block_count(), 1u);
}

TEST_F(TreeUpdate, CallbackFailureFreesTheFetchedMap)
{
    firmware fw;
    stub_run::reset_stub_cells(fw);
    EFI_MEMORY_DESCRIPTOR* map = nullptr;
    uint32_t size = 0, desc = 0, ver = 0, key = 0, room = 0;
    memory_map_request request = {&map, &size, &desc, &ver, &key, &room};
    int runs = 0;
    auto failing = [](memory_map_request*, void* context) -> EFI_STATUS {
        ++*static_cast<int*>(context);
        return EFI_LOAD_ERROR;
    };
    EXPECT_EQ(exit_boot_services_with_map(fw.image_handle(), &request, &runs, failing), EFI_LOAD_ERROR);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(fw.pool_block_count(), 0u);
    EXPECT_FALSE(fw.exit_boot_services_attempted());
}

TEST_F(TreeUpdate, RuntimeRegionsBeyondTheArrayFailTheExit)
{
    firmware fw;
    stub_run::reset_stub_cells();
    EFI_MEMORY_DESCRIPTOR map[3] = {};
    for (auto& d : map) {
        d.Type = EfiRuntimeServicesData;
        d.Attribute = EFI_MEMORY_RUNTIME;
        d.NumberOfPages = 1;
    }
    map[0].PhysicalStart = 0x10000000;
    map[1].PhysicalStart = 0x10100000;
    map[2].PhysicalStart = 0x10200000;
    EFI_MEMORY_DESCRIPTOR out[2] = {};
    uint32_t count = 0;
    // Room for two: the third is refused, nothing is written past the array.
    EXPECT_FALSE(collect_runtime_regions(map, sizeof map, sizeof map[0], out, sizeof out, &count));
    EXPECT_EQ(count, 2u);
    // A partial descriptor at the end of the map is not read.
    count = 0;
    EXPECT_TRUE(collect_runtime_regions(map, sizeof map[0] * 2 - 1, sizeof map[0], out, sizeof out, &count));
    EXPECT_EQ(count, 1u);
}

// --- the initrd --------------------------------------------------------------------------------

// The initrd's range in "/chosen", or nothing.
struct chosen_range {
    bool present = false;
    uint64_t start = 0, end = 0;
};

chosen_range initrd_in_chosen(const void* tree)
{
    const found start = chosen_prop(tree, "korva,initrd-start");
    const found end = chosen_prop(tree, "korva,initrd-end");
    EXPECT_EQ(start.present, end.present);
    if (!start.present)
        return {};
    EXPECT_EQ(start.value.size(), 8u);
    EXPECT_EQ(end.value.size(), 8u);
    return {true, be(start.value), be(end.value)};
}

// The kernel's place sets the initrd's limit: with the kernel 512 MiB - 48 MiB below the arena
// (in memory of the map's own that the stub never writes), the limit falls 48 MiB into the
// arena, and the fake firmware, which allocates from the top, puts the initrd right below it.
TEST_F(Entry, InitrdReachesTheKernelBelowItsLimit)
{
    firmware fw;
    ASSERT_GE(fw.arena_base(), 512u * MiB) << "the arena must lie above the kernel's region";
    const uint64_t kernel_region = fw.arena_base() + 48 * MiB - 512 * MiB;
    fw.set_memory_map({{EfiConventionalMemory, kernel_region, 40 * MiB / 4096},
                       {EfiConventionalMemory, fw.arena_base(), fw.arena_size() / 4096}});
    const std::vector<uint8_t> file = patterned_bytes(MiB + 17);
    fake_uefi::fake_initrd initrd(fw, file);
    const stub_run::result r = stub_run::run_entry();
    ASSERT_TRUE(r.handed_over) << fw.conout_utf8();

    const chosen_range range = initrd_in_chosen(tree_at(r.tree));
    ASSERT_TRUE(range.present);
    ASSERT_EQ(range.end - range.start, file.size());
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(range.start)), file.data(), file.size()), 0);

    // Its pages stay for the kernel, asked for below the limit that the kernel's place gives.
    const uint64_t pages = (file.size() + 4095) / 4096;
    const auto held = fw.allocated_pages();
    EXPECT_TRUE(std::count(held.begin(), held.end(), page_block{range.start, pages, EfiLoaderData}) == 1);
    const uint32_t limit = initrd_highest_address(r.kernel_run_addr);
    EXPECT_TRUE(std::any_of(fw.calls().begin(), fw.calls().end(), [&](const fake_uefi::call_record& c) {
        return c.service == "AllocatePages" && c.args[0] == AllocateMaxAddress && c.args[2] == pages &&
               c.args[3] == ((limit + 1ull) & ~0xFFFull) - 1;
    }));
    EXPECT_EQ(r.kernel_run_addr, kernel_region + 0x8000);
    EXPECT_EQ(limit, fw.arena_base() + 48 * MiB);
    EXPECT_EQ(range.start + pages * 4096, limit) << "right below the limit";

    // The information line after the tree's and before the exit.
    const std::string out = fw.conout_utf8();
    const size_t tree_line = out.find("EFI stub: Generating empty DTB\r\n");
    const size_t loaded = out.find("EFI stub: Loaded initrd from KORVA_EFI_INITRD_MEDIA_GUID device path\r\n");
    const size_t exiting = out.find("EFI stub: Exiting boot services...\r\n");
    ASSERT_NE(loaded, std::string::npos) << out;
    EXPECT_LT(tree_line, loaded);
    EXPECT_LT(loaded, exiting);
}

TEST_F(Entry, NoinitrdLeavesTheOfferedInitrdAlone)
{
    firmware fw;
    fw.set_load_options(u"console=ttyAMA0 noinitrd");
    fake_uefi::fake_initrd initrd(fw, patterned_bytes(3 * 4096));
    const stub_run::result r = stub_run::run_entry();
    ASSERT_TRUE(r.handed_over) << fw.conout_utf8();
    EXPECT_TRUE(fw.calls_of("LocateDevicePath").empty());
    EXPECT_TRUE(fw.calls_of("LoadFile2.LoadFile").empty());
    EXPECT_FALSE(initrd_in_chosen(tree_at(r.tree)).present);
    EXPECT_EQ(fw.conout_utf8().find("initrd"), std::string::npos);
}

// A failed initrd load is reported and the boot goes on without one, holding none of its
// pages; a loader that offers none is no failure.
TEST_F(Entry, InitrdFailuresBootOnWithoutOne)
{
    struct row {
        const char* what;
        bool offered;
        std::function<void(firmware&)> arrange;
        bool reported;
    };
    const row rows[] = {
        {"no initrd offered", false, [](firmware&) {}, false},
        {"no room below the limit", true, [](firmware& fw) { fw.fail("AllocatePages", 2, EFI_NOT_FOUND); }, true},
        {"the load fails", true, [](firmware& fw) { fw.fail("LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR); }, true},
        {"the size query answers success", true, [](firmware& fw) { fw.fail("LoadFile2.LoadFile", 1, EFI_SUCCESS); }, true},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        std::unique_ptr<fake_uefi::fake_initrd> initrd;
        if (x.offered)
            initrd = std::make_unique<fake_uefi::fake_initrd>(fw, patterned_bytes(5 * 4096));
        x.arrange(fw);
        const stub_run::result r = stub_run::run_entry();
        ASSERT_TRUE(r.handed_over) << fw.conout_utf8();
        EXPECT_FALSE(initrd_in_chosen(tree_at(r.tree)).present);
        const std::string out = fw.conout_utf8();
        EXPECT_EQ(out.find("EFI stub: ERROR: Failed to load initrd!\r\n") != std::string::npos, x.reported) << out;
        EXPECT_EQ(out.find("Loaded initrd"), std::string::npos);
        for (const page_block& b : fw.allocated_pages())
            EXPECT_NE(b.pages, 5u) << "the initrd's pages at 0x" << std::hex << b.start;
    }
}

// --- the fault sweep ---------------------------------------------------------------------------

// For every k, the k-th firmware call of a whole run fails. Each run either hands over or
// returns a failure, and leaves allocated exactly what may survive: the published records
// (and an earlier seed that was not taken over), and the exit's map where the exit leaves it;
// nothing is freed twice or freed that the stub did not allocate, every seed record freed was
// wiped first, no configuration table points at freed memory, and nothing but the memory
// services is called after the first ExitBootServices.
//
// Every run has two graphics outputs (one blt-only) and a "video" request (the search with its
// SetMode, or the mode list with its key wait), a TPM with a log and a final-events table, an
// initrd to load (which a failure later on must give back), a random number generator with an
// earlier seed to take over, and PCI functions to shut down under "efi=disable_early_pci_dma"
// (a bridge with bus mastering and a device behind it); one run also reads a tree from two
// "dtb=" files with Secure Boot off (the firmware's shipped variables: SecureBoot 0,
// SetupMode 1).
struct sweep_setup {
    const char* name;
    const char16_t* options;
    bool files;
};

struct EntryFaultSweep : ::testing::TestWithParam<sweep_setup> {};

// The devices of a run, alive as long as its firmware.
struct sweep_devices {
    fake_uefi::fake_tcg2 tpm;
    fake_uefi::fake_initrd initrd;
    std::vector<std::unique_ptr<fake_uefi::fake_graphics_output>> outputs;
    std::optional<fake_uefi::fake_file_system> fs;
    split_tree files;
    fake_uefi::fake_rng rng;
    seed_table* earlier;
    fake_uefi::fake_pci_device bridge, behind;

    sweep_devices(firmware& fw, const sweep_setup& s)
        : tpm(fw), initrd(fw, patterned_bytes(3 * 4096 + 1)), rng(fw),
          earlier(static_cast<seed_table*>(fw.firmware_pool(4 + 64, EfiACPIReclaimMemory))),
          bridge(fw, 0, 1, 0, 0x0604, 0x0007), behind(fw, 1, 0, 0, 0x0100, 0x0006)
    {
        using fake_uefi::fake_graphics_output;
        namespace tcg = fake_uefi::tcg;
        fw.set_load_options(s.options);
        fw.set_memory_map(runtime_map(fw));
        earlier->seed_size = 64;
        std::memset(seed_bytes(earlier), 0x5A, 64);
        fw.set_config_table(seed_table_guid, earlier);
        const tcg::digest sha1{tcg::TPM_ALG_SHA1, std::vector<uint8_t>(20, 1)};
        const tcg::digest sha256{tcg::TPM_ALG_SHA256, std::vector<uint8_t>(32, 2)};
        tpm.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                    {tcg::spec_id_event({{tcg::TPM_ALG_SHA1, 20}, {tcg::TPM_ALG_SHA256, 32}}),
                     tcg::pcr_event2(0, 1, {sha1, sha256}, {1, 2, 3})});
        tpm.set_final_events({tcg::pcr_event2(5, 0x80000007, {sha1, sha256}, {4})}, 1);
        outputs.push_back(std::make_unique<fake_graphics_output>(
            fw, std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>{
                    fake_graphics_output::mode(640, 480, PixelBltOnly)}, 0, 0));
        outputs.push_back(std::make_unique<fake_graphics_output>(
            fw, std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>{
                    fake_graphics_output::mode(640, 480, PixelBlueGreenRedReserved8BitPerColor),
                    fake_graphics_output::mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor)},
            0, 0x50000000, true));
        fw.push_key({0, u' '});
        if (s.files) {
            fs.emplace(fw);
            files.add_to(*fs);
            fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {0});
            fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {1});
        }
    }
};

// --- what the kernel reads with its caches off -------------------------------------------------

struct needed_range {
    std::string what;
    uint64_t start, size;
};

// What the kernel finds through its tree that the boot wrote with the data cache on: the map
// that "/chosen" names, the initrd, the system table with its array, and each record the stub
// published (`earlier`, a seed the firmware published before the stub ran, is no record of the
// stub's; when it was taken over, its wiped bytes are).
std::vector<needed_range> kernel_reads(firmware& fw, const void* tree, const seed_table* earlier)
{
    std::vector<needed_range> out = {
        {"the memory map", be(chosen_prop(tree, "korva,uefi-mmap-start").value),
         be(chosen_prop(tree, "korva,uefi-mmap-size").value)}};
    const chosen_range initrd = initrd_in_chosen(tree);
    if (initrd.present)
        out.push_back({"the initrd", initrd.start, initrd.end - initrd.start});
    const EFI_SYSTEM_TABLE* st = fw.system_table();
    out.push_back({"the system table", addr(st), sizeof *st});
    out.push_back({"the configuration tables", addr(st->ConfigurationTable),
                   st->NumberOfTableEntries * sizeof(EFI_CONFIGURATION_TABLE)});
    const struct {
        const char* what;
        const EFI_GUID* guid;
        uint32_t size;
    } fixed[] = {{"the processor-state record", &cpu_state_table_guid, sizeof(cpu_state_record)},
                 {"the memory-reservation record", &memreserve_table_guid, sizeof(memreserve_entry)},
                 {"the display record", &display_info_table_guid, sizeof(display_info)}};
    for (const auto& f : fixed)
        if (const void* t = fw.config_table(*f.guid))
            out.push_back({f.what, addr(t), f.size});
    const auto* seed = static_cast<const seed_table*>(fw.config_table(seed_table_guid));
    if (seed != nullptr && seed != earlier)
        out.push_back({"the seed record", addr(seed), sizeof(seed_table) + seed->seed_size});
    if (earlier != nullptr && fw.freed_block(earlier) != nullptr)
        out.push_back({"the earlier seed's wiped bytes", addr(seed_bytes(const_cast<seed_table*>(earlier))),
                       64});
    if (const auto* log = static_cast<const tpm_log_table*>(fw.config_table(tpm_log_table_guid)))
        out.push_back({"the TPM log record", addr(log), log->log_size + TPM_LOG_BUFFER_EXTRA});
    return out;
}

bool cleans_cover(const std::vector<stub_run::clean_call>& cleans, uint64_t lo, uint64_t hi)
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& c : cleans)
        ranges.push_back({c.start, c.end});
    std::sort(ranges.begin(), ranges.end());
    uint64_t at = lo;
    for (const auto& [a, b] : ranges) {
        if (a > at)
            break;
        at = std::max(at, b);
    }
    return at >= hi;
}

// Every range the kernel reads is cleaned, and nothing writes a cleaned range afterwards.
void expect_cleaned_for_the_kernel(firmware& fw, const stub_run::result& r, const seed_table* earlier)
{
    std::ostringstream cleaned;
    cleaned << std::hex;
    for (const auto& c : r.cleans)
        cleaned << " [0x" << c.start << ", 0x" << c.end << ")";
    for (const needed_range& n : kernel_reads(fw, tree_at(r.tree), earlier))
        EXPECT_TRUE(n.size != 0 && cleans_cover(r.cleans, n.start, n.start + n.size))
            << n.what << " [0x" << std::hex << n.start << ", +0x" << n.size
            << ") is not cleaned; cleaned:" << cleaned.str();
    for (size_t i : r.written_after_clean)
        ADD_FAILURE() << std::hex << "[0x" << r.cleans[i].start << ", 0x" << r.cleans[i].end
                      << ") was written after its clean";
}

// The hand-over cleans each published record, the final map, the initrd, the system table and
// its array, after the last write to any of them (the processor state's exit half included).
TEST(EntryHandOver, EverythingTheKernelReadsIsCleanedAfterItsLastWrite)
{
    stub_run::registers = stub_run::cpu{};
    stub_run::kernel_size = 0x600000;
    firmware fw;
    const sweep_devices present(fw, {"all", u"console=ttyAMA0 video=efifb:auto", false});
    const stub_run::result r = stub_run::run_entry();
    ASSERT_TRUE(r.handed_over) << fw.conout_utf8();
    for (const EFI_GUID* g : std::initializer_list<const EFI_GUID*>{
             &cpu_state_table_guid, &memreserve_table_guid, &display_info_table_guid, &seed_table_guid,
             &tpm_log_table_guid})
        ASSERT_NE(fw.config_table(*g), nullptr);
    ASSERT_TRUE(initrd_in_chosen(tree_at(r.tree)).present);
    ASSERT_FALSE(fw.holds_pool(present.earlier)) << "the earlier seed was taken over and freed";
    expect_cleaned_for_the_kernel(fw, r, present.earlier);
    // The exit half of the processor state was in place when its record was cleaned.
    EXPECT_EQ(cpu_state_ptr->exit_cpsr, stub_run::registers.cpsr);
}

TEST_P(EntryFaultSweep, EveryCallFailingInTurn)
{
    const sweep_setup& s = GetParam();
    const std::initializer_list<const EFI_GUID*> published = {&cpu_state_table_guid, &memreserve_table_guid,
                                                              &tpm_log_table_guid, &seed_table_guid};
    unsigned total = 0;
    {
        firmware fw;
        const sweep_devices present(fw, s);
        stub_run::registers = stub_run::cpu{};
        const stub_run::result r = stub_run::run_entry();
        ASSERT_TRUE(r.handed_over);
        ASSERT_NE(fw.config_table(display_info_table_guid), nullptr);
        if (s.files)
            EXPECT_NE(fdt_getprop(tree_at(r.tree), 0, "korva,test-tree", nullptr), nullptr);
        total = fw.calls_made();
        // Every step has something to do: the seed taken over, the PCI functions shut down.
        for (const char* service : {"RNG.GetRNG", "DisconnectController", "PciIo.Pci.Write"})
            EXPECT_EQ(fw.calls_of(service).size(), 1u) << service;
        EXPECT_FALSE(fw.holds_pool(present.earlier));
    }
    unsigned runs = 0, handed_over = 0;
    for (EFI_STATUS injected : {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_BUFFER_TOO_SMALL}) {
        for (unsigned k = 1; k <= total + 2; ++k) {
            SCOPED_TRACE("call " + std::to_string(k) + " fails with 0x" + std::to_string(injected));
            firmware fw;
            const sweep_devices present(fw, s);
            stub_run::registers = stub_run::cpu{};
            fw.fail("", k, injected);
            const stub_run::result r = stub_run::run_entry();
            ++runs;
            EXPECT_TRUE(fw.problems().empty());
            if (present.fs)
                EXPECT_EQ(present.fs->open_files(), 0u) << "a file or the root left open";
            EXPECT_EQ(r.got_balance, 0);
            for (const auto& f : fw.freed_pool()) {
                if (f.type != EfiACPIReclaimMemory)
                    continue;
                // The earlier seed keeps its size word; everything else of a seed record is 0.
                const size_t from = f.address == present.earlier ? 4 : 0;
                EXPECT_TRUE(std::all_of(f.contents.begin() + from, f.contents.end(),
                                        [](uint8_t b) { return b == 0; }))
                    << "a seed record freed unwiped";
            }
            // A record whose publication failed is freed, whatever the boot does next; only
            // the memory-reservation record stays allocated then. (GUIDs are compared by
            // value: each file has its own copy of a GUID constant.)
            auto names = [](const call_record& c, const EFI_GUID& guid) {
                return fake_uefi::same_guid(*reinterpret_cast<const EFI_GUID*>(static_cast<uintptr_t>(c.args[0])), guid);
            };
            for (const auto& c : fw.calls())
                if (c.injected && c.service == "InstallConfigurationTable" && c.args[1] != 0 &&
                    !names(c, memreserve_table_guid))
                    EXPECT_FALSE(fw.holds_pool(reinterpret_cast<void*>(static_cast<uintptr_t>(c.args[1]))))
                        << "an unpublished record is left allocated";
            if (r.handed_over) {
                ++handed_over;
                EXPECT_TRUE(fw.boot_services_exited());
                expect_cleaned_for_the_kernel(fw, r, present.earlier);
                // The initrd offered reaches the kernel whole, or the console says it did not
                // (unless the console's own call was the one that failed).
                const chosen_range range = initrd_in_chosen(tree_at(r.tree));
                const std::vector<uint8_t> file = patterned_bytes(3 * 4096 + 1);
                if (range.present) {
                    ASSERT_EQ(range.end - range.start, file.size());
                    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(range.start)),
                                          file.data(), file.size()), 0);
                } else {
                    const auto& calls = fw.calls();
                    const bool console_failed = std::any_of(calls.begin(), calls.end(), [](const fake_uefi::call_record& c) {
                        return c.injected && c.service == "ConOut.OutputString";
                    });
                    EXPECT_TRUE(console_failed ||
                                fw.conout_utf8().find("ERROR: Failed to load initrd!") != std::string::npos);
                }
                continue;
            }
            EXPECT_TRUE(efi_error(r.status)) << std::hex << r.status;
            EXPECT_FALSE(fw.boot_services_exited());
            // Survivors: the published records, an earlier seed that was not taken over, the
            // memory-reservation record when only its publication failed, and the exit's map
            // after a failed ExitBootServices.
            std::set<const void*> allowed;
            if (fw.freed_block(present.earlier) == nullptr)
                allowed.insert(present.earlier);
            for (const EFI_GUID* g : published)
                if (void* t = fw.config_table(*g))
                    allowed.insert(t);
            // The display record stays only once ExitBootServices was called: after that
            // nothing can be withdrawn.
            if (void* t = fw.config_table(display_info_table_guid)) {
                EXPECT_TRUE(fw.exit_boot_services_attempted()) << "the display record is still published";
                EXPECT_TRUE(fw.holds_pool(t)) << "a table points at freed memory";
                allowed.insert(t);
            }
            bool memreserve_unpublished = false;
            for (const auto& c : fw.calls())
                if (c.injected && c.service == "InstallConfigurationTable" && names(c, memreserve_table_guid))
                    memreserve_unpublished = true;
            size_t maps = 0, records = 0;
            for (const auto& p : fw.pool_blocks()) {
                if (allowed.count(p.address))
                    continue;
                if (memreserve_unpublished && p.size == 16 && records++ == 0)
                    continue;
                ++maps;
                EXPECT_TRUE(fw.exit_boot_services_attempted()) << "a pool block of " << p.size << " bytes";
            }
            EXPECT_LE(maps, 1u);
            EXPECT_TRUE(fw.allocated_pages().empty());
            for (const EFI_GUID* g : published) {
                if (void* t = fw.config_table(*g))
                    EXPECT_TRUE(fw.holds_pool(t)) << "a table points at freed memory";
            }
        }
    }
    std::printf("fault sweep (%s): %u runs over %u calls, %u of them still handed over\n", s.name,
                runs, total, handed_over);
}

INSTANTIATE_TEST_SUITE_P(Boot, EntryFaultSweep,
                         ::testing::Values(
                             sweep_setup{"ModeSearch",
                                         u"console=ttyAMA0 efi=debug,disable_early_pci_dma video=efifb:auto", false},
                             sweep_setup{"ModeList",
                                         u"console=ttyAMA0 efi=debug,disable_early_pci_dma video=efifb:list", false},
                             sweep_setup{"DtbFiles",
                                         u"console=ttyAMA0 efi=debug,disable_early_pci_dma video=efifb:auto "
                                         u"dtb=\\trees/a.part dtb=/trees\\b.part",
                                         true}),
                         [](const ::testing::TestParamInfo<sweep_setup>& run) { return run.param.name; });

}  // namespace
