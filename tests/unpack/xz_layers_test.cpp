// The inner layers driven directly: the integer reader, the ARM conversion rule, the LZMA2 layer
// with its input in pieces (the only way its top-up, direct and stash paths all run), and the
// whole stream layer in the repeated-call modes with input and output in pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "korva/heap.h"
#include "xz_decoder.h"
#include "xz_support.h"

using namespace xz_test;

namespace {

TEST(MultibyteInteger, ShortestFormOfAtMostNineBytes)
{
    // Each byte carries seven bits, lowest first, and its top bit says that more follow: 0x80 0x01
    // is 0 + (1 << 7) = 128. Nine bytes hold 63 bits, so a tenth is refused. A last byte of zero
    // is refused too, as the integer had a shorter form.
    struct {
        bytes in;
        xz_outcome result;
        uint64_t value;
    } cases[] = {
        {{0x00}, xzr_finished, 0},
        {{0x7F}, xzr_finished, 127},
        {{0x80, 0x01}, xzr_finished, 128},
        {{0xFF, 0xFF, 0x03}, xzr_finished, 0xFFFF},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, xzr_finished, 0xFFFFFFFFu},
        {{0x80, 0x80, 0x80, 0x80, 0x10}, xzr_finished, 1ull << 32},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, xzr_finished, (1ull << 63) - 1},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, xzr_corrupt, 0},
        {{0x80, 0x00}, xzr_corrupt, 0},
        {{0xFF, 0x80, 0x00}, xzr_corrupt, 0},
        {{0x80}, xzr_more, 0},
        {{}, xzr_more, 0},
    };
    // make_unique clears the whole state, so the reader starts without leftovers.
    auto s = std::make_unique<xz_stream_decoder>();
    for (const auto& c : cases) {
        // field_pos keeps the reader's place between calls. A finished integer sets it back to 0,
        // but the cases that end early or in error do not have to, so each starts from 0 here.
        s->field_pos = 0;
        uint32_t pos = 0;
        const xz_outcome r =
            read_multibyte_integer(s.get(), c.in.data(), &pos, static_cast<uint32_t>(c.in.size()));
        EXPECT_EQ(r, c.result) << ::testing::PrintToString(c.in);
        // The value and the position are compared only for a finished integer; for the other
        // results the table has no meaningful value.
        if (r == xzr_finished) {
            EXPECT_EQ(s->integer_value.get(), c.value);
            EXPECT_EQ(pos, c.in.size());
            EXPECT_EQ(s->field_pos, 0u);
        }
    }

    // An integer cut anywhere resumes where it stopped.
    const bytes whole = multibyte(0x0123456789ABCDEFull >> 1);
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        s->field_pos = 0;
        uint32_t pos = 0;
        const bytes first(whole.begin(), whole.begin() + cut);
        const bytes rest(whole.begin() + cut, whole.end());
        xz_outcome r = read_multibyte_integer(s.get(), first.data(), &pos,
                                              static_cast<uint32_t>(first.size()));
        if (cut < whole.size()) {
            EXPECT_EQ(r, xzr_more);
            // The position counts within the buffer passed in, so it starts again with the second
            // one. The bits already read are in the state.
            pos = 0;
            r = read_multibyte_integer(s.get(), rest.data(), &pos,
                                       static_cast<uint32_t>(rest.size()));
        }
        EXPECT_EQ(r, xzr_finished);
        EXPECT_EQ(s->integer_value.get(), 0x0123456789ABCDEFull >> 1);
    }
}

