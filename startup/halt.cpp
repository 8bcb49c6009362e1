// halt_with_message and the traps. They reach nothing but their texts, relative to the
// program counter, so they work before the global-offset-table fix-up and from the UEFI stub.

#include "korva/halt.h"

#ifdef KORVA_HOST
extern "C" [[noreturn]] void korva_host_stop();  // provided by the host tests
#endif

namespace {

[[noreturn]] inline void stop_for_good()
{
#ifdef KORVA_HOST
    korva_host_stop();
#else
    // Interrupt masks and caches stay as they are.
    asm volatile("1: b 1b");
    __builtin_unreachable();
#endif
}

}  // namespace

extern "C" {

void halt_with_message(const char* message)
{
    char_output("\n\n");
    char_output(message);
    char_output("\n\n -- System halted");
    stop_for_good();
}

void trap_division_by_zero()
{
    halt_with_message("Attempting division by 0!");
}

void trap_buffer_overflow(const char*)
{
    halt_with_message("detected buffer overflow");
}

void trap_stack_corrupted()
{
    halt_with_message("stack-protector: Kernel stack is corrupted\n");
}

#ifndef KORVA_HOST
// The toolchain's run time: the divide helpers call __aeabi_idiv0 on a zero divisor, and
// code built with the stack protector (the device-tree library) calls __stack_chk_fail and
// compares against __stack_chk_guard.
int __aeabi_idiv0(int)
{
    trap_division_by_zero();
}

void __stack_chk_fail()
{
    trap_stack_corrupted();
}

// A fixed guard (no entropy exists this early) with a NUL, a line feed and 0xFF in it, which
// stop most string overruns before they reach the saved registers.
uintptr_t __stack_chk_guard = 0x000A0DFFu;
#endif
}
