// The stream layer: Stream Header, Blocks, Index and Stream Footer of one .xz Stream, with
// every header, size, padding and CRC32 test, handing the Block data to the LZMA2 layer,
// directly or through the ARM branch converter.

#include "xz_decoder.h"

#include "korva/byte_order.h"
#include "korva/heap.h"
#include "korva/string.h"

namespace {

constexpr uint64_t ALL_ONES = ~static_cast<uint64_t>(0);

void store_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Chains the digest's new sums into its CRC, so that the order of the entries counts too.
void digest_renew(xz_block_digest* digest)
{
    uint8_t image[24];
    store_le32(image, digest->unpadded_sum.low);
    store_le32(image + 4, digest->unpadded_sum.high);
    store_le32(image + 8, digest->uncompressed_sum.low);
    store_le32(image + 12, digest->uncompressed_sum.high);
    store_le32(image + 16, digest->crc);
    store_le32(image + 20, 0);
    digest->crc = crc32_update(digest->crc, image, sizeof image);
}

bool digests_equal(const xz_block_digest& a, const xz_block_digest& b)
{
    return a.unpadded_sum.low == b.unpadded_sum.low &&
           a.unpadded_sum.high == b.unpadded_sum.high &&
           a.uncompressed_sum.low == b.uncompressed_sum.low &&
           a.uncompressed_sum.high == b.uncompressed_sum.high && a.crc == b.crc;
}

// Reads a Block Header once it is gathered in staging; sets up the converter and the LZMA2
// layer for the Block.
xz_outcome parse_block_header(xz_stream_decoder* s)
{
    const uint8_t* h = s->staging;
    s->staging_size = s->header_size - 4;
    const uint32_t end = s->staging_size;
    if (crc32_update(0, h, end) != load_le32(h + end))
        return xzr_corrupt;

    const uint32_t flags = h[1];
    uint32_t pos = 2;
    if ((flags & 0x3Eu) != 0)
        return xzr_unsupported_settings;

    if ((flags & 0x40u) != 0) {
        if (read_multibyte_integer(s, h, &pos, end) != xzr_finished)
            return xzr_corrupt;
        s->declared_compressed = s->integer_value;
    } else {
        s->declared_compressed.set(ALL_ONES);
    }
    if ((flags & 0x80u) != 0) {
        if (read_multibyte_integer(s, h, &pos, end) != xzr_finished)
            return xzr_corrupt;
        s->declared_uncompressed = s->integer_value;
    } else {
        s->declared_uncompressed.set(ALL_ONES);
    }

    s->has_bcj = flags & 1u;
    if (s->has_bcj) {
        if (end - pos < 2)
            return xzr_unsupported_settings;
        if (h[pos++] != 7)
            return xzr_unsupported_settings;
        bcj_block_reset(s->bcj);
        if (h[pos++] != 0)
            return xzr_unsupported_settings;
    }

    if (end - pos < 2)
        return xzr_corrupt;
    if (h[pos++] != 0x21)
        return xzr_unsupported_settings;
    if (h[pos++] != 1)
        return xzr_unsupported_settings;
    if (pos == end)
        return xzr_corrupt;
    const uint32_t d = h[pos++];
    if (d > 39)
        return xzr_unsupported_settings;

    lzma2_state* lzma2 = s->lzma2;
    lzma2->dict_size = (2u + (d & 1u)) << (11u + (d >> 1));
    if (s->mode != mode_one_shot) {
        if (lzma2->dict_size > lzma2->dict_max)
            return xzr_dict_over_limit;
        lzma2->window_size = lzma2->dict_size;
        if (s->mode == mode_stream_growing && lzma2->dict_size > lzma2->window_allocated) {
            lzma2->window_allocated = lzma2->dict_size;
            if (lzma2->window != nullptr)
                heap_release(lzma2->window);
            lzma2->window = static_cast<uint8_t*>(heap_alloc(lzma2->dict_size));
            if (lzma2->window == nullptr) {
                lzma2->window_allocated = 0;
                return xzr_no_memory;
            }
        }
    }
    lzma2_block_reset(lzma2);

    while (pos < end) {
        if (h[pos++] != 0)
            return xzr_unsupported_settings;
    }

    s->staging_pos = 0;
    s->block_in_bytes = {};
    s->block_out_bytes = {};
    s->phase = in_block_data;
    return xzr_finished;
}

// Reads the Index from the input. xzr_more: out of input.
xz_outcome read_index(xz_stream_decoder* s, decode_io* io)
{
    while (s->records_left.get() != 0 || s->index_phase == index_record_count) {
        const xz_outcome r = read_multibyte_integer(s, io->src, &io->src_pos, io->src_size);
        if (r != xzr_finished) {
            index_account(s, io);
            return r == xzr_more ? xzr_more : xzr_corrupt;
        }
        const uint64_t value = s->integer_value.get();
        if (s->index_phase == index_record_count) {
            s->records_left.set(value);
            if (value != s->blocks_seen.get())
                return xzr_corrupt;
            s->index_phase = index_unpadded_size;
        } else if (s->index_phase == index_unpadded_size) {
            s->index_digest.unpadded_sum.add(value);
            s->index_phase = index_uncompressed_size;
        } else {
            s->index_digest.uncompressed_sum.add(value);
            digest_renew(&s->index_digest);
            s->records_left.add(ALL_ONES);
            s->index_phase = index_unpadded_size;
        }
    }
    s->phase = at_index_padding;
    return xzr_finished;
}

// One Block-data step and, when the Block's data has ended, the Block's accounting.
xz_outcome block_data_step(xz_stream_decoder* s, decode_io* io)
{
    s->src_mark = io->src_pos;
    s->dst_mark = io->dst_pos;
    const xz_outcome r = s->has_bcj ? bcj_filtered_decode(s->bcj, s->lzma2, io)
                                    : lzma2_decode(s->lzma2, io);
    s->block_in_bytes.add(io->src_pos - s->src_mark);
    s->block_out_bytes.add(io->dst_pos - s->dst_mark);
    const uint64_t in_bytes = s->block_in_bytes.get();
    const uint64_t out_bytes = s->block_out_bytes.get();
    const uint64_t declared_in = s->declared_compressed.get();
    const uint64_t declared_out = s->declared_uncompressed.get();
    if (declared_in < in_bytes || declared_out < out_bytes)
        return xzr_corrupt;
    if (s->check_id == 1) {
        s->running_crc32 = crc32_update(s->running_crc32, io->dst + s->dst_mark,
                                        io->dst_pos - s->dst_mark);
    }
    if (r != xzr_finished)
        return r;

    if ((declared_in != ALL_ONES && declared_in != in_bytes) ||
        (declared_out != ALL_ONES && declared_out != out_bytes))
        return xzr_corrupt;
    s->block_digest.unpadded_sum.add(s->header_size + in_bytes + (s->check_id == 1 ? 4u : 0u));
    s->block_digest.uncompressed_sum.add(out_bytes);
    digest_renew(&s->block_digest);
    s->blocks_seen.add(1);
    s->phase = at_block_padding;
    return xzr_finished;
}

// Compares the next bytes of the input with `crc`, lowest byte first, resuming at field_pos.
xz_outcome compare_crc32_field(xz_stream_decoder* s, decode_io* io, uint32_t crc)
{
    while (s->field_pos < 32) {
        if (io->src_pos == io->src_size)
            return xzr_more;
        if (io->src[io->src_pos++] != static_cast<uint8_t>(crc >> s->field_pos))
            return xzr_corrupt;
        s->field_pos += 8;
    }
    s->field_pos = 0;
    return xzr_finished;
}

// Runs the phases from the current one until one returns; xzr_more means out of input (or,
// in the Block data, out of output room).
xz_outcome run_phases(xz_stream_decoder* s, decode_io* io)
{
    for (;;) {
        xz_outcome r;
        switch (s->phase) {
        case at_stream_header: {
            if (!fill_staging(s, io))
                return xzr_more;
            s->phase = at_block_start;
            const uint8_t* h = s->staging;
            if (h[0] != 0xFD || h[1] != 0x37 || h[2] != 0x7A || h[3] != 0x58 || h[4] != 0x5A ||
                h[5] != 0x00)
                return xzr_not_xz;
            if (crc32_update(0, h + 6, 2) != load_le32(h + 8))
                return xzr_corrupt;
            if (h[6] != 0 || h[7] > 15)
                return xzr_unsupported_settings;
            s->check_id = h[7];
            if (s->check_id > 1)
                return xzr_unsupported_settings;
            break;
        }
        case at_block_start: {
            if (io->src_pos == io->src_size)
                return xzr_more;
            const uint32_t b = io->src[io->src_pos];
            if (b == 0) {
                s->src_mark = io->src_pos;
                ++io->src_pos;
                s->phase = in_index;
            } else {
                s->header_size = (b + 1) * 4;
                s->staging_size = s->header_size;
                s->staging_pos = 0;
                s->phase = at_block_header;
            }
            break;
        }
        case at_block_header:
            if (!fill_staging(s, io))
                return xzr_more;
            r = parse_block_header(s);
            if (r != xzr_finished)
                return r;
            break;
        case in_block_data:
            r = block_data_step(s, io);
            if (r != xzr_finished)
                return r;
            break;
        case at_block_padding: {
            split_u64& in = s->block_in_bytes;
            while ((in.low & 3u) != 0) {
                if (io->src_pos == io->src_size)
                    return xzr_more;
                if (io->src[io->src_pos++] != 0)
                    return xzr_corrupt;
                in.add(1);
            }
            s->phase = at_block_check;
            break;
        }
        case at_block_check:
            if (s->check_id == 1) {
                r = compare_crc32_field(s, io, s->running_crc32);
                if (r != xzr_finished)
                    return r;
                s->running_crc32 = 0;
            }
            s->phase = at_block_start;
            break;
        case in_index:
            r = read_index(s, io);
            if (r != xzr_finished)
                return r;
            break;
        case at_index_padding:
            while (((io->src_pos - s->src_mark + s->index_bytes.low) & 3u) != 0) {
                if (io->src_pos == io->src_size) {
                    index_account(s, io);
                    return xzr_more;
                }
                if (io->src[io->src_pos++] != 0)
                    return xzr_corrupt;
            }
            index_account(s, io);
            if (!digests_equal(s->block_digest, s->index_digest))
                return xzr_corrupt;
            s->phase = at_index_crc32;
            break;
        case at_index_crc32:
            r = compare_crc32_field(s, io, s->running_crc32);
            if (r != xzr_finished)
                return r;
            s->running_crc32 = 0;
            s->staging_pos = 0;
            s->staging_size = 12;
            s->phase = at_stream_footer;
            break;
        case at_stream_footer: {
            if (!fill_staging(s, io))
                return xzr_more;
            const uint8_t* f = s->staging;
            if (f[10] != 0x59 || f[11] != 0x5A)
                return xzr_corrupt;
            if (crc32_update(0, f + 4, 6) != load_le32(f))
                return xzr_corrupt;
            const uint64_t backward = s->index_bytes.get() >> 2;
            if (backward != load_le32(f + 4))
                return xzr_corrupt;
            if (f[8] != 0 || f[9] != s->check_id)
                return xzr_corrupt;
            return xzr_finished;
        }
        default:
            return xzr_reserved;
        }
    }
}

}  // namespace

