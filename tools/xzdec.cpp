// xzdec FILE SIZE: runs xz_decode_buffer over FILE with an output of exactly SIZE bytes (decimal
// or 0x-prefixed hex). On success writes the output to standard output and exits 0; on failure
// prints the decoder's message on standard error and exits 1.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "korva/heap.h"
#include "korva/unpack.h"

namespace {

// The heap window, as large as the image's.
alignas(16) uint8_t window[0x10000];

const char* failure = nullptr;

void remember(const char* message)
{
    if (failure == nullptr)
        failure = message;
}

bool read_file(const char* path, std::vector<uint8_t>& out)
{
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return false;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: xzdec FILE SIZE\n");
        return 2;
    }
    std::vector<uint8_t> input;
    if (!read_file(argv[1], input)) {
        std::perror(argv[1]);
        return 2;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long size = std::strtoull(argv[2], &end, 0);
    if (errno != 0 || end == argv[2] || *end != '\0' || size > 0xFFFFFFFFull) {
        std::fprintf(stderr, "xzdec: bad size %s\n", argv[2]);
        return 2;
    }
    std::vector<uint8_t> output(size != 0 ? size : 1);

    heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
    heap_end = heap_start + sizeof window;
    heap_cursor = 0;
    heap_live_count = 0;

    const int32_t result =
        xz_decode_buffer(input.data(), static_cast<uint32_t>(input.size()), output.data(),
                         static_cast<uint32_t>(size), remember);
    if (result != 0) {
        std::fprintf(stderr, "%s\n", failure != nullptr ? failure : "xzdec: no message");
        return 1;
    }
    if (std::fwrite(output.data(), 1, size, stdout) != size || std::fflush(stdout) != 0) {
        std::perror("xzdec: write");
        return 2;
    }
    return 0;
}
