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

KORVA_ALWAYS_INLINE void rc_normalize(range_coder& rc)
{
    if (rc.range < TOP_VALUE) {
        rc.range <<= 8;
        rc.code = (rc.code << 8) | *rc.in++;
    }
}

KORVA_ALWAYS_INLINE uint32_t rc_bit(range_coder& rc, uint16_t* prob)
{
    rc_normalize(rc);
    const uint32_t p = *prob;
    const uint32_t bound = (rc.range >> 11) * p;
    if (rc.code < bound) {
        rc.range = bound;
        *prob = static_cast<uint16_t>(p + ((2048u - p) >> 5));
        return 0;
    }
    rc.range -= bound;
    rc.code -= bound;
    *prob = static_cast<uint16_t>(p - (p >> 5));
    return 1;
}

KORVA_ALWAYS_INLINE uint32_t rc_tree(range_coder& rc, uint16_t* probs, uint32_t bits)
{
    const uint32_t top = 1u << bits;
    uint32_t node = 1;
    do
        node = (node << 1) + rc_bit(rc, probs + node);
    while (node < top);
    return node - top;
}

KORVA_ALWAYS_INLINE uint32_t rc_reverse_tree(range_coder& rc, uint16_t* probs, uint32_t bits)
{
    uint32_t node = 1;
    uint32_t value = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t bit = rc_bit(rc, probs + node);
        node = (node << 1) + bit;
        value |= bit << i;
    }
    return value;
}

// `count` bits of probability one half appended to `value`, highest first.
KORVA_ALWAYS_INLINE uint32_t rc_direct(range_coder& rc, uint32_t count, uint32_t value)
{
    do {
        rc_normalize(rc);
        rc.range >>= 1;
        rc.code -= rc.range;
        const uint32_t mask = 0u - (rc.code >> 31);  // all ones when the bit is 0
        rc.code += rc.range & mask;
        value = (value << 1) + (mask + 1);
    } while (--count != 0);
    return value;
}

KORVA_ALWAYS_INLINE uint32_t lzma_decode_length(range_coder& rc, uint16_t* coder,
                                                uint32_t pos_state)
{
    if (rc_bit(rc, coder + LEN_CHOICE) == 0)
        return 2 + rc_tree(rc, coder + LEN_LOW + 8 * pos_state, 3);
    if (rc_bit(rc, coder + LEN_CHOICE2) == 0)
        return 10 + rc_tree(rc, coder + LEN_MID + 8 * pos_state, 3);
    return 18 + rc_tree(rc, coder + LEN_HIGH, 8);
}

