// The display step against the fake firmware's graphics outputs: the "video=efifb:" items, the
// depth measures, the choice of output, each request kind against mode tables, the record's
// every byte, the key wait on the virtual clock, the mode list's exact text, and whole boots
// that publish, withdraw or never allocate the record.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stub_run.h"
#include "uefi/console.h"
#include "uefi/display.h"
#include "uefi/fake_firmware.h"
#include "uefi/fake_protocols.h"
#include "uefi/options.h"
#include "uefi/stub.h"

namespace {

using fake_uefi::addr;
using fake_uefi::fake_graphics_output;
using fake_uefi::firmware;
using mode_info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// Runs request parsing, mode selection, record filling and the key wait against simulated graphics
// outputs, then repeats the main outcomes through the stub's entry point. The direct tests share
// one path: reset the stub's globals, build outputs, parse a request where one is needed, allocate
// the record, configure it, compare and free it. The parsed request and the log threshold are
// globals that outlive a test, so tests that change them put them back. Each scenario gets its own
// firmware object, which keeps call counts, pool blocks and the clock independent between rows.
constexpr uint64_t SECOND = 10000000;  // the virtual clock's 100 ns units
// Masks are in the order red, green, blue, reserved. These three cover 5 + 6 + 5 = 16 adjoining
// bits with nothing reserved.
constexpr EFI_PIXEL_BITMASK RGB565 = {0xF800, 0x07E0, 0x001F, 0};
// The reserved mask fills the top byte, so it counts towards the depth: 24 colour bits and 8
// reserved ones make 32.
constexpr EFI_PIXEL_BITMASK XRGB8888 = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};

// The format is a plain integer so that rows can pass values outside the enumeration, such as 7 or
// 0x80000000. Leaving ppsl at 0 gives a scan line as long as the width, as the record rows below
// expect.
mode_info mode(uint32_t w, uint32_t h, uint32_t format, EFI_PIXEL_BITMASK masks = {}, uint32_t ppsl = 0)
{
    return fake_graphics_output::mode(w, h, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format), masks, ppsl);
}

// Used in failure messages only. Going through std::to_string matters for the depth: it is an
// 8-bit value, which a stream could print as a character.
std::string request_text(const video_mode_request& r)
{
    return "kind " + std::to_string(r.kind) + " mode/width " + std::to_string(r.mode_or_width) +
           " height " + std::to_string(r.height) + " format " + std::to_string(r.format) +
           " depth " + std::to_string(r.depth);
}

// Compares field by field, so padding bytes in the structure cannot decide the result.
bool same_request(const video_mode_request& a, const video_mode_request& b)
{
    return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
           a.format == b.format && a.depth == b.depth;
}

// --- the request -------------------------------------------------------------------------------

TEST(VideoRequest, ItemsAndTheLastValidOneWins)
{
    // A rejected item must leave the cleared request as it was, so the expected value for bad
    // input is every field at zero, not a special error value.
    const video_mode_request none{};
    // A resolution without a suffix stores format -1 and depth 0, meaning that neither is asked
    // for. Format 0 cannot serve for that, because it is what "-rgb" stores.
    auto res = [](uint32_t w, uint32_t h, int32_t f = -1, uint8_t d = 0) {
        return video_mode_request{video_resolution, w, h, f, d};
    };
    // Format is 0 here and not -1, because a mode item leaves the format, height and depth of the
    // cleared request alone.
    auto num = [](uint32_t m) { return video_mode_request{video_mode, m, 0, 0, 0}; };
    // Items differ in how much they write, which is why their order shows in the result.
    // "1024x768-bgr,mode=2" first stores 1024, 768, format 1; the mode item then replaces the kind
    // and the field shared by mode number and width, giving 2, 768, format 1. For the narrowed
    // numbers, 4294967297 is 2^32 + 1 and leaves 1, and 288 is 0x120 and leaves 0x20, which is 32.
    const struct {
        std::vector<const char*> words;  // the texts after "efifb:" of successive "video" words
        video_mode_request want;
    } rows[] = {
        {{"list"}, {video_list, 0, 0, 0, 0}},
        {{"auto"}, {video_auto, 0, 0, 0, 0}},
        {{"mode=3"}, num(3)},
        {{"mode="}, num(0)},
        {{"mode=,list"}, {video_list, 0, 0, 0, 0}},
        {{"mode=0x10"}, num(16)},
        {{"mode=0X1f"}, num(31)},
        {{"mode=010"}, num(8)},
        {{"mode=4294967297"}, num(1)},                  // the low 32 bits
        {{"mode=3x"}, none},
        {{"mode=0x"}, none},                             // "0" then 'x': no end of the item
        {{"mode=-1"}, none},
        {{"1024x768"}, res(1024, 768)},
        {{"1024x768-rgb"}, res(1024, 768, 0)},
        {{"1024x768-bgr"}, res(1024, 768, 1)},
        {{"1024x768-32"}, res(1024, 768, -1, 32)},
        {{"800x600-288"}, res(800, 600, -1, 32)},        // depth keeps its low 8 bits
        {{"1024X768"}, none},
        {{"1024x"}, none},
        {{"1024x-768"}, none},
        {{"1024x768-"}, none},
        {{"1024x768-24bit"}, none},
        {{"1024x768-rgbx"}, none},
        {{"1024x768-RGB"}, none},
        {{"1024x768x"}, none},
        {{"x768"}, none},
        {{"Auto"}, none},
        {{"autox"}, none},
        {{"listx"}, none},
        {{"lis"}, none},
        {{""}, none},
        {{",,list"}, {video_list, 0, 0, 0, 0}},
        {{"auto,foo,mode=3"}, num(3)},
        {{"mode=3,auto"}, {video_auto, 3, 0, 0, 0}},   // auto writes the kind alone
        {{"list,1024x768-24bit"}, {video_list, 0, 0, 0, 0}},
        {{"1024x768-bgr,mode=2"}, {video_mode, 2, 768, 1, 0}},  // mode keeps height and format
        {{"1024x768-bgr", "auto"}, {video_auto, 1024, 768, 1, 0}},
        {{"auto", "mode=7,bogus"}, num(7)},
        {{"mode=7", "foo", "1024x"}, num(7)},
        {{"640x480-16", "800x600"}, res(800, 600, -1, 0)},   // a resolution writes all fields
    };
    for (const auto& row : rows) {
        std::string trace;
        // The brackets make an empty text visible as "[]" and show where one word ends and the
        // next begins.
        for (const char* w : row.words)
            trace += std::string("[") + w + "]";
        SCOPED_TRACE(trace);
        // Parsing adds to the global request, so without this a row would start from the result of
        // the row before it.
        video_request = {};
        // There is no reset between the words of a row: a later word has to build on what the
        // earlier ones left.
        for (const char* w : row.words)
            parse_video_request(w);
        EXPECT_TRUE(same_request(video_request, row.want))
            << "got " << request_text(video_request) << ", want " << request_text(row.want);
    }
    // The request is global and would otherwise reach the next test in this process.
    video_request = {};
}

