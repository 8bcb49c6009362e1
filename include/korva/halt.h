// The halt routine, the traps and the character output behind them.
#pragma once

#include <stdint.h>

extern "C" {

// A routine that takes one zero-terminated message and never returns (the unpacker's
// error_callback). halt_with_message is the only one.
using error_callback = void (*)(const char* message);

// Passes "\n\n", the message and "\n\n -- System halted" to the character output and stops
// in a branch to itself. Works before the global-offset-table fix-up: it touches no data but
// its texts, which it reaches relative to the program counter.
[[noreturn]] void halt_with_message(const char* message);

// Hooks of the toolchain's support code and of hardened library code. Each halts with its text.
[[noreturn]] void trap_division_by_zero();
[[noreturn]] void trap_buffer_overflow(const char* routine);
[[noreturn]] void trap_stack_corrupted();

// The character output. In the release image it walks each text to its end and writes
// nothing; a test build of the image sends the texts to semihosting, host tests record them.
void char_output(const char* text);
}