// Copies the pending match (distance `rep0` + 1) up to `stop`; what does not fit stays in
// `len`. Forward and byte by byte, so a distance shorter than the length repeats the bytes
// just written. The caller guarantees pos < stop and len >= 1.
KORVA_ALWAYS_INLINE void window_repeat(uint8_t* window, uint32_t window_size, uint32_t& pos,
                                       uint32_t stop, uint32_t& len, uint32_t rep0)
{
    uint32_t n = stop - pos;
    if (n > len)
        n = len;
    len -= n;
    uint8_t* out = window + pos;
    if (rep0 < pos) {
        const uint8_t* from = out - rep0 - 1;
        pos += n;
        if (rep0 >= 3) {
            // Four bytes read before any of them is written: at a distance of four or more
            // none of them is among those being written.
            for (; n >= 4; n -= 4, out += 4, from += 4) {
                const uint8_t b0 = from[0], b1 = from[1], b2 = from[2], b3 = from[3];
                out[0] = b0;
                out[1] = b1;
                out[2] = b2;
                out[3] = b3;
            }
        }
        for (uint32_t i = 0; i < n; ++i)
            out[i] = from[i];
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

bool lzma_decode_run(lzma2_state* s)
{
    range_coder rc = {s->range, s->code, s->range_src + s->range_src_pos};
    const uint8_t* const limit = s->range_src + s->range_src_limit;
    uint8_t* const window = s->window;
    const uint32_t window_size = s->window_size;
    const uint32_t stop = s->stop_pos;
    const uint32_t dict_size = s->dict_size;
    uint32_t pos = s->window_pos;
    uint32_t history = s->history_len;  // the history is the larger of this and pos
    uint32_t rep0 = s->rep0, rep1 = s->rep1, rep2 = s->rep2, rep3 = s->rep3;
    uint32_t state = s->state;
    uint32_t len = s->pending_len;
    uint16_t* const probs = s->probs;
    const uint32_t lc = s->lc;
    const uint32_t lp_mask = s->lp_mask;
    const uint32_t pb_mask = s->pb_mask;
    bool ok = true;

    if (pos < stop && len > 0) {
        if (rep0 >= (history > pos ? history : pos) || rep0 >= dict_size) {
            ok = false;
            goto done;
        }
        window_repeat(window, window_size, pos, stop, len, rep0);
    }

    while (pos < stop && rc.in <= limit) {
        const uint32_t pos_state = pos & pb_mask;
        if (rc_bit(rc, probs + PROB_MATCH_FLAG + state * 16 + pos_state) == 0) {
            uint32_t prev = 0;
            if (pos != 0)
                prev = window[pos - 1];
            else if (history != 0)
                prev = window[window_size - 1];
            uint16_t* lit =
                probs + PROB_LITERAL + 0x300 * (((pos & lp_mask) << lc) + (prev >> (8 - lc)));
            uint32_t node = 1;
            if (state < 7) {
                do
                    node = (node << 1) + rc_bit(rc, lit + node);
                while (node < 0x100);
                state = state < 4 ? 0 : state - 3;
            } else {
                uint32_t match_byte = 0;
                if (rep0 < pos)
                    match_byte = window[pos - rep0 - 1];
                else if (history != 0)
                    match_byte = window[pos - rep0 - 1 + window_size];
                uint32_t m = match_byte << 1;
                uint32_t offset = 0x100;
                do {
                    const uint32_t match_bit = m & offset;
                    m <<= 1;
                    const uint32_t bit = rc_bit(rc, lit + offset + match_bit + node);
                    node = (node << 1) + bit;
                    offset &= ~(match_bit ^ (0u - bit));
                } while (node < 0x100);
                state = state < 10 ? state - 3 : state - 6;
            }
            window[pos++] = static_cast<uint8_t>(node);
            continue;
        }

        if (rc_bit(rc, probs + PROB_REP_FLAG + state) == 0) {
            // A plain match: a new distance.
            state = state < 7 ? 7 : 10;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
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
                    rep0 += rc_reverse_tree(rc, probs + PROB_ALIGN, 4);
                }
            }
        } else if (rc_bit(rc, probs + PROB_REP0_FLAG + state) == 0) {
            if (rc_bit(rc, probs + PROB_REP0_LONG_FLAG + state * 16 + pos_state) == 0) {
                state = state < 7 ? 9 : 11;
                len = 1;
            } else {
                state = state < 7 ? 8 : 11;
                len = lzma_decode_length(rc, probs + PROB_REP_LENGTH, pos_state);
            }
        } else {
            uint32_t distance;
            if (rc_bit(rc, probs + PROB_REP1_FLAG + state) == 0) {
                distance = rep1;
            } else {
                if (rc_bit(rc, probs + PROB_REP2_FLAG + state) == 0) {
                    distance = rep2;
                } else {
                    distance = rep3;
                    rep3 = rep2;
                }
                rep2 = rep1;
            }
            rep1 = rep0;
            rep0 = distance;
            state = state < 7 ? 8 : 11;
            len = lzma_decode_length(rc, probs + PROB_REP_LENGTH, pos_state);
        }

        // No match reaches before the last dictionary reset or beyond the dictionary size;
        // the all-ones distance fails here like any other.
        if (rep0 >= (history > pos ? history : pos) || rep0 >= dict_size) {
            ok = false;
            goto done;
        }
        window_repeat(window, window_size, pos, stop, len, rep0);
    }

    rc_normalize(rc);

done:
    s->range = rc.range;
    s->code = rc.code;
    s->range_src_pos = static_cast<uint32_t>(rc.in - s->range_src);
    s->window_pos = pos;
    if (history < pos)
        history = pos;
    s->history_len = history;
    s->rep0 = rep0;
    s->rep1 = rep1;
    s->rep2 = rep2;
    s->rep3 = rep3;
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
