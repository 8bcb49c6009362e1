// The files named in the load options against the fake firmware's file system: the scan and
// its name rules, the volume opened once, the growing run of pages, the read loop, every
// failure with what it leaves allocated and open, the two address limits, and the sizes that
// 32 bits cannot hold.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stub_run.h"
#include "uefi/efi/file.h"
#include "uefi/fake_firmware.h"
#include "uefi/fake_protocols.h"
#include "uefi/option_files.h"
#include "uefi/stub.h"

namespace {

using fake_uefi::fake_file_system;
using fake_uefi::firmware;
using fake_uefi::page_block;
using fake_uefi::patterned_bytes;

// The highest 32-bit address, passed for both limits when a test has no interest in them. Equal
// limits lead to a single try, as the "equal limits: one try" row of the limits test shows, so a
// load with the defaults never retries an allocation.
constexpr uint32_t NO_LIMIT = 0xFFFFFFFF;
// Stands in the result cells before a call, so that a test can tell a cell left alone from one set
// to 0, which is a valid result when nothing was loaded.
constexpr uint32_t UNWRITTEN = 0xDEADBEEF;
constexpr uint32_t PAGE = 4096;

// The text's units as load-option bytes, without a terminator.
std::vector<uint8_t> units(const std::u16string& text)
{
    // Each unit takes two bytes, so u"dtb=a" gives 10. The units keep the host's byte order, and a
    // character above U+FFFF is already a pair of units in the string.
    std::vector<uint8_t> v(text.size() * 2);
    std::memcpy(v.data(), text.data(), v.size());
    return v;
}

struct loaded {
    EFI_STATUS status;
    uint32_t addr = UNWRITTEN, size = UNWRITTEN;

    std::vector<uint8_t> contents() const
    {
        // The 32-bit address is followed as a pointer of the test process, so the fake firmware's
        // pages have to lie below 4 GiB.
        const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(addr));
        // Address 0 is the result for no bytes and is not followed. A cell still holding UNWRITTEN
        // would be, so call this only after the load has reported success.
        return addr == 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + size);
    }
};

// A firmware with a volume on the image's device; the stub's cells at their load values.
struct volume {
    // The firmware has to stay declared ahead of the file system: members are built in this order,
    // and fs is built from fw. They are destroyed the other way round, so fs never outlives it.
    firmware fw;
    fake_file_system fs{fw};

    volume()
    {
        stub_run::reset_stub_cells(fw);
    }

    // Runs the load with fresh result cells and hands back whatever it left in them. Files, load
    // options and faults have to be arranged on fw and fs before this call.
    loaded load(uint32_t soft = NO_LIMIT, uint32_t hard = NO_LIMIT)
    {
        loaded r{};
        // The 8 is the length of u"dtb=" in bytes, without its terminator: four units of two
        // bytes.
        r.status = load_option_files(fw.loaded_image(), u"dtb=", 8, soft, hard, &r.addr, &r.size);
        return r;
    }

    // The pages the load allocated and freed, "alloc N" and "free N" in call order.
    std::vector<std::string> page_traffic() const
    {
        // The list shows calls, not successes: an AllocatePages call that was made to fail is
        // still in the log and gives its "alloc N". A failed growth therefore reads "alloc 1",
        // "alloc 2", "free 1", with no "free 2".
        std::vector<std::string> out;
        for (const auto& c : fw.calls()) {
            if (c.service == "AllocatePages")
                out.push_back("alloc " + std::to_string(c.args[2]));
            else if (c.service == "FreePages")
                out.push_back("free " + std::to_string(c.args[1]));
        }
        return out;
    }
};

// --- the scan and the name rules ------------------------------------------------------------

struct file_on_volume {
    std::u16string path;
    size_t size;
};