void xz_stream_reset(xz_stream_decoder* s)
{
    s->phase = at_stream_header;
    s->field_pos = 0;
    s->running_crc32 = 0;
    s->stalled_once = 0;
    s->block_in_bytes = {};
    s->block_out_bytes = {};
    s->blocks_seen = {};
    s->block_digest = {};
    s->index_digest = {};
    s->index_phase = index_record_count;
    s->index_bytes = {};
    s->records_left = {};
    s->staging_pos = 0;
    s->staging_size = 12;
}

namespace {

// a * b modulo the CRC polynomial, bit 31 holding x^0 (the reflected order of the table).
uint32_t crc32_multiply(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if ((a & m) != 0)
            product ^= b;
        b = (b >> 1) ^ ((b & 1u) != 0 ? CRC32_POLYNOMIAL : 0u);
    }
    return product;
}

// x^(8 * length) modulo the polynomial: what moves a CRC on past `length` zero bytes.
uint32_t crc32_shift_for(uint32_t length)
{
    uint32_t power = 1u << 23;  // x^8
    uint32_t shift = 1u << 31;  // x^0
    for (uint32_t n = length; n != 0; n >>= 1) {
        if ((n & 1u) != 0)
            shift = crc32_multiply(shift, power);
        power = crc32_multiply(power, power);
    }
    return shift;
}

