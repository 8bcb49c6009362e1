// The ARM branch converter: the decoding side of the XZ format's ARM BCJ filter. It runs the
// LZMA2 layer and turns the absolute targets of BL instructions in what it wrote back into
// PC-relative offsets.

#include "xz_decoder.h"

#include "korva/string.h"

void bcj_block_reset(bcj_state* s)
{
    s->filter_id = 7;
    s->last_result = xzr_more;
    s->stream_offset = 0;
    s->staged_converted = 0;
    s->staged_size = 0;
}

namespace {

// The BL at `p`: its absolute target back to an offset from `pc`.
void arm_branch_back(uint8_t* p, uint32_t pc)
{
    const uint32_t target =
        (static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0]) << 2;
    const uint32_t offset = (target - pc) >> 2;
    p[0] = static_cast<uint8_t>(offset);
    p[1] = static_cast<uint8_t>(offset >> 8);
    p[2] = static_cast<uint8_t>(offset >> 16);
}

}  // namespace

uint32_t decode_arm_branches(bcj_state* s, uint8_t* buf, uint32_t size)
{
    if (size < 4)
        return 0;
    const uint32_t covered = size & ~3u;
    // The position of the word at p plus the 8 bytes that the processor's PC runs ahead is
    // p + pc_bias (modulo 2^32).
    const uint32_t pc_bias =
        s->stream_offset + 8 - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf));
    uint8_t* p = buf;
    uint8_t* const end = buf + covered;
    // Four words a step: most words are no BL, so the step is mostly four byte tests.
    for (uint8_t* const stop = buf + (covered & ~15u); p != stop; p += 16) {
        const uint32_t pc = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) + pc_bias;
        if (p[3] == 0xEB)
            arm_branch_back(p, pc);
        if (p[7] == 0xEB)
            arm_branch_back(p + 4, pc + 4);
        if (p[11] == 0xEB)
            arm_branch_back(p + 8, pc + 8);
        if (p[15] == 0xEB)
            arm_branch_back(p + 12, pc + 12);
    }
    for (; p != end; p += 4) {
        if (p[3] == 0xEB)
            arm_branch_back(p, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) + pc_bias);
    }
    return covered;
}

void bcj_flush_staged(bcj_state* s, decode_io* io)
{
    uint32_t n = io->dst_size - io->dst_pos;
    if (n > s->staged_converted)
        n = s->staged_converted;
    memcpy(io->dst + io->dst_pos, s->staging, n);
    io->dst_pos += n;
    s->staged_size -= n;
    s->staged_converted -= n;
    memmove(s->staging, s->staging + n, s->staged_size);
}

xz_outcome bcj_filtered_decode(bcj_state* s, lzma2_state* lzma2, decode_io* io)
{
    if (s->staged_converted > 0) {
        bcj_flush_staged(s, io);
        if (s->staged_converted > 0)
            return xzr_more;
        if (s->last_result == xzr_finished)
            return xzr_finished;
    }

    if (s->staged_size == 0 || s->staged_size < io->dst_size - io->dst_pos) {
        // The held bytes go out first: they are the unconverted start of what follows.
        uint32_t out_start = io->dst_pos;
        memcpy(io->dst + io->dst_pos, s->staging, s->staged_size);
        io->dst_pos += s->staged_size;
        const xz_outcome r = lzma2_decode(lzma2, io);
        s->last_result = r;
        if (r == xzr_finished) {
            // The Block's last 0 to 3 bytes stay as they are.
            s->stream_offset +=
                decode_arm_branches(s, io->dst + out_start, io->dst_pos - out_start);
            s->staged_size = 0;
            return xzr_finished;
        }
        if (r != xzr_more)
            return r;
        if (s->one_shot_mode)
            return xzr_more;
        const uint32_t n = decode_arm_branches(s, io->dst + out_start, io->dst_pos - out_start);
        s->stream_offset += n;
        out_start += n;
        // The 0 to 3 bytes behind out_start wait for the rest of their word.
        s->staged_size = io->dst_pos - out_start;
        io->dst_pos = out_start;
        memcpy(s->staging, io->dst + out_start, s->staged_size);
        if (io->dst_pos + s->staged_size < io->dst_size)
            return xzr_more;
    }

    if (io->dst_pos < io->dst_size) {
        // Little room left: let the LZMA2 layer write into the staging, convert there and
        // hand out what fits.
        s->saved_dst = io->dst;
        s->saved_dst_pos = io->dst_pos;
        s->saved_dst_size = io->dst_size;
        io->dst = s->staging;
        io->dst_pos = s->staged_size;
        io->dst_size = sizeof s->staging;
        const xz_outcome r = lzma2_decode(lzma2, io);
        s->last_result = r;
        s->staged_size = io->dst_pos;
        io->dst = s->saved_dst;
        io->dst_pos = s->saved_dst_pos;
        io->dst_size = s->saved_dst_size;
        if (r != xzr_more && r != xzr_finished)
            return r;
        const uint32_t n = decode_arm_branches(s, s->staging + s->staged_converted,
                                               s->staged_size - s->staged_converted);
        s->staged_converted += n;
        s->stream_offset += n;
        if (r == xzr_finished)
            s->staged_converted = s->staged_size;
        bcj_flush_staged(s, io);
        return s->staged_converted == 0 ? s->last_result : xzr_more;
    }

    return s->last_result;
}