// One set of load options and what must come of it. The entries of `read` are indexes into
// `volume`, so {0, 1} means the first file's bytes followed by the second's. An empty file appears
// in `opened` but not in `read`, as it adds no bytes.
struct scan_row {
    const char* what;
    std::vector<uint8_t> options;            // the load options' bytes (none: no load options)
    std::vector<file_on_volume> volume;
    std::vector<std::u16string> opened;      // the paths opened, in order
    std::vector<size_t> read;                // which files of the volume the buffer holds, in order
    std::vector<std::string> pages;          // page traffic
};

TEST(OptionFiles, ScanAndNameRules)
{
    // Exactly as long as the longest name that is opened, so the first 255 units of the 300-unit
    // name match this file's path.
    const std::u16string long_name(255, u'n');
    // The 300 units are 255 of 'n', 4 of "dtb=", 5 of "c.dtb" and 36 of 'z'. The scan resumes at
    // the unit behind the cut, which is where the second "dtb=" stands, so the rest of the long
    // name yields a name of its own.
    const std::u16string behind_cut = u"c.dtb" + std::u16string(36, u'z');  // 300 units in all
    // The page counts follow from the running total: 100 + 60 bytes stay in one page, while 3000 +
    // 2000 need two, so the second file forces a new run, a copy and a free. In the row with the
    // NUL, the explicit 19 keeps the text from ending at the embedded zero: 6 units up to the NUL,
    // 6 up to the line feed and 7 behind it.
    const scan_row rows[] = {
        {"no option", units(u"console=ttyAMA0 dtb root=/dev/vda"), {{u"a", 10}}, {}, {}, {}},
        {"the option as the last units: nothing behind it", units(u"quiet dtb="), {}, {}, {}, {}},
        {"two files back to back", units(u"dtb=\\EFI\\a.dtb dtb=b.dtb"),
         {{u"EFI\\a.dtb", 100}, {u"b.dtb", 60}}, {u"EFI\\a.dtb", u"b.dtb"}, {0, 1}, {"alloc 1"}},
        {"leading separators skipped", units(u"dtb=//boot/x.dtb"), {{u"boot\\x.dtb", 5}},
         {u"boot\\x.dtb"}, {0}, {"alloc 1"}},
        {"mixed separators, each '/' made '\\'", units(u"dtb=\\/a/b\\c"), {{u"a\\b\\c", 5}},
         {u"a\\b\\c"}, {0}, {"alloc 1"}},
        {"the option inside a word", units(u"xdtb=a.dtb"), {{u"a.dtb", 5}}, {u"a.dtb"}, {0}, {"alloc 1"}},
        {"other units copied unchanged", units(u"dtb=\u00e9t\u00e9\U0001F600.dtb"),
         {{u"\u00e9t\u00e9\U0001F600.dtb", 5}}, {u"\u00e9t\u00e9\U0001F600.dtb"}, {0}, {"alloc 1"}},
        {"a NUL, a line feed and a blank end names; the scan goes on",
         units(std::u16string(u"dtb=a\0dtb=b\ndtb=c d", 19)),
         {{u"a", 1}, {u"b", 2}, {u"c", 3}}, {u"a", u"b", u"c"}, {0, 1, 2}, {"alloc 1"}},
        {"a 300-unit name: 255 opened, the scan goes on behind the cut",
         units(u"dtb=" + long_name + u"dtb=" + behind_cut), {{long_name, 3}, {behind_cut, 4}},
         {long_name, behind_cut}, {0, 1}, {"alloc 1"}},
        {"an empty name", units(u"dtb= quiet"), {{u"", 0}}, {u""}, {}, {}},
        {"every file empty: no pages", units(u"dtb=a dtb=b"), {{u"a", 0}, {u"b", 0}}, {u"a", u"b"}, {}, {}},
        {"3000 then 2000 bytes: one page, then two with the copy and the free",
         units(u"dtb=a dtb=b"), {{u"a", 3000}, {u"b", 2000}}, {u"a", u"b"}, {0, 1},
         {"alloc 1", "alloc 2", "free 1"}},
        {"an odd size: the half unit at the end is not read", [] {
             // Ten units make 20 bytes, and dropping one leaves 19, so nine whole units remain:
             // "dtb=a.dtb". The volume holds a.dtbX as well, so rounding the size up would open
             // the wrong file instead of failing to find one.
             auto v = units(u"dtb=a.dtbX");
             v.pop_back();
             return v;
         }(),
         {{u"a.dtb", 5}, {u"a.dtbX", 6}}, {u"a.dtb"}, {0}, {"alloc 1"}},
        {"no load options at all", {}, {{u"", 1}}, {}, {}, {}},
    };
    for (const scan_row& x : rows) {
        SCOPED_TRACE(x.what);
        volume v;
        firmware& fw = v.fw;
        std::vector<std::vector<uint8_t>> contents;
        for (size_t i = 0; i < x.volume.size(); ++i) {
            // The seed differs for each file (0x11, 0x22, 0x33), so files joined in the wrong
            // order, or one copied over another, show up in the comparison of the contents.
            contents.push_back(patterned_bytes(x.volume[i].size, static_cast<uint8_t>(0x11 * (i + 1))));
            v.fs.add_file(x.volume[i].path, contents.back());
        }
        // A row without bytes means that the image has no load options at all.
        if (x.options.empty())
            fw.clear_load_options();
        else
            fw.set_load_options_bytes(x.options);

        const loaded r = v.load();
        // This has to be an ASSERT: after a failure the cells still hold UNWRITTEN, and contents()
        // below would follow that as an address.
        ASSERT_EQ(r.status, EFI_SUCCESS) << fw.conout_utf8();
        EXPECT_EQ(fw.conout_utf8(), "");

        EXPECT_EQ(v.fs.opened_paths(), x.opened);
        // In the fake's log of File.Open, index 2 holds the open mode and index 3 the attributes.
        for (const auto& c : fw.calls_of("File.Open")) {
            EXPECT_EQ(c.args[2], EFI_FILE_MODE_READ);
            EXPECT_EQ(c.args[3], 0u) << "no attributes";
        }
        // The volume is opened at the first name and once only; without a name, never.
        const size_t volumes = x.opened.empty() ? 0 : 1;
        // The protocol lookup and the volume open go together, so both counts are 1 even when
        // three files are named. An empty name counts as a name: it is opened as the path "" and
        // needs the volume too.
        EXPECT_EQ(fw.calls_of("SFS.OpenVolume").size(), volumes);
        EXPECT_EQ(fw.calls_of("HandleProtocol").size(), volumes);
        for (const auto& c : fw.calls_of("File.GetInfo"))
            EXPECT_EQ(c.args[1], 592u);
        EXPECT_EQ(v.fs.open_files(), 0u) << "every file and the root closed";

        // The expected buffer is the files' bytes end to end, with no padding between them, even
        // where one ends inside a page.
        std::vector<uint8_t> want;
        for (size_t i : x.read)
            want.insert(want.end(), contents[i].begin(), contents[i].end());
        EXPECT_EQ(r.size, want.size());
        EXPECT_EQ(r.contents(), want);
        // With no bytes to hand over, the address must be 0, not merely some address with size 0.
        // That covers options without a name as well as files that are all empty.
        EXPECT_EQ(r.addr == 0, want.empty());

        EXPECT_EQ(v.page_traffic(), x.pages);
        // What stays is the buffer, whole pages over the total, in EfiLoaderData.
        const auto held = fw.allocated_pages();
        if (want.empty()) {
            EXPECT_TRUE(held.empty());
        } else {
            ASSERT_EQ(held.size(), 1u);
            // Rounds up to whole pages: 5000 bytes give (5000 + 4095) / 4096 = 2. The block must
            // start at the returned address, so that whoever takes over the buffer can free it
            // from r.addr and r.size alone.
            EXPECT_EQ(held[0], (page_block{r.addr, (want.size() + PAGE - 1) / PAGE, EfiLoaderData}));
        }
    }
}

