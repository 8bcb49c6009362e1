// Processor state as the boot-test programs (probe kernel, stand-in loader) read it.
#pragma once

#include <stdint.h>

#pragma GCC visibility push(hidden)

namespace boot_test {

// The name of a CPSR mode field, or null for a value that names no mode.
inline const char* mode_name(uint32_t mode) {
  switch (mode) {
    case 0x10: return "usr";
    case 0x11: return "fiq";
    case 0x12: return "irq";
    case 0x13: return "svc";
    case 0x16: return "mon";
    case 0x17: return "abt";
    case 0x1A: return "hyp";
    case 0x1B: return "und";
    case 0x1F: return "sys";
    default: return nullptr;
  }
}

inline uint32_t read_midr() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(v));
  return v;
}

inline uint32_t read_sctlr() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
  return v;
}

}  // namespace boot_test

#pragma GCC visibility pop