TEST(ArmBranches, TargetsBecomeOffsetsAgain)
{
    // In the first case the word holds 0x1000, which times 4 is the target 0x4000. Less the
    // position 0x100 and the 8 bytes by which the ARM program counter runs ahead that is 0x3EF8,
    // and divided by 4 it is 0xFBE. Only words with the top byte 0xEB change.
    struct {
        uint32_t offset;
        bytes in, out;
    } cases[] = {
        {0x100, {0x00, 0x10, 0x00, 0xEB}, {0xBE, 0x0F, 0x00, 0xEB}},
        {8, {0x00, 0x10, 0x00, 0xEB}, {0xFC, 0x0F, 0x00, 0xEB}},
        {0x1000, {0x10, 0x00, 0x00, 0xEB}, {0x0E, 0xFC, 0xFF, 0xEB}},  // wraps
        {0x100, {0x00, 0x10, 0x00, 0xEA}, {0x00, 0x10, 0x00, 0xEA}},  // B, not BL
        {0x100, {0x00, 0x10, 0x00, 0x0B}, {0x00, 0x10, 0x00, 0x0B}},  // BLEQ
        {0x100, {0x00, 0x10, 0x00, 0xFB}, {0x00, 0x10, 0x00, 0xFB}},  // BLX
    };
    bcj_state s{};
    for (const auto& c : cases) {
        bytes buf = c.in;
        s.stream_offset = c.offset;
        EXPECT_EQ(decode_arm_branches(&s, buf.data(), 4), 4u);
        EXPECT_EQ(buf, c.out) << std::hex << c.offset;
        // The conversion reads the stream offset but does not advance it; that is left to the
        // caller, who knows how many bytes were used.
        EXPECT_EQ(s.stream_offset, c.offset);
    }

    // Only whole words are covered; the position of each is counted from the buffer's start.
    bytes buf = {0x00, 0x10, 0x00, 0xEB, 0x00, 0x10, 0x00, 0xEB, 0x00, 0x10, 0xEB};
    // With 0xFC the second word stands at 0x100, so it must come out as in the first case above.
    // The three bytes at the end stay as they are, although the last is 0xEB.
    s.stream_offset = 0xFC;
    EXPECT_EQ(decode_arm_branches(&s, buf.data(), static_cast<uint32_t>(buf.size())), 8u);
    EXPECT_EQ(buf, (bytes{0xBF, 0x0F, 0x00, 0xEB, 0xBE, 0x0F, 0x00, 0xEB, 0x00, 0x10, 0xEB}));
    // Less than one word converts nothing and gives 0, so the caller has to keep the bytes until
    // more arrive.
    EXPECT_EQ(decode_arm_branches(&s, buf.data(), 3), 0u);
}

// The conversion rule word by word, as the format states it, for comparison.
void arm_branches_by_rule(bytes& buf, size_t from, size_t size, uint32_t offset)
{
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint8_t* w = &buf[from + i];
        if (w[3] != 0xEB)
            continue;
        // The low three bytes are a 24-bit count of words, hence the factor 4.
        const uint32_t v = (static_cast<uint32_t>(w[2]) << 16 | w[1] << 8 | w[0]) * 4;
        // The position is counted from the start of the converted range and not from the start of
        // the buffer. The subtraction may wrap, and the bits taken below are still right.
        const uint32_t d = v - (offset + static_cast<uint32_t>(i) + 8);
        // Shifts by 2, 10 and 18 divide by 4 and split the result into bytes. The top byte of the
        // word is not touched, so the instruction stays a BL.
        w[0] = static_cast<uint8_t>(d >> 2);
        w[1] = static_cast<uint8_t>(d >> 10);
        w[2] = static_cast<uint8_t>(d >> 18);
    }
}

