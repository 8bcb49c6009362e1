// Damaged and unusual streams, made field by field by the test-side builder or patched from xz
// output: each gives its message, and streams at the edges of what is accepted decode.

#include <gtest/gtest.h>

#include <functional>

#include "xz_decoder.h"
#include "xz_support.h"

using namespace xz_test;

namespace {

// The bytes are built on the first call and kept, so each case can ask for them again at no cost
// and gets the same data.
const bytes& sample()
{
    // Stored as one uncompressed chunk they take 3 header bytes, the data and the end byte: 3005
    // in all, which leaves three bytes of padding up to the next multiple of four.
    static const bytes data = text_like(3001, 11);  // 3001: the Block needs Block Padding
    return data;
}

// A Block of uncompressed chunks holding the sample.
block_spec plain_block()
{
    return {lzma2_uncompressed(sample()), sample()};
}

// LZMA2 data of the sample made by xz (one LZMA chunk, then the end byte).
const bytes& sample_lzma2()
{
    // The raw format gives bare LZMA2 data without Stream or Block around it, so the cases can
    // patch chunk header bytes at fixed offsets. The tool runs once; later calls return the stored
    // bytes.
    static const bytes raw = xz_tool(sample(), "--format=raw --lzma2=preset=6,dict=64KiB");
    return raw;
}

// The declared output stays the whole sample even when the LZMA2 data passed in is damaged, so the
// damage lies in the chunk alone.
block_spec lzma_block(const bytes& lzma2)
{
    return {lzma2, sample()};
}

bytes with_fields(const bytes& fields, uint32_t extra_padding = 0, uint8_t padding_byte = 0)
{
    // A Stream whose one Block has the given header; what follows does not matter for the
    // header tests, which fail before the data.
    bytes s = stream_header(1);
    append(s, block_header(fields, extra_padding, padding_byte));
    append(s, lzma2_uncompressed(sample()));
    return s;
}

// Works on its own copy, so shared data such as the stored LZMA2 bytes stays unchanged for the
// next case. at() throws on an offset past the end instead of writing there.
bytes patched(bytes b, size_t at, uint8_t value)
{
    b.at(at) = value;
    return b;
}

// In the chunk header byte 0 is the control byte, 1 and 2 the low bits of the unpacked size minus
// one, 3 and 4 the packed size minus one (high byte first), and 5 the properties. Bits 16 to 20 of
// the unpacked size sit in the control byte. They are zero for 3001 bytes, so replacing the whole
// control byte leaves the size as it was.
bytes lzma2_patched(size_t at, uint8_t value)
{
    return patched(sample_lzma2(), at, value);
}

// A Stream Footer is 12 bytes: CRC32 (4), Backward Size (4), Stream Flags (2) and the magic (2).
// The stream must hold at least that many, or the subtraction wraps.
size_t footer_at(const bytes& s)
{
    return s.size() - 12;
}

// The Stream Footer rebuilt with a different field; its CRC32 stays right.
bytes footer_changed(bytes s, uint32_t backward_delta, uint8_t check_id, uint8_t flags0)
{
    const size_t at = footer_at(s);
    // Backward Size is little-endian. The top byte is widened before its shift so that it cannot
    // land in the sign bit of an int.
    const uint32_t backward = s[at + 4] | s[at + 5] << 8 | s[at + 6] << 16 |
                              static_cast<uint32_t>(s[at + 7]) << 24;
    s.resize(at);
    // The sum is taken modulo 2^32, so a delta of 0xFFFFFFFF lowers the field by one.
    append(s, stream_footer(backward + backward_delta, check_id, flags0));
    return s;
}

// The Stream of `blocks` with the Index replaced by `index`.
bytes with_index(const std::vector<block_spec>& blocks, const bytes& index)
{
    bytes s = build_stream(blocks, 1);
    // The real Index starts after the last Block's Check; find it from the end.
    const bytes real_index = [&] {
        // These records are rebuilt only to learn how long the Index in the finished stream is,
        // since that length tells how much to cut off.
        std::vector<std::pair<uint64_t, uint64_t>> records;
        for (const block_spec& b : blocks) {
            // This is the Block Header of a block without fields of its own: flags 0, filter 0x21,
            // one byte of properties. A block with other fields could have a longer header and so
            // another Index length; the callers here pass none.
            bytes fields = {0x00, 0x21, 0x01, b.dict_byte};
            // The Unpadded Size counts the header, the data and the 4-byte CRC32, but not the
            // Block Padding.
            records.emplace_back(block_header(fields).size() + b.lzma2.size() + 4,
                                 b.output.size());
        }
        return build_index(records);
    }();
    s.resize(s.size() - 12 - real_index.size());
    append(s, index);
    // The footer describes the new Index by its real length, stored as a count of four-byte units
    // minus one (8 bytes give 1). A refusal therefore comes from what the Index says and not from
    // a Backward Size that disagrees.
    append(s, stream_footer(static_cast<uint32_t>(index.size() / 4 - 1), 1));
    return s;
}

// Stream and output are functions, so the data is made and xz is run when a case runs and not
// while the table is initialised. The size of the output is also the size handed to the decoder,
// which is why some refused cases give an output of their own.
struct damaged_case {
    const char* name;
    std::function<bytes()> stream;
    const char* message;  // nullptr: decodes to `output`
    std::function<bytes()> output = [] { return sample(); };
};

// Apart from its one fault a case keeps the fields around it consistent, CRCs included, wherever
// the decoder would otherwise stop earlier for another reason.
const damaged_case cases[] = {
    // Stream Header
    {"HeaderCrc32", [] { return patched(build_stream({plain_block()}, 1), 8, 0); }, msg_corrupt},
    {"HeaderCrc32IsTestedBeforeTheCheckId",
     [] { return patched(stream_header(4), 8, 0); }, msg_corrupt},
    {"HeaderFlagsFirstByte", [] { return stream_header(1, 0x01); }, msg_unsupported},
    {"HeaderFlagsAbove15", [] { return stream_header(0x10); }, msg_unsupported},
    {"CheckIdCrc64", [] { return stream_header(4); }, msg_unsupported},
    {"CheckId2", [] { return stream_header(2); }, msg_unsupported},
    {"CheckIdSha256", [] { return stream_header(10); }, msg_unsupported},

    // Block Header
    {"BlockHeaderCrc32", [] { return patched(build_stream({plain_block()}, 1), 12 + 8, 0); },
     msg_corrupt},
    {"FlagsThreeFilters", [] { return with_fields({0x02, 0x21, 0x01, 0x10}); }, msg_unsupported},
    {"FlagsReservedBit2", [] { return with_fields({0x04, 0x21, 0x01, 0x10}); }, msg_unsupported},
    {"FlagsReservedBit5", [] { return with_fields({0x20, 0x21, 0x01, 0x10}); }, msg_unsupported},
    {"TwoFiltersFirstIsLzma2", [] { return with_fields({0x01, 0x21, 0x01, 0x10, 0x21, 0x01}); },
     msg_unsupported},
    {"ArmFilterThumbId", [] { return with_fields({0x01, 0x08, 0x00, 0x21, 0x01, 0x10}); },
     msg_unsupported},
    {"ArmFilterWithStartOffset",
     [] { return with_fields({0x01, 0x07, 0x04, 0, 0, 0, 0, 0x21, 0x01, 0x10}); },
     msg_unsupported},
    {"HeaderTooShortForArmFilter", [] { return with_fields({0x41, 0xBD, 0x17}); },
     msg_unsupported},
    {"HeaderTooShortForLzma2Filter", [] { return with_fields({0x40, 0xBD, 0x17}); }, msg_corrupt},
    {"NoByteForLzma2Properties", [] { return with_fields({0x00, 0x21, 0x01}); }, msg_corrupt},
    {"Lzma2FilterId", [] { return with_fields({0x00, 0x22, 0x01, 0x10}); }, msg_unsupported},
    {"Lzma2PropertiesSize2", [] { return with_fields({0x00, 0x21, 0x02, 0x10, 0x00}); },
     msg_unsupported},
    {"DictionaryByte40", [] { return with_fields({0x00, 0x21, 0x01, 40}); }, msg_unsupported},
    {"DictionaryByte39IsAccepted",
     [] {
         block_spec b = plain_block();
         // The byte 39 stands for 3 << 30 bytes, or 3 GiB, the largest size accepted; 40 is
         // refused above. The decode can succeed because the one-call mode uses the output as its
         // dictionary and takes no window of the declared size.
         b.dict_byte = 39;
         return build_stream({b}, 1);
     },
     nullptr},
    {"HeaderPaddingNotZero", [] { return with_fields({0x00, 0x21, 0x01, 0x10}, 4, 0x01); },
     msg_unsupported},
    {"SizeNotInShortestForm", [] { return with_fields({0x40, 0x80, 0x00, 0x21, 0x01, 0x10}); },
     msg_corrupt},
    {"SizeRunsPastTheHeader", [] { return with_fields({0x40, 0xFF, 0xFF}); }, msg_corrupt},
    {"LargestBlockHeader",
     [] {
         bytes s = stream_header(1);
         // Size byte, four field bytes and CRC32 make 9 bytes, padded to 12; 1012 more give 1024.
         // That is the format's limit, as the size byte holds the length divided by four, minus
         // one: 255.
         const bytes header = block_header({0x00, 0x21, 0x01, 0x10}, 1012);
         EXPECT_EQ(header.size(), 1024u);
         append(s, header);
         const bytes data = lzma2_uncompressed(sample());
         append(s, data);
         while (s.size() % 4 != 0)
             s.push_back(0);
         put_le32(s, crc32(sample()));
         // The stream is put together by hand here, so the record must name the long header: 1024
         // + 3005 + 4 = 4033, again without the padding.
         const bytes index = build_index({{1024 + data.size() + 4, sample().size()}});
         append(s, index);
         append(s, stream_footer(static_cast<uint32_t>(index.size() / 4 - 1), 1));
         return s;
     },
     nullptr},

    // Declared sizes
    {"DeclaredSizesThatMatch",
     [] {
         block_spec b = plain_block();
         b.with_sizes = true;
         return build_stream({b}, 1);
     },
     nullptr},
    {"CompressedSizeOneLess",
     [] {
         block_spec b = plain_block();
         // Flag 0x40 announces a Compressed Size ahead of the filter. It says 3004 where the LZMA2
         // data has 3005 bytes, so the declared size is used up before the end byte.
         b.fields = {0x40};
         append(b.fields, multibyte(b.lzma2.size() - 1));
         append(b.fields, {0x21, 0x01, 0x10});
         return build_stream({b}, 1);
     },
     msg_corrupt},
    {"CompressedSizeOneMore",
     [] {
         block_spec b = plain_block();
         b.fields = {0x40};
         // Now 3006 is declared, and the end byte comes one byte before the declared size is
         // reached.
         append(b.fields, multibyte(b.lzma2.size() + 1));
         append(b.fields, {0x21, 0x01, 0x10});
         return build_stream({b}, 1);
     },
     msg_corrupt},
    {"UncompressedSizeOneLess",
     [] {
         block_spec b = plain_block();
         // Flag 0x80 announces an Uncompressed Size; the chunk yields 3001 bytes against the 3000
         // declared.
         b.fields = {0x80};
         append(b.fields, multibyte(b.output.size() - 1));
         append(b.fields, {0x21, 0x01, 0x10});
         return build_stream({b}, 1);
     },
     msg_corrupt},
    {"UncompressedSizeOneMore",
     [] {
         block_spec b = plain_block();
         b.fields = {0x80};
         // Here 3002 bytes are declared, so the Block ends one byte short of its header's promise.
         append(b.fields, multibyte(b.output.size() + 1));
         append(b.fields, {0x21, 0x01, 0x10});
         return build_stream({b}, 1);
     },
     msg_corrupt},

    // Block Padding and Check
    {"BlockPaddingNotZero",
     [] {
         bytes s = build_stream({plain_block()}, 1);
         // Stream Header and Block Header take 12 bytes each, so the data ends at 12 + 12 + 3005 =
         // 3029. The byte there is the first of three padding bytes; the check below makes sure
         // that there is one to damage.
         const size_t data_end = 12 + 12 + plain_block().lzma2.size();
         EXPECT_NE(data_end % 4, 0u);
         return patched(s, data_end, 0x01);
     },
     msg_corrupt},
    {"CheckWrong",
     [] {
         bytes s = build_stream({plain_block()}, 1);
         // Rounding 3029 up to a multiple of four gives 3032, where the CRC32 starts. Flipping a
         // bit changes the byte whatever its value, which storing a constant would not guarantee.
         const size_t check_at = (12 + 12 + plain_block().lzma2.size() + 3) & ~size_t{3};
         return patched(s, check_at + 2, s[check_at + 2] ^ 0x10);
     },
     msg_corrupt},
    {"CheckNoneReadsNoCheck", [] { return build_stream({plain_block(), plain_block()}, 0); },
     nullptr,
     [] {
         bytes two = sample();
         append(two, sample());
         return two;
     }},

    // Index
    {"IndexOneRecordTooMany",
     [] {
         const block_spec b = plain_block();
         const uint64_t unpadded = 12 + b.lzma2.size() + 4;
         // The Number of Records says 2 while the Stream has one Block, whose record is right: 12
         // + 3005 + 4 = 3021 bytes unpadded and 3001 unpacked.
         return with_index({b}, build_index({{unpadded, 3001}}, 2));
     },
     msg_corrupt},
    {"IndexOneRecordTooFew",
     [] {
         const block_spec b = plain_block();
         return with_index({b}, build_index({}, 0));
     },
     msg_corrupt},
    {"IndexRecordsInAnotherOrder",
     [] {
         block_spec a = plain_block();
         block_spec b = {lzma2_uncompressed(text_like(500, 2)), text_like(500, 2)};
         const uint64_t ua = 12 + a.lzma2.size() + 4, ub = 12 + b.lzma2.size() + 4;
         // The count and both totals are the same as in the right Index, so comparing sums alone
         // would let this pass; the order has to count as well.
         return with_index({a, b}, build_index({{ub, 500}, {ua, 3001}}));
     },
     msg_corrupt},
    {"IndexUnpaddedSizeWrong",
     [] {
         const block_spec b = plain_block();
         // 3022 instead of 3021. Both round up to 3024, so a comparison of padded sizes would not
         // see the difference.
         return with_index({b}, build_index({{12 + b.lzma2.size() + 4 + 1, 3001}}));
     },
     msg_corrupt},
    {"IndexUncompressedSizeWrong",
     [] {
         const block_spec b = plain_block();
         // 3000 and 3001 both take two bytes as integers, so the Index keeps its length and only
         // the value is wrong.
         return with_index({b}, build_index({{12 + b.lzma2.size() + 4, 3000}}));
     },
     msg_corrupt},
    {"IndexIntegerNotInShortestForm",
     [] {
         const block_spec b = plain_block();
         bytes x = {0x00, 0x81, 0x00};  // Number of Records 1 in two bytes
         append(x, multibyte(12 + b.lzma2.size() + 4));
         append(x, multibyte(3001));
         while (x.size() % 4 != 0)
             x.push_back(0);
         // The CRC32 is computed over the altered bytes, so it is right and the longer form of the
         // integer is the one thing left to refuse.
         put_le32(x, crc32(x));
         return with_index({b}, x);
     },
     msg_corrupt},
    {"IndexPaddingNotZero",
     [] {
         const block_spec b = plain_block();
         bytes x = {0x00, 0x01};
         append(x, multibyte(12 + b.lzma2.size() + 4));
         append(x, multibyte(3001));
         // One byte each for the indicator and the count and two for each size make 6, so two
         // padding bytes follow. Without this check a change of the sizes could leave nothing to
         // damage.
         EXPECT_NE(x.size() % 4, 0u);
         while (x.size() % 4 != 0)
             x.push_back(0x01);
         put_le32(x, crc32(x));
         return with_index({b}, x);
     },
     msg_corrupt},
    {"IndexCrc32",
     [] {
         bytes s = build_stream({plain_block()}, 1);
         // The Index CRC32 ends right before the 12-byte footer, so its last byte stands 13 from
         // the end.
         return patched(s, s.size() - 13, s[s.size() - 13] ^ 1);
     },
     msg_corrupt},

    // Stream Footer
    {"FooterMagic",
     [] {
         bytes s = build_stream({plain_block()}, 1);
         // The footer's CRC32 does not cover the magic, so it stays right and the magic itself has
         // to be compared.
         return patched(s, s.size() - 1, 'A');
     },
     msg_corrupt},
    {"FooterCrc32",
     [] {
         bytes s = build_stream({plain_block()}, 1);
         return patched(s, footer_at(s), s[footer_at(s)] ^ 1);
     },
     msg_corrupt},
    {"BackwardSizeOneMore",
     [] { return footer_changed(build_stream({plain_block()}, 1), 1, 1, 0); }, msg_corrupt},
    {"BackwardSizeOneLess",
     [] { return footer_changed(build_stream({plain_block()}, 1), 0xFFFFFFFFu, 1, 0); },
     msg_corrupt},
    {"FooterFlagsSayCrc32WhereTheHeaderSaidNone",
     [] { return footer_changed(build_stream({plain_block()}, 0), 0, 1, 0); }, msg_corrupt},
    {"FooterFlagsFirstByte",
     [] { return footer_changed(build_stream({plain_block()}, 1), 0, 1, 1); }, msg_corrupt},
    {"StreamWithoutBlocks", [] { return build_stream({}, 1); }, nullptr, [] { return bytes{}; }},

    // LZMA2 chunks
    {"Lzma2OnlyTheEndByte", [] { return build_stream({{{0x00}, {}}}, 1); }, nullptr,
     [] { return bytes{}; }},
    {"FirstChunkUncompressedWithoutReset",
     [] {
         block_spec b = plain_block();
         // Control byte 2 is an uncompressed chunk that keeps the dictionary. At the start of a
         // Block there is none to keep.
         b.lzma2[0] = 0x02;
         return build_stream({b}, 1);
     },
     msg_corrupt},
    {"FirstChunkLzmaWithoutReset", [] { return build_stream({lzma_block(lzma2_patched(0, 0x80))}, 1); },
     msg_corrupt},
    {"FirstChunkStateResetWithoutDictionaryReset",
     [] { return build_stream({lzma_block(lzma2_patched(0, 0xA0))}, 1); }, msg_corrupt},
    {"FirstChunkPropertiesWithoutDictionaryReset",
     [] { return build_stream({lzma_block(lzma2_patched(0, 0xC0))}, 1); }, msg_corrupt},
    {"ControlByte03",
     [] {
         block_spec b = plain_block();
         // The end byte becomes the bad control byte and a new end byte follows it, so a decoder
         // that skipped the bad one would still find an end. 0x03 and 0x7F are the two ends of the
         // range that has no meaning.
         b.lzma2.back() = 0x03;
         b.lzma2.push_back(0x00);
         return build_stream({b}, 1);
     },
     msg_corrupt},
    {"ControlByte7F",
     [] {
         block_spec b = plain_block();
         b.lzma2.back() = 0x7F;
         b.lzma2.push_back(0x00);
         return build_stream({b}, 1);
     },
     msg_corrupt},
    // After an uncompressed chunk that reset the dictionary, an LZMA chunk needs properties.
    // Four zero bytes ahead keep the position and the previous byte what the encoder assumed.
    {"LzmaChunkAfterDictionaryResetNeedsProperties",
     [] {
         bytes d = lzma2_uncompressed({0, 0, 0, 0});
         // The end byte is dropped so that the LZMA chunk follows in the same Block.
         d.pop_back();
         const bytes lz = lzma2_patched(0, 0xA0);
         d.insert(d.end(), lz.begin(), lz.end());
         return build_stream({{d, {}}}, 0);
     },
     msg_corrupt},
    {"PropertiesChunkAfterUncompressedChunkIsAccepted",
     [] {
         bytes d = lzma2_uncompressed({0, 0, 0, 0});
         d.pop_back();
         // Control 0xC0 brings properties but no dictionary reset, which is enough since the chunk
         // before did the reset. With preset 6 the position counts modulo 4, so starting at 4 is
         // like starting at 0.
         const bytes lz = lzma2_patched(0, 0xC0);
         d.insert(d.end(), lz.begin(), lz.end());
         bytes out = {0, 0, 0, 0};
         append(out, sample());
         return build_stream({{d, out}}, 1);
     },
     nullptr,
     [] {
         bytes out = {0, 0, 0, 0};
         append(out, sample());
         return out;
     }},
    {"PropertiesByte225", [] { return build_stream({lzma_block(lzma2_patched(5, 225))}, 1); },
     msg_corrupt},
    {"PropertiesLcPlusLp5", [] { return build_stream({lzma_block(lzma2_patched(5, 21))}, 1); },
     msg_corrupt},
    {"CompressedSize4",
     [] {
         bytes d = lzma2_patched(3, 0);
         // A packed size of 4 is less than the 5 bytes the range decoder reads to start.
         d[4] = 3;  // size minus one
         return build_stream({lzma_block(d)}, 1);
     },
     msg_corrupt},
    {"CompressedSize1",
     [] {
         bytes d = lzma2_patched(3, 0);
         d[4] = 0;
         return build_stream({lzma_block(d)}, 1);
     },
     msg_corrupt},
    {"ChunkDeclaresMoreCompressedBytesThanItUses",
     [] {
         bytes d = sample_lzma2();
         // This is the true packed size, taken before the field is raised. With properties the
         // chunk header is 6 bytes, so the extra byte goes in at 6 + csize, right behind the LZMA
         // data, and the next control byte stays in its place.
         const uint32_t csize = (d[3] << 8 | d[4]) + 1;
         d[4] = static_cast<uint8_t>(d[4] + 1);
         EXPECT_NE(d[4], 0);
         d.insert(d.begin() + 6 + csize, 0x00);
         return build_stream({lzma_block(d)}, 1);
     },
     msg_corrupt},
    {"ChunkDeclaresOneByteLess",
     [] {
         bytes d = sample_lzma2();
         EXPECT_NE(d[2], 0);
         // 3001 - 1 is 0x0BB8, so the low byte goes from 0xB8 to 0xB7 without a borrow. The
         // block's output is shortened too, so Check and Index agree with 3000 bytes and only the
         // end of the LZMA data does not fit.
         d[2] = static_cast<uint8_t>(d[2] - 1);
         block_spec b = lzma_block(d);
         b.output.pop_back();
         return build_stream({b}, 1);
     },
     msg_corrupt, [] { return bytes(sample().begin(), sample().end() - 1); }},
    {"ChunkDeclaresOneByteMore",
     [] {
         bytes d = sample_lzma2();
         EXPECT_NE(d[2], 0xFF);
         // The low byte goes from 0xB8 to 0xB9, asking for a byte beyond what was encoded. The
         // expected output grows as well, so the room given to the decoder is not what stops it.
         d[2] = static_cast<uint8_t>(d[2] + 1);
         block_spec b = lzma_block(d);
         b.output.push_back(0);
         return build_stream({b}, 1);
     },
     msg_corrupt, [] {
         bytes out = sample();
         out.push_back(0);
         return out;
     }},
};

struct Damaged : ::testing::TestWithParam<damaged_case> {};

TEST_P(Damaged, GivesItsMessage)
{
    const damaged_case& c = GetParam();
    const bytes stream = c.stream();
    const bytes expected = c.output();
    // The decoder gets exactly the expected size, so accepted streams must fill the output to its
    // last byte.
    const decoded d = decode(stream, static_cast<uint32_t>(expected.size()));
    EXPECT_TRUE(d.guards_intact);
    EXPECT_EQ(d.live_count_after, 0);
    if (c.message == nullptr) {
        EXPECT_EQ(d.result, 0);
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(d.messages.empty()) << d.messages.front();
        EXPECT_TRUE(d.output == expected);
    } else {
        EXPECT_EQ(d.result, -1);
        // ASSERT and not EXPECT, because the next line reads the first element.
        ASSERT_EQ(d.messages.size(), 1u);
        EXPECT_EQ(d.messages[0], c.message);
    }
}

// The case names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Streams, Damaged, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Distances: a match may reach back neither past the Block's dictionary size, although the
// bytes stand in the output, nor past the last dictionary reset.
TEST(Distances, DictionarySizeBoundsMatchesInTheOneShotOutput)
{
    for (const size_t period : {4096u, 4097u}) {
        // Random bytes hardly repeat by themselves, so the long match the encoder finds lies
        // exactly one period back.
        bytes data = random_bytes(period, 21);
        // A copy is appended because the vector would otherwise be read while it grows.
        const bytes copy = data;
        append(data, copy);
        // Encoded with an 8 KiB dictionary, declared as 4 KiB (dictionary byte 0).
        const bytes lz = xz_tool(data, "--format=raw --lzma2=preset=6,dict=8KiB");
        block_spec b = {lz, data};
        b.dict_byte = 0;
        const decoded d = decode(build_stream({b}, 1), static_cast<uint32_t>(data.size()));
        SCOPED_TRACE(period);
        if (period == 4096) {
            EXPECT_EQ(d.result, 0);  // rep0 = 4095
            EXPECT_TRUE(d.output == data);
        } else {
            EXPECT_EQ(d.result, -1);  // rep0 = 4096
            ASSERT_EQ(d.messages.size(), 1u);
            EXPECT_EQ(d.messages[0], msg_corrupt);
        }
    }
}

TEST(Distances, MatchesDoNotReachBeforeADictionaryReset)
{
    // Random data, then the same again: xz writes an uncompressed chunk (dictionary reset),
    // then an LZMA chunk with properties whose matches reach back into the first chunk.
    bytes data = random_bytes(100000, 22);
    const bytes copy = data;
    append(data, copy);
    bytes lz = xz_tool(data, "--format=raw --lzma2=preset=6,dict=1MiB");
    // The two ASSERTs pin the chunk layout the test depends on. If xz cut the data differently,
    // the patch below would hit some other byte.
    ASSERT_EQ(lz[0], 0x01);
    // An uncompressed chunk is 3 header bytes plus its stored size plus one, so this is where the
    // second control byte stands.
    const size_t second = 3 + ((lz[1] << 8 | lz[2]) + 1);
    // The low five bits belong to the unpacked size and are masked off. 0xC0 means a state reset
    // with new properties and the dictionary kept.
    ASSERT_EQ(lz[second] & 0xE0, 0xC0);
    block_spec b = {lz, data};
    b.dict_byte = 0x10;
    // The unpatched stream has to decode first; then the single changed bit is the only
    // explanation for the failure below.
    EXPECT_EQ(decode(build_stream({b}, 1), static_cast<uint32_t>(data.size())).result, 0);

    lz[second] |= 0xE0;  // the second chunk now resets the dictionary
    b.lzma2 = lz;
    const decoded d = decode(build_stream({b}, 1), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(d.result, -1);
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0], msg_corrupt);
}

}  // namespace
