// libFuzzer target on xz_decode_buffer with a bounded output. The first two input bytes give
// the output size (little-endian, so at most 65535 bytes); the rest is the stream.
//
// make check runs it for 30 seconds from seeds made by the xz tool (ctest entry xz_fuzz_short).
// A longer run, from the build tree:
//   build/host/tests/unpack/fuzz/xz_fuzz -max_total_time=3600 -timeout=10 -jobs=8 -workers=8 \
//       build/host/tests/unpack/fuzz/corpus build/host/tests/unpack/fuzz/seeds

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "korva/heap.h"
#include "korva/unpack.h"

namespace {

alignas(16) uint8_t heap_window[0x10000];
int messages = 0;

void count_message(const char*)
{
    ++messages;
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
    std::free(out);
    std::free(input);
    return 0;
}