TEST(ArmBranches, EveryWordOfTheFourWordStepsAndOfTheTail)
{
    // Words in groups of four and the 0 to 3 words after the last group; BLs in every place,
    // next to words whose top byte is not quite 0xEB, at every buffer alignment.
    bytes data = random_bytes(400, 71);
    for (size_t i = 3; i < data.size(); i += 4) {
        if (data[i] % 3 != 0)
            data[i] = 0xEB;
        else if (data[i] % 2 != 0)
            data[i] = 0xEA;
    }
    bcj_state s{};
    for (size_t align = 0; align < 4; ++align) {
        // 90 bytes are 22 words and two bytes over, so the sizes cover several groups of four with
        // each possible remainder.
        for (uint32_t size = 0; size <= 90; ++size) {
            // The last offset makes the position wrap to 0 at the fifth word, so the sum has to be
            // taken in 32 bits.
            for (uint32_t offset : {0u, 0x104u, 0xFFFFFFF0u}) {
                bytes got = data, want = data;
                s.stream_offset = offset;
                EXPECT_EQ(decode_arm_branches(&s, got.data() + align, size), size & ~3u);
                arm_branches_by_rule(want, align, size, offset);
                // The whole buffers are compared, so a write before the aligned start or behind
                // the last whole word shows as well.
                ASSERT_TRUE(got == want) << "size " << size << " alignment " << align
                                         << " offset " << offset;
            }
        }
    }
}

TEST(Crc32, EveryAlignmentTailAndLengthOfHalvesMatchTheBitwiseCrc)
{
    // The lookup CRC needs its tables first; in the decoder the entry function builds them, which
    // this test does not call.
    crc32_lookup_build();
    const bytes data = random_bytes(300000, 61);
    // Every start alignment with every head and tail around the word steps; then lengths
    // around the one from which the data goes in two halves side by side, with halves of each
    // remainder modulo 8.
    std::vector<uint32_t> lengths;
    for (uint32_t n = 0; n <= 40; ++n)
        lengths.push_back(n);
    // The nineteen lengths around 65536 cover both sides of the switch and each remainder modulo
    // 8.
    for (uint32_t n = 65536 - 9; n <= 65536 + 9; ++n)
        lengths.push_back(n);
    for (uint32_t n : {255u, 8191u, 8192u, 8193u, 16383u, 16384u, 16385u, 24583u, 70000u, 131071u,
                       131072u, 131075u, 299990u})
        lengths.push_back(n);
    for (uint32_t n : lengths) {
        for (uint32_t start = 0; start < 8; ++start) {
            // Keeps a long length with a late start inside the data. The longest, 299990, still
            // fits at start 7.
            if (start + n > data.size())
                continue;
            ASSERT_EQ(crc32_update(0, data.data() + start, n), crc32(data.data() + start, n))
                << n << " from " << start;
            // Continued from an earlier CRC.
            ASSERT_EQ(crc32_update(0xCAFEF00Du, data.data() + start, n),
                      crc32(data.data() + start, n, 0xCAFEF00Du))
                << n << " from " << start;
        }
    }

    // Every byte value in every place of a word: each entry of each table is used.
    bytes all(1024 + 4);
    // Byte j of word k becomes 5k + j modulo 256; bytes 4 to 7 are 5, 6, 7 and 8. As 5 is odd, 256
    // words put every value once into each of the four places when read from the start.
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i * 5 / 4 + i / 1024);
    for (uint32_t start = 0; start < 4; ++start)
        EXPECT_EQ(crc32_update(0, all.data() + start, 1024), crc32(all.data() + start, 1024));
}

