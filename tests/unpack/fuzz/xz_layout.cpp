/*
 * Finds the parts of an .xz stream by following its size fields, then repairs, judges or adapts
 * the stream at the places found. walk does the finding and returns whatever it reached before the
 * input ended or stopped making sense. repair, within_our_subset and reference_form each run it
 * afresh on their own input, so no state outlives a call and the offsets hold only for the bytes
 * walked. Where a CRC32 covers another field that is rewritten, that field is written first.
 */
#include "xz_layout.h"

#include <cstring>

#include "../xz_crc32.h"

namespace xz_fuzz {

using xz_test::crc32;

namespace {

// Check size by Check ID (the format's groups of three).
constexpr uint8_t check_sizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};

// LZMA2 chunk sizes are big-endian, unlike the little-endian CRC32 fields. The 32-bit result lets
// the callers add 1 to 0xFFFF and get 65536.
uint32_t be16(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

void store_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le32(std::vector<uint8_t>& out, uint32_t v)
{
    out.resize(out.size() + 4);
    store_le32(out.data() + out.size() - 4, v);
}

void put_integer(std::vector<uint8_t>& out, uint64_t v)
{
    // The low seven bits go first, and bit 7 says that more bytes follow: 300 becomes 0xAC 0x02.
    // Zero still takes one byte.
    for (; v >= 0x80; v >>= 7)
        out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
}

// A multibyte integer of at most nine bytes at s[q], q moved past it; false when the input
// ends inside it or it has no last byte within nine.
bool read_integer(const uint8_t* s, size_t size, size_t& q, uint64_t& value)
{
    value = 0;
    // Nine groups of seven bits make 63 bits, so the largest shift is 56 and the value cannot
    // overflow.
    for (int i = 0; i < 9; ++i) {
        if (q >= size)
            return false;
        const uint8_t b = s[q++];
        value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0)
            return true;
    }
    return false;
}

// The LZMA2 chunks from s[q] through the end marker, q moved behind it; false when a control
// byte is not LZMA2's (0x03 to 0x7F) or a chunk runs past the input. Each LZMA chunk's data
// offset goes into lzma_chunks.
bool walk_lzma2(const uint8_t* s, size_t size, size_t& q, uint64_t& unpacked,
                std::vector<size_t>& lzma_chunks)
{
    for (;;) {
        if (q >= size)
            return false;
        const uint8_t control = s[q];
        if (control == 0x00) {
            ++q;
            return true;
        }
        size_t head;
        size_t data;
        if (control == 0x01 || control == 0x02) {  // uncompressed chunk
            head = 3;
            if (size - q < head)
                return false;
            data = be16(s + q + 1) + 1;
            unpacked += data;
        } else if (control >= 0x80) {  // LZMA chunk, with a properties byte from 0xC0 on
            head = control >= 0xC0 ? 6 : 5;
            if (size - q < head)
                return false;
            // The control byte's low five bits are bits 16 to 20 of the size, and sizes are stored
            // less one: control 0xE1 with size bytes 0x00 0x00 means 65537 bytes.
            unpacked += ((control & 0x1Fu) << 16 | be16(s + q + 1)) + 1;
            data = be16(s + q + 3) + 1;
            lzma_chunks.push_back(q + head);
        } else {
            return false;
        }
        // q is never beyond size here, so the subtraction cannot wrap.
        if (head + data > size - q)
            return false;
        q += head + data;
    }
}

}  // namespace

stream_places walk(const uint8_t* s, size_t size)
{
    stream_places p;
    if (size < 12)
        return p;
    p.has_header = true;
    const size_t check_size = check_sizes[s[7] & 0x0F];

    size_t pos = 12;
    while (pos < size && s[pos] != 0x00) {
        // A size byte of 0x02 means a header of 12 bytes, and the smallest non-zero one means 8.
        // data_size and end start as npos, so each early return below leaves the Block marked as
        // unfinished.
        p.blocks.push_back({pos, (s[pos] + 1u) * 4u, npos, npos, 0});
        block_place& b = p.blocks.back();
        if (b.header_size > size - pos) {
            // Callers read and write the whole header of each listed Block, so one that is cut off
            // must not stay in the list.
            p.blocks.pop_back();
            return p;
        }
        const size_t data = pos + b.header_size;
        size_t q = data;
        if (!walk_lzma2(s, size, q, b.unpacked, p.lzma_chunks))
            return p;
        b.data_size = q - data;
        const size_t padded = (b.data_size + 3) & ~size_t{3};
        // The padded size is tested first, as the second subtraction would wrap if the padding
        // already ran past the input. On failure data_size is known but end stays npos.
        if (padded > size - data || check_size > size - data - padded)
            return p;
        b.end = data + padded + check_size;
        pos = b.end;
    }
    if (pos >= size)
        return p;

    p.index = pos;
    size_t q = pos + 1;
    uint64_t count;
    if (!read_integer(s, size, q, count))
        return p;
    // A huge count does no harm: each round consumes at least two bytes or returns.
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t unpadded;
        uint64_t uncompressed;
        if (!read_integer(s, size, q, unpadded) || !read_integer(s, size, q, uncompressed))
            return p;
    }
    // The padding counts from the Index Indicator, so six bytes of Index become eight. The
    // rounding can move q past the input, hence the test of q before the subtraction.
    q = pos + ((q - pos + 3) & ~size_t{3});  // the Index Padding
    if (q > size || size - q < 4)
        return p;
    p.index_crc = q;
    if (size - q - 4 >= 12)
        p.footer = q + 4;
    return p;
}

