// The LZMA2 chunk layer and the LZMA decoder with its range decoder. In the one-shot mode the
// dictionary window is the output buffer itself: symbols are decoded straight into their final
// place and matches are copied out of the output already written.

#include "xz_decoder.h"

#include "korva/string.h"

namespace {

constexpr uint32_t PROB_INIT = 0x400;
constexpr uint32_t TOP_VALUE = 1u << 24;

// The range decoder's registers, held in locals for the length of a run.
struct range_coder {
    uint32_t range;
    uint32_t code;
    const uint8_t* in;
};

// The helpers below are written for the code the compiler makes of them on A32: the input
// read as in[0] and stepped apart (a post-increment would cost a register copy on each bit),
// the new probability formed in 32 bits and stored once (no zero extension of a 16-bit
// value), and the decoded bit shifted into a node in the same step.
KORVA_ALWAYS_INLINE void rc_normalize(range_coder& rc)
{
    if (rc.range < TOP_VALUE) {
        rc.range <<= 8;
        rc.code = (rc.code << 8) | rc.in[0];
        rc.in += 1;
    }
}

// A bit that decides a branch: true for 1.
KORVA_ALWAYS_INLINE bool rc_bit(range_coder& rc, uint16_t* prob)
{
    rc_normalize(rc);
    const uint32_t p = *prob;
    const uint32_t bound = (rc.range >> 11) * p;
    if (rc.code < bound) {
        rc.range = bound;
        *prob = static_cast<uint16_t>(p + ((2048u - p) >> 5));
        return false;
    }
    rc.range -= bound;
    rc.code -= bound;
    *prob = static_cast<uint16_t>(p - (p >> 5));
    return true;
}

// A bit of a tree: node becomes 2 * node + bit.
KORVA_ALWAYS_INLINE void rc_bit_into(range_coder& rc, uint16_t* prob, uint32_t& node)
{
    rc_normalize(rc);
    const uint32_t p = *prob;
    const uint32_t bound = (rc.range >> 11) * p;
    uint32_t next;
    if (rc.code < bound) {
        rc.range = bound;
        next = p + ((2048u - p) >> 5);
        node = node * 2;
    } else {
        rc.range -= bound;
        rc.code -= bound;
        next = p - (p >> 5);
        node = node * 2 + 1;
    }
    *prob = static_cast<uint16_t>(next);
}

// A tree of `bits` bits (a constant, so the steps unroll).
KORVA_ALWAYS_INLINE uint32_t rc_tree(range_coder& rc, uint16_t* probs, uint32_t bits)
{
    uint32_t node = 1;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < bits; ++i)
        rc_bit_into(rc, probs + node, node);
    return node - (1u << bits);
}

KORVA_ALWAYS_INLINE uint32_t rc_reverse_tree(range_coder& rc, uint16_t* probs, uint32_t bits)
{
    uint32_t node = 1;
    uint32_t value = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        rc_bit_into(rc, probs + node, node);
        value |= (node & 1) << i;
    }
    return value;
}

// The four low bits of a long distance: a reverse tree of fixed size, unrolled.
KORVA_ALWAYS_INLINE uint32_t rc_align_bits(range_coder& rc, uint16_t* probs)
{
    uint32_t node = 1;
    uint32_t value = 0;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < 4; ++i) {
        rc_bit_into(rc, probs + node, node);
        value |= (node & 1) << i;
    }
    return value;
}

// `count` bits of probability one half appended to `value`, highest first. Without a branch:
// these bits are as good as random, and a processor that guesses branches would miss half.
KORVA_ALWAYS_INLINE uint32_t rc_direct(range_coder& rc, uint32_t count, uint32_t value)
{
    // Kept inverted, the value takes in each bit with one subtraction of the mask.
    uint32_t inverted = ~value;
    do {
        rc_normalize(rc);
        rc.range >>= 1;
        rc.code -= rc.range;
        const uint32_t mask = 0u - (rc.code >> 31);  // all ones when the bit is 0
        rc.code += rc.range & mask;
        inverted = (inverted << 1) - mask;
    } while (--count != 0);
    return ~inverted;
}