// Checks the way from the command line to the request parser: which words are passed on, that
// quotes are stripped, and that the request is not cleared between two of them.
TEST(VideoRequest, EveryEfifbVideoWordOfTheCommandLineAddsToIt)
{
    firmware fw;
    stub_run::reset_stub_cells(fw);
    ASSERT_EQ(parse_stub_options("video=efifb:1024x768-bgr quiet video=\"efifb:auto\" "
                                 "video=vesafb:mode=1 video=efifb:bogus video=efifb"),
              EFI_SUCCESS);
    // Only the first word and the quoted "auto" leave a trace. Had the vesafb word been accepted,
    // its mode=1 would have replaced 1024 and the kind; "bogus" and the word without a colon
    // change nothing.
    const video_mode_request want{video_auto, 1024, 768, 1, 0};
    EXPECT_TRUE(same_request(video_request, want)) << request_text(video_request);
    video_request = {};
}

// --- depth measures ----------------------------------------------------------------------------

TEST(PixelDepth, SpanOfTheMasksAndTheFieldsOfEach)
{
    // Masks count for PixelBitMask only; other formats give 32 even when masks are supplied, as in
    // the second row. For a bit mask the depth runs from the lowest to the highest set bit of the
    // masks combined: 0x0FF0 covers bits 4 to 11 and gives 8, while 0xFF000000 with 0xFF covers
    // bits 0 to 31 and gives 32.
    const struct {
        uint32_t format;
        EFI_PIXEL_BITMASK masks;
        uint32_t depth;
    } spans[] = {
        {PixelRedGreenBlueReserved8BitPerColor, {}, 32},
        {PixelBlueGreenRedReserved8BitPerColor, RGB565, 32},
        {PixelBltOnly, {}, 32},
        {7, {}, 32},
        {PixelBitMask, RGB565, 16},
        {PixelBitMask, XRGB8888, 32},
        {PixelBitMask, {0xFF000000, 0, 0xFF, 0}, 32},   // the span, gaps included
        {PixelBitMask, {0, 0, 0, 0}, 0},
        {PixelBitMask, {0x80000000, 0, 0, 0}, 1},
        {PixelBitMask, {0x7C00, 0x03E0, 0x001F, 0}, 15},
        {PixelBitMask, {0, 0x0FF0, 0, 0}, 8},
    };
    for (const auto& s : spans) {
        SCOPED_TRACE(std::to_string(s.format) + " " + std::to_string(s.masks.RedMask));
        EXPECT_EQ(pixel_depth_bits(s.format, s.masks.RedMask, s.masks.GreenMask, s.masks.BlueMask,
                                   s.masks.ReservedMask),
                  s.depth);
    }

    // The shift is the lowest set bit and the size is the distance to the highest one, both
    // included: 0x0F0F runs from bit 0 to bit 11, so its size is 12 although only 8 bits are set.
    // An empty mask gives 0 for both.
    const struct {
        uint32_t mask;
        uint8_t shift, size;
    } fields[] = {
        {0, 0, 0},           {0xF800, 11, 5},     {0x07E0, 5, 6}, {0x001F, 0, 5},
        {0x80000000, 31, 1}, {0xFFFFFFFF, 0, 32}, {0x1, 0, 1},    {0x0F0F, 0, 12},  // gaps count
    };
    for (const auto& f : fields) {
        // Starting from 0xAA proves that both results are written, also for the empty mask, where
        // leaving them untouched would otherwise pass unnoticed if they began at zero.
        uint8_t shift = 0xAA, size = 0xAA;
        mask_to_field(f.mask, &shift, &size);
        EXPECT_EQ(shift, f.shift) << std::hex << f.mask;
        EXPECT_EQ(size, f.size) << std::hex << f.mask;
    }

    // The comparison is case-sensitive, a text shorter than the prefix does not match, and an
    // empty prefix matches.
    EXPECT_EQ(has_prefix("mode=3", "mode="), 1);
    EXPECT_EQ(has_prefix("mode", "mode="), 0);
    EXPECT_EQ(has_prefix("Mode=3", "mode="), 0);
    EXPECT_EQ(has_prefix("x", ""), 1);
}

// --- the record --------------------------------------------------------------------------------

// The 64 bytes the kernel reads, laid out by offset (independently of the structure).
struct record_fields {
    uint16_t width, height, depth;
    // The size is the scan line length times the height, in bytes. The address is split: fb_low
    // has its low 32 bits and fb_high the rest.
    uint32_t fb_low, fb_bytes;
    uint16_t scanline;
    std::array<uint8_t, 8> colours;  // red bits, shift, green ..., blue ..., reserved ...
    // The rows expect features 1 while the framebuffer address fits in 32 bits and 3 as soon as
    // fb_high is not zero.
    uint32_t features, fb_high;
};