TEST(MatchCopy, EveryShortDistanceLengthAndAlignment)
{
    // Distances below four repeat what was just written; multiples of four go in words once
    // the output is aligned; the others four bytes at a time. Nothing outside the n bytes
    // changes.
    const bytes data = random_bytes(1024, 81);
    std::vector<uint32_t> distances;
    for (uint32_t d = 1; d <= 13; ++d)
        distances.push_back(d);
    for (uint32_t d : {16u, 20u, 63u, 64u, 300u})
        distances.push_back(d);
    for (uint32_t d : distances) {
        // The lengths go one by one up to 40, then in steps of 29 up to 272, so the short heads
        // and tails are all covered and the long copies are sampled.
        for (uint32_t n = 1; n <= 273; n += n < 40 ? 1 : 29) {
            for (uint32_t align = 0; align < 4; ++align) {
                alignas(16) uint8_t got[1024];
                std::copy(data.begin(), data.end(), got);
                bytes want = data;
                // Leaves room on both sides: the furthest source begins at 20, and the longest
                // copy ends before 596 of 1024 bytes.
                const uint32_t at = 320 + align;
                match_copy(got + at, got + at - d, n);
                // Copying byte by byte defines the result when source and target overlap: at
                // distance 1 the last byte is repeated n times.
                for (uint32_t i = 0; i < n; ++i)
                    want[at + i] = want[at + i - d];
                ASSERT_TRUE(std::equal(want.begin(), want.end(), got))
                    << "distance " << d << " length " << n << " alignment " << align;
            }
        }
    }
}

// ---- The LZMA2 layer with its input in pieces ----

struct lzma2_run {
    decode_mode mode;
    uint32_t window_size;  // repeated-call mode: the ring
    // The pieces are upper limits on what is offered. Bytes the decoder leaves unread are offered
    // again at the start of the next piece.
    std::vector<size_t> pieces;       // input piece sizes; the rest goes in one last piece
    std::vector<uint32_t> out_rooms;  // repeated-call mode: output room per call, cycled
};

// Decodes raw LZMA2 data through lzma2_decode as a caller with pieces of input would. Each
// piece is an allocation of its own size, so ASan sees any read past it.
bytes run_lzma2(const bytes& raw, uint32_t dict_size, size_t expected_size, const lzma2_run& run,
                xz_outcome* last = nullptr)
{
    auto s = std::make_unique<lzma2_state>();
    s->mode = run.mode;
    s->dict_size = dict_size;
    std::unique_ptr<uint8_t[]> ring;
    // One-shot decoding looks back into the output itself. The repeated-call modes cannot, since
    // the caller may take the output away, so they need a ring of their own.
    if (run.mode != mode_one_shot) {
        ring.reset(new uint8_t[run.window_size]);
        s->window = ring.get();
        s->window_size = run.window_size;
    }
    lzma2_block_reset(s.get());

    // The 64 spare bytes let a decoder that produces too much show it: the result is then longer
    // than expected and the comparison fails.
    bytes out(expected_size + 64);
    size_t produced = 0;
    size_t at = 0;
    size_t piece_index = 0;
    size_t room_index = 0;
    xz_outcome r = xzr_more;
    while (r == xzr_more) {
        size_t n = raw.size() - at;
        if (piece_index < run.pieces.size())
            n = std::min(n, run.pieces[piece_index++]);
        // A piece may be empty, as for a cut at 0; an array of length zero is still a valid
        // allocation.
        std::unique_ptr<uint8_t[]> piece(new uint8_t[n]);
        std::copy(raw.begin() + at, raw.begin() + at + n, piece.get());
        decode_io io = {piece.get(), 0, static_cast<uint32_t>(n), nullptr, 0, 0};
        bool progress = true;
        // The same piece is offered until neither position moves. With little output room one call
        // cannot use up the input, and output may still be waiting when the input is gone.
        while (r == xzr_more && progress) {
            const uint32_t src_before = io.src_pos;
            if (run.mode == mode_one_shot) {
                // dst stays at the start of all output and dst_pos moves on, because matches read
                // earlier bytes through dst.
                io.dst = out.data();
                io.dst_pos = static_cast<uint32_t>(produced);
                io.dst_size = static_cast<uint32_t>(out.size());
            } else {
                const uint32_t room =
                    run.out_rooms.empty() ? 1u << 20 : run.out_rooms[room_index++ % run.out_rooms.size()];
                // Here dst itself moves and the position starts at 0 each time, so the decoder
                // sees nothing of what it wrote before.
                io.dst = out.data() + produced;
                io.dst_pos = 0;
                io.dst_size = static_cast<uint32_t>(std::min<size_t>(room, out.size() - produced));
            }
            const uint32_t dst_before = io.dst_pos;
            r = lzma2_decode(s.get(), &io);
            produced += io.dst_pos - dst_before;
            progress = io.src_pos != src_before || io.dst_pos != dst_before;
        }
        at += io.src_pos;
        // Without this way out, data that lacks its end would be offered as empty pieces for ever.
        // The result then stays xzr_more and is reported below.
        if (r == xzr_more && at == raw.size() && !progress)
            break;
    }
    if (last != nullptr)
        *last = r;
    EXPECT_EQ(r, xzr_finished);
    EXPECT_EQ(at, raw.size()) << "the end byte is the last byte";
    out.resize(produced);
    return out;
}