KORVA_ALWAYS_INLINE uint32_t lzma_decode_length(range_coder& rc, uint16_t* coder,
                                                uint32_t pos_state)
{
    if (!rc_bit(rc, coder + LEN_CHOICE))
        return 2 + rc_tree(rc, coder + LEN_LOW + 8 * pos_state, 3);
    if (!rc_bit(rc, coder + LEN_CHOICE2))
        return 10 + rc_tree(rc, coder + LEN_MID + 8 * pos_state, 3);
    // The long lengths are rare: their tree stays a loop.
    uint16_t* const high = coder + LEN_HIGH;
    uint32_t node = 1;
    do
        rc_bit_into(rc, high + node, node);
    while (node < 0x100);
    return 18 + node - 0x100;
}

// Copies the pending match (distance `rep0` + 1) up to `stop`; what does not fit stays in
// `len`. The caller guarantees pos < stop and len >= 1. The copy is a call of its own: inlined,
// its loops would take registers from the symbol loop around it.
KORVA_ALWAYS_INLINE void window_repeat(uint8_t* window, uint32_t window_size, uint32_t& pos,
                                       uint32_t stop, uint32_t& len, uint32_t rep0)
{
    uint32_t n = stop - pos;
    if (n > len)
        n = len;
    len -= n;
    uint8_t* out = window + pos;
    if (rep0 < pos) {
        pos += n;
        match_copy(out, out - rep0 - 1, n);
    } else {
        // Only the ring of the repeated-call modes reaches back across its end.
        uint32_t from = pos - rep0 - 1 + window_size;
        pos += n;
        do {
            *out++ = window[from];
            if (++from == window_size)
                from = 0;
        } while (--n != 0);
    }
}

void coder_reset(lzma2_state* s)
{
    s->state = 0;
    s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
    for (uint32_t i = 0; i < PROB_COUNT; ++i)
        s->probs[i] = PROB_INIT;
    s->range = 0xFFFFFFFFu;
    s->code = 0;
    s->init_bytes_pending = 5;
}

