// Words read byte by byte, wherever they lie. Little-endian: the size word behind the payload
// (at whatever byte the stream ends, so at any alignment), fields inside an XZ stream.
// Big-endian: the header, tokens and cells of a device tree, read before (or instead of)
// anything that could trust its alignment.
#pragma once

#include <stdint.h>

inline uint32_t load_le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t load_be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}
