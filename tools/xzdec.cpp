// xzdec FILE SIZE: runs xz_decode_buffer over FILE with an output of exactly SIZE bytes (decimal
// or 0x-prefixed hex). On success writes the output to standard output and exits 0; on failure
// prints the decoder's message on standard error and exits 1.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

// The whole file, mapped (an empty file gives a valid pointer to no bytes).
const uint8_t* map_file(const char* path, size_t* size)
{
    static const uint8_t nothing = 0;
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    *size = static_cast<size_t>(st.st_size);
    void* p = *size != 0 ? mmap(nullptr, *size, PROT_READ, MAP_PRIVATE, fd, 0)
                         : const_cast<uint8_t*>(&nothing);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: xzdec FILE SIZE\n");
        return 2;
    }
    size_t input_size = 0;
    const uint8_t* input = map_file(argv[1], &input_size);
    if (input == nullptr || input_size > 0xFFFFFFFFu) {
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
    // Fresh pages, faulted in at once rather than one by one as the decoder reaches them.
    void* mapped = mmap(nullptr, size != 0 ? size : 1, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapped == MAP_FAILED) {
        std::perror("xzdec: output");
        return 2;
    }
    uint8_t* output = static_cast<uint8_t*>(mapped);

    heap_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
    heap_end = heap_start + sizeof window;
    heap_cursor = 0;
    heap_live_count = 0;

    const int32_t result = xz_decode_buffer(input, static_cast<uint32_t>(input_size), output,
                                            static_cast<uint32_t>(size), remember);
    if (result != 0) {
        std::fprintf(stderr, "%s\n", failure != nullptr ? failure : "xzdec: no message");
        return 1;
    }
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(STDOUT_FILENO, output + done, size - done);
        if (n <= 0) {
            std::perror("xzdec: write");
            return 2;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}