KORVA_ALWAYS_INLINE uint32_t min_u32(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

// One LZMA step of chunk_lzma_data: feeds the decoder from the input in place or through the
// staging, then flushes and checks the chunk's end. xzr_finished: go on with the next step or
// the next control byte.
xz_outcome lzma_step(lzma2_state* s, decode_io* io)
{
    const uint32_t out_max = min_u32(io->dst_size - io->dst_pos, s->uncompressed_left);
    s->stop_pos =
        s->window_size - s->window_pos > out_max ? s->window_pos + out_max : s->window_size;

    bool decode_more = true;
    if (s->staged_size > 0 || s->compressed_left == 0) {
        // Top-up: the staged bytes and what follows them, never more than the chunk holds.
        const uint32_t staged = s->staged_size;
        const uint32_t n = min_u32(min_u32(2 * MAX_SYMBOL_INPUT - staged,
                                           io->src_size - io->src_pos),
                                   s->compressed_left - staged);
        memcpy(s->staging + staged, io->src + io->src_pos, n);
        const uint32_t total = staged + n;
        bool run = true;
        if (total == s->compressed_left) {
            memset(s->staging + total, 0, sizeof s->staging - total);
            s->range_src_limit = total;
        } else if (total < MAX_SYMBOL_INPUT) {
            s->staged_size = total;
            io->src_pos += n;
            run = false;
            decode_more = false;
        } else {
            s->range_src_limit = total - MAX_SYMBOL_INPUT;
        }
        if (run) {
            s->range_src = s->staging;
            s->range_src_pos = 0;
            if (!lzma_decode_run(s))
                return xzr_corrupt;
            const uint32_t used = s->range_src_pos;
            if (used > total)
                return xzr_corrupt;
            s->compressed_left -= used;
            if (used < staged) {
                s->staged_size = staged - used;
                memmove(s->staging, s->staging + used, s->staged_size);
                decode_more = false;
            } else {
                io->src_pos += used - staged;
                s->staged_size = 0;
            }
        }
    }

    if (decode_more) {
        uint32_t in_avail = io->src_size - io->src_pos;
        if (in_avail >= MAX_SYMBOL_INPUT) {
            // Direct: in place, with a limit that keeps every symbol inside the input.
            s->range_src = io->src;
            s->range_src_pos = io->src_pos;
            s->range_src_limit = in_avail >= s->compressed_left + MAX_SYMBOL_INPUT
                                     ? io->src_pos + s->compressed_left
                                     : io->src_size - MAX_SYMBOL_INPUT;
            if (!lzma_decode_run(s))
                return xzr_corrupt;
            const uint32_t used = s->range_src_pos - io->src_pos;
            if (used > s->compressed_left)
                return xzr_corrupt;
            s->compressed_left -= used;
            io->src_pos = s->range_src_pos;
            in_avail = io->src_size - io->src_pos;
        }
        if (in_avail < MAX_SYMBOL_INPUT) {
            // Stash the last few bytes until the chunk's rest or more input is there.
            const uint32_t n = min_u32(in_avail, s->compressed_left);
            memcpy(s->staging, io->src + io->src_pos, n);
            s->staged_size = n;
            io->src_pos += n;
        }
    }

    // Flush: in the one-shot mode the bytes already stand in the output.
    const uint32_t n = s->window_pos - s->flush_start;
    if (s->mode != mode_one_shot) {
        if (s->window_pos == s->window_size)
            s->window_pos = 0;
        memcpy(io->dst + io->dst_pos, s->window + s->flush_start, n);
    }
    s->flush_start = s->window_pos;
    io->dst_pos += n;
    s->uncompressed_left -= n;

    if (s->uncompressed_left == 0) {
        // The chunk must end exactly where its header says, with no match running on.
        if (s->compressed_left != 0 || s->pending_len != 0 || s->code != 0)
            return xzr_corrupt;
        s->range = 0xFFFFFFFFu;
        s->init_bytes_pending = 5;
        s->chunk_phase = chunk_control;
        return xzr_finished;
    }
    if (io->dst_pos == io->dst_size)
        return xzr_more;
    if (io->src_pos == io->src_size && s->staged_size < s->compressed_left)
        return xzr_more;
    return xzr_finished;
}

}  // namespace

void match_copy(uint8_t* out, const uint8_t* from, uint32_t n)
{
    uint8_t* const end = out + n;
    const uint32_t distance = static_cast<uint32_t>(out - from);
    if (distance >= 4) {
        // Four bytes read before any of them is written: at a distance of four or more none
        // of them is among those being written. At a distance that is a multiple of four
        // (nearly every match in A32 code), the two sides share their alignment: whole words
        // once the output is aligned.
        if ((distance & 3) == 0 && n >= 4) {
            while ((reinterpret_cast<uintptr_t>(out) & 3) != 0)
                *out++ = *from++;
            for (; end - out >= 4; out += 4, from += 4)
                *reinterpret_cast<data_word*>(out) = *reinterpret_cast<const data_word*>(from);
        } else {
            for (; end - out >= 4; out += 4, from += 4) {
                const uint8_t b0 = from[0], b1 = from[1], b2 = from[2], b3 = from[3];
                out[0] = b0;
                out[1] = b1;
                out[2] = b2;
                out[3] = b3;
            }
        }
        if (out == end)
            return;
    }
    do
        *out++ = *from++;
    while (out != end);
}

