// Words read byte by byte, for the boot-test programs: what they read may lie at any address,
// and an ARMv7 core faults an unaligned word load with the MMU off.
#pragma once

#include <stdint.h>

#pragma GCC visibility push(hidden)

namespace boot_test {

inline uint32_t load_le16(const volatile uint8_t* p) { return p[0] | p[1] << 8; }

inline uint32_t load_le32(const volatile uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t load_be32(const volatile uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

}  // namespace boot_test

#pragma GCC visibility pop