// Builds the expected record from offsets alone. A member that moved in the structure therefore
// fails the comparison, which an expectation written through the same structure could not show.
std::array<uint8_t, 64> record_bytes(const record_fields& f)
{
    // Starts at zero, so bytes that no line below sets are required to be zero in the real record
    // too.
    std::array<uint8_t, 64> r{};
    // Writes the n low bytes of the value, lowest first: put(0x18, 0x48001000, 4) stores 00 10 00
    // 48.
    auto put = [&](unsigned at, uint64_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            r[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    // This byte and the 1 at offset 0x32 are the same for every row; they do not depend on the
    // mode or the framebuffer.
    r[0x0F] = 0x70;
    put(0x12, f.width, 2);
    put(0x14, f.height, 2);
    put(0x16, f.depth, 2);
    put(0x18, f.fb_low, 4);
    put(0x1C, f.fb_bytes, 4);
    put(0x24, f.scanline, 2);
    for (unsigned i = 0; i < 8; ++i)
        r[0x26 + i] = f.colours[i];
    put(0x32, 1, 2);
    put(0x36, f.features, 4);
    put(0x3A, f.fb_high, 4);
    return r;
}

// A space follows each group of 16 bytes, so a 64-byte record prints as four groups and a mismatch
// can be traced to its offset by counting.
std::string hex_bytes(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
        if (i % 16 == 15)
            s += ' ';
    }
    return s;
}

// Each pair is size then shift. The two layouts differ only in the shifts of red and blue, 0 and
// 16, so a mix-up of the channels shows in exactly those bytes.
constexpr std::array<uint8_t, 8> RGBX = {8, 0, 8, 8, 8, 16, 8, 24};
constexpr std::array<uint8_t, 8> BGRX = {8, 16, 8, 8, 8, 0, 8, 24};

// Compares the complete 64 bytes for one output with a single mode, so that nothing but the pixel
// format, the sizes and the framebuffer address varies between rows.
TEST(DisplayRecord, EveryByteForEachPixelFormatAndFramebufferPlace)
{
    // The scan line in bytes is pixels per scan line times depth, divided by 8 and rounded down:
    // 641 * 15 / 8 gives 1201. The depth here is the sum of the field sizes, so masks 0xFF000000
    // and 0xFF give 16, where pixel_depth_bits reports a span of 32. In the last row 0x5000 * 4 is
    // 0x14000, kept as 0x4000, and the framebuffer size is computed from the shortened values:
    // 0x4000 * 0x300.
    const struct {
        const char* what;
        mode_info mode;
        uint64_t framebuffer;
        record_fields want;
    } rows[] = {
        {"rgb", mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor), 0x80000000,
         {1024, 768, 32, 0x80000000, 4096 * 768, 4096, RGBX, 1, 0}},
        {"bgr, a longer scan line", mode(800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 832), 0x48001000,
         {800, 600, 32, 0x48001000, 3328 * 600, 3328, BGRX, 1, 0}},
        {"bit mask 565", mode(1024, 768, PixelBitMask, RGB565, 1024), 0x40000000,
         {1024, 768, 16, 0x40000000, 2048 * 768, 2048, {5, 11, 6, 5, 5, 0, 0, 0}, 1, 0}},
        {"bit mask with a gap: depth is the sum of the fields", mode(640, 480, PixelBitMask, {0xFF000000, 0, 0xFF, 0}),
         0x40000000, {640, 480, 16, 0x40000000, 1280 * 480, 1280, {8, 24, 0, 0, 8, 0, 0, 0}, 1, 0}},
        {"bit mask x8r8g8b8", mode(640, 480, PixelBitMask, XRGB8888), 0x40000000,
         {640, 480, 32, 0x40000000, 2560 * 480, 2560, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        {"bit mask of 15 bits: the scan line rounded down", mode(641, 480, PixelBitMask, {0x7C00, 0x03E0, 0x001F, 0}),
         0x40000000, {641, 480, 15, 0x40000000, 1201 * 480, 1201, {5, 10, 5, 5, 5, 0, 0, 0}, 1, 0}},
        {"bit mask without masks", mode(640, 480, PixelBitMask, {}), 0x40000000,
         {640, 480, 0, 0x40000000, 0, 0, {}, 1, 0}},
        {"a format beyond the known ones, usable read as signed", mode(320, 200, 0x80000000u), 0x40000000,
         {320, 200, 32, 0x40000000, 1280 * 200, 1280, BGRX, 1, 0}},
        {"framebuffer at 4 GiB", mode(800, 600, PixelBlueGreenRedReserved8BitPerColor), 0x100000000ull,
         {800, 600, 32, 0, 3200 * 600, 3200, BGRX, 3, 1}},
        {"framebuffer above 4 GiB", mode(800, 600, PixelRedGreenBlueReserved8BitPerColor), 0x1234567890ull,
         {800, 600, 32, 0x34567890, 3200 * 600, 3200, RGBX, 3, 0x12}},
        {"framebuffer just below 4 GiB", mode(800, 600, PixelRedGreenBlueReserved8BitPerColor), 0xFFFFF000ull,
         {800, 600, 32, 0xFFFFF000, 3200 * 600, 3200, RGBX, 1, 0}},
        {"sizes beyond 16 bits keep their low 16 bits", mode(0x10400, 0x10300, PixelRedGreenBlueReserved8BitPerColor, {}, 0x5000),
         0x40000000, {0x0400, 0x0300, 32, 0x40000000, 0x4000u * 0x300u, 0x4000, RGBX, 1, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        firmware fw;
        stub_run::reset_stub_cells(fw);
        fake_graphics_output gop(fw, {row.mode}, 0, row.framebuffer);
        display_info* info = alloc_display_info();
        ASSERT_NE(info, nullptr);
        // The last argument is the size of the handle list in bytes. One handle takes 4, as
        // pointers are 32 bits wide here.
        ASSERT_EQ(configure_display(info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 4), EFI_SUCCESS);
        const auto want = record_bytes(row.want);
        const auto* got = reinterpret_cast<const uint8_t*>(info);
        EXPECT_EQ(hex_bytes(got, 64), hex_bytes(want.data(), 64));
        // The firmware's table refers to the record itself and not to a copy, so what
        // configure_display fills in after publication is visible through it.
        EXPECT_EQ(fw.config_table(display_info_table_guid), info);
        EXPECT_EQ(fw.pool_block_count(), 1u) << "the handle list is freed, the record stays";
        EXPECT_TRUE(fw.calls_of("GOP.SetMode").empty());
        free_display_info(info);
    }
}

// Follows the record through its life and then through the two ways its creation can fail. A
// failure must look as if nothing had been attempted: no block, no table entry and no message.
TEST(DisplayRecord, AllocatedZeroedInRuntimeDataPublishedWithdrawnFreed)
{
    {
        // The braces end this firmware's life before the failure cases below create their own.
        firmware fw;
        stub_run::reset_stub_cells(fw);
        display_info* info = alloc_display_info();
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(fw.pool_block_count(), 1u);
        const auto block = fw.pool_blocks().front();
        EXPECT_EQ(block.address, info);
        EXPECT_EQ(block.size, 64u);
        // Runtime services data is a type the operating system has to preserve after boot services
        // end, which the kernel needs in order to read the record later.
        EXPECT_EQ(block.type, EfiRuntimeServicesData);
        const auto* bytes = reinterpret_cast<const uint8_t*>(info);
        // Zeroed memory matters because publication comes before the record is filled: a reader
        // finds zeros and not leftovers of the pool.
        EXPECT_EQ(hex_bytes(bytes, 64), hex_bytes(std::array<uint8_t, 64>{}.data(), 64));
        EXPECT_EQ(fw.config_table(display_info_table_guid), info);

        free_display_info(info);
        EXPECT_EQ(fw.config_table(display_info_table_guid), nullptr);
        EXPECT_EQ(fw.pool_block_count(), 0u);
        const auto names = fw.call_names();
        // The entry has to go before the memory does. In the opposite order the configuration
        // table would for a moment point at a freed block.
        EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
                  (std::vector<std::string>{"InstallConfigurationTable", "FreePool"}));
        EXPECT_EQ(fw.calls().back().args[0], addr(info));

        const size_t calls = fw.calls().size();
        free_display_info(nullptr);
        // A null record is accepted and causes no firmware call at all, so callers can free
        // without checking whether allocation succeeded.
        EXPECT_EQ(fw.calls().size(), calls);
    }
    // The second case is the harder one: the block exists when publication fails, so it has to be
    // given back before null is returned.
    for (const char* failing : {"AllocatePool", "InstallConfigurationTable"}) {
        SCOPED_TRACE(failing);
        firmware fw;
        stub_run::reset_stub_cells(fw);
        fw.fail(failing, 1, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(alloc_display_info(), nullptr);
        EXPECT_EQ(fw.pool_block_count(), 0u);
        EXPECT_EQ(fw.config_table(display_info_table_guid), nullptr);
        EXPECT_EQ(fw.conout_utf8(), "");
        EXPECT_TRUE(fw.problems().empty());
    }
}

// --- the choice of output ----------------------------------------------------------------------

struct output_spec {
    uint32_t format;      // of its current mode
    bool console_out;
};

// Describes the selection as a walk over the handles: the first usable output on the console-out
// device wins at once, and otherwise the first usable one met on the way is taken.
TEST(DisplayOutput, ConsoleOutPreferredThenTheFirstUsable)
{
    constexpr uint32_t BGR = PixelBlueGreenRedReserved8BitPerColor, BLT = PixelBltOnly, MASK = PixelBitMask;
    // An output is asked for its graphics protocol first and then tested for console-out. Failing
    // HandleProtocol call 1 therefore loses the first output altogether, and output 1 is chosen.
    // Failing call 2 only spoils the console-out test of the first output, which stays the
    // fallback and is chosen as index 0.
    const struct {
        const char* what;
        std::vector<output_spec> outputs;
        int chosen;                 // index, or -1: EFI_NOT_FOUND
        unsigned handle_fails = 0;  // the HandleProtocol call (from 1) that fails
    } rows[] = {
        {"one output", {{BGR, false}}, 0},
        {"the second on the console-out device", {{BGR, false}, {BGR, true}}, 1},
        {"neither on the console-out device: the first", {{BGR, false}, {BGR, false}}, 0},
        {"both on it: the first", {{BGR, true}, {BGR, true}}, 0},
        {"the first usable on it, after one that is not", {{MASK, false}, {BGR, false}, {BGR, true}, {BGR, true}}, 2},
        {"blt-only first: the next usable", {{BLT, false}, {BGR, false}}, 1},
        {"a blt-only console-out device is passed over", {{BLT, true}, {BGR, false}}, 1},
        {"format 4 is unusable", {{PixelFormatMax, true}, {MASK, false}}, 1},
        {"only blt-only outputs", {{BLT, true}, {BLT, false}}, -1},
        {"a handle whose protocol cannot be had is passed over", {{BGR, true}, {BGR, false}}, 1, 1},
        {"the console-out test failing: not chosen, but remembered", {{BGR, true}, {BGR, false}}, 0, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        firmware fw;
        stub_run::reset_stub_cells(fw);
        // Held by pointer so that growth of the vector does not move the outputs.
        std::vector<std::unique_ptr<fake_graphics_output>> outputs;
        // The index goes into both the width and the framebuffer address: output 2 is 102 pixels
        // wide and its framebuffer lies at 0x40200000. The finished record thus tells which output
        // was taken.
        for (size_t i = 0; i < row.outputs.size(); ++i)
            outputs.push_back(std::make_unique<fake_graphics_output>(
                fw, std::vector<mode_info>{mode(100 + i, 50, row.outputs[i].format)}, 0,
                0x40000000 + i * 0x100000, row.outputs[i].console_out));
        if (row.handle_fails != 0)
            fw.fail("HandleProtocol", row.handle_fails, EFI_UNSUPPORTED);
        display_info* info = alloc_display_info();
        ASSERT_NE(info, nullptr);
        // Four bytes for each output, so the list has room for exactly the handles that exist.
        const EFI_STATUS status = configure_display(
            info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, static_cast<uint32_t>(4 * outputs.size()));
        if (row.chosen < 0) {
            EXPECT_EQ(status, EFI_NOT_FOUND);
            // The record came from alloc_display_info zeroed, so a width of 0 shows that the
            // search gave up before describing anything.
            EXPECT_EQ(info->width, 0u) << "nothing is filled in";
        } else {
            EXPECT_EQ(status, EFI_SUCCESS);
            EXPECT_EQ(info->width, 100u + row.chosen);
            EXPECT_EQ(info->framebuffer_low, 0x40000000u + row.chosen * 0x100000u);
        }
        EXPECT_EQ(fw.pool_block_count(), 1u) << "the handle list is freed on every road";
        EXPECT_EQ(fw.conout_utf8(), "");
        free_display_info(info);
    }
}

// Covers the steps ahead of the selection, where the firmware's own status has to come back to the
// caller unchanged and the handle list must not leak.
TEST(DisplayOutput, FailuresBeforeTheChoiceReturnTheirStatus)
{
    // The record is the first AllocatePool call, which makes the handle list the second. With two
    // outputs the list needs 8 bytes: 4 are too few, and 64 leave 14 of the 16 slots unwritten, so
    // the loop must go by the size the firmware reports and not by the size it was given.
    const struct {
        const char* what;
        std::function<void(firmware&)> arrange;
        uint32_t handle_bytes;
        EFI_STATUS status;
    } rows[] = {
        {"the handle list's pool", [](firmware& fw) { fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES); }, 8,
         EFI_OUT_OF_RESOURCES},
        {"LocateHandle", [](firmware& fw) { fw.fail("LocateHandle", 1, EFI_DEVICE_ERROR); }, 8, EFI_DEVICE_ERROR},
        {"an output appeared after the size query", [](firmware&) {}, 4, EFI_BUFFER_TOO_SMALL},
        {"a larger list than needed: the handles written count", [](firmware&) {}, 64, EFI_SUCCESS},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        firmware fw;
        stub_run::reset_stub_cells(fw);
        // The first output is blt-only, which makes the search go on to the second and so
        // exercises more than one slot of the list.
        fake_graphics_output a(fw, {mode(640, 480, PixelBltOnly)}, 0, 0);
        fake_graphics_output b(fw, {mode(800, 600, PixelRedGreenBlueReserved8BitPerColor)}, 0, 0x40000000);
        display_info* info = alloc_display_info();
        ASSERT_NE(info, nullptr);
        // Failures are set up only after the record exists, so that its allocation is not what
        // fails.
        row.arrange(fw);
        EXPECT_EQ(configure_display(info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, row.handle_bytes), row.status);
        // Walking past the returned handles would pass the contents of an unwritten slot to
        // HandleProtocol, which this check catches.
        for (const auto& c : fw.calls_of("HandleProtocol"))
            EXPECT_TRUE(c.args[0] == addr(a.handle()) || c.args[0] == addr(b.handle()))
                << "a handle the firmware did not return";
        EXPECT_EQ(fw.pool_block_count(), 1u);
        EXPECT_TRUE(fw.problems().empty());
        free_display_info(info);
    }
}

// --- the request applied -----------------------------------------------------------------------

// Modes of every pixel format, several of the same size.
std::vector<mode_info> mixed_modes()
{
    // The position in the list is the mode number. Modes 4, 5 and 6 agree in area and in depth, so
    // choices among them are decided by the request's suffix, the current mode or the lowest
    // number.
    return {
        mode(640, 480, PixelBlueGreenRedReserved8BitPerColor),   // 0
        mode(800, 600, PixelRedGreenBlueReserved8BitPerColor),   // 1
        mode(800, 600, PixelBitMask, RGB565),                    // 2: depth 16
        mode(1024, 768, PixelBltOnly),                           // 3
        mode(1024, 768, PixelBlueGreenRedReserved8BitPerColor),  // 4
        mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor),  // 5
        mode(1024, 768, PixelBitMask, XRGB8888),                 // 6: depth 32
        mode(1280, 1024, PixelBltOnly),                          // 7: the largest, unusable
        mode(1024, 768, PixelFormatMax),                         // 8: unusable
    };
}

// Drives each request kind from a given current mode and checks the final mode, the messages, the
// number of queries and that the record describes what is really active.
TEST(DisplayRequest, EachKindAgainstTheModeTable)
{
    // Modes 1 and 2 have the same 480000 pixels, but 16 bits against 32, so "auto" must go on to
    // mode 2 after it has met mode 1.
    const std::vector<mode_info> deeper = {mode(640, 480, PixelBlueGreenRedReserved8BitPerColor),
                                           mode(800, 600, PixelBitMask, RGB565),
                                           mode(800, 600, PixelBlueGreenRedReserved8BitPerColor)};
    // Modes 0 and 2 are identical. Starting from mode 1 the lower number wins; starting from mode
    // 2 there is nothing better, so no change is made.
    const std::vector<mode_info> tied = {mode(800, 600, PixelBitMask, RGB565),
                                         mode(640, 480, PixelBlueGreenRedReserved8BitPerColor),
                                         mode(800, 600, PixelBitMask, RGB565)};
    // The query counts show what is looked at. A mode number is checked against the range first,
    // so "mode=9" costs no query and "mode=4" costs one. "auto" and a resolution without a match
    // ask about the eight modes other than the current one, whose details are already at hand. For
    // "auto" from mode 0, 1024 * 768 = 786432 pixels beat 480000, and the larger 1280x1024 is out
    // because it is blt-only.
    const struct {
        const char* request;
        uint32_t current;
        uint32_t final;
        std::vector<std::string> errors;  // the lines after "EFI stub: ERROR: "
        int queries = -1;                 // QueryMode calls, when the row counts them
        std::vector<uint32_t> failing = {};
        EFI_STATUS set_mode = EFI_SUCCESS;
        std::vector<mode_info> modes = mixed_modes();
    } rows[] = {
        {"", 0, 0, {}, 0},
        {"mode=0", 0, 0, {}, 0},
        {"mode=4", 0, 4, {}, 1},
        {"mode=2", 0, 2, {}},
        {"mode=9", 0, 0, {"Requested mode is invalid"}, 0},
        {"mode=4294967295", 0, 0, {"Requested mode is invalid"}, 0},
        {"mode=3", 0, 0, {"Invalid PixelFormat"}, 1},
        {"mode=8", 0, 0, {"Invalid PixelFormat"}},
        {"mode=5", 0, 0, {"Couldn't get mode information"}, 1, {5}},
        {"mode=4", 0, 0, {"Failed to set requested mode"}, 1, {}, EFI_DEVICE_ERROR},
        {"640x480", 0, 0, {}, 0},
        {"1024x768", 0, 4, {}},                  // 3 matches in size but is blt-only
        {"1024x768", 5, 5, {}, 0},               // the current mode matches: no other is looked at
        {"1024x768", 0, 5, {}, -1, {4}},         // a failing query is passed over
        {"1024x768-rgb", 0, 5, {}},
        {"1024x768-bgr", 0, 4, {}},
        {"1024x768-bgr", 6, 4, {}},
        {"1024x768-32", 0, 4, {}},
        {"1024x768-24", 0, 0, {"Couldn't find requested mode"}, 8},
        {"800x600-16", 0, 2, {}},
        {"800x600-32", 0, 1, {}},
        {"1280x1024", 0, 0, {"Couldn't find requested mode"}},
        {"auto", 0, 4, {}, 8},                   // 4, 5 and 6 tie; 7 and 8 are unusable
        {"auto", 5, 5, {}},                      // a full tie keeps the current mode
        {"auto", 0, 5, {}, -1, {4}},
        {"auto", 0, 0, {"Failed to set requested mode"}, -1, {}, EFI_UNSUPPORTED},
        {"auto", 0, 2, {}, -1, {}, EFI_SUCCESS, deeper},   // the same area, deeper pixels
        {"auto", 1, 0, {}, -1, {}, EFI_SUCCESS, tied},     // a full tie: the lowest number
        {"auto", 2, 2, {}, -1, {}, EFI_SUCCESS, tied},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("[") + row.request + "] from mode " + std::to_string(row.current));
        firmware fw;
        stub_run::reset_stub_cells(fw);
        fake_graphics_output gop(fw, row.modes, row.current, 0x40000000);
        for (uint32_t m : row.failing)
            gop.fail_query_of(m);
        gop.set_mode_status(row.set_mode);
        // The request has to be in place before configure_display runs, which reads it from the
        // global.
        parse_video_request(row.request);
        display_info* info = alloc_display_info();
        ASSERT_NE(info, nullptr);
        // Success is expected even in rows with error lines: a request that cannot be met is
        // reported and the current mode is described instead.
        ASSERT_EQ(configure_display(info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 4), EFI_SUCCESS);

        EXPECT_EQ(gop.current_mode(), row.final);
        const auto set = fw.calls_of("GOP.SetMode");
        // A refused SetMode leaves the mode as it was, so comparing final with current would miss
        // the attempt. The error line tells that one call is still expected.
        const bool change = !row.errors.empty() && row.errors.back() == "Failed to set requested mode";
        if (row.final != row.current || change) {
            ASSERT_EQ(set.size(), 1u) << "one SetMode at most";
        } else {
            EXPECT_TRUE(set.empty());
        }
        if (row.queries >= 0)
            EXPECT_EQ(fw.calls_of("GOP.QueryMode").size(), static_cast<size_t>(row.queries));
        // The whole console text is compared, so an extra message fails a row just as a missing
        // one does.
        std::string want;
        for (const std::string& e : row.errors)
            want += "EFI stub: ERROR: " + e + "\r\n";
        EXPECT_EQ(fw.conout_utf8(), want);
        // Described as the firmware reports it afterwards; every QueryMode record is freed.
        EXPECT_EQ(info->width, row.modes[row.final].HorizontalResolution);
        EXPECT_EQ(info->height, row.modes[row.final].VerticalResolution);
        EXPECT_EQ(fw.pool_block_count(), 1u);
        EXPECT_TRUE(fw.problems().empty());
        free_display_info(info);
        video_request = {};
    }
}

// Guards the branch for values outside the enumeration, which must be treated like no request.
TEST(DisplayRequest, AnUnknownKindChangesNothing)
{
    firmware fw;
    stub_run::reset_stub_cells(fw);
    fake_graphics_output gop(fw, mixed_modes(), 0, 0x40000000);
    // Mode 4 exists and is usable, so treating kind 7 as a mode number would switch to it and show
    // as a width of 1024 instead of 640.
    video_request = {static_cast<video_request_kind>(7), 4, 0, 0, 0};
    display_info* info = alloc_display_info();
    ASSERT_EQ(configure_display(info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 4), EFI_SUCCESS);
    EXPECT_TRUE(fw.calls_of("GOP.QueryMode").empty());
    EXPECT_TRUE(fw.calls_of("GOP.SetMode").empty());
    EXPECT_EQ(info->width, 640u);
    free_display_info(info);
    video_request = {};
}

// --- the key wait ------------------------------------------------------------------------------

TEST(KeyWait, KeyTimeOutAndEveryFailureCloseTheTimer)
{
    const EFI_INPUT_KEY a{0, u'a'};
    // The row of 4000000000 microseconds needs 40000000000 timer units, more than 32 bits can
    // hold, so the conversion has to be done in 64 bits. A key due at 11 s does not help a 10 s
    // wait: the clock stops at the time-out.
    const struct {
        const char* what;
        std::function<void(firmware&)> arrange;
        uint32_t microseconds;
        EFI_STATUS status;
        uint64_t clock;          // where the virtual clock ends
        bool waited;             // WaitForEvent was called
        bool timer;              // a timer was created (and must be closed)
    } rows[] = {
        {"a key already there", [&](firmware& fw) { fw.push_key(a); }, 10000000, EFI_SUCCESS, 0, true, true},
        {"a key after 3 s", [&](firmware& fw) { fw.push_key(a, 3 * SECOND); }, 10000000, EFI_SUCCESS,
         3 * SECOND, true, true},
        {"no key", [](firmware&) {}, 10000000, EFI_TIMEOUT, 10 * SECOND, true, true},
        {"a key after the time-out", [&](firmware& fw) { fw.push_key(a, 11 * SECOND); }, 10000000, EFI_TIMEOUT,
         10 * SECOND, true, true},
        {"a wait beyond 32 bits of 100 ns", [](firmware&) {}, 4000000000u, EFI_TIMEOUT, 40000000000ull, true, true},
        {"no ConIn", [](firmware& fw) { fw.remove_conin(); }, 10000000, EFI_UNSUPPORTED, 0, false, false},
        {"CreateEvent fails", [](firmware& fw) { fw.fail("CreateEvent", 1, EFI_OUT_OF_RESOURCES); }, 10000000,
         EFI_OUT_OF_RESOURCES, 0, false, false},
        {"SetTimer fails", [](firmware& fw) { fw.fail("SetTimer", 1, EFI_DEVICE_ERROR); }, 10000000,
         EFI_DEVICE_ERROR, 0, false, true},
        {"WaitForEvent fails", [](firmware& fw) { fw.fail("WaitForEvent", 1, EFI_INVALID_PARAMETER); }, 10000000,
         EFI_INVALID_PARAMETER, 0, true, true},
        {"ReadKeyStroke fails", [&](firmware& fw) { fw.push_key(a); fw.fail("ConIn.ReadKeyStroke", 1, EFI_DEVICE_ERROR); },
         10000000, EFI_DEVICE_ERROR, 0, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        firmware fw;
        stub_run::reset_stub_cells(fw);
        row.arrange(fw);
        // The fill value is not a key that any row pushes, so finding 'a' afterwards means that
        // the key was really stored.
        EFI_INPUT_KEY key{0xEEEE, 0xEEEE};
        EXPECT_EQ(await_key_or_timeout(row.microseconds, &key), row.status);
        EXPECT_EQ(fw.now(), row.clock);
        EXPECT_EQ(fw.open_events(), 0u) << "the timer is closed";
        EXPECT_TRUE(fw.problems().empty());
        if (row.status == EFI_SUCCESS) {
            EXPECT_EQ(key.UnicodeChar, u'a');
            // The key has to be consumed as well as reported; one left in the queue would satisfy
            // the next wait at once.
            EXPECT_EQ(fw.keys_left(), 0u);
        }
        const auto created = fw.calls_of("CreateEvent");
        if (!created.empty()) {
            // The arguments are type, priority, notify function and context: a plain timer that is
            // waited for and calls nothing back.
            EXPECT_EQ(created[0].args, (std::vector<uint64_t>{EVT_TIMER, 0, 0, 0}));
        }
        const auto timers = fw.calls_of("SetTimer");
        if (!timers.empty()) {
            EXPECT_EQ(timers[0].args[1], TimerRelative);
            // Timer units are 100 ns, ten to the microsecond, so 10000000 microseconds become
            // 100000000 units.
            EXPECT_EQ(timers[0].args[2], static_cast<uint64_t>(row.microseconds) * 10);
        }
        const auto waits = fw.calls_of("WaitForEvent");
        EXPECT_EQ(waits.size(), row.waited ? 1u : 0u);
        if (!waits.empty()) {
            EXPECT_EQ(waits[0].args[0], 2u);
            // WaitForEvent examines the events in list order and reports the index of the one it
            // found, so with the key in front a key wins when both are ready.
            EXPECT_EQ(waits[0].args[1], addr(fw.system_table()->ConIn->WaitForKey)) << "the key first";
            // The event waited for must be the very one that was armed, otherwise the time-out
            // could not end the wait.
            EXPECT_EQ(waits[0].args[2], timers.at(0).args[0]) << "the timer second";
        }
        // A timer that was created but could not be armed is closed too; without a timer there
        // must be no CloseEvent at all.
        EXPECT_EQ(fw.calls_of("CloseEvent").size(), row.timer ? 1u : 0u);
    }
}

// --- the mode list -----------------------------------------------------------------------------

const char* const MODE_LIST =
    "Available graphics modes are 0-6\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n"
    "Mode   0   : Resolution 640x480-rgb\r\n"
    "Mode   1 * : Resolution 800x600-bgr\r\n"
    "Mode   2   : Resolution 1024x768-16\r\n"
    "Mode   3  -: Resolution 1280x1024-blt\r\n"
    "Mode   5  -: Resolution 320x200-xxx\r\n"
    "Mode   6   : Resolution 2048x1536-\r\n"
    "\r\n"
    "Press any key to continue (or wait 10 seconds)\r\n";

// Compares the printed list as one text and then the way the pause ends. The list informs only:
// the mode stays and the boot carries on with it.
TEST(ModeList, ExactLinesThenTheWait)
{
    // Seven modes give the range 0-6 in the heading. Mode 4 is skipped without changing the
    // numbers after it, so the lines go from 3 to 5.
    const std::vector<mode_info> modes = {
        mode(640, 480, PixelRedGreenBlueReserved8BitPerColor),
        mode(800, 600, PixelBlueGreenRedReserved8BitPerColor),
        mode(1024, 768, PixelBitMask, RGB565),
        mode(1280, 1024, PixelBltOnly),
        mode(1600, 1200, PixelRedGreenBlueReserved8BitPerColor),  // its query fails: no line
        mode(320, 200, 7),
        mode(2048, 1536, PixelBitMask, {}),                       // no mask bit: no number
    };
    const std::string unreadable = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
    // Two different waits can take the 10 s. Without a key the timer runs out and nothing more is
    // printed. When the key wait itself fails, the message appears and a stall replaces it, so the
    // clock ends at the same value but one Stall call is recorded.
    const struct {
        const char* what;
        std::function<void(firmware&)> arrange;
        // At threshold 4 informational messages are dropped, yet the list and the error line are
        // expected unchanged, because the list carries no level and errors are level 3.
        int32_t threshold;
        uint64_t clock;
        bool stalled;
    } rows[] = {
        {"a key", [](firmware& fw) { fw.push_key({0, u' '}); }, 7, 0, false},
        {"a key after 2 s, quiet", [](firmware& fw) { fw.push_key({0, u' '}, 2 * SECOND); }, 4, 2 * SECOND, false},
        {"no key: 10 s", [](firmware&) {}, 7, 10 * SECOND, false},
        {"a scan code counts as a key", [](firmware& fw) { fw.push_key({0x17, 0}); }, 7, 0, false},
        {"no ConIn: the message and a 10 s stall", [](firmware& fw) { fw.remove_conin(); }, 7, 10 * SECOND, true},
        {"no timer, quiet", [](firmware& fw) { fw.fail("CreateEvent", 1, EFI_OUT_OF_RESOURCES); }, 4, 10 * SECOND, true},
        {"the key cannot be read", [](firmware& fw) { fw.push_key({0, u' '}); fw.fail("ConIn.ReadKeyStroke", 1, EFI_DEVICE_ERROR); },
         7, 10 * SECOND, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        firmware fw;
        stub_run::reset_stub_cells(fw);
        // Mode 1 is current, which puts the star on the second line of the list.
        fake_graphics_output gop(fw, modes, 1, 0x40000000);
        gop.fail_query_of(4);
        row.arrange(fw);
        parse_video_request("list");
        log_threshold = row.threshold;
        display_info* info = alloc_display_info();
        ASSERT_EQ(configure_display(info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 4), EFI_SUCCESS);
        EXPECT_EQ(fw.conout_utf8(), std::string(MODE_LIST) + (row.stalled ? unreadable : ""));
        EXPECT_EQ(fw.now(), row.clock);
        const auto stalls = fw.calls_of("Stall");
        // A Stall after a successful key or a plain time-out would lengthen the pause, so the
        // count is checked in each row.
        ASSERT_EQ(stalls.size(), row.stalled ? 1u : 0u);
        if (row.stalled)
            EXPECT_EQ(stalls[0].args[0], 10000000u);
        EXPECT_TRUE(fw.calls_of("GOP.SetMode").empty());
        EXPECT_EQ(gop.current_mode(), 1u);
        // The record is still filled in after listing, from the unchanged mode 1.
        EXPECT_EQ(info->width, 800u);
        EXPECT_EQ(fw.open_events(), 0u);
        EXPECT_EQ(fw.pool_block_count(), 1u);
        free_display_info(info);
        video_request = {};
    }
    // The threshold is global, and the last row's value should not decide what later tests print.
    log_threshold = 7;
}

// --- whole boots -------------------------------------------------------------------------------

std::vector<mode_info> two_modes()
{
    return {mode(640, 480, PixelBlueGreenRedReserved8BitPerColor),
            mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor)};
}

// Whole boots also hold pool blocks of other types, so the record is recognised by its memory type
// and not by the total number of blocks.
size_t runtime_data_blocks(const firmware& fw)
{
    size_t n = 0;
    // The comparison yields 0 or 1, so adding it counts the matching blocks.
    for (const auto& p : fw.pool_blocks())
        n += p.type == EfiRuntimeServicesData;
    return n;
}

// The simulated processor state and the kernel size are globals of the test runner; setting them
// before each test keeps one boot from starting with what another left.
struct DisplayBoot : ::testing::Test {
    void SetUp() override
    {
        stub_run::registers = stub_run::cpu{};
        stub_run::kernel_size = 0x600000;
    }
};

// The successful case from the command line to the handover: the request takes effect, and the
// record is still published and allocated when the kernel gets control.
TEST_F(DisplayBoot, TheRecordStaysPublishedForTheKernel)
{
    firmware fw;
    fake_graphics_output gop(fw, two_modes(), 0, 0x50000000, true);
    fw.set_load_options(u"console=ttyAMA0 video=efifb:auto");
    const stub_run::result r = stub_run::run_entry();
    ASSERT_TRUE(r.handed_over) << fw.conout_utf8();
    const auto* info = static_cast<const display_info*>(fw.config_table(display_info_table_guid));
    ASSERT_NE(info, nullptr);
    // A table entry alone could point at freed memory, so the block behind it is checked as well.
    EXPECT_TRUE(fw.holds_pool(info));
    EXPECT_EQ(runtime_data_blocks(fw), 1u);
    EXPECT_EQ(info->width, 1024u);
    EXPECT_EQ(info->framebuffer_low, 0x50000000u);
    EXPECT_EQ(gop.current_mode(), 1u);
    // The display step comes before the kernel's place is chosen.
    EXPECT_LT(fw.call_indices("GOP.SetMode").at(0), fw.call_indices("AllocatePages").at(0));
}

// Without a graphics output the step must end at the size query, before the record is allocated,
// and a requested list is not printed.
TEST_F(DisplayBoot, NoGraphicsOutputAllocatesNothing)
{
    firmware fw;
    fw.set_load_options(u"console=ttyAMA0 video=efifb:list");
    const stub_run::result r = stub_run::run_entry();
    ASSERT_TRUE(r.handed_over) << fw.conout_utf8();
    const auto queries = fw.calls_of("LocateHandle");
    ASSERT_FALSE(queries.empty());
    // Size and buffer are both zero: the call only asks how much room the handles need, and
    // EFI_NOT_FOUND answers that there are none.
    EXPECT_EQ(queries[0].args[3], 0u) << "a size query";
    EXPECT_EQ(queries[0].args[4], 0u);
    EXPECT_EQ(queries[0].status, EFI_NOT_FOUND);
    // Looks at the requests and not at the blocks left over, so a record that was allocated and
    // freed again would be noticed.
    for (const auto& c : fw.calls_of("AllocatePool"))
        EXPECT_NE(c.args[0], EfiRuntimeServicesData);
    EXPECT_EQ(fw.config_table(display_info_table_guid), nullptr);
    EXPECT_EQ(fw.conout_utf8().find("graphics modes"), std::string::npos);
}

// Here handles exist, so the record is allocated before the search finds that neither output is
// usable. It then has to be withdrawn and freed without stopping the boot.
TEST_F(DisplayBoot, OnlyBltOutputsLeaveNoRecordAndTheBootGoesOn)
{
    firmware fw;
    fake_graphics_output a(fw, {mode(1024, 768, PixelBltOnly)}, 0, 0, true);
    fake_graphics_output b(fw, {mode(800, 600, PixelBltOnly)}, 0, 0);
    fw.set_load_options(u"console=ttyAMA0 video=efifb:list");
    const stub_run::result r = stub_run::run_entry();
    ASSERT_TRUE(r.handed_over) << fw.conout_utf8();
    EXPECT_EQ(fw.config_table(display_info_table_guid), nullptr);
    EXPECT_EQ(runtime_data_blocks(fw), 0u);
    const auto allocs = fw.calls_of("AllocatePool");
    // The allocation must have happened, otherwise the absent record would show only that the step
    // was skipped and not that it cleaned up.
    EXPECT_TRUE(std::any_of(allocs.begin(), allocs.end(), [](const fake_uefi::call_record& c) {
        return c.args[0] == EfiRuntimeServicesData;
    })) << "it was allocated";
    // The list belongs to a chosen output, so with none chosen it does not appear even though it
    // was asked for.
    EXPECT_EQ(fw.conout_utf8().find("graphics modes"), std::string::npos);
    EXPECT_TRUE(fw.problems().empty());
}

// Every failure of the boot before the exit withdraws the record and frees it, after what was
// obtained later and before the command line; after a failed ExitBootServices it stays.
TEST_F(DisplayBoot, FailuresWithdrawAndFreeTheRecordUntilTheExit)
{
    // The call numbers count from the start of the boot: the fourth AllocatePool is the record and
    // the fifth the handle list. The first three rows fail inside the display step, which costs
    // the record but not the boot. The later ones end the boot, and only the ExitBootServices row
    // leaves the record in place.
    const struct {
        const char* what;
        std::function<void(firmware&)> arrange;
        bool handed_over;
        bool stays;
        bool published = true;   // and so withdrawn before it is freed
    } rows[] = {
        {"the record's pool", [](firmware& fw) { fw.fail("AllocatePool", 4, EFI_OUT_OF_RESOURCES); }, true, false},
        {"its publication", [](firmware& fw) { fw.fail("InstallConfigurationTable", 2, EFI_OUT_OF_RESOURCES); },
         true, false, false},
        {"the handle list", [](firmware& fw) { fw.fail("AllocatePool", 5, EFI_OUT_OF_RESOURCES); }, true, false},
        {"placement", [](firmware& fw) { fw.set_memory_map({{EfiConventionalMemory, fw.arena_base(), 8192}}); },
         false, false},
        {"the new tree", [](firmware& fw) { fw.fail("AllocatePages", 2, EFI_OUT_OF_RESOURCES); }, false, false},
        {"the first memory map", [](firmware& fw) { fw.fail("GetMemoryMap", 2, EFI_DEVICE_ERROR); }, false, false},
        {"ExitBootServices", [](firmware& fw) { fw.fail("ExitBootServices", 1, EFI_DEVICE_ERROR); }, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        firmware fw;
        fake_graphics_output gop(fw, two_modes(), 0, 0x50000000);
        fw.set_load_options(u"quiet video=efifb:mode=1");
        // The fixture's set-up runs once for the test, so each row has to clear the processor
        // state itself.
        stub_run::registers = stub_run::cpu{};
        row.arrange(fw);
        const stub_run::result r = stub_run::run_entry();
        EXPECT_EQ(r.handed_over, row.handed_over) << fw.conout_utf8();
        EXPECT_TRUE(fw.problems().empty());
        const void* table = fw.config_table(display_info_table_guid);
        EXPECT_EQ(runtime_data_blocks(fw), row.stays ? 1u : 0u);
        // Together with the block count this excludes both half-done states: an entry whose memory
        // is gone, and memory that no entry refers to.
        EXPECT_EQ(table != nullptr, row.stays);
        if (table != nullptr)
            EXPECT_TRUE(fw.holds_pool(table));

        // When the record was published and is given back: withdrawn, then freed.
        const auto allocs = fw.calls_of("AllocatePool");
        // A refused allocation does not match because of its status, so the row in which the
        // record's pool fails finds nothing here and ends at the check below.
        const auto record = std::find_if(allocs.begin(), allocs.end(), [](const fake_uefi::call_record& c) {
            return c.args[0] == EfiRuntimeServicesData && c.status == EFI_SUCCESS;
        });
        if (record == allocs.end() || row.stays)
            continue;
        // The last recorded argument is the address that the allocation handed out, which
        // identifies the matching FreePool.
        const uint64_t block = record->args.back();
        // Index 0 means "not seen". That is unambiguous for the record's FreePool, since its
        // allocation comes earlier in the same list.
        size_t withdrawn = 0, freed = 0, line_freed = 0;
        const auto& calls = fw.calls();
        for (size_t i = 0; i < calls.size(); ++i) {
            // Installing a null table pointer is how a configuration table entry is removed.
            if (calls[i].service == "InstallConfigurationTable" && calls[i].args[1] == 0)
                withdrawn = i;
            if (calls[i].service == "FreePool" && calls[i].args[0] == block)
                freed = i;
        }
        if (!row.handed_over) {
            // The command line is the last thing given back.
            for (size_t i = 0; i < calls.size(); ++i)
                if (calls[i].service == "FreePool")
                    line_freed = i;
            // The last FreePool of a failed boot must be a later call than the record's, which
            // keeps the order of release the reverse of the order of acquisition.
            EXPECT_LT(freed, line_freed);
        }
        EXPECT_NE(freed, 0u);
        if (row.published) {
            EXPECT_NE(withdrawn, 0u);
            // Withdrawal has to precede the release, as in the direct test of the record, but here
            // it is checked on the boot's own clean-up path.
            EXPECT_LT(withdrawn, freed);
        } else {
            // When publication failed there is no entry to remove, so the block is freed without a
            // removal call anywhere in the boot.
            EXPECT_EQ(withdrawn, 0u);
        }
    }
}

}  // namespace
