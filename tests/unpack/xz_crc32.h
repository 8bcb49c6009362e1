// The CRC-32 of the XZ format, bitwise and apart from the decoder's table: what the test-side
// stream builder and the fuzz targets' repair mode write into the streams they make. Plain C++,
// header only: the fuzz targets (built by clang, without GoogleTest) include it too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xz_test {

// `crc` continues an earlier CRC (0 for a new one).
inline uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0)
{
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace xz_test
