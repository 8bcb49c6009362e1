// Sweeps over small streams: every single-byte change and every truncation is decoded into an
// output of exactly the expected size with poisoned guard bytes around it and from an input
// allocation of exactly the stream's size. Nothing may be written outside the output or read
// outside the input (ASan), the heap must come back whole, and no case may report success with
// output that differs from the original.

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstring>
#include <memory>

#include "korva/heap.h"
#include "korva/unpack.h"
#include "xz_support.h"

using namespace xz_test;

namespace {

struct sweep_stream {
    const char* name;
    const char* args;
    bool check_none;
};

const sweep_stream streams[] = {
    {"Crc32", "--format=xz --check=crc32 --lzma2=preset=6,dict=4KiB", false},
    {"Crc32Arm", "--format=xz --check=crc32 --arm --lzma2=preset=6,dict=4KiB", false},
    {"None", "--format=xz --check=none --lzma2=preset=6,dict=4KiB", true},
    {"NoneArm", "--format=xz --check=none --arm --lzma2=preset=6,dict=4KiB", true},
};

bytes original()
{
    bytes b = text_like(900, 51);
    append(b, arm_like(900, 52));
    return b;
}

alignas(16) uint8_t heap_window[0x10000];
int calls = 0;
const char* last_message = nullptr;

void count_message(const char* message)
{
    ++calls;
    last_message = message;
}

constexpr uint32_t GUARD = 64;

// Decodes stream[0, n) with reused, guarded buffers.
struct sweeper {
    explicit sweeper(size_t out_size) : out_size(out_size), out(new uint8_t[out_size + 2 * GUARD])
    {
        std::memset(out.get(), 0xA5, out_size + 2 * GUARD);
        ASAN_POISON_MEMORY_REGION(out.get(), GUARD);
        ASAN_POISON_MEMORY_REGION(out.get() + GUARD + out_size, GUARD);
    }
    ~sweeper() { ASAN_UNPOISON_MEMORY_REGION(out.get(), out_size + 2 * GUARD); }

    int32_t run(const uint8_t* input, size_t n)
    {
        heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap_window));
        heap_end = heap_start + sizeof heap_window;
        heap_cursor = 0;
        heap_live_count = 0;
        calls = 0;
        const int32_t r = xz_decode_buffer(input, static_cast<uint32_t>(n), out.get() + GUARD,
                                           static_cast<uint32_t>(out_size), count_message);
        EXPECT_EQ(heap_live_count, 0);
        EXPECT_EQ(calls, r == 0 ? 0 : 1);
        return r;
    }
    bool output_is(const bytes& expected) const
    {
        return std::memcmp(out.get() + GUARD, expected.data(), out_size) == 0;
    }
    bool guards_intact()
    {
        ASAN_UNPOISON_MEMORY_REGION(out.get(), out_size + 2 * GUARD);
        bool ok = true;
        for (uint32_t i = 0; i < GUARD; ++i)
            ok = ok && out[i] == 0xA5 && out[GUARD + out_size + i] == 0xA5;
        ASAN_POISON_MEMORY_REGION(out.get(), GUARD);
        ASAN_POISON_MEMORY_REGION(out.get() + GUARD + out_size, GUARD);
        return ok;
    }

    size_t out_size;
    std::unique_ptr<uint8_t[]> out;
};

struct Sweep : ::testing::TestWithParam<sweep_stream> {};

TEST_P(Sweep, EverySingleByteChange)
{
    const bytes data = original();
    const bytes stream = xz_tool(data, GetParam().args);
    ASSERT_LT(stream.size(), 1500u);
    sweeper s(data.size());
    std::unique_ptr<uint8_t[]> input(new uint8_t[stream.size()]);
    std::memcpy(input.get(), stream.data(), stream.size());
    ASSERT_EQ(s.run(input.get(), stream.size()), 0);
    ASSERT_TRUE(s.output_is(data));

    size_t cases = 0, accepted = 0, undetectable = 0;
    for (size_t at = 0; at < stream.size(); ++at) {
        for (unsigned v = 0; v < 256; ++v) {
            if (v == stream[at])
                continue;
            input[at] = static_cast<uint8_t>(v);
            const int32_t r = s.run(input.get(), stream.size());
            ++cases;
            if (r == 0) {
                ++accepted;
                if (s.output_is(data))
                    continue;
                // Without a Check nothing protects the LZMA data itself: a change can decode
                // to other output that passes every test of the format. Then xz must read it
                // the same way; with a CRC32 Check it must never happen.
                ASSERT_TRUE(GetParam().check_none) << "byte " << at << " = " << v;
                const bytes mutated(input.get(), input.get() + stream.size());
                const bytes reference = xz_tool(mutated, "--decompress --format=xz");
                ASSERT_TRUE(reference.size() == data.size() && s.output_is(reference))
                    << "byte " << at << " = " << v << " decoded unlike xz";
                ++undetectable;
            }
        }
        input[at] = stream[at];
        ASSERT_TRUE(s.guards_intact()) << "byte " << at;
    }
    RecordProperty("cases", static_cast<int>(cases));
    std::printf("%zu single-byte changes of a %zu-byte stream: %zu accepted, %zu of them with "
                "other output that xz gives too\n",
                cases, stream.size(), accepted, undetectable);
}

TEST_P(Sweep, EveryTruncation)
{
    const bytes data = original();
    const bytes stream = xz_tool(data, GetParam().args);
    sweeper s(data.size());
    for (size_t n = 0; n < stream.size(); ++n) {
        std::unique_ptr<uint8_t[]> input(new uint8_t[n]);
        std::memcpy(input.get(), stream.data(), n);
        ASSERT_EQ(s.run(input.get(), n), -1) << n;
        ASSERT_STREQ(last_message, msg_corrupt) << n;
    }
    EXPECT_TRUE(s.guards_intact());
    std::printf("%zu truncations\n", stream.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, Sweep, ::testing::ValuesIn(streams),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