// The data and its encoded forms are shared by the suite, because running xz for each test would
// be slow. The tests only read them.
struct SplitInput : ::testing::Test {
    static void SetUpTestSuite()
    {
        // 5000 bytes in all, more than the 4096-byte ring, so even the small data makes it wrap.
        small_data = new bytes(text_like(2500, 31));
        append(*small_data, arm_like(2500, 32));
        small_raw = new bytes(xz_tool(*small_data, "--format=raw --lzma2=preset=6,dict=4KiB"));

        // Uncompressed chunks (random data) between LZMA chunks, several chunk headers.
        multi_data = new bytes(random_bytes(70000, 33));
        append(*multi_data, text_like(90000, 34));
        append(*multi_data, random_bytes(3000, 35));
        append(*multi_data, long_runs(400000));
        append(*multi_data, arm_like(100000, 36));
        multi_raw = new bytes(xz_tool(*multi_data, "--format=raw --lzma2=preset=6,dict=4KiB"));
    }
    static void TearDownTestSuite()
    {
        delete small_data;
        delete small_raw;
        delete multi_data;
        delete multi_raw;
    }
    static bytes* small_data;
    static bytes* small_raw;
    static bytes* multi_data;
    static bytes* multi_raw;
};
bytes* SplitInput::small_data;
bytes* SplitInput::small_raw;
bytes* SplitInput::multi_data;
bytes* SplitInput::multi_raw;

// Offsets of the chunk headers of raw LZMA2 data.
std::vector<size_t> chunk_starts(const bytes& raw)
{
    std::vector<size_t> starts;
    size_t i = 0;
    // The end byte 0 stops the walk and is not in the list. The data has to be well formed, since
    // the two size bytes are read without a check.
    while (i < raw.size() && raw[i] != 0) {
        starts.push_back(i);
        const uint8_t c = raw[i];
        // An uncompressed chunk has 3 header bytes and its stored size plus one: 01 00 03 is
        // followed by 4 bytes, so the next chunk starts 7 further on. An LZMA chunk is stepped
        // over by its packed size, with a sixth header byte from 0xC0 up, where properties follow.
        if (c < 0x80)
            i += 3 + ((raw[i + 1] << 8 | raw[i + 2]) + 1);
        else
            i += 5 + (c >= 0xC0 ? 1 : 0) + ((raw[i + 3] << 8 | raw[i + 4]) + 1);
    }
    return starts;
}

TEST_F(SplitInput, EverySplitPointGivesTheOneCallOutput)
{
    // Every cut costs a full decode in both modes, so this limit keeps the test below about 8000
    // of them.
    ASSERT_LT(small_raw->size(), 4000u);
    for (decode_mode mode : {mode_one_shot, mode_stream_fixed}) {
        const bytes whole = run_lzma2(*small_raw, 4096, small_data->size(), {mode, 4096, {}, {}});
        ASSERT_TRUE(whole == *small_data);
        // The cuts at 0 and at the full size put an empty piece before or after all the data.
        for (size_t cut = 0; cut <= small_raw->size(); ++cut) {
            const bytes out =
                run_lzma2(*small_raw, 4096, small_data->size(), {mode, 4096, {cut}, {}});
            ASSERT_TRUE(out == *small_data) << "mode " << mode << ", cut at " << cut;
        }
    }
}