TEST(OptionFiles, GrowthCopiesTheFirstFileAndFreesItsPage)
{
    volume v;
    firmware& fw = v.fw;
    fake_file_system& fs = v.fs;
    // 3000 bytes fit one page and 5000 do not, so the second file cannot be added in place and the
    // buffer has to move once.
    const auto a = patterned_bytes(3000, 1), b = patterned_bytes(2000, 2);
    fs.add_file(u"a", a);
    fs.add_file(u"b", b);
    fw.set_load_options(u"dtb=a dtb=b");
    const loaded r = v.load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    const auto allocs = fw.calls_of("AllocatePages");
    const auto frees = fw.calls_of("FreePages");
    ASSERT_EQ(allocs.size(), 2u);
    ASSERT_EQ(frees.size(), 1u);
    // The second file lands behind the first in the new pages; the first page is the old one.
    const uint64_t first = frees[0].args[0];
    // The address of the first run is known only from the FreePages call, since the result cells
    // carry the final address alone.
    EXPECT_NE(first, r.addr);
    EXPECT_EQ(frees[0].args[1], 1u);
    const auto reads = fw.calls_of("File.Read");
    ASSERT_EQ(reads.size(), 2u);
    // The first file was read into the old page and is not read again after the move. Its bytes in
    // the result can therefore only come from the copy, which has to happen before the old page is
    // freed.
    EXPECT_EQ(reads[0].args[2], first);
    EXPECT_EQ(reads[1].args[2], r.addr + 3000u);
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(r.contents(), want);
}