KORVA_ALWAYS_INLINE uint32_t crc32_step(uint32_t x, uint8_t b)
{
    return crc32_lookup[(x & 0xFFu) ^ b] ^ (x >> 8);
}

// The further tables of the word step, constant in the read-only data: entry i of after[k] is
// the CRC register that byte i leaves when k + 1 zero bytes follow it. With crc32_lookup (no
// byte following) they take in four bytes at once.
struct crc32_slice_tables {
    uint32_t after[3][256];
};

constexpr crc32_slice_tables crc32_slices_build()
{
    crc32_slice_tables t = {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t x = crc32_table_entry(i);
        for (uint32_t k = 0; k < 3; ++k) {
            x = crc32_table_entry(x & 0xFFu) ^ (x >> 8);
            t.after[k][i] = x;
        }
    }
    return t;
}

constinit const crc32_slice_tables crc32_slices = crc32_slices_build();

// The four tables that take in a word: byte k of the word is moved on past the 3 - k bytes
// that follow it.
struct crc32_tables {
    const uint32_t* after3;
    const uint32_t* after2;
    const uint32_t* after1;
    const uint32_t* after0;
};

KORVA_ALWAYS_INLINE uint32_t crc32_word(uint32_t x, const uint8_t* p, const crc32_tables& t,
                                     uint32_t byte_mask)
{
    x ^= *reinterpret_cast<const data_word*>(p);
    return t.after3[x & byte_mask] ^ t.after2[(x >> 8) & byte_mask] ^
           t.after1[(x >> 16) & byte_mask] ^ t.after0[x >> 24];
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the words are read little-endian");

// From this length on a run goes in two halves side by side; joining them costs about as much
// as a few thousand bytes.
constexpr uint32_t CRC_HALVES_MIN = 64 * 1024;

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, uint32_t length)
{
    uint32_t x = ~crc;
    const uint8_t* p = bytes;
    const uint8_t* const end = bytes + length;
    // A byte at a time up to a word boundary, then a word (four lookups) at a time, then the
    // last 0 to 3 bytes.
    while (p != end && (reinterpret_cast<uintptr_t>(p) & 3u) != 0)
        x = crc32_step(x, *p++);
    if (end - p >= 4) {
        // Held in a register the optimiser cannot see through, the mask picks each byte of
        // the word and scales it in a single instruction on ARM.
        uint32_t byte_mask = 0xFF;
        __asm__("" : "+r"(byte_mask));
        const crc32_tables t = {crc32_slices.after[2], crc32_slices.after[1], crc32_slices.after[0],
                                crc32_lookup};
        if (static_cast<uint32_t>(end - p) >= CRC_HALVES_MIN) {
            // The two halves are independent chains of lookups, which keeps a processor that
            // can overlap them busy where one chain would wait on each load. Then they are
            // joined: the CRC of A followed by B is A's moved on past B's length, added to B's.
            const uint32_t half = (static_cast<uint32_t>(end - p) / 2) & ~3u;
            const uint8_t* q = p + half;
            const uint8_t* const stop = q;
            uint32_t xb = ~0u;
            do {
                x = crc32_word(x, p, t, byte_mask);
                xb = crc32_word(xb, q, t, byte_mask);
                p += 4;
                q += 4;
            } while (p != stop);
            x = ~(crc32_multiply(~x, crc32_shift_for(half)) ^ ~xb);
            p = q;
        }
        const uint8_t* const stop = p + ((end - p) & ~static_cast<ptrdiff_t>(3));
        for (; p != stop; p += 4)
            x = crc32_word(x, p, t, byte_mask);
    }
    while (p != end)
        x = crc32_step(x, *p++);
    return ~x;
}