TEST_F(SplitInput, SplitsAroundEveryChunkBoundary)
{
    const std::vector<size_t> starts = chunk_starts(*multi_raw);
    ASSERT_GE(starts.size(), 3u);
    bool uncompressed = false, lzma = false;
    // The conditional picks one of the two flags and sets it. The check below then proves that
    // both kinds of chunk are there, without which the cuts would test less than intended.
    for (size_t st : starts)
        ((*multi_raw)[st] < 0x80 ? uncompressed : lzma) = true;
    ASSERT_TRUE(uncompressed && lzma);
    for (decode_mode mode : {mode_one_shot, mode_stream_fixed}) {
        for (size_t st : starts) {
            for (size_t d = 0; d < 50; ++d) {
                // Fifty bytes on either side reach over the header, the range decoder's five start
                // bytes and the first data. Before the start of the data the cut stays at 0, as
                // the subtraction would wrap.
                for (size_t cut : {st + d, st >= d ? st - d : 0}) {
                    const bytes out = run_lzma2(*multi_raw, 4096, multi_data->size(),
                                                {mode, 4096, {cut}, {}});
                    ASSERT_TRUE(out == *multi_data) << "mode " << mode << ", cut at " << cut;
                }
            }
        }
    }
}

TEST_F(SplitInput, ByteByByteAndRandomPieces)
{
    std::vector<size_t> ones(multi_raw->size(), 1);
    for (decode_mode mode : {mode_one_shot, mode_stream_fixed}) {
        EXPECT_TRUE(run_lzma2(*multi_raw, 4096, multi_data->size(), {mode, 4096, ones, {}}) ==
                    *multi_data)
            << "mode " << mode;
    }
    // The fixed seed makes a failing round repeatable.
    std::mt19937 gen(7);
    for (int round = 0; round < 8; ++round) {
        std::vector<size_t> pieces;
        std::vector<uint32_t> rooms;
        for (size_t total = 0; total < multi_raw->size();) {
            // Rounds 0 to 3 use pieces of up to 40 bytes, the later ones up to 3000. The rooms
            // alternate between at most 7 and at most 5000 bytes, so small and large pieces each
            // meet both.
            pieces.push_back(1 + gen() % (round < 4 ? 40 : 3000));
            total += pieces.back();
        }
        for (int i = 0; i < 97; ++i)
            rooms.push_back(1 + gen() % (round % 2 == 0 ? 7 : 5000));
        // A ring of exactly the dictionary size wraps over and over.
        const bytes out =
            run_lzma2(*multi_raw, 4096, multi_data->size(), {mode_stream_fixed, 4096, pieces, rooms});
        EXPECT_TRUE(out == *multi_data) << "round " << round;
        // The same pieces without a ring: the one-shot mode gets a window size of 0 and does not
        // use the room list.
        EXPECT_TRUE(run_lzma2(*multi_raw, 4096, multi_data->size(),
                              {mode_one_shot, 0, pieces, {}}) == *multi_data)
            << "round " << round;
    }
}

TEST_F(SplitInput, InputThatEndsEarlyAsksForMore)
{
    // Ends inside a header, inside the initialisation bytes, inside an uncompressed chunk and
    // inside LZMA data: the layer wants more, never reports damage.
    const std::vector<size_t> starts = chunk_starts(*multi_raw);
    for (size_t st : starts) {
        for (size_t len : {st + 1, st + 3, st + 7, st + 30, st + 2000}) {
            // At least the end byte is always cut off, so no length can give a complete stream.
            bytes cut(multi_raw->begin(), multi_raw->begin() + std::min(len, multi_raw->size() - 1));
            auto s = std::make_unique<lzma2_state>();
            s->mode = mode_one_shot;
            s->dict_size = 4096;
            lzma2_block_reset(s.get());
            bytes out(multi_data->size());
            decode_io io = {cut.data(), 0, static_cast<uint32_t>(cut.size()), out.data(), 0,
                            static_cast<uint32_t>(out.size())};
            EXPECT_EQ(lzma2_decode(s.get(), &io), xzr_more) << len;
            // Incomplete input is still taken in full. The layer keeps what it cannot use yet, so
            // the caller need not offer it again.
            EXPECT_EQ(io.src_pos, cut.size());
        }
    }
}

