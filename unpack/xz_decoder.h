// The layers of the XZ decoder behind xz_decode_buffer: the stream layer, the LZMA2 chunk
// layer with the LZMA decoder, and the ARM branch converter. Shared by the decoder's sources
// and by the host tests, which drive the inner layers directly.
//
// Every record here lives in a heap-window block, which is only 4-byte aligned: 64-bit sizes
// and sums are kept as two 32-bit halves, so no record asks for 8-byte alignment (on the ARM
// EABI a uint64_t member would).
#pragma once

#include <stddef.h>
#include <stdint.h>

// For the decoder's inner steps, which must be inlined into their loops.
#define KORVA_ALWAYS_INLINE inline __attribute__((always_inline))

extern "C" {
// The CRC-32 table of the XZ format, in the zero data: entry i is crc32_table_entry(i).
extern uint32_t crc32_lookup[256];
}

// The XZ format's CRC-32 (that of IEEE 802.3) in its reflected form.
constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;

// One entry of the CRC-32 table: i shifted right eight times, each time XOR-ed with the
// polynomial when the bit shifted out was 1. Built at run time into crc32_lookup, at compile
// time into the word step's further tables (xz_stream.cpp).
constexpr uint32_t crc32_table_entry(uint32_t i)
{
    uint32_t x = i;
    for (int k = 0; k < 8; ++k)
        x = (x >> 1) ^ ((x & 1u) != 0 ? CRC32_POLYNOMIAL : 0u);
    return x;
}

// A 32-bit word of byte data, read or written in one access: only where the address is a
// multiple of 4 (the target makes no unaligned accesses). may_alias: the same bytes are read
// and written as bytes elsewhere.
typedef uint32_t __attribute__((may_alias, aligned(4))) data_word;

// Result of every layer.
enum xz_outcome : uint32_t {
    xzr_more = 0,
    xzr_finished = 1,
    xzr_reserved = 2,
    xzr_no_memory = 3,
    xzr_dict_over_limit = 4,
    xzr_not_xz = 5,
    xzr_unsupported_settings = 6,
    xzr_corrupt = 7,
    xzr_stalled = 8,
};

// How a decoder is driven. The boot image uses only mode_one_shot, where the output buffer is
// the dictionary; the repeated-call modes keep a ring window of their own.
enum decode_mode : uint32_t {
    mode_one_shot = 0,
    mode_stream_fixed = 1,
    mode_stream_growing = 2,
};

// The input and output windows of one call; the layers advance the two positions.
struct decode_io {
    const uint8_t* src;
    uint32_t src_pos;
    uint32_t src_size;
    uint8_t* dst;
    uint32_t dst_pos;
    uint32_t dst_size;
};

// A 64-bit value as two 32-bit halves (see the top of this file).
struct split_u64 {
    uint32_t low;
    uint32_t high;

    uint64_t get() const { return static_cast<uint64_t>(high) << 32 | low; }
    void set(uint64_t v)
    {
        low = static_cast<uint32_t>(v);
        high = static_cast<uint32_t>(v >> 32);
    }
    void add(uint64_t v) { set(get() + v); }
};

// The Blocks (or Index records) seen so far, summed and chained through a CRC so that the two
// lists can be compared, order included, without keeping either.
struct xz_block_digest {
    split_u64 unpadded_sum;
    split_u64 uncompressed_sum;
    uint32_t crc;
};

enum stream_phase : uint32_t {
    at_stream_header = 0,
    at_block_start = 1,
    at_block_header = 2,
    in_block_data = 3,
    at_block_padding = 4,
    at_block_check = 5,
    in_index = 6,
    at_index_padding = 7,
    at_index_crc32 = 8,
    at_stream_footer = 9,
};

enum index_field : uint32_t {
    index_record_count = 0,
    index_unpadded_size = 1,
    index_uncompressed_size = 2,
};

struct lzma2_state;
struct bcj_state;

constexpr uint32_t STREAM_STAGING_SIZE = 1024;

struct xz_stream_decoder {
    stream_phase phase;
    uint32_t field_pos;
    split_u64 integer_value;
    uint32_t src_mark;
    uint32_t dst_mark;
    uint32_t running_crc32;
    uint32_t check_id;
    decode_mode mode;
    uint32_t stalled_once;
    split_u64 declared_compressed;
    split_u64 declared_uncompressed;
    uint32_t header_size;
    split_u64 block_in_bytes;
    split_u64 block_out_bytes;
    split_u64 blocks_seen;
    xz_block_digest block_digest;
    index_field index_phase;
    split_u64 index_bytes;
    split_u64 records_left;
    xz_block_digest index_digest;
    uint32_t staging_pos;
    uint32_t staging_size;
    uint8_t staging[STREAM_STAGING_SIZE];
    lzma2_state* lzma2;
    bcj_state* bcj;
    uint32_t has_bcj;
};

