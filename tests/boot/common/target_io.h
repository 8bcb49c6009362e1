// Output for the boot-test programs (probe kernel, stand-in loader): ARM semihosting calls and
// a line builder that formats without division and without any table of pointers, so the
// programs stay position independent with nothing to relocate.
#pragma once

#include <stdint.h>

#pragma GCC visibility push(hidden)

namespace boot_test {

constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t SYS_ENTER_SVC = 0x17;
constexpr uint32_t SYS_EXIT_EXTENDED = 0x20;
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;

// ARM-state semihosting trap. QEMU answers it in every privileged mode (HYP included); from
// user mode it is an ordinary SVC exception, which the stand-in loader answers. lr is listed
// because an SVC taken in SVC mode overwrites it.
inline uint32_t semihost_call(uint32_t op, const void* arg) {
  register uint32_t r0 asm("r0") = op;
  register const void* r1 asm("r1") = arg;
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory", "lr", "cc");
  return r0;
}

inline void semihost_write0(const char* text) { semihost_call(SYS_WRITE0, text); }

[[noreturn]] inline void semihost_exit(uint32_t code) {
  volatile uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, code};
  for (;;) semihost_call(SYS_EXIT_EXTENDED, const_cast<uint32_t*>(block));
}

// Collects one output line; a full buffer is written out and refilled, so a line may be
// longer than the buffer and still comes out as one line.
class line {
 public:
  line() = default;
  line(const line&) = delete;
  line& operator=(const line&) = delete;

  line& text(const char* s) {
    while (*s) put(*s++);
    return *this;
  }
  line& hex(uint32_t v) {  // 0x and eight digits
    text("0x");
    return digits(v, 8);
  }
  line& digits(uint32_t v, int count) {
    for (int shift = (count - 1) * 4; shift >= 0; shift -= 4) put(hex_char((v >> shift) & 15));
    return *this;
  }
  // A report field: " key=".
  line& field(const char* key) {
    put(' ');
    text(key);
    put('=');
    return *this;
  }
  line& field_hex(const char* key, uint32_t v) { return field(key).hex(v); }
  // Writes what is left and the line end.
  void end() {
    put('\n');
    flush();
  }

 private:
  static char hex_char(uint32_t nibble) {
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
  }
  void put(char c) {
    if (len_ == sizeof(buf_) - 1) flush();
    buf_[len_++] = c;
  }
  void flush() {
    buf_[len_] = 0;
    if (len_) semihost_write0(buf_);
    len_ = 0;
  }

  char buf_[256];
  uint32_t len_ = 0;
};

}  // namespace boot_test

#pragma GCC visibility pop