bool lzma_decode_run(lzma2_state* s)
{
    // What every symbol touches is held in locals. The rest (the older distances, the
    // literal and position settings, the window's size, the history and the stop) is read
    // from the state where it is needed, so that the registers go to the range coder.
    range_coder rc = {s->range, s->code, s->range_src + s->range_src_pos};
    const uint8_t* const limit = s->range_src + s->range_src_limit;
    uint8_t* const window = s->window;
    uint16_t* const probs = s->probs;
    uint32_t pos = s->window_pos;
    uint32_t rep0 = s->rep0;
    uint32_t state = s->state;
    uint32_t len = s->pending_len;
    bool ok = true;

    if (pos < s->stop_pos && len > 0) {
        if (rep0 >= (s->history_len > pos ? s->history_len : pos) || rep0 >= s->dict_size) {
            ok = false;
            goto done;
        }
        window_repeat(window, s->window_size, pos, s->stop_pos, len, rep0);
    }

    while (pos < s->stop_pos && rc.in <= limit) {
        const uint32_t pos_state = pos & s->pb_mask;
        if (!rc_bit(rc, probs + PROB_MATCH_FLAG + state * 16 + pos_state)) {
            uint32_t prev = 0;
            if (pos != 0)
                prev = window[pos - 1];
            else if (s->history_len != 0)
                prev = window[s->window_size - 1];
            const uint32_t lc = s->lc;
            uint16_t* const lit =
                probs + PROB_LITERAL + 0x300 * (((pos & s->lp_mask) << lc) + (prev >> (8 - lc)));
            uint32_t node = 1;
            // The literal's eight bits, unrolled. A matched literal (after a match) takes its
            // bits from the coder's upper part, chosen by the match byte's bit (entries
            // 0x100 + node and 0x200 + node), as long as they equal the match byte's; from
            // the first difference on, the rest is decoded as a plain literal.
#define KORVA_MATCHED_BIT(k)                                                                  \
    {                                                                                         \
        const uint32_t match_bit = (match_byte << ((k) + 1)) & 0x100;                         \
        rc_bit_into(rc, lit + 0x100 + match_bit + node, node);                                \
        if (((node << 8) ^ match_bit) & 0x100)                                                \
            goto plain_##k;                                                                   \
    }
#define KORVA_PLAIN_BIT(k)                                                                    \
    plain_##k:                                                                                \
    rc_bit_into(rc, lit + node, node);
            if (state < 7) {
                state = state < 4 ? 0 : state - 3;
                rc_bit_into(rc, lit + node, node);
                goto plain_0;
            } else {
                uint32_t match_byte = 0;
                if (rep0 < pos)
                    match_byte = window[pos - rep0 - 1];
                else if (s->history_len != 0)
                    match_byte = window[pos - rep0 - 1 + s->window_size];
                state = state < 10 ? state - 3 : state - 6;
                KORVA_MATCHED_BIT(0)
                KORVA_MATCHED_BIT(1)
                KORVA_MATCHED_BIT(2)
                KORVA_MATCHED_BIT(3)
                KORVA_MATCHED_BIT(4)
                KORVA_MATCHED_BIT(5)
                KORVA_MATCHED_BIT(6)
                {
                    const uint32_t match_bit = (match_byte << 8) & 0x100;
                    rc_bit_into(rc, lit + 0x100 + match_bit + node, node);
                    goto literal_done;
                }
            }
            KORVA_PLAIN_BIT(0)
            KORVA_PLAIN_BIT(1)
            KORVA_PLAIN_BIT(2)
            KORVA_PLAIN_BIT(3)
            KORVA_PLAIN_BIT(4)
            KORVA_PLAIN_BIT(5)
            KORVA_PLAIN_BIT(6)
#undef KORVA_MATCHED_BIT
#undef KORVA_PLAIN_BIT
        literal_done:
            window[pos++] = static_cast<uint8_t>(node);
            continue;
        }

        if (!rc_bit(rc, probs + PROB_REP_FLAG + state)) {
            // A plain match: a new distance.
            state = state < 7 ? 7 : 10;
            s->rep3 = s->rep2;
            s->rep2 = s->rep1;
            s->rep1 = rep0;
            len = lzma_decode_length(rc, probs + PROB_MATCH_LENGTH, pos_state);
            const uint32_t len_state = len < 6 ? len - 2 : 3;
            const uint32_t slot = rc_tree(rc, probs + PROB_SLOT_TREE + 64 * len_state, 6);
            if (slot < 4) {
                rep0 = slot;
            } else {
                const uint32_t extra = (slot >> 1) - 1;
                rep0 = (2 | (slot & 1)) << extra;
                if (slot < 14) {
                    rep0 += rc_reverse_tree(rc, probs + PROB_SLOT_EXTRA + rep0 - slot - 1, extra);
                } else {
                    rep0 = rc_direct(rc, extra - 4, 2 | (slot & 1)) << 4;
                    rep0 += rc_align_bits(rc, probs + PROB_ALIGN);
                }
            }
        } else if (!rc_bit(rc, probs + PROB_REP0_FLAG + state)) {
            if (!rc_bit(rc, probs + PROB_REP0_LONG_FLAG + state * 16 + pos_state)) {
                state = state < 7 ? 9 : 11;
                len = 1;
            } else {
                state = state < 7 ? 8 : 11;
                len = lzma_decode_length(rc, probs + PROB_REP_LENGTH, pos_state);
            }
        } else {
            uint32_t distance;
            if (!rc_bit(rc, probs + PROB_REP1_FLAG + state)) {
                distance = s->rep1;
            } else {
                if (!rc_bit(rc, probs + PROB_REP2_FLAG + state)) {
                    distance = s->rep2;
                } else {
                    distance = s->rep3;
                    s->rep3 = s->rep2;
                }
                s->rep2 = s->rep1;
            }
            s->rep1 = rep0;
            rep0 = distance;
            state = state < 7 ? 8 : 11;
            len = lzma_decode_length(rc, probs + PROB_REP_LENGTH, pos_state);
        }

        // No match reaches before the last dictionary reset or beyond the dictionary size;
        // the all-ones distance fails here like any other.
        if (rep0 >= (s->history_len > pos ? s->history_len : pos) || rep0 >= s->dict_size) {
            ok = false;
            goto done;
        }
        window_repeat(window, s->window_size, pos, s->stop_pos, len, rep0);
    }

    rc_normalize(rc);

done:
    s->range = rc.range;
    s->code = rc.code;
    s->range_src_pos = static_cast<uint32_t>(rc.in - s->range_src);
    s->window_pos = pos;
    if (s->history_len < pos)
        s->history_len = pos;
    s->rep0 = rep0;
    s->state = state;
    s->pending_len = len;
    return ok;
}