// The LZMA probability model: one flat array, groups in this order.
constexpr uint32_t PROB_MATCH_FLAG = 0;
constexpr uint32_t PROB_REP_FLAG = 192;
constexpr uint32_t PROB_REP0_FLAG = 204;
constexpr uint32_t PROB_REP1_FLAG = 216;
constexpr uint32_t PROB_REP2_FLAG = 228;
constexpr uint32_t PROB_REP0_LONG_FLAG = 240;
constexpr uint32_t PROB_SLOT_TREE = 432;
constexpr uint32_t PROB_SLOT_EXTRA = 688;
constexpr uint32_t PROB_ALIGN = 802;
constexpr uint32_t PROB_MATCH_LENGTH = 818;
constexpr uint32_t PROB_REP_LENGTH = 1332;
constexpr uint32_t PROB_LITERAL = 1846;
constexpr uint32_t PROB_COUNT = 14134;
static_assert(PROB_LITERAL + 16 * 0x300 == PROB_COUNT);

// Within a length coder.
constexpr uint32_t LEN_CHOICE = 0;
constexpr uint32_t LEN_CHOICE2 = 1;
constexpr uint32_t LEN_LOW = 2;
constexpr uint32_t LEN_MID = 130;
constexpr uint32_t LEN_HIGH = 258;

// The most input bytes one LZMA symbol, with the final normalisation, can take.
constexpr uint32_t MAX_SYMBOL_INPUT = 21;

enum chunk_phase_t : uint32_t {
    chunk_control = 0,
    chunk_usize_high = 1,
    chunk_usize_low = 2,
    chunk_csize_high = 3,
    chunk_csize_low = 4,
    chunk_properties = 5,
    chunk_lzma_start = 6,
    chunk_lzma_data = 7,
    chunk_copy = 8,
};

struct lzma2_state {
    // range decoder
    uint32_t range;
    uint32_t code;
    uint32_t init_bytes_pending;
    const uint8_t* range_src;
    uint32_t range_src_pos;
    uint32_t range_src_limit;
    // dictionary window
    uint8_t* window;
    uint32_t flush_start;
    uint32_t window_pos;
    uint32_t history_len;
    uint32_t stop_pos;
    uint32_t window_size;
    uint32_t dict_size;
    uint32_t dict_max;
    uint32_t window_allocated;
    decode_mode mode;
    // chunk parser
    chunk_phase_t chunk_phase;
    chunk_phase_t next_phase;
    uint32_t uncompressed_left;
    uint32_t compressed_left;
    uint8_t dict_reset_due;
    uint8_t props_due;
    // coder
    uint32_t rep0, rep1, rep2, rep3;
    uint32_t state;
    uint32_t pending_len;
    uint32_t lc;
    uint32_t lp_mask;
    uint32_t pb_mask;
    uint16_t probs[PROB_COUNT];
    // staging
    uint32_t staged_size;
    uint8_t staging[3 * MAX_SYMBOL_INPUT];
};

struct bcj_state {
    uint32_t filter_id;
    xz_outcome last_result;
    uint32_t one_shot_mode;
    uint32_t stream_offset;
    uint8_t* saved_dst;
    uint32_t saved_dst_pos;
    uint32_t saved_dst_size;
    uint32_t staged_converted;
    uint32_t staged_size;
    uint8_t staging[16];
};

static_assert(alignof(xz_stream_decoder) <= 4 && alignof(lzma2_state) <= 4 &&
              alignof(bcj_state) <= 4, "heap blocks are only 4-byte aligned");

// Front end and creation (xz_front.cpp).
void crc32_lookup_build();
xz_stream_decoder* xz_decoder_create(decode_mode mode, uint32_t dict_max);
// Gives every block of the decoder back to the heap, the dictionary window first.
void xz_decoder_release(xz_stream_decoder* decoder);

// Stream layer (xz_stream.cpp). The reset readies a decoder for a Stream Header.
void xz_stream_reset(xz_stream_decoder* decoder);
xz_outcome xz_decoder_advance(xz_stream_decoder* decoder, decode_io* io);
xz_outcome read_multibyte_integer(xz_stream_decoder* decoder, const uint8_t* buf, uint32_t* pos,
                                  uint32_t size);
bool fill_staging(xz_stream_decoder* decoder, decode_io* io);
void index_account(xz_stream_decoder* decoder, decode_io* io);
uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, uint32_t length);

// LZMA2 chunk layer and LZMA decoder (lzma2.cpp).
xz_outcome lzma2_decode(lzma2_state* s, decode_io* io);
void lzma2_block_reset(lzma2_state* s);
bool lzma_decode_run(lzma2_state* s);
// Copies n >= 1 bytes forward from `from` to `out` (from < out), so that a distance shorter than
// n repeats the bytes just written, as a match does.
__attribute__((noinline)) void match_copy(uint8_t* out, const uint8_t* from, uint32_t n);

// ARM branch converter (bcj_arm.cpp).
void bcj_block_reset(bcj_state* s);
uint32_t decode_arm_branches(bcj_state* s, uint8_t* buf, uint32_t size);
void bcj_flush_staged(bcj_state* s, decode_io* io);
xz_outcome bcj_filtered_decode(bcj_state* s, lzma2_state* lzma2, decode_io* io);
