// The front end of the XZ decoder: the one entry from the unpack driver, the decoder's
// creation and release in the heap window, and the turning of results into messages.

#include "xz_decoder.h"

#include "korva/heap.h"
#include "korva/unpack.h"

extern "C" {
uint32_t crc32_lookup[256];
}

void crc32_lookup_build()
{
    for (uint32_t i = 0; i < 256; ++i)
        crc32_lookup[i] = crc32_table_entry(i);
}

xz_stream_decoder* xz_decoder_create(decode_mode mode, uint32_t dict_max)
{
    auto* decoder = static_cast<xz_stream_decoder*>(heap_alloc(sizeof(xz_stream_decoder)));
    if (decoder == nullptr)
        return nullptr;
    decoder->mode = mode;

    auto* bcj = static_cast<bcj_state*>(heap_alloc(sizeof(bcj_state)));
    if (bcj == nullptr) {
        heap_release(decoder);
        return nullptr;
    }
    bcj->one_shot_mode = mode == mode_one_shot;
    decoder->bcj = bcj;

    auto* lzma2 = static_cast<lzma2_state*>(heap_alloc(sizeof(lzma2_state)));
    if (lzma2 == nullptr) {
        heap_release(bcj);
        heap_release(decoder);
        return nullptr;
    }
    lzma2->dict_max = dict_max;
    lzma2->mode = mode;
    lzma2->window = nullptr;
    lzma2->window_allocated = 0;
    if (mode == mode_stream_fixed) {
        // The fixed mode's window is taken once, at the largest size the caller accepts.
        lzma2->window = static_cast<uint8_t*>(heap_alloc(dict_max));
        if (lzma2->window == nullptr) {
            heap_release(lzma2);
            heap_release(bcj);
            heap_release(decoder);
            return nullptr;
        }
        lzma2->window_allocated = dict_max;
    }
    decoder->lzma2 = lzma2;

    xz_stream_reset(decoder);
    return decoder;
}

void xz_decoder_release(xz_stream_decoder* decoder)
{
    lzma2_state* lzma2 = decoder->lzma2;
    if (lzma2->mode != mode_one_shot && lzma2->window != nullptr)
        heap_release(lzma2->window);
    heap_release(lzma2);
    heap_release(decoder->bcj);
    heap_release(decoder);
}

namespace {

// Picked in code: the image has no table of pointers.
const char* message_for(xz_outcome outcome)
{
    if (outcome == xzr_no_memory)
        return "XZ decompressor ran out of memory";
    if (outcome == xzr_not_xz)
        return "Input is not in the XZ format (wrong magic bytes)";
    if (outcome == xzr_unsupported_settings)
        return "Input was encoded with settings that are not supported by this XZ decoder";
    if (outcome == xzr_corrupt || outcome == xzr_stalled)
        return "XZ-compressed data is corrupt";
    return "Bug in the XZ decompressor";
}

}  // namespace

extern "C" int32_t xz_decode_buffer(const uint8_t* src, uint32_t src_size, uint8_t* dst,
                                    uint32_t dst_size, error_callback on_error)
{
    crc32_lookup_build();

    xz_stream_decoder* decoder = xz_decoder_create(mode_one_shot, 0);
    if (decoder == nullptr) {
        on_error("XZ decompressor ran out of memory");
        return -1;
    }

    // The output is bounded by the caller's room, and the call succeeds only when it is filled
    // exactly: a stream that unpacks to more stops at the bound, one that unpacks to less would
    // leave stale memory where the caller expects its data. No input at all (a null src) is
    // input that ends before the Stream Header.
    xz_outcome outcome = xzr_corrupt;
    if (src != nullptr) {
        decode_io io = {src, 0, src_size, dst, 0, dst_size};
        outcome = xz_decoder_advance(decoder, &io);
        if (outcome == xzr_finished && io.dst_pos != dst_size)
            outcome = xzr_corrupt;
    }

    xz_decoder_release(decoder);

    if (outcome == xzr_finished)
        return 0;
    on_error(message_for(outcome));
    return -1;
}
