// xz_decode_buffer against streams made by the real xz tool, the output bounds, the messages
// and the heap accounting.

#include <gtest/gtest.h>

#include <functional>

#include "korva/heap.h"
#include "korva/unpack.h"
#include "xz_decoder.h"
#include "xz_support.h"

using namespace xz_test;

namespace {

// Success also means that the heap is as before: no block live and the cursor back at its start.
void expect_clean_success(const decoded& d, const bytes& original)
{
    EXPECT_EQ(d.result, 0);
    EXPECT_TRUE(d.messages.empty()) << d.messages.front();
    EXPECT_TRUE(d.output == original) << "output differs from the original";
    EXPECT_TRUE(d.guards_intact);
    EXPECT_EQ(d.live_count_after, 0);
    EXPECT_EQ(d.cursor_after, heap_start);
}

// One failure gives one message. The callback must find the decoder's blocks already released,
// since its caller may not return from it.
void expect_failure(const decoded& d, const char* message)
{
    EXPECT_EQ(d.result, -1);
    // A failed ASSERT leaves this helper only, not the calling test, so a loop over several cases
    // goes on.
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0], message);
    EXPECT_EQ(d.live_count_in_callback, 0) << "callback ran before the blocks were released";
    EXPECT_EQ(d.live_count_after, 0);
    EXPECT_TRUE(d.guards_intact);
}

// The arguments go behind --format=xz. The data comes from a function so that nothing is generated
// until the case runs.
struct tool_case {
    const char* name;
    std::function<bytes()> data;
    const char* args;
};

// Adds up to 530006 bytes, which --block-size=100000 cuts into six Blocks. The kinds of data
// change inside Blocks, and the last Block has 30006 bytes, leaving two after its last whole ARM
// word.
bytes mixed()
{
    bytes b = text_like(70000, 3);
    append(b, random_bytes(70001, 4));
    append(b, arm_like(90002, 5));
    append(b, long_runs(300003));
    return b;
}

// The odd Block sizes matter most together with --arm. 30002 bytes are 7500 words and two bytes
// that stay unconverted, and Blocks of 3 bytes hold no whole word at all.
const tool_case tool_cases[] = {
    {"Crc32Preset6", [] { return text_like(200000); }, "--check=crc32 -6"},
    {"NonePreset6", [] { return text_like(200000); }, "--check=none -6"},
    {"ArmCrc32", [] { return arm_like(300000); }, "--check=crc32 --arm --lzma2=preset=6"},
    {"ArmNone", [] { return arm_like(300000); }, "--check=none --arm --lzma2=preset=6"},
    {"Preset0", [] { return text_like(200000, 2); }, "--check=crc32 -0"},
    {"Preset9e", [] { return text_like(200000, 2); }, "--check=crc32 -9e"},
    {"ArmPreset9eAsTheImage", [] { return arm_like(400000, 2); },
     "--check=crc32 --arm --lzma2=preset=9e"},
    {"Lc0Lp4Pb4", [] { return arm_like(200000, 3); },
     "--check=crc32 --lzma2=preset=6,lc=0,lp=4,pb=4"},
    {"Lc4Lp0", [] { return text_like(200000, 4); }, "--check=crc32 --lzma2=preset=6,lc=4,lp=0"},
    {"Pb0", [] { return text_like(200000, 5); }, "--check=crc32 --lzma2=preset=6,pb=0"},
    {"Dict4KiB", [] { return text_like(200000, 6); }, "--check=crc32 --lzma2=preset=6,dict=4KiB"},
    {"BlockSize", [] { return text_like(200000, 7); }, "--check=crc32 --block-size=30000"},
    {"BlockSizeArm", [] { return arm_like(200000, 7); },
     "--check=crc32 --block-size=30002 --arm --lzma2=preset=6"},
    {"BlockList", [] { return text_like(200000, 8); },
     "--check=none --block-list=1,4099,70001,3,100000"},
    {"BlockListArm", [] { return arm_like(200000, 8); },
     "--check=crc32 --block-list=6,4097,50001,3,100000 --arm --lzma2=preset=6"},
    {"Incompressible", [] { return random_bytes(200000); }, "--check=crc32 -6"},
    {"IncompressibleArm", [] { return random_bytes(150000, 9); },
     "--check=none --arm --lzma2=preset=6"},
    {"LongRuns", [] { return long_runs(1 << 20); }, "--check=crc32 -6"},
    {"Mixed", mixed, "--check=crc32 --block-size=100000 --arm --lzma2=preset=6"},
    {"EmptyInput", [] { return bytes{}; }, "--check=crc32"},
    {"EmptyInputNone", [] { return bytes{}; }, "--check=none"},
};

struct XzTool : ::testing::TestWithParam<tool_case> {};