xz_outcome read_multibyte_integer(xz_stream_decoder* s, const uint8_t* buf, uint32_t* pos,
                                  uint32_t size)
{
    if (s->field_pos == 0)
        s->integer_value = {};
    for (;;) {
        if (*pos == size)
            return xzr_more;
        const uint32_t b = buf[(*pos)++];
        // OR the seven bits in at field_pos, in halves: no 64-bit shift by a variable amount.
        const uint32_t bits = b & 0x7Fu;
        const uint32_t at = s->field_pos;
        if (at < 32) {
            s->integer_value.low |= bits << at;
            if (at > 25)
                s->integer_value.high |= bits >> (32 - at);
        } else {
            s->integer_value.high |= bits << (at - 32);
        }
        if ((b & 0x80u) == 0) {
            if (b == 0 && at != 0)
                return xzr_corrupt;
            s->field_pos = 0;
            return xzr_finished;
        }
        s->field_pos = at + 7;
        if (s->field_pos == 63)
            return xzr_corrupt;
    }
}

bool fill_staging(xz_stream_decoder* s, decode_io* io)
{
    uint32_t n = io->src_size - io->src_pos;
    const uint32_t want = s->staging_size - s->staging_pos;
    if (n > want)
        n = want;
    if (n != 0) {
        memcpy(s->staging + s->staging_pos, io->src + io->src_pos, n);
        io->src_pos += n;
        s->staging_pos += n;
    }
    if (s->staging_pos < s->staging_size)
        return false;
    s->staging_pos = 0;
    return true;
}