// ---- The stream layer in the repeated-call modes ----

alignas(16) uint8_t big_heap[4 << 20];

// Starts each run with an empty heap: the count and cursor of an earlier, perhaps failed, run
// would upset the leak checks.
void use_big_heap()
{
    heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(big_heap));
    heap_end = heap_start + sizeof big_heap;
    heap_cursor = 0;
    heap_live_count = 0;
    crc32_lookup_build();  // xz_decode_buffer's first step; these tests start below it
}

// Feeds a whole .xz stream to xz_decoder_advance in pieces with limited output room.
xz_outcome run_stream(xz_stream_decoder* d, const bytes& stream, bytes& out, std::mt19937& gen,
                      uint32_t max_piece, uint32_t max_room)
{
    size_t at = 0, produced = 0;
    xz_outcome r = xzr_more;
    while (r == xzr_more) {
        // Once the input is used up the piece is empty. If the decoder then makes no more progress
        // it reports a stall, and that ends the loop.
        const size_t n = std::min<size_t>(stream.size() - at, 1 + gen() % max_piece);
        std::unique_ptr<uint8_t[]> piece(new uint8_t[n]);
        std::copy(stream.begin() + at, stream.begin() + at + n, piece.get());
        const uint32_t room = static_cast<uint32_t>(
            std::min<size_t>(out.size() - produced, 1 + gen() % max_room));
        // The output pointer moves on with each call, so matches can only be served from the
        // decoder's own window.
        decode_io io = {piece.get(), 0, static_cast<uint32_t>(n), out.data() + produced, 0, room};
        r = xz_decoder_advance(d, &io);
        at += io.src_pos;
        produced += io.dst_pos;
    }
    out.resize(produced);
    return r;
}

struct stream_case {
    const char* args;
    bytes data;
};

TEST(RepeatedCalls, StreamsInPiecesGiveTheOriginal)
{
    // The limit below is 64 KiB, just the dictionary these streams declare. The last one keeps the
    // preset's larger default, but it has no Block and so no header that could exceed the limit.
    // The ARM sizes are no multiples of four, so a few bytes stay unconverted at the end.
    const stream_case cases[] = {
        {"--check=crc32 --lzma2=preset=6,dict=64KiB", text_like(150000, 41)},
        {"--check=none --arm --lzma2=preset=6,dict=64KiB", arm_like(150002, 42)},
        {"--check=crc32 --block-list=4097,3,30001,50000 --arm --lzma2=preset=6,dict=64KiB",
         arm_like(150001, 43)},
        {"--check=crc32 --block-size=20000 --lzma2=preset=1,dict=64KiB", random_bytes(60000, 44)},
        {"--check=crc32", {}},
    };
    std::mt19937 gen(11);
    for (const stream_case& c : cases) {
        const bytes stream = xz_tool(c.data, std::string("--format=xz ") + c.args);
        for (decode_mode mode : {mode_stream_growing, mode_stream_fixed}) {
            // These are upper limits for the random sizes. A room of one byte is less than an ARM
            // word, so converted bytes have to wait inside the decoder across calls.
            for (auto [piece, room] : {std::pair{1u, 1u}, {3u, 1u}, {1u, 5u}, {100u, 6u},
                                       {5000u, 3000u}, {1u << 20, 1u << 20}}) {
                use_big_heap();
                xz_stream_decoder* d = xz_decoder_create(mode, 1 << 16);
                ASSERT_NE(d, nullptr);
                // Sixteen bytes more than needed, so that surplus output would be noticed.
                bytes out(c.data.size() + 16);
                const xz_outcome r = run_stream(d, stream, out, gen, piece, room);
                xz_decoder_release(d);
                SCOPED_TRACE(std::string(c.args) + " mode " + std::to_string(mode) + " pieces " +
                             std::to_string(piece) + " rooms " + std::to_string(room));
                EXPECT_EQ(r, xzr_finished);
                EXPECT_TRUE(out == c.data);
                EXPECT_EQ(heap_live_count, 0);
            }
        }
    }
}

