// The character output of a test build of the image: each text goes to the debugger through
// the semihosting call SYS_WRITE0, so the boot tests can read the start-up's texts.

#include "korva/halt.h"

extern "C" void char_output(const char* text)
{
    register unsigned op asm("r0") = 0x04;  // SYS_WRITE0
    register const char* arg asm("r1") = text;
    asm volatile("svc 0x123456" : "+r"(op) : "r"(arg) : "memory");
}
