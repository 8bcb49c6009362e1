// Little-endian words read byte by byte, wherever they lie: the size word behind the payload
// (at whatever byte the stream ends, so at any alignment), fields inside an XZ stream.
#pragma once

#include <stdint.h>

inline uint32_t load_le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
