// libFuzzer targets on xz_decode_buffer with a bounded output. The first two input bytes give
// the output size (little-endian, so at most 65535 bytes); the rest is the stream.
//
// Two builds of this file:
//   xz_fuzz         mutates the input as libFuzzer does; most damaged streams stop at the first
//                   CRC32 field that the mutation touched.
//   xz_fuzz_repair  (KORVA_FUZZ_REPAIR) writes the CRC32 fields and Backward Size again after
//                   each mutation, from the stream's layout (xz_layout.h), so that mutations
//                   reach the Block Header, Index and Footer tests behind them; some mutations
//                   also get a new Index and footer, or an output size that matches the
//                   chunks, so that more of them decode.
// Both check the decoder against the reference decoder (xz_reference.h), both ways:
//   - when ours reports success, the reference must accept the same stream and give exactly
//     our output;
//   - ours accepts a subset of what the reference does (Check ID 0 or 1, LZMA2 alone or behind
//     the ARM filter, exactly the output size given, ...), so a stream that only the reference
//     accepts is a finding only when its headers lie inside that subset (within_our_subset)
//     and the reference's output has exactly the size given.
// Two known differences are taken out of the first check (reference_form):
//   - our one-shot decoder's dictionary is the whole output, so a match may reach back
//     further than a Block's declared dictionary size; the reference gets each Block with a
//     64 KiB dictionary, which covers any output of this harness;
//   - ours does not look at the first byte of an LZMA chunk's range-coder start, which the
//     reference requires to be 0; the reference gets it as 0.
//
// make check runs each for 30 seconds from seeds made by the xz tool (ctest entries
// xz_fuzz_short and xz_fuzz_repair_short). A longer run, from the build tree:
//   d=build/host/tests/unpack/fuzz
//   $d/xz_fuzz_repair -max_total_time=3600 -timeout=10 -jobs=8 -workers=8 \
//       $d/xz_fuzz_repair.run/corpus $d/xz_fuzz_repair.run/seeds

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korva/heap.h"
#include "korva/unpack.h"
#include "xz_layout.h"
#include "xz_reference.h"

namespace {

alignas(16) uint8_t heap_window[0x10000];
int messages = 0;
const char* last_message = "";

void count_message(const char* message)
{
    ++messages;
    last_message = message;
}

constexpr uint8_t DICT_64_KIB = 8;  // (2 + 0) << (11 + 8 / 2)

[[noreturn]] void differs(const char* what, const xz_fuzz::reference_answer& reference,
                          uint32_t out_size)
{
    std::fprintf(stderr, "xz_fuzz: %s (our output %u bytes, the reference's %zu bytes%s%s)\n", what,
                 out_size, reference.output.size(), reference.message.empty() ? "" : ": ",
                 reference.message.c_str());
    std::abort();
}

xz_fuzz::reference_answer ask_reference(const uint8_t* stream, size_t size, uint32_t out_size)
{
    xz_fuzz::reference_answer reference;
    errno = 0;
    if (!xz_fuzz::reference_decode(stream, size, out_size, reference)) {
        std::fprintf(stderr, "xz_fuzz: the reference decoder does not answer (%s)\n",
                     errno != 0 ? std::strerror(errno) : "its answers end");
        std::abort();
    }
    return reference;
}

void compare_with_reference(const uint8_t* input, size_t input_size, const uint8_t* out,
                            uint32_t out_size)
{
    const std::vector<uint8_t> stream = xz_fuzz::reference_form(input, input_size, DICT_64_KIB);
    const xz_fuzz::reference_answer reference = ask_reference(stream.data(), stream.size(), out_size);
    if (!reference.accepted)
        differs("accepted here, refused by the reference", reference, out_size);
    if (reference.output.size() != out_size ||
        (out_size != 0 && std::memcmp(reference.output.data(), out, out_size) != 0))
        differs("the outputs differ", reference, out_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return -1;
    const uint32_t out_size = data[0] | static_cast<uint32_t>(data[1]) << 8;
    // Exactly sized allocations, so ASan sees a step outside either buffer.
    uint8_t* input = static_cast<uint8_t*>(std::malloc(size - 2));
    std::memcpy(input, data + 2, size - 2);
    uint8_t* out = static_cast<uint8_t*>(std::malloc(out_size));

    heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap_window));
    heap_end = heap_start + sizeof heap_window;
    heap_cursor = 0;
    heap_live_count = 0;
    messages = 0;
    const int32_t result = xz_decode_buffer(input, static_cast<uint32_t>(size - 2), out, out_size,
                                            count_message);
    if (heap_live_count != 0 || heap_cursor != heap_start)
        std::abort();
    if (messages != (result == 0 ? 0 : 1))
        std::abort();
    if (result == 0) {
        compare_with_reference(input, size - 2, out, out_size);
    } else if (xz_fuzz::within_our_subset(input, size - 2)) {
        const xz_fuzz::reference_answer reference = ask_reference(input, size - 2, out_size);
        if (reference.accepted && reference.output.size() == out_size) {
            std::fprintf(stderr, "xz_fuzz: \"%s\" here\n", last_message);
            differs("refused here, accepted by the reference", reference, out_size);
        }
    }
    std::free(out);
    std::free(input);
    return 0;
}

#ifdef KORVA_FUZZ_REPAIR

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed)
{
    size = LLVMFuzzerMutate(data, size, max_size);
    if (size < 2 || max_size < 2)
        return size;
    // One mutation in four gets a new Index and footer; one in two (of those whose Blocks could
    // be walked) the output size that the chunks add up to.
    xz_fuzz::repair_options options;
    options.rebuild_index = (seed & 3) == 0;
    uint64_t unpacked;
    size = 2 + xz_fuzz::repair(data + 2, size - 2, max_size - 2, options, &unpacked);
    if ((seed & 4) != 0 && unpacked <= 0xFFFF) {
        data[0] = static_cast<uint8_t>(unpacked);
        data[1] = static_cast<uint8_t>(unpacked >> 8);
    }
    return size;
}

#endif