void lzma2_block_reset(lzma2_state* s)
{
    s->pending_len = 0;
    s->chunk_phase = chunk_control;
    s->dict_reset_due = 1;
    s->staged_size = 0;
}

xz_outcome lzma2_decode(lzma2_state* s, decode_io* io)
{
    while (io->src_pos < io->src_size || s->chunk_phase == chunk_lzma_data) {
        switch (s->chunk_phase) {
        case chunk_control: {
            const uint32_t control = io->src[io->src_pos++];
            if (control == 0x00)
                return xzr_finished;
            if (control == 0x01 || control >= 0xE0) {
                s->dict_reset_due = 0;
                s->props_due = 1;
                if (s->mode == mode_one_shot) {
                    s->window = io->dst + io->dst_pos;
                    s->window_size = io->dst_size - io->dst_pos;
                }
                s->flush_start = 0;
                s->window_pos = 0;
                s->stop_pos = 0;
                s->history_len = 0;
            } else if (s->dict_reset_due) {
                return xzr_corrupt;
            }
            if (control < 0x80) {
                if (control > 0x02)
                    return xzr_corrupt;
                s->next_phase = chunk_copy;
                s->chunk_phase = chunk_csize_high;
            } else {
                s->uncompressed_left = (control & 0x1Fu) << 16;
                s->chunk_phase = chunk_usize_high;
                if (control >= 0xC0) {
                    s->props_due = 0;
                    s->next_phase = chunk_properties;
                } else {
                    if (s->props_due)
                        return xzr_corrupt;
                    s->next_phase = chunk_lzma_start;
                    if (control >= 0xA0)
                        coder_reset(s);
                }
            }
            break;
        }
        case chunk_usize_high:
            s->uncompressed_left += static_cast<uint32_t>(io->src[io->src_pos++]) << 8;
            s->chunk_phase = chunk_usize_low;
            break;
        case chunk_usize_low:
            s->uncompressed_left += static_cast<uint32_t>(io->src[io->src_pos++]) + 1;
            s->chunk_phase = chunk_csize_high;
            break;
        case chunk_csize_high:
            s->compressed_left = static_cast<uint32_t>(io->src[io->src_pos++]) << 8;
            s->chunk_phase = chunk_csize_low;
            break;
        case chunk_csize_low:
            s->compressed_left += static_cast<uint32_t>(io->src[io->src_pos++]) + 1;
            s->chunk_phase = s->next_phase;
            break;
        case chunk_properties: {
            uint32_t value = io->src[io->src_pos++];
            if (value > 224)
                return xzr_corrupt;
            // pb = value / 45, lp = (value mod 45) / 9, lc = value mod 9, by subtraction.
            uint32_t pb = 0;
            while (value >= 45) {
                value -= 45;
                ++pb;
            }
            uint32_t lp = 0;
            while (value >= 9) {
                value -= 9;
                ++lp;
            }
            if (value + lp > 4)
                return xzr_corrupt;
            s->lc = value;
            s->lp_mask = (1u << lp) - 1;
            s->pb_mask = (1u << pb) - 1;
            coder_reset(s);
            s->chunk_phase = chunk_lzma_start;
            if (s->compressed_left < 5)
                return xzr_corrupt;
            break;
        }
        case chunk_lzma_start:
            if (s->compressed_left < 5)
                return xzr_corrupt;
            while (s->init_bytes_pending > 0 && io->src_pos < io->src_size) {
                s->code = (s->code << 8) | io->src[io->src_pos++];
                --s->init_bytes_pending;
            }
            if (s->init_bytes_pending > 0)
                return xzr_more;
            s->compressed_left -= 5;
            s->chunk_phase = chunk_lzma_data;
            break;
        case chunk_lzma_data: {
            const xz_outcome r = lzma_step(s, io);
            if (r != xzr_finished)
                return r;
            break;
        }
        case chunk_copy:
            while (s->compressed_left > 0) {
                if (io->dst_pos == io->dst_size)
                    return xzr_more;
                uint32_t n = min_u32(s->window_size - s->window_pos, io->dst_size - io->dst_pos);
                n = min_u32(n, min_u32(s->compressed_left, io->src_size - io->src_pos));
                s->compressed_left -= n;
                memmove(s->window + s->window_pos, io->src + io->src_pos, n);
                s->window_pos += n;
                if (s->history_len < s->window_pos)
                    s->history_len = s->window_pos;
                if (s->mode != mode_one_shot) {
                    if (s->window_pos == s->window_size)
                        s->window_pos = 0;
                    memmove(io->dst + io->dst_pos, io->src + io->src_pos, n);
                }
                s->flush_start = s->window_pos;
                io->dst_pos += n;
                io->src_pos += n;
                if (s->compressed_left > 0 && io->src_pos == io->src_size)
                    return xzr_more;
            }
            s->chunk_phase = chunk_control;
            break;
        default:
            return xzr_corrupt;
        }
    }
    return xzr_more;
}
