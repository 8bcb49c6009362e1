// Test-side helpers for the XZ decoder: the real xz tool, sample data, a small builder of .xz
// streams with its own CRC-32 (so damaged streams can be made field by field), and a decoding
// harness with guard bytes around the output and an exactly sized input.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "xz_crc32.h"

namespace xz_test {

using bytes = std::vector<uint8_t>;

// Runs `xz <args> -c` over `input`; fails the current test when xz fails.
bytes xz_tool(const bytes& input, const std::string& args);

// Sample data, deterministic for a seed.
bytes text_like(size_t n, uint32_t seed = 1);   // words and lines: compresses well
bytes arm_like(size_t n, uint32_t seed = 1);    // A32 words with many BL instructions
bytes random_bytes(size_t n, uint32_t seed = 1);  // incompressible
bytes long_runs(size_t n);                       // long runs of a few byte values

// The test side's CRC-32 of the XZ format (xz_crc32.h), also of a whole byte vector.
inline uint32_t crc32(const bytes& b)
{
    return crc32(b.data(), b.size());
}

void put_le32(bytes& out, uint32_t v);
bytes multibyte(uint64_t v);
void append(bytes& out, const bytes& more);

// Pieces of a .xz stream, each with its CRC32 right unless a test breaks it afterwards.
bytes stream_header(uint8_t check_id, uint8_t flags0 = 0);
bytes stream_footer(uint32_t backward_size, uint8_t check_id, uint8_t flags0 = 0);
// The Block Header around `fields` (Block Flags, sizes, Filter Flags): size byte, padding to
// a multiple of four plus `extra_padding` bytes of `padding_byte`, CRC32.
bytes block_header(const bytes& fields, uint32_t extra_padding = 0, uint8_t padding_byte = 0);
// The Index: indicator, `count` (the number of records unless given), records, padding, CRC32.
bytes build_index(const std::vector<std::pair<uint64_t, uint64_t>>& records, int64_t count = -1);
// LZMA2 data of uncompressed chunks holding `data` (control 0x01 first, then 0x02), ended by 0x00.
bytes lzma2_uncompressed(const bytes& data);

// A whole Stream from Blocks of LZMA2 data; each Block's header fields are computed (optional
// sizes, optional ARM filter) unless the Block gives its own.
struct block_spec {
    bytes lzma2;                 // the Block's compressed data
    bytes output;                // what it unpacks to (for the Check and the Index)
    bool bcj = false;
    bool with_sizes = false;     // put Compressed and Uncompressed Size in the header
    uint8_t dict_byte = 0x10;
    bytes fields;                // when not empty: the header fields exactly
};
bytes build_stream(const std::vector<block_spec>& blocks, uint8_t check_id);

// Decodes with xz_decode_buffer into exactly `dst_size` bytes with guard bytes around them. The
// input is copied into an allocation of exactly its size (ASan catches any read past it).
struct decoded {
    int32_t result = 0;
    std::vector<std::string> messages;  // every call of the error callback
    int32_t live_count_in_callback = -1;
    int32_t live_count_after = -1;
    uint32_t cursor_after = 0;
    bytes output;
    bool guards_intact = true;
};
decoded decode(const bytes& stream, uint32_t dst_size);
// With room only for `heap_size` bytes of heap and `live_before` blocks already live.
decoded decode_with_heap(const bytes& stream, uint32_t dst_size, uint32_t heap_size,
                         int32_t live_before = 0);
// The input bytes from `readable` on are poisoned: reading them is an ASan error.
decoded decode_poisoned_tail(const bytes& stream, uint32_t dst_size, size_t readable);

extern const char* const msg_memory;
extern const char* const msg_not_xz;
extern const char* const msg_unsupported;
extern const char* const msg_corrupt;
extern const char* const msg_bug;

}  // namespace xz_test
