// The fuzz targets' tools: the layout walker and its repair of CRC32 fields, the reference form
// of an accepted stream, and the reference decoder behind the differential check. Streams come
// from the real xz tool, of the kinds that the fuzz seeds have.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "xz_layout.h"
#include "xz_reference.h"
#include "unpack/xz_support.h"

using namespace xz_test;

namespace {

// One input and what the tests expect of it: stream must unpack to data, and walk must find
// exactly that many Blocks in it.
struct sample {
    const char* name;
    bytes data;
    bytes stream;
    size_t blocks;
};

// Built once, on first use, and shared by the tests, which copy a stream before they change it.
// Some tests pick a sample by its position, so a new one belongs at the end.
const std::vector<sample>& samples()
{
    static const std::vector<sample> all = [] {
        const bytes text = text_like(3000, 3);
        const bytes code = arm_like(2400, 4);
        bytes mixed = text;
        append(mixed, random_bytes(300, 5));
        append(mixed, code);
        // The Block counts follow from the lengths: 5700 mixed bytes in Blocks of 700 make eight
        // full ones and a ninth of 100, and 3000 bytes of text in Blocks of 1000 make three.
        std::vector<sample> s = {
            {"crc32", text, xz_tool(text, "--format=xz --check=crc32 --lzma2=preset=6,dict=4KiB"), 1},
            {"none", text, xz_tool(text, "--format=xz --check=none -0"), 1},
            {"arm", code, xz_tool(code, "--format=xz --check=crc32 --arm --lzma2=preset=6"), 1},
            {"blocks", mixed, xz_tool(mixed, "--format=xz --check=crc32 --block-size=700 --arm --lzma2=preset=6"), 9},
            {"sizes in headers", text, xz_tool(text, "--format=xz --check=none -T2 --block-size=1000"), 3},
            {"uncompressed chunks", random_bytes(2000, 6), {}, 1},
            {"empty", {}, xz_tool({}, "--format=xz --check=crc32"), 0},
        };
        // The stream is made from the stored data, which exists only once the list does. Random
        // bytes do not compress, so this sample takes the walk through uncompressed chunks.
        s[5].stream = xz_tool(s[5].data, "--format=xz --check=crc32 -0");
        return s;
    }();
    return all;
}

uint32_t le32_at(const bytes& b, size_t at)
{
    // Only the top byte needs the cast: shifted as an int, a value from 0x80 on would reach the
    // sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The offsets of every CRC32 field of an intact stream, and of Backward Size.
std::vector<size_t> crc_fields(const bytes& s)
{
    const xz_fuzz::stream_places p = xz_fuzz::walk(s.data(), s.size());
    // The Stream Header's CRC32 is at a fixed place, behind six magic bytes and two of flags. The
    // other offsets come from the walk and are not tested for npos, which is why the stream must
    // be intact.
    std::vector<size_t> at = {8};
    for (const xz_fuzz::block_place& b : p.blocks)
        at.push_back(b.start + b.header_size - 4);
    at.push_back(p.index_crc);
    at.push_back(p.footer);
    at.push_back(p.footer + 4);
    return at;
}

// Runs the repair in place with `room` spare bytes behind the stream, then cuts the vector to the
// size returned. The vector really grows by that room, so max_size never promises memory that is
// not there.
size_t repaired(bytes& s, bool rebuild_index = false, size_t room = 0, uint64_t* unpacked = nullptr)
{
    const size_t size = s.size();
    s.resize(size + room);
    const size_t n = xz_fuzz::repair(s.data(), size, s.size(), {rebuild_index}, unpacked);
    s.resize(n);
    return n;
}

TEST(XzLayout, WalkFindsEveryPartOfAnIntactStream)
{
    for (const sample& x : samples()) {
        SCOPED_TRACE(x.name);
        const xz_fuzz::stream_places p = xz_fuzz::walk(x.stream.data(), x.stream.size());
        ASSERT_TRUE(p.has_header);
        ASSERT_EQ(p.blocks.size(), x.blocks);
        uint64_t unpacked = 0;
        for (const xz_fuzz::block_place& b : p.blocks) {
            EXPECT_NE(b.end, xz_fuzz::npos);
            unpacked += b.unpacked;
        }
        EXPECT_EQ(unpacked, x.data.size());
        ASSERT_NE(p.footer, xz_fuzz::npos);
        // Each sample is a single stream with nothing behind it, so the footer is the last 12
        // bytes and the Index CRC32 the four before it.
        EXPECT_EQ(p.footer, x.stream.size() - 12);
        EXPECT_EQ(p.index_crc, x.stream.size() - 16);
        EXPECT_EQ(p.index, p.blocks.empty() ? 12 : p.blocks.back().end);
        // The stored value plus one, times four, is the size of the Index with its CRC32. The
        // empty sample has 12 + 8 + 12 bytes: it stores 1, which gives 8.
        EXPECT_EQ((le32_at(x.stream, p.footer + 4) + 1) * 4, x.stream.size() - 12 - p.index);
    }
}

TEST(XzLayout, RepairWritesEveryCrc32FieldAndBackwardSizeAgain)
{
    for (const sample& x : samples()) {
        SCOPED_TRACE(x.name);
        bytes intact = x.stream;
        uint64_t unpacked = 0;
        EXPECT_EQ(repaired(intact, false, 0, &unpacked), x.stream.size());
        EXPECT_EQ(intact, x.stream) << "an intact stream stays as it is";
        EXPECT_EQ(unpacked, x.data.size());

        for (size_t field : crc_fields(x.stream)) {
            SCOPED_TRACE(field);
            bytes s = x.stream;
            s[field + 1] ^= 0x10;
            // The decoder must refuse the damage first; otherwise the equality after the repair
            // would not show that the field mattered.
            ASSERT_EQ(decode(s, static_cast<uint32_t>(x.data.size())).messages,
                      std::vector<std::string>{msg_corrupt});
            repaired(s);
            EXPECT_EQ(s, x.stream);
        }
        // With all fields wrong at once, the order of the repair counts: the footer's CRC32 covers
        // Backward Size, so it comes out right only if that is written before it.
        bytes all = x.stream;
        for (size_t field : crc_fields(x.stream))
            all[field] ^= 0xFF;
        repaired(all);
        EXPECT_EQ(all, x.stream);
    }
}

// What the repair is for: a field behind a CRC32 that a mutation changed reaches the decoder's
// own test of that field instead of the CRC32's.
TEST(XzLayout, RepairedFieldsReachTheTestsBehindTheirCrc32)
{
    const sample& x = samples()[0];
    const xz_fuzz::stream_places p = xz_fuzz::walk(x.stream.data(), x.stream.size());
    const size_t flags = p.blocks[0].start + 1;
    // Pins the header layout that the offsets rest on: one filter and no optional sizes, so the
    // LZMA2 Filter ID follows the flags, then its properties size, the dictionary byte at flags +
    // 3 and the padding from flags + 4.
    ASSERT_EQ(x.stream[flags + 1], 0x21);
    const size_t dict = flags + 3;
    struct edit {
        const char* name;
        size_t at;
        uint8_t value;
        std::vector<std::string> messages;
    };
    // Dictionary byte 0x20 is within the limit of 39, so the data must still come out; 40 is just
    // beyond it. Check ID 4 stands for a longer check and misleads the walk behind the first
    // Block, but the Stream Header's CRC32 is written all the same.
    const edit edits[] = {
        {"a larger dictionary", dict, 0x20, {}},
        {"dictionary byte 40", dict, 40, {msg_unsupported}},
        {"a reserved Block Flags bit", flags, 0x04, {msg_unsupported}},
        {"non-zero Header Padding", flags + 4, 0x01, {msg_unsupported}},
        {"Check ID 4", 7, 4, {msg_unsupported}},
    };
    for (const edit& e : edits) {
        SCOPED_TRACE(e.name);
        bytes s = x.stream;
        s[e.at] = e.value;
        // Before the repair each edit looks alike to the decoder, as a CRC32 that does not match.
        ASSERT_EQ(decode(s, static_cast<uint32_t>(x.data.size())).messages, std::vector<std::string>{msg_corrupt});
        repaired(s);
        const decoded d = decode(s, static_cast<uint32_t>(x.data.size()));
        EXPECT_EQ(d.messages, e.messages);
        if (e.messages.empty())
            EXPECT_EQ(d.output, x.data);
    }
}

TEST(XzLayout, RebuiltIndexAndFooterDescribeTheBlocks)
{
    for (const sample& x : samples()) {
        SCOPED_TRACE(x.name);
        const xz_fuzz::stream_places p = xz_fuzz::walk(x.stream.data(), x.stream.size());
        const bytes blocks(x.stream.begin(), x.stream.begin() + static_cast<long>(p.index));

        // An Index that lists one Block too many, with garbage behind the footer.
        bytes s = blocks;
        append(s, build_index(std::vector<std::pair<uint64_t, uint64_t>>(x.blocks + 1, {40, 1})));
        append(s, stream_footer(7, 0));
        append(s, bytes(9, 0xAB));
        // The rebuilt tail is shorter than the false Index, footer and garbage together, so
        // equality also shows that the rest is cut off.
        repaired(s, true, 64);
        EXPECT_EQ(s, x.stream);

        // A stream cut short behind its Blocks: the Index and the footer need room.
        bytes cut = blocks;
        append(cut, {0x00, 0x01});
        // The two bytes left are an Index Indicator and a count of one without its record. The
        // walk finds no Index CRC32, so the repair in place has nothing to write either.
        repaired(cut, true);
        EXPECT_EQ(cut.size(), p.index + 2) << "no room: nothing is written";
        // The room is exactly what the new tail needs, which tests the limit itself.
        repaired(cut, true, x.stream.size() - cut.size());
        EXPECT_EQ(cut, x.stream);
    }
}

// The subset whose streams must decode here whenever the reference decodes them to the size
// given.
TEST(XzLayout, SubsetIsWhatTheHeadersOfOurStreamsAskFor)
{
    for (const sample& x : samples()) {
        SCOPED_TRACE(x.name);
        EXPECT_TRUE(xz_fuzz::within_our_subset(x.stream.data(), x.stream.size()));
        const xz_fuzz::stream_places p = xz_fuzz::walk(x.stream.data(), x.stream.size());
        // The prefix ends right behind the last Block, so the walk finishes each Block but meets
        // no Index Indicator.
        EXPECT_FALSE(xz_fuzz::within_our_subset(x.stream.data(), p.index)) << "the Index not reached";
    }
    const sample& x = samples()[2];  // the ARM filter, then LZMA2
    const size_t flags = xz_fuzz::walk(x.stream.data(), x.stream.size()).blocks[0].start + 1;
    // With two filters and no optional sizes, flags + 1 and + 2 hold the ARM filter's ID and its
    // empty properties size, flags + 3 and + 4 those of LZMA2, and flags + 5 the dictionary byte.
    ASSERT_EQ(x.stream[flags + 1], 0x07);
    struct edit {
        const char* name;
        size_t at;
        std::vector<uint8_t> bytes;
        bool within;
    };
    // Check ID 3 keeps the walk unchanged, so only the test of the ID can refuse it. The bytes
    // 0x87 0x00 also encode 7, but in two bytes. The last edit falls inside the Index, whose
    // contents the subset does not judge once its start is found.
    const edit edits[] = {
        {"Check ID 3", 7, {3}, false},  // a check of four bytes, like CRC32
        {"three filters", flags, {0x02}, false},
        {"a reserved Block Flags bit", flags, {0x21}, false},
        {"ARM with properties", flags + 2, {0x04}, false},
        {"a two-byte Filter ID", flags + 1, {0x87, 0x00}, false},
        {"dictionary byte 40", flags + 5, {40}, false},
        {"dictionary byte 39", flags + 5, {39}, true},
        {"damage behind the Block Headers", x.stream.size() - 20, {0xFF, 0xFF}, true},
    };
    for (const edit& e : edits) {
        SCOPED_TRACE(e.name);
        // No CRC32 is repaired after the edit, as within_our_subset does not compare any.
        bytes s = x.stream;
        std::copy(e.bytes.begin(), e.bytes.end(), s.begin() + static_cast<long>(e.at));
        EXPECT_EQ(xz_fuzz::within_our_subset(s.data(), s.size()), e.within);
    }
}

// The walk and the repair stay inside whatever they are given (ASan watches the exactly sized
// copies): every prefix of a stream, and streams with random bytes changed.
TEST(XzLayout, RepairStaysInsideAnyInput)
{
    // The fixed seed makes each run try the same changes.
    std::mt19937 random(7);
    for (const sample& x : samples()) {
        SCOPED_TRACE(x.name);
        // Prefixes below 12 bytes, the empty one included, return before anything is read. For the
        // whole stream the rebuilt tail is as long as the one it replaces, so n comes back there
        // too.
        for (size_t n = 0; n <= x.stream.size(); ++n) {
            std::vector<uint8_t> s(x.stream.begin(), x.stream.begin() + static_cast<long>(n));
            EXPECT_EQ(xz_fuzz::repair(s.data(), n, n, {true}, nullptr), n);
        }
        for (int i = 0; i < 2000; ++i) {
            bytes s = x.stream;
            for (int k = 0; k < 3; ++k)
                s[random() % s.size()] = static_cast<uint8_t>(random());
            const size_t room = random() % 40;
            const size_t size = s.size();
            uint64_t unpacked;
            EXPECT_LE(repaired(s, random() % 2 == 0, room, &unpacked), size + room);
            (void)xz_fuzz::reference_form(s.data(), s.size(), 8);
        }
    }
}

// Expects only that the exchange with the reference process worked. A refused stream is a normal
// answer, which the caller finds in `accepted`.
xz_fuzz::reference_answer reference(const bytes& s, uint32_t limit)
{
    xz_fuzz::reference_answer answer;
    EXPECT_TRUE(xz_fuzz::reference_decode(s.data(), s.size(), limit, answer));
    return answer;
}

TEST(XzReference, DecodesAsTheXzToolMakesAndRefusesDamage)
{
    for (const sample& x : samples()) {
        SCOPED_TRACE(x.name);
        const uint32_t n = static_cast<uint32_t>(x.data.size());
        xz_fuzz::reference_answer a = reference(x.stream, n);
        EXPECT_TRUE(a.accepted) << a.message;
        EXPECT_EQ(a.output, x.data);

        bytes trailing = x.stream;
        append(trailing, {1, 2, 3, 4, 5});
        a = reference(trailing, n);
        EXPECT_TRUE(a.accepted) << "bytes behind the stream are not read";
        EXPECT_EQ(a.output, x.data);

        bytes damaged = x.stream;
        // Offset 12 from the end is the first byte of the footer, behind all the data, so the
        // refusal cannot come from the Blocks.
        damaged[x.stream.size() - 12] ^= 1;  // the footer's CRC32
        a = reference(damaged, n);
        EXPECT_FALSE(a.accepted);
        EXPECT_FALSE(a.message.empty());

        // The empty sample is left out because n - 1 would wrap around.
        if (n != 0) {
            // The answer shows any output beyond the limit.
            EXPECT_EQ(reference(x.stream, n - 1).output, x.data);
            // The output stops one byte beyond the limit, enough to show that there was more: 3000
            // bytes with a limit of 1500 give 1501.
            a = reference(x.stream, n / 2);
            EXPECT_FALSE(a.accepted);
            EXPECT_EQ(a.output.size(), n / 2 + 1);
        }
    }
}

// The two liberties of our decoder that the differential check takes out: the reference gets
// each Block with the dictionary given and each LZMA chunk's first range-coder byte as 0.
TEST(XzReference, ReferenceFormTakesOutWhatOurDecoderIgnores)
{
    for (const sample& x : samples()) {
        SCOPED_TRACE(x.name);
        const uint32_t n = static_cast<uint32_t>(x.data.size());
        const xz_fuzz::stream_places p = xz_fuzz::walk(x.stream.data(), x.stream.size());
        // The empty stream and the one of uncompressed chunks have no range-coder byte to change.
        if (p.lzma_chunks.empty())
            continue;
        bytes s = x.stream;
        s[p.lzma_chunks[0]] = 0x5A;
        EXPECT_EQ(decode(s, n).output, x.data) << "ours does not look at the byte";
        EXPECT_FALSE(reference(s, n).accepted) << "the reference requires it to be 0";

        // Dictionary byte 8 means 64 KiB, more than any sample holds, so no match can reach too
        // far back.
        const bytes form = xz_fuzz::reference_form(s.data(), s.size(), 8);
        EXPECT_EQ(decode(form, n).output, x.data);
        const xz_fuzz::reference_answer a = reference(form, n);
        EXPECT_TRUE(a.accepted) << a.message;
        EXPECT_EQ(a.output, x.data);
        const bytes lzma2_64k = {0x21, 0x01, 0x08};
        for (const xz_fuzz::block_place& b : p.blocks) {
            const auto header = form.begin() + static_cast<long>(b.start);
            // The filter is searched for because its place varies: optional sizes and the ARM
            // filter both push it further into the header.
            EXPECT_NE(std::search(header, header + static_cast<long>(b.header_size), lzma2_64k.begin(),
                                  lzma2_64k.end()), header + static_cast<long>(b.header_size));
        }
    }
}

}  // namespace