void index_account(xz_stream_decoder* s, decode_io* io)
{
    const uint32_t n = io->src_pos - s->src_mark;
    s->index_bytes.add(n);
    s->running_crc32 = crc32_update(s->running_crc32, io->src + s->src_mark, n);
}

xz_outcome xz_decoder_advance(xz_stream_decoder* s, decode_io* io)
{
    if (s->mode == mode_one_shot)
        xz_stream_reset(s);
    const uint32_t src_entry = io->src_pos;
    const uint32_t dst_entry = io->dst_pos;
    s->src_mark = io->src_pos;

    xz_outcome r = run_phases(s, io);

    if (s->mode == mode_one_shot) {
        // All input was there: running out of it is truncation, stopping with input left is
        // a full output.
        if (r == xzr_more)
            r = io->src_pos == io->src_size ? xzr_corrupt : xzr_stalled;
        if (r != xzr_finished) {
            io->src_pos = src_entry;
            io->dst_pos = dst_entry;
        }
        return r;
    }

    if (r == xzr_more && io->src_pos == src_entry && io->dst_pos == dst_entry) {
        if (s->stalled_once) {
            s->stalled_once = 0;
            return xzr_stalled;
        }
        s->stalled_once = 1;
        return xzr_more;
    }
    s->stalled_once = 0;
    return r;
}