TEST_P(XzTool, DecodesToTheOriginal)
{
    const bytes original = GetParam().data();
    const bytes stream = xz_tool(original, std::string("--format=xz ") + GetParam().args);
    // Even empty input gives a stream with header, Index and footer, so no output at all means
    // that the tool failed.
    ASSERT_FALSE(stream.empty());
    expect_clean_success(decode(stream, static_cast<uint32_t>(original.size())), original);
}

INSTANTIATE_TEST_SUITE_P(Streams, XzTool, ::testing::ValuesIn(tool_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XzFrontEnd, BytesBehindTheFooterAreNeverRead)
{
    const bytes first = text_like(5000, 1);
    const bytes stream = xz_tool(first, "--format=xz --check=crc32");
    // The word in the third tail is 0x1388, the 5000 bytes of the output in little-endian order.
    // Each tail could be taken for something worth reading by a decoder that went on after the
    // footer.
    struct {
        const char* what;
        bytes tail;
    } cases[] = {
        {"Stream Padding", bytes(8, 0)},
        {"trailing bytes", {'j', 'u', 'n', 'k'}},
        {"the unpacked-size word", {0x88, 0x13, 0x00, 0x00}},
        {"a second stream", xz_tool(text_like(100, 2), "--format=xz --check=crc32")},
    };
    for (const auto& c : cases) {
        bytes input = stream;
        append(input, c.tail);
        // The tail is poisoned: a read of it is an ASan error.
        const decoded d = decode_poisoned_tail(input, 5000, stream.size());
        SCOPED_TRACE(c.what);
        expect_clean_success(d, first);
    }
}

TEST(XzFrontEnd, UnsupportedChecksGiveTheSettingsMessage)
{
    // Both streams are intact, so the refusal has to come from the check id and must not be
    // reported as damage.
    for (const char* check : {"crc64", "sha256"}) {
        const bytes stream = xz_tool(text_like(1000), std::string("--format=xz --check=") + check);
        SCOPED_TRACE(check);
        expect_failure(decode(stream, 1000), msg_unsupported);
    }
}

TEST(XzFrontEnd, OutputIsBoundedByTheGivenSize)
{
    // A stream that unpacks to more than the room stops at the room's end, through every kind
    // of data: LZMA chunks, matches, uncompressed chunks, converted Blocks.
    struct {
        const char* what;
        bytes data;
        const char* args;
    } cases[] = {
        {"LZMA", text_like(100000), "--format=xz --check=crc32"},
        {"long match", long_runs(300000), "--format=xz --check=none"},
        {"uncompressed chunks", random_bytes(100000), "--format=xz --check=crc32"},
        {"ARM", arm_like(100000), "--format=xz --check=crc32 --arm --lzma2=preset=6"},
        {"several Blocks", text_like(100000), "--format=xz --check=crc32 --block-size=10000"},
    };
    for (const auto& c : cases) {
        const bytes stream = xz_tool(c.data, c.args);
        const uint32_t size = static_cast<uint32_t>(c.data.size());
        // The rooms run from none at all to one byte too few. Five short and one short stop the
        // decoder close to the end, where a copy in larger steps could run over.
        for (uint32_t room : {0u, 1u, size / 2, size - 5, size - 1}) {
            SCOPED_TRACE(std::string(c.what) + " into " + std::to_string(room));
            const decoded d = decode(stream, room);
            expect_failure(d, msg_corrupt);
            // What was written before the stop must be the beginning of the original. The ARM case
            // is left out, since its bytes may still be unconverted when decoding stops.
            EXPECT_TRUE(std::equal(d.output.begin(), d.output.end(), c.data.begin()) ||
                        std::string(c.what) == "ARM")
                << "the bytes written are not the stream's start";
        }
    }
}

TEST(XzFrontEnd, OutputShorterThanTheGivenSizeFails)
{
    const bytes data = text_like(20000);
    const bytes stream = xz_tool(data, "--format=xz --check=crc32");
    // One byte too many already fails: the size given is an exact size and not just an upper
    // limit.
    expect_failure(decode(stream, 20001), msg_corrupt);
    expect_failure(decode(stream, 0x100000), msg_corrupt);

    // A stream with no Block fills only an empty output.
    const bytes empty = xz_tool({}, "--format=xz --check=crc32");
    expect_clean_success(decode(empty, 0), {});
    expect_failure(decode(empty, 1), msg_corrupt);
}

TEST(XzFrontEnd, NullInputIsTruncatedInputAndLeavesTheHeapAsItWas)
{
    // Static, so that the lambda below can reach it without a capture. Static data also outlives a
    // test run, hence the clear().
    static std::vector<std::string> messages;
    messages.clear();
    alignas(4) static uint8_t window[0x10000];
    // The heap bounds are 32-bit addresses, so this relies on the window lying below 4 GiB.
    heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
    heap_end = heap_start + sizeof window;
    // A cursor of 0 stands for a heap not used yet. The last check expects it at heap_start, so
    // the call sets it even though it fails.
    heap_cursor = 0;
    heap_live_count = 0;
    uint8_t dst[16];
    // The size claims 4096 bytes behind the null pointer; none of them may be read.
    EXPECT_EQ(xz_decode_buffer(nullptr, 4096, dst, sizeof dst,
                               [](const char* m) { messages.emplace_back(m); }),
              -1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], msg_corrupt);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_cursor, heap_start);
}

