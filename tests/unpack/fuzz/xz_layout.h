// The layout of an .xz stream as the fuzz targets see it: where its headers, Blocks, Index and
// footer lie, found from the size fields alone (Block Header Size, the LZMA2 chunk headers,
// the Check ID, the Index's integers) without decoding any LZMA data. The repair mode uses it
// to write the CRC32 fields of a mutated stream again, and the differential check to hand the
// reference decoder the stream without the liberties that our decoder takes.
//
// Plain C++ with no dependencies beyond the standard library: built by clang into the fuzz
// targets and by the host compiler into their test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xz_fuzz {

constexpr size_t npos = static_cast<size_t>(-1);
constexpr uint64_t unknown_size = ~uint64_t{0};

struct block_place {
    size_t start;          // the Block Header Size byte
    size_t header_size;    // with its CRC32
    size_t data_size;      // the LZMA2 data, its end marker included (npos: not walked to its end)
    size_t end;            // behind the Check (npos: the Block runs past the input)
    uint64_t unpacked;     // the sum of the chunks' uncompressed sizes
};

struct stream_places {
    bool has_header = false;           // the 12 bytes of the Stream Header are there
    std::vector<block_place> blocks;   // every Block whose header is whole
    size_t index = npos;               // the Index Indicator
    size_t index_crc = npos;           // the Index CRC32, behind the Index Padding
    size_t footer = npos;              // the Stream Footer, when all 12 bytes are there
    std::vector<size_t> lzma_chunks;   // where each LZMA chunk's data (its range coder) begins
};

// Follows the stream as far as its size fields allow and the input reaches.
stream_places walk(const uint8_t* s, size_t size);

struct repair_options {
    bool rebuild_index = false;   // write the Index and the footer anew from the Blocks found
};

// Writes every CRC32 field that the walk reaches as the bytes it covers require: the Stream
// Header's, each Block Header's, the Index's and the Stream Footer's, and Backward Size from
// the Index's size. With rebuild_index, when every Block was walked to its end and the new
// Index and footer fit in max_size, they replace whatever followed the last Block. Returns the
// stream's new size; *unpacked (when not null) gets the Blocks' total uncompressed size, or
// unknown_size when a Block's data could not be walked to its end.
size_t repair(uint8_t* s, size_t size, size_t max_size, const repair_options& options,
              uint64_t* unpacked);

// Whether the stream asks only for what our decoder supports, as far as its headers tell:
// Check ID 0 or 1, and in every Block Header at most the ARM filter (without properties) and
// then LZMA2 with a dictionary byte of 0 to 39, each Filter ID in one byte. False too when a
// Block cannot be walked to its end. Such a stream that the reference decodes to exactly the
// output size must decode here as well.
bool within_our_subset(const uint8_t* s, size_t size);

// The stream without the two liberties that our decoder takes, for the reference decoder:
// the LZMA2 dictionary size byte of each Block set to `dict_byte` (its header's CRC32 written
// again), since the one-shot decoder's dictionary is the whole output, and the first byte of
// each LZMA chunk's range-coder start set to 0, since that byte is not looked at (it is
// shifted out before it could matter). Meant for streams that the decoder accepted, whose
// headers have the layout it reads.
std::vector<uint8_t> reference_form(const uint8_t* s, size_t size, uint8_t dict_byte);

}  // namespace xz_fuzz
