// The command line from the load options, and the stub's options read from it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "uefi/console.h"
#include "uefi/fake_firmware.h"
#include "uefi/options.h"
#include "uefi/stub.h"

// The graphics step's request parser: here it records what it is handed.
static std::vector<std::string> video_requests;
// It has C linkage so that the stub's call by this plain name is linked to it.
extern "C" void parse_video_request(const char* items)
{
    // The text is copied into a string, so the record stays valid whatever becomes of the buffer
    // behind `items`.
    video_requests.push_back(items);
}

namespace {

using fake_uefi::firmware;

// A snapshot of the option cells. The initial values are the cells' load values, so cells{} is the
// state before any option was read. The same numbers stand in restore_load_values(), and the two
// have to be changed together.
struct cells {
    int32_t threshold = 7;
    uint8_t nokaslr = 1;
    uint8_t noinitrd = 0;
    uint8_t novamap = 0;
    uint8_t nochunk = 0;
    uint8_t pci_dma = 0;
    uint8_t efi_flag = 0;
    bool operator==(const cells&) const = default;
};

cells read_cells()
{
    // The values are matched by position, so this list has to keep the order of the members of
    // cells. Five neighbours share one type, and the compiler would not notice two of them
    // swapped.
    return {log_threshold, opt_nokaslr, opt_noinitrd, opt_novamap, opt_nochunk, opt_disable_pci_dma, efi_option_flag};
}

void restore_load_values()
{
    // The cells are globals that outlive a test and a row, so an option left set by one line would
    // be taken for the effect of the next. The recorded video requests are dropped here for the
    // same reason.
    log_threshold = 7;
    opt_nokaslr = 1;
    opt_noinitrd = 0;
    opt_novamap = 0;
    opt_nochunk = 0;
    opt_disable_pci_dma = 0;
    efi_option_flag = 0;
    video_requests.clear();
}

// Lets a failed comparison print the cells by name. The int() casts are needed because a uint8_t
// would be written as a character, and 0 or 1 would be unreadable.
std::ostream& operator<<(std::ostream& out, const cells& c)
{
    return out << "{threshold " << c.threshold << ", nokaslr " << int(c.nokaslr) << ", noinitrd " << int(c.noinitrd)
               << ", novamap " << int(c.novamap) << ", nochunk " << int(c.nochunk) << ", pci_dma " << int(c.pci_dma)
               << ", efi_flag " << int(c.efi_flag) << "}";
}

// Gives each test a new firmware and the cells at their load values, before and after. The
// teardown also counts the pool blocks still allocated, so a test that takes a command line has to
// free it.
class Options : public ::testing::Test {
protected:
    void SetUp() override { restore_load_values(); }
    void TearDown() override
    {
        restore_load_values();
        EXPECT_EQ(fw.pool_block_count(), expected_blocks);
    }
    firmware fw;
    size_t expected_blocks = 0;
};

// ---------------------------------------------------------------------------------------------
// Load options to command line.

std::vector<uint8_t> utf16_bytes(const std::u16string& text, bool terminator = true)
{
    // Two bytes for each unit in the host's order. The terminator is a further zero unit, and a
    // row leaves it out to show that the size alone ends the options.
    std::vector<uint8_t> out(text.size() * 2);
    std::memcpy(out.data(), text.data(), out.size());
    if (terminator)
        out.insert(out.end(), {0, 0});
    return out;
}

// Each test runs in a process of its own, so this sees the cells as loaded (and the other
// tests of this file put the load values back when they end).
TEST(OptionCells, LoadValues)
{
    EXPECT_EQ(read_cells(), cells{});
    EXPECT_EQ(stub_system_table, nullptr);
    // The result is the flag inverted: 1 while the cell is 0, and 0 once it is set.
    EXPECT_EQ(efi_option_flag_clear(), 1);
    efi_option_flag = 1;
    EXPECT_EQ(efi_option_flag_clear(), 0);
    // This test has no fixture to restore the cells for it, so it puts the flag back itself.
    efi_option_flag = 0;
}

TEST_F(Options, LoadOptionsToCommandLine)
{
    // With a character of four UTF-8 bytes behind it, this makes 1023 bytes, the most that passes.
    // One more 'a' makes 1024, and the line is cut.
    const std::string a1019(1019, 'a');
    struct row {
        const char* name;
        std::vector<uint8_t> options;
        bool null_options;
        std::string line;     // the text in the buffer
        int32_t size;         // the size result (n + 1)
        std::string message;  // console output ("" for none)
    };
    const std::string long_message_0 = "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n";
    // Sizes count UTF-8 bytes plus the terminator: U+20AC takes 3, so its size is 4. A line over
    // 1023 bytes is cut at the last blank outside quotes, so 1000 'x', a blank and 100 'y' leave
    // 1000 bytes and size 1001. With no such blank nothing is left and the size is 1. "a ", 1020
    // 'a' and the two bytes of U+00E9 make 1024, one too many, and only the first "a" stays.
    const std::vector<row> rows = {
        {"null options", {}, true, "", 1, ""},
        {"size 0", {}, false, "", 1, ""},
        {"size 1", {'a'}, false, "", 1, ""},
        {"plain", utf16_bytes(u"root=/dev/vda quiet"), false, "root=/dev/vda quiet", 20, ""},
        {"odd size drops the last byte", {'a', 0, 'b', 0, 'c'}, false, "ab", 3, ""},
        {"no terminator", utf16_bytes(u"abc", false), false, "abc", 4, ""},
        {"line feed ends it", utf16_bytes(u"a\nb"), false, "a", 2, ""},
        {"NUL ends it", utf16_bytes(std::u16string(u"a\0b", 3)), false, "a", 2, ""},
        {"carriage return stays", utf16_bytes(u"a\rb"), false, "a\rb", 4, ""},
        {"quotes stay", utf16_bytes(u"a=\"b c\" d"), false, "a=\"b c\" d", 10, ""},
        {"U+00E9", utf16_bytes(u"\u00E9"), false, "\xC3\xA9", 3, ""},
        {"U+20AC", utf16_bytes(u"\u20AC"), false, "\xE2\x82\xAC", 4, ""},
        {"pair", utf16_bytes(u"\U0001F600"), false, "\xF0\x9F\x98\x80", 5, ""},
        {"lone low", utf16_bytes(std::u16string(1, 0xDC00)), false, "\xEF\xBF\xBD", 4, ""},
        {"lone high then A", utf16_bytes(std::u16string{0xD800, u'A'}), false, "\xEF\xBF\xBD" "A", 5, ""},
        // A high surrogate that is the last unit of the options is not counted.
        {"high surrogate last", utf16_bytes(std::u16string{u'a', u'b', 0xD83D}, false), false, "ab", 3, ""},
        // Before the terminator it counts 3 bytes, but the formatter leaves it out.
        {"high surrogate before NUL", utf16_bytes(std::u16string{u'a', u'b', 0xD83D}), false, "ab", 6, ""},
        {"1023 bytes pass", utf16_bytes(std::u16string(1023, u'x')), false, std::string(1023, 'x'), 1024, ""},
        {"1024 without a blank", utf16_bytes(std::u16string(1024, u'x')), false, "", 1, long_message_0},
        {"cut at the blank", utf16_bytes(std::u16string(1000, u'x') + u" " + std::u16string(100, u'y')), false,
         std::string(1000, 'x'), 1001,
         "EFI stub: ERROR: Command line is too long: truncated to 1000 bytes\r\n"},
        {"quoted blanks are no cut",
         utf16_bytes(u"k \"" + std::u16string(600, u'x') + u" " + std::u16string(600, u'y') + u"\""), false, "k", 2,
         "EFI stub: ERROR: Command line is too long: truncated to 1 bytes\r\n"},
        {"tab is a blank", utf16_bytes(u"k\t" + std::u16string(1100, u'x')), false, "k", 2,
         "EFI stub: ERROR: Command line is too long: truncated to 1 bytes\r\n"},
        {"pair ending at 1023", utf16_bytes(std::u16string(1019, u'a') + u"\U0001F600"), false,
         a1019 + "\xF0\x9F\x98\x80", 1024, ""},
        {"pair crossing 1024", utf16_bytes(std::u16string(1020, u'a') + u"\U0001F600"), false, "", 1, long_message_0},
        {"2-byte reaching 1024", utf16_bytes(u"a " + std::u16string(1020, u'a') + u"\u00E9"), false, "a", 2,
         "EFI stub: ERROR: Command line is too long: truncated to 1 bytes\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.null_options)
            fw.clear_load_options();
        else
            fw.set_load_options_bytes(r.options);
        // The console text adds up over calls, so it is cleared to leave just this row's message.
        fw.clear_conout();
        // No row expects -5, so a size result that was not written cannot pass for a right one.
        int32_t size = -5;
        char* line = load_options_to_cmdline(fw.loaded_image(), &size);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(size, r.size);
        EXPECT_EQ(std::string(line), r.line);
        ASSERT_EQ(fw.pool_blocks().size(), 1u);
        // The block is as large as the size result, terminator included, even where the text is
        // shorter: for the high surrogate before the NUL, 6 bytes are allocated and the text with
        // its end takes 3.
        EXPECT_EQ(fw.pool_blocks()[0].size, static_cast<uint32_t>(r.size));
        EXPECT_EQ(fw.pool_blocks()[0].type, EfiLoaderData);
        EXPECT_EQ(fw.conout_utf8(), r.message);
        // The line belongs to the caller. Freeing it here keeps the count of one block right for
        // the next row, and the count of none right at teardown.
        fw.boot_services()->FreePool(line);
    }
}

TEST_F(Options, CommandLinePoolFailure)
{
    fw.set_load_options(u"quiet");
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    int32_t size = -5;
    EXPECT_EQ(load_options_to_cmdline(fw.loaded_image(), &size), nullptr);
    // On a failed allocation the size cell keeps its old value, so a caller has to look at the
    // returned pointer before it uses the size.
    EXPECT_EQ(size, -5);
    EXPECT_TRUE(fw.conout_chunks().empty());
}

// ---------------------------------------------------------------------------------------------
// Option parsing.

TEST_F(Options, CommandLinesAgainstTheCells)
{
    const cells d{};
    // Builds the expected cells from the load values and names only what the line changes, so each
    // row also demands that the other cells stay as they were.
    auto with = [&](auto change) {
        cells c = d;
        change(c);
        return c;
    };
    struct row {
        std::string line;
        cells expected;
        std::vector<std::string> video = {};
    };
    // With " quiet" behind it, this makes 1018 + 6 = 1024 bytes, one more than is read, so the
    // last word is not whole. The row with 1017 makes 1023 and is read to its end.
    const std::string long_prefix(1018, 'a');
    // Later words win where two set the same cell: "efi=debug quiet" ends at 4 and "quiet
    // efi=debug" at 10. An efi= word sets novamap afresh from its own list, so a later "efi="
    // clears it, while the DMA cell stays until no_disable_early_pci_dma turns it off, which also
    // wins inside one list whatever the order. A bare "--" ends the options, but "--=1" has a
    // value and does not.
    const std::vector<row> rows = {
        {"", d},
        {"   ", d},
        {"root=/dev/vda console=ttyAMA0", d},
        {"quiet", with([](cells& c) { c.threshold = 4; })},
        {"quiet=0", with([](cells& c) { c.threshold = 4; })},
        {"Quiet", d},
        {"\"quiet\"", with([](cells& c) { c.threshold = 4; })},
        {"noinitrd", with([](cells& c) { c.noinitrd = 1; })},
        {"noinitrd=no", with([](cells& c) { c.noinitrd = 1; })},
        {"nokaslr", d},
        {"efi=novamap", with([](cells& c) { c.novamap = 1; })},
        {"efi=nochunk,novamap", with([](cells& c) { c.novamap = 1; c.nochunk = 1; })},
        {"efi=novamapx", d},
        {"efi=novamap efi=", d},
        {"efi", d},
        {"efi=disable_early_pci_dma", with([](cells& c) { c.pci_dma = 1; })},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", d},
        {"efi=disable_early_pci_dma efi=debug", with([](cells& c) { c.pci_dma = 1; c.threshold = 10; })},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", d},
        {"efi=debug quiet", with([](cells& c) { c.threshold = 4; })},
        {"quiet efi=debug", with([](cells& c) { c.threshold = 10; })},
        {"efi=,,debug", with([](cells& c) { c.threshold = 10; })},
        {"efi=\"novamap,debug\"", with([](cells& c) { c.novamap = 1; c.threshold = 10; })},
        {"-- quiet", d},
        {"--=1 quiet", with([](cells& c) { c.threshold = 4; })},
        {"noinitrd -- quiet", with([](cells& c) { c.noinitrd = 1; })},
        {"x\tquiet\n noinitrd", with([](cells& c) { c.threshold = 4; c.noinitrd = 1; })},
        // 0xA0 separates words, also as the second byte of U+00E0 (C3 A0).
        {"a\xC3\xA0quiet", with([](cells& c) { c.threshold = 4; })},
        {"\xA0noinitrd", with([](cells& c) { c.noinitrd = 1; })},
        // Other bytes above 0x7F are word bytes: U+00E9 (C3 A9), 0x85, 0xFF.
        {"a\xC3\xA9quiet", d},
        {"\x85quiet quiet\xFF", d},
        {"video=efifb:list", d, {"list"}},
        {"video=\"efifb:mode=3,auto\"", d, {"mode=3,auto"}},
        {"video=efifb:1024x768 video=efifb:auto", d, {"1024x768", "auto"}},
        {"video=vesafb:list video video=", d},
        // Only the first 1023 bytes are read: "quiet" is cut to "qui".
        {long_prefix + " quiet", d},
        {std::string(1017, 'a') + " quiet", with([](cells& c) { c.threshold = 4; })},
    };
    for (const row& r : rows) {
        // The long lines start with a thousand equal letters, so only their last 20 characters are
        // shown, where they differ.
        SCOPED_TRACE(r.line.size() > 60 ? r.line.substr(r.line.size() - 20) : r.line);
        restore_load_values();
        const std::string before = r.line;
        // The call log is emptied so that the counts below belong to this row alone.
        fw.clear_calls();
        EXPECT_EQ(parse_stub_options(r.line.c_str()), EFI_SUCCESS);
        EXPECT_EQ(read_cells(), r.expected);
        EXPECT_EQ(video_requests, r.video);
        EXPECT_EQ(r.line, before);  // the line itself is left alone
        const auto allocations = fw.calls_of("AllocatePool");
        ASSERT_EQ(allocations.size(), 1u);
        // One byte more than the text that is read, for the terminator: an empty line asks for 1
        // byte, and a line of 1024 asks for 1024, as it is cut to 1023. Splitting writes into the
        // words, so it is done in this copy.
        EXPECT_EQ(allocations[0].args[1], std::min<size_t>(r.line.size(), 1023) + 1);
        EXPECT_EQ(fw.calls_of("FreePool").size(), 1u);
        EXPECT_EQ(fw.pool_block_count(), 0u);
    }
}

TEST_F(Options, NullLineAndPoolFailure)
{
    EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
    // A null line is a success with nothing to do, and returns before any allocation.
    EXPECT_EQ(fw.calls_made(), 0u);

    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse_stub_options("quiet noinitrd efi=debug"), EFI_OUT_OF_RESOURCES);
    // The copy is made before the first word is looked at, so a failed allocation leaves all cells
    // alone, although the line holds three known options.
    EXPECT_EQ(read_cells(), cells{});
}

TEST_F(Options, WordSplitting)
{
    struct row {
        std::string text;
        std::string name;
        const char* value;  // null: no value
        std::string rest;   // where the next word begins
    };
    // The first '=' behind the start splits name and value, so "=x=y" has the name "=x". A quote
    // opening the word is dropped, but a closing one goes only from the word's end: "\"a b\"=c"
    // keeps it in the name. In name="v"x" the outer pair goes and the inner quote stays. A blank
    // inside quotes does not end a word.
    const row rows[] = {
        {"quiet", "quiet", nullptr, ""},
        {"quiet  next", "quiet", nullptr, "next"},
        {"a=", "a", "", ""},
        {"a=b=c", "a", "b=c", ""},
        {"=x=y", "=x", "y", ""},
        {"==", "=", "", ""},
        {"\"quiet\" x", "quiet", nullptr, "x"},
        {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
        {"\"a b\"=c", "a b\"", "c", ""},
        {"name=\"v a l\" x", "name", "v a l", "x"},
        {"name=\"v\"x\"", "name", "v\"x", ""},
        {"k=\"", "k", "", ""},
        {"\"", "", nullptr, ""},
        {"a\tb", "a", nullptr, "b"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // The words are ended in place by writing into the text, so each row needs a copy that may
        // be changed, with a terminator added by hand.
        std::vector<char> text(r.text.begin(), r.text.end());
        text.push_back(0);
        char* name = nullptr;
        // Starts as a pointer that is not null, so a word without a value passes only if the
        // function writes the null itself.
        char* value = reinterpret_cast<char*>(1);
        char* next = next_option_word(text.data(), &name, &value);
        EXPECT_EQ(std::string(name), r.name);
        if (r.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(value), r.value);
        }
        EXPECT_EQ(std::string(next), r.rest);
        EXPECT_GE(next, text.data());
        // The vector's size includes the terminator, so `next` may point at it but not behind it.
        // A caller can therefore go on from `next` until it meets the zero.
        EXPECT_LT(next, text.data() + text.size());
    }
}

TEST_F(Options, ListsAndBlanks)
{
    struct row {
        const char* list;
        const char* word;
        int32_t found;
    };
    // An entry counts only as a whole: "bc" is no "b", and "nova" is not found in "novamap". A
    // near miss does not end the search, as "debugx,debug" shows, and empty entries are passed
    // over.
    const row rows[] = {
        {"", "debug", 0},        {"debug", "debug", 1},   {"debugx,debug", "debug", 1},
        {"de", "debug", 0},      {",,debug", "debug", 1}, {"a,b", "b", 1},
        {"a,bc", "b", 0},        {"b,", "b", 1},          {"novamap", "nova", 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(option_list_has(r.list, r.word), r.found) << r.list << " / " << r.word;

    const char blanks[] = " \t\n\v\f\r\xA0x";
    // Seven blanks stand before the 'x': space, tab, line feed, vertical tab, form feed, carriage
    // return and 0xA0.
    EXPECT_EQ(skip_whitespace(blanks), blanks + 7);
    const char none[] = "";
    // The terminator is no blank, so the skip stops at the end of the text instead of running past
    // it.
    EXPECT_EQ(skip_whitespace(none), none);
    const char high[] = "\x85x";  // 0x80-0x9F are no blanks
    EXPECT_EQ(skip_whitespace(high), high);

    void* options = fw.loaded_image();
    uint32_t size = 77;
    // The hook gets both by address and could replace them. It is expected to leave the pointer
    // and the size as they are.
    load_options_hook(&options, &size);
    EXPECT_EQ(options, fw.loaded_image());
    EXPECT_EQ(size, 77u);
}

}  // namespace