TEST(OptionFiles, ShortReadsAskForWhatIsStillMissing)
{
    volume v;
    firmware& fw = v.fw;
    fake_file_system& fs = v.fs;
    fs.add_file(u"a", patterned_bytes(2500, 3));
    // Each read now brings at most 1000 bytes, so 2500 take three: 1000, 1000 and 500.
    fs.set_read_chunk(1000);
    fw.set_load_options(u"dtb=a");
    const loaded r = v.load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    std::vector<uint64_t> asked, at;
    for (const auto& c : fw.calls_of("File.Read")) {
        asked.push_back(c.args[1]);
        // The one file is allocated for once, so the final address is also the base of each read
        // and the difference is the offset in the buffer.
        at.push_back(c.args[2] - r.addr);
    }
    // Each request is for the remainder, 2500, then 1500, then 500, and not for the full size
    // again, which would let a read run past the end of the file's space.
    EXPECT_EQ(asked, (std::vector<uint64_t>{2500, 1500, 500}));
    EXPECT_EQ(at, (std::vector<uint64_t>{0, 1000, 2000}));
    EXPECT_EQ(r.contents(), patterned_bytes(2500, 3));
}

TEST(OptionFiles, NullResultCellsDoNothing)
{
    volume v;
    firmware& fw = v.fw;
    fake_file_system& fs = v.fs;
    fs.add_file(u"a", patterned_bytes(10, 1));
    fw.set_load_options(u"dtb=a");
    uint32_t cell = UNWRITTEN;
    // Each cell is left out in turn while the other one is valid, and the valid one must stay
    // unwritten as well.
    EXPECT_EQ(load_option_files(fw.loaded_image(), u"dtb=", 8, NO_LIMIT, NO_LIMIT, nullptr, &cell),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_option_files(fw.loaded_image(), u"dtb=", 8, NO_LIMIT, NO_LIMIT, &cell, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(cell, UNWRITTEN);
    // The cells are checked ahead of everything else: no volume is opened and nothing is printed.
    EXPECT_EQ(fw.calls_made(), 0u);
}

// --- failures ---------------------------------------------------------------------------------

struct failure_row {
    const char* what;
    const char16_t* options;
    std::function<void(firmware&, fake_file_system&)> arrange;
    EFI_STATUS status;
    std::string line;                   // the one line printed
    std::vector<std::string> pages;     // page traffic, in order
};

TEST(OptionFiles, EveryFailurePrintsOneLineAndGivesBackWhatItHolds)
{
    using quirk = fake_file_system::read_quirk;
    // Builds a step that adds the listed files, each with its own pattern. The list is captured by
    // value because the step runs later, from the loop over the rows, when the argument is long
    // gone.
    const auto files = [](std::vector<std::pair<std::u16string, size_t>> list) {
        return [list](firmware&, fake_file_system& fs) {
            uint8_t seed = 1;
            for (const auto& [path, size] : list)
                fs.add_file(path, patterned_bytes(size, seed++));
        };
    };
    // Joins two steps into one, with `a` run first, so that a reported size or a fault is set up
    // once the files are on the volume.
    const auto then = [](std::function<void(firmware&, fake_file_system&)> a,
                         std::function<void(firmware&, fake_file_system&)> b) {
        return [a, b](firmware& fw, fake_file_system& fs) {
            a(fw, fs);
            b(fw, fs);
        };
    };
    // The usual pair: the first file takes one page and the second makes the total 5000 bytes, so
    // a row that names both goes through one growth. A row that names only "dtb=a" never touches
    // the second file.
    const auto two = files({{u"a", 3000}, {u"b", 2000}});
    // fail(service, n, status) makes the nth call of a service fail, so 2 strikes the second file
    // where each file makes one such call. For the sizes, 3000 + (4 GiB - 3000) is 4 GiB, one more
    // than 32 bits hold, and is refused before AllocatePages. With 3001 taken off, the total is 4
    // GiB - 1, which still counts and rounds up to 1048576 pages.
    const failure_row rows[] = {
        {"no file system on the image's device", u"dtb=a",
         [](firmware& fw, fake_file_system&) { fw.fail("HandleProtocol", 1, EFI_UNSUPPORTED); },
         EFI_UNSUPPORTED, "Failed to handle fs_proto", {}},
        {"the volume does not open", u"dtb=a",
         [](firmware& fw, fake_file_system&) { fw.fail("SFS.OpenVolume", 1, EFI_MEDIA_CHANGED); },
         EFI_MEDIA_CHANGED, "Failed to open volume", {}},
        {"the first file is missing", u"dtb=/sub/missing.dtb", files({{u"a", 10}}), EFI_NOT_FOUND,
         "Failed to open file: sub\\missing.dtb", {}},
        {"the second file is missing: the first one's pages go back", u"dtb=a dtb=b/missing",
         files({{u"a", 3000}}), EFI_NOT_FOUND, "Failed to open file: b\\missing", {"alloc 1", "free 1"}},
        {"GetInfo fails on the second file", u"dtb=a dtb=b",
         then(two, [](firmware& fw, fake_file_system&) { fw.fail("File.GetInfo", 2, EFI_DEVICE_ERROR); }),
         EFI_DEVICE_ERROR, "Failed to get file info", {"alloc 1", "free 1"}},
        {"no room for the first file", u"dtb=a",
         then(two, [](firmware& fw, fake_file_system&) { fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES); }),
         EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files", {"alloc 1"}},
        {"no room to grow: the old pages go back", u"dtb=a dtb=b",
         then(two, [](firmware& fw, fake_file_system&) { fw.fail("AllocatePages", 2, EFI_OUT_OF_RESOURCES); }),
         EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files", {"alloc 1", "alloc 2", "free 1"}},
        {"the first read fails", u"dtb=a",
         then(two, [](firmware& fw, fake_file_system&) { fw.fail("File.Read", 1, EFI_DEVICE_ERROR); }),
         EFI_DEVICE_ERROR, "Failed to read file", {"alloc 1", "free 1"}},
        {"a read of the second file fails: the pages over the new total go back", u"dtb=a dtb=b",
         then(two, [](firmware& fw, fake_file_system&) { fw.fail("File.Read", 2, EFI_VOLUME_CORRUPTED); }),
         EFI_VOLUME_CORRUPTED, "Failed to read file", {"alloc 1", "alloc 2", "free 1", "free 2"}},
        // Sizes that 32 bits cannot hold are refused before anything is allocated for them.
        {"a file of 4 GiB", u"dtb=a",
         then(files({{u"a", 100}}), [](firmware&, fake_file_system& fs) { fs.set_reported_size(u"a", 1ull << 32); }),
         EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files", {}},
        {"a file of 4 GiB + 100 (its low 32 bits: 100)", u"dtb=a",
         then(files({{u"a", 100}}), [](firmware&, fake_file_system& fs) { fs.set_reported_size(u"a", (1ull << 32) + 100); }),
         EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files", {}},
        {"a second file carrying the total to 4 GiB", u"dtb=a dtb=b",
         then(two, [](firmware&, fake_file_system& fs) { fs.set_reported_size(u"b", (1ull << 32) - 3000); }),
         EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files", {"alloc 1", "free 1"}},
        // 4 GiB - 1 in total is a size like any other: it is asked for (and not found).
        {"a second file carrying the total to 4 GiB - 1", u"dtb=a dtb=b",
         then(two, [](firmware&, fake_file_system& fs) { fs.set_reported_size(u"b", (1ull << 32) - 3001); }),
         EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files", {"alloc 1", "alloc 1048576", "free 1"}},
        // A read must bring at least one byte while bytes are missing, and no more than asked.
        {"a read that reports success and brings nothing", u"dtb=a",
         then(two, [](firmware&, fake_file_system& fs) { fs.set_read_quirk(quirk::stalls); }),
         EFI_LOAD_ERROR, "Failed to read file", {"alloc 1", "free 1"}},
        {"a short read, then one that brings nothing", u"dtb=a",
         then(two, [](firmware&, fake_file_system& fs) {
             // The short read makes the loop come round again with bytes still missing, so the
             // empty read is met in the middle of the file and not at its start.
             fs.set_read_chunk(1000);
             fs.set_read_quirk(quirk::stalls, 2);
         }),
         EFI_LOAD_ERROR, "Failed to read file", {"alloc 1", "free 1"}},
        {"a read that reports more than it was asked for", u"dtb=a dtb=b",
         then(two, [](firmware&, fake_file_system& fs) { fs.set_read_quirk(quirk::overreports, 1); }),
         EFI_LOAD_ERROR, "Failed to read file", {"alloc 1", "alloc 2", "free 1", "free 2"}},
    };
    for (const failure_row& x : rows) {
        SCOPED_TRACE(x.what);
        volume v;
        firmware& fw = v.fw;
        // Options, files and faults are all set before the load, and each row gets a firmware of
        // its own, so a fault counted by calls cannot spill over into the next row.
        fw.set_load_options(x.options);
        x.arrange(fw, v.fs);
        const loaded r = v.load();
        EXPECT_EQ(r.status, x.status);
        // The whole console text is compared, so a second message or a missing line end fails the
        // row too.
        EXPECT_EQ(fw.conout_utf8(), "EFI stub: ERROR: " + x.line + "\r\n");
        EXPECT_EQ(r.addr, UNWRITTEN) << "the result cells stay unwritten";
        EXPECT_EQ(r.size, UNWRITTEN);
        EXPECT_EQ(v.fs.open_files(), 0u) << "every file and the root closed";
        // Together with the order of the page traffic, this shows that a failed growth frees the
        // old run, and that a failed read of the second file frees the new run, as the old one was
        // given back already.
        EXPECT_TRUE(fw.allocated_pages().empty());
        EXPECT_EQ(v.page_traffic(), x.pages);
        // A loop that kept asking after an empty read would make more calls than this.
        EXPECT_LE(fw.calls_of("File.Read").size(), 4u) << "the read loop ends";
    }
}

// --- the address limits ---------------------------------------------------------------------

TEST(OptionFiles, SoftLimitFirstThenTheHardOne)
{
    uint32_t arena_low = 0, arena_top = 0;
    {
        // This firmware serves only to read the arena's bounds and is gone before the first row
        // runs. The rows are right only if the firmware built for each of them has its arena at
        // the same addresses.
        firmware fw;
        arena_low = static_cast<uint32_t>(fw.arena_base());
        // The last address inside the arena, not the one behind it, because AllocateMaxAddress
        // takes the highest address that may be used.
        arena_top = static_cast<uint32_t>(fw.arena_base() + fw.arena_size() - 1);
    }
    struct row {
        const char* what;
        uint32_t soft, hard;
        EFI_STATUS first_fault;           // injected into the first allocation (0: none)
        EFI_STATUS status;
        std::vector<uint64_t> limits;     // the highest address of each AllocatePages, in order
    };
    // The limits show which tries were made. With the soft limit at arena_low - 1 no page lies
    // below it, so a second call with the hard limit follows. The row with arena_top - 0x100000
    // has room there, but the injected fault reports none, and the same fallback follows. With
    // EFI_DEVICE_ERROR there is no second call, and a soft limit at or above the hard one is not
    // tried.
    const row rows[] = {
        {"room below the soft limit", arena_low + 0x100000 - 1, NO_LIMIT, 0, EFI_SUCCESS,
         {arena_low + 0x100000 - 1}},
        {"no room below the soft limit: below the hard one", arena_low - 1, arena_top, 0, EFI_SUCCESS,
         {arena_low - 1, arena_top}},
        {"out of resources below the soft limit: below the hard one", arena_top - 0x100000, arena_top,
         EFI_OUT_OF_RESOURCES, EFI_SUCCESS, {arena_top - 0x100000, arena_top}},
        {"any other failure below the soft limit is final", arena_low + 0x100000 - 1, NO_LIMIT,
         EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {arena_low + 0x100000 - 1}},
        {"the soft limit not below the hard one: the hard one alone", NO_LIMIT, arena_top, 0, EFI_SUCCESS,
         {arena_top}},
        {"equal limits: one try", arena_top, arena_top, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
         {arena_top}},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        volume v;
        firmware& fw = v.fw;
        // 5000 bytes need two pages, and a single file means no growth, so a second AllocatePages
        // call can only be the try with the hard limit.
        v.fs.add_file(u"a", patterned_bytes(5000, 9));
        fw.set_load_options(u"dtb=a");
        // Only the first call fails, so a retry with the hard limit finds the allocator working
        // again.
        if (x.first_fault != 0)
            fw.fail("AllocatePages", 1, x.first_fault);
        const loaded r = v.load(x.soft, x.hard);
        EXPECT_EQ(r.status, x.status) << fw.conout_utf8();
        std::vector<uint64_t> limits;
        for (const auto& c : fw.calls_of("AllocatePages")) {
            EXPECT_EQ(c.args[0], static_cast<uint64_t>(AllocateMaxAddress));
            EXPECT_EQ(c.args[2], 2u);
            limits.push_back(c.args[3]);
        }
        EXPECT_EQ(limits, x.limits);
        if (r.status == EFI_SUCCESS) {
            // The last byte of the two pages, addr + 8191, must not lie above the limit that
            // succeeded. The sum is done in 64 bits so that an address near 4 GiB cannot wrap
            // round and pass.
            EXPECT_LE(uint64_t{r.addr} + 2 * PAGE - 1, x.limits.back());
            EXPECT_EQ(r.contents(), patterned_bytes(5000, 9));
        } else {
            // Two failed tries or one, the message is printed once, and only when the load gives
            // up. On success the failed soft try leaves no trace in the page list.
            EXPECT_EQ(fw.conout_utf8(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");
            EXPECT_TRUE(fw.allocated_pages().empty());
        }
    }
}

}  // namespace