TEST(RepeatedCalls, TwoCallsWithoutProgressStall)
{
    use_big_heap();
    xz_stream_decoder* d = xz_decoder_create(mode_stream_growing, 1 << 16);
    const bytes stream = xz_tool(text_like(1000), "--format=xz --check=crc32");
    uint8_t out[16];
    // Just the 12 bytes of the Stream Header are offered at first. The struct is used again for
    // each call, so src_pos stays at the end of what was read.
    decode_io io = {stream.data(), 0, 12, out, 0, sizeof out};
    EXPECT_EQ(xz_decoder_advance(d, &io), xzr_more);  // the Stream Header
    EXPECT_EQ(xz_decoder_advance(d, &io), xzr_more);  // no input: first time
    EXPECT_EQ(xz_decoder_advance(d, &io), xzr_stalled);
    // One more byte, the first of the Block Header, counts as progress although no output comes of
    // it. After that the count starts afresh, and two idle calls are needed again.
    io.src_size = 13;
    EXPECT_EQ(xz_decoder_advance(d, &io), xzr_more);  // progress clears it
    EXPECT_EQ(xz_decoder_advance(d, &io), xzr_more);
    EXPECT_EQ(xz_decoder_advance(d, &io), xzr_stalled);
    xz_decoder_release(d);
    EXPECT_EQ(heap_live_count, 0);
}

TEST(RepeatedCalls, DictionaryLimitAndHeap)
{
    const bytes stream = xz_tool(text_like(1000), "--format=xz --check=crc32 --lzma2=dict=1MiB");
    bytes out(1000);
    for (decode_mode mode : {mode_stream_growing, mode_stream_fixed}) {
        use_big_heap();
        // The limit is one byte below the 1 MiB the stream declares, so this also checks that an
        // equal size would be the first one allowed.
        xz_stream_decoder* d = xz_decoder_create(mode, (1 << 20) - 1);
        decode_io io = {stream.data(), 0, static_cast<uint32_t>(stream.size()), out.data(), 0,
                        1000};
        EXPECT_EQ(xz_decoder_advance(d, &io), xzr_dict_over_limit);
        xz_decoder_release(d);
        EXPECT_EQ(heap_live_count, 0);
    }
    // The growing mode takes the window when the Block Header announces it.
    use_big_heap();
    // Room for the decoder's state blocks, which stay below 30 KiB together, but not for the
    // window: 40000 + 524288 bytes are about half of the 1 MiB needed.
    heap_end = heap_start + 40000 + (1 << 19);
    // The limit now equals the declared dictionary, so it lets the stream through and the heap is
    // what fails.
    xz_stream_decoder* d = xz_decoder_create(mode_stream_growing, 1 << 20);
    decode_io io = {stream.data(), 0, static_cast<uint32_t>(stream.size()), out.data(), 0, 1000};
    EXPECT_EQ(xz_decoder_advance(d, &io), xzr_no_memory);
    // After a failed call the three state blocks are still held. The caller has to release the
    // decoder in this case too.
    EXPECT_EQ(heap_live_count, 3);
    xz_decoder_release(d);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_cursor, heap_start);
}

}  // namespace
