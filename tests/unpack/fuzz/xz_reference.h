// The reference decoder for the fuzz targets' differential check: the host's liblzma through
// Python's lzma module, in a process of its own (xz_reference.py), started on first use and
// fed over a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xz_fuzz {

struct reference_answer {
    bool accepted = false;        // the first stream decoded and verified to its end
    std::vector<uint8_t> output;  // at most limit + 1 bytes
    std::string message;          // why it was refused
};

// Decodes the first stream of s[0..size) with the reference, asking for at most limit + 1
// bytes of output. False when the reference process cannot be started or stops answering.
bool reference_decode(const uint8_t* s, size_t size, uint32_t limit, reference_answer& answer);

}  // namespace xz_fuzz