TEST(XzFrontEnd, HeapExhaustionReleasesWhatWasTaken)
{
    const bytes stream = xz_tool(text_like(1000), "--format=xz --check=crc32");
    // Each block takes its size rounded up to a multiple of four, so 5 bytes would count as 8. The
    // sums below depend on the decoder taking the three blocks in this order.
    const uint32_t stream_state = (sizeof(xz_stream_decoder) + 3) & ~3u;
    const uint32_t converter = (sizeof(bcj_state) + 3) & ~3u;
    const uint32_t lzma2 = (sizeof(lzma2_state) + 3) & ~3u;
    EXPECT_LT(stream_state + converter + lzma2, 30u * 1024u);
    // Blocks already live take 16 bytes each ahead of the decoder's.
    for (int32_t live : {0, 2}) {
        const uint32_t before = 16u * static_cast<uint32_t>(live);
        // The window's last byte is never handed out: "+ 1" gives room for exactly the blocks
        // before it.
        for (uint32_t heap : {before + 1, before + stream_state + 1,
                              before + stream_state + converter + 1,
                              before + stream_state + converter + lzma2}) {
            SCOPED_TRACE("heap " + std::to_string(heap) + ", live " + std::to_string(live));
            const decoded d = decode_with_heap(stream, 1000, heap, live);
            EXPECT_EQ(d.result, -1);
            ASSERT_EQ(d.messages.size(), 1u);
            EXPECT_EQ(d.messages[0], msg_memory);
            // The blocks that were live before the call must survive it; only the decoder's own
            // are given back.
            EXPECT_EQ(d.live_count_in_callback, live);
            EXPECT_EQ(d.live_count_after, live);
        }
        // With the one byte more the same stream decodes, which shows that the sizes above are
        // exact.
        const decoded ok =
            decode_with_heap(stream, 1000, before + stream_state + converter + lzma2 + 1, live);
        EXPECT_EQ(ok.result, 0);
        EXPECT_EQ(ok.live_count_after, live);
    }
}

TEST(XzFrontEnd, MagicBytesAreJudgedOnlyOnAWholeStreamHeader)
{
    bytes wrong = stream_header(1);
    // The first magic byte is 0xFD, so this changes one byte and keeps all twelve.
    wrong[0] = 0xFE;
    expect_failure(decode(wrong, 0), msg_not_xz);
    // Round brackets give forty times 'a'; braces would make a list of two bytes.
    bytes plain_text(40, 'a');
    expect_failure(decode(plain_text, 0), msg_not_xz);
    // Eleven bytes, magic wrong or right: the header is not complete.
    expect_failure(decode(bytes(wrong.begin(), wrong.begin() + 11), 0), msg_corrupt);
    const bytes good = stream_header(1);
    expect_failure(decode(bytes(good.begin(), good.begin() + 11), 0), msg_corrupt);
    expect_failure(decode({}, 0), msg_corrupt);
}

TEST(XzFrontEnd, Crc32TableIsBuiltByEveryCall)
{
    // The junk shows whether the table is really written again. Empty input is enough, so the
    // build must come before the input is looked at.
    for (auto& entry : crc32_lookup)
        entry = 0xDEADBEEFu;
    decode({}, 0);
    // Entry 128 is the polynomial itself, because its single set bit is shifted out last.
    EXPECT_EQ(crc32_lookup[0], 0u);
    EXPECT_EQ(crc32_lookup[1], 0x77073096u);
    EXPECT_EQ(crc32_lookup[128], 0xEDB88320u);
    EXPECT_EQ(crc32_lookup[255], 0x2D02EF8Du);
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(crc32_update(0, abc, 3), 0x352441C2u);
    // Split as one byte and two, the CRC must be that of all three, and zero bytes leave it
    // unchanged.
    EXPECT_EQ(crc32_update(crc32_update(0, abc, 1), abc + 1, 2), 0x352441C2u);
    EXPECT_EQ(crc32_update(0x12345678u, abc, 0), 0x12345678u);
}

}  // namespace