size_t repair(uint8_t* s, size_t size, size_t max_size, const repair_options& options,
              uint64_t* unpacked)
{
    const stream_places p = walk(s, size);
    // walk stops at the first Block that it cannot finish, so only the last one can lack an end.
    const bool all_walked = p.blocks.empty() || p.blocks.back().end != npos;
    if (unpacked != nullptr) {
        *unpacked = 0;
        for (const block_place& b : p.blocks)
            *unpacked += b.unpacked;
        if (!all_walked)
            *unpacked = unknown_size;
    }
    if (!p.has_header)
        return size;

    store_le32(s + 8, crc32(s + 6, 2));
    for (const block_place& b : p.blocks)
        store_le32(s + b.start + b.header_size - 4, crc32(s + b.start, b.header_size - 4));

    // When the new tail does not fit, control falls through to the repair in place below.
    if (options.rebuild_index && all_walked) {
        const size_t check_size = check_sizes[s[7] & 0x0F];
        std::vector<uint8_t> tail = {0x00};
        put_integer(tail, p.blocks.size());
        for (const block_place& b : p.blocks) {
            put_integer(tail, b.header_size + b.data_size + check_size);
            put_integer(tail, b.unpacked);
        }
        while (tail.size() % 4 != 0)
            tail.push_back(0x00);
        put_le32(tail, crc32(tail.data(), tail.size()));
        // The Index with its CRC32 is complete here, so this is both its size and the footer's
        // offset in the tail. Backward Size counts units of four bytes less one: an empty Index of
        // 8 bytes gives 1.
        const size_t footer = tail.size();
        put_le32(tail, 0);
        put_le32(tail, static_cast<uint32_t>(footer / 4 - 1));
        tail.insert(tail.end(), {s[6], s[7], 'Y', 'Z'});
        // The footer's CRC32 covers Backward Size and the two Stream Flags bytes but not the
        // closing magic, so it can replace its placeholder only now.
        store_le32(tail.data() + footer, crc32(tail.data() + footer + 4, 6));

        const size_t at = p.blocks.empty() ? 12 : p.blocks.back().end;
        // max_size must be at least size, since the last Block may end exactly there. A shorter
        // tail than the old one makes the stream shrink.
        if (tail.size() <= max_size - at) {
            std::memcpy(s + at, tail.data(), tail.size());
            return at + tail.size();
        }
    }

    if (p.index_crc != npos) {
        store_le32(s + p.index_crc, crc32(s + p.index, p.index_crc - p.index));
        if (p.footer != npos) {
            store_le32(s + p.footer + 4, static_cast<uint32_t>((p.index_crc + 4 - p.index) / 4 - 1));
            store_le32(s + p.footer, crc32(s + p.footer + 4, 6));
        }
    }
    return size;
}

bool within_our_subset(const uint8_t* s, size_t size)
{
    const stream_places p = walk(s, size);
    if (!p.has_header || s[7] > 1 || p.index == npos)
        return false;
    for (const block_place& b : p.blocks) {
        const uint8_t* h = s + b.start;
        const size_t fields_end = b.header_size - 4;
        const uint8_t flags = h[1];
        size_t q = 2;
        uint64_t declared;
        // Bit 1 would mean three or four filters, and bits 2 to 5 are reserved.
        if ((flags & 0x3E) != 0)
            return false;
        // The optional sizes are read only to move q past them; their values do not matter here.
        if ((flags & 0x40) != 0 && !read_integer(h, fields_end, q, declared))
            return false;
        if ((flags & 0x80) != 0 && !read_integer(h, fields_end, q, declared))
            return false;
        if ((flags & 0x01) != 0) {
            if (q + 2 > fields_end || h[q] != 0x07 || h[q + 1] != 0x00)
                return false;
            q += 2;
        }
        if (q + 3 > fields_end || h[q] != 0x21 || h[q + 1] != 0x01 || h[q + 2] > 39)
            return false;
    }
    return true;
}

std::vector<uint8_t> reference_form(const uint8_t* s, size_t size, uint8_t dict_byte)
{
    std::vector<uint8_t> out(s, s + size);
    const stream_places p = walk(s, size);
    for (size_t chunk : p.lzma_chunks)
        out[chunk] = 0x00;
    for (const block_place& b : p.blocks) {
        uint8_t* h = out.data() + b.start;
        const size_t fields_end = b.header_size - 4;
        size_t q = 2;
        uint64_t declared;
        if ((h[1] & 0x40) != 0 && !read_integer(h, fields_end, q, declared))
            continue;
        if ((h[1] & 0x80) != 0 && !read_integer(h, fields_end, q, declared))
            continue;
        if ((h[1] & 0x01) != 0)
            q += 2;  // the ARM filter: its ID and the empty properties
        // A header with another layout is left as it was, CRC32 included.
        if (q + 3 > fields_end || h[q] != 0x21 || h[q + 1] != 0x01)
            continue;
        h[q + 2] = dict_byte;
        store_le32(h + fields_end, crc32(h, fields_end));
    }
    return out;
}

}  // namespace xz_fuzz
