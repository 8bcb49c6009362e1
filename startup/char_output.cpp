// The character output of the release image: each text is read to its terminating zero and
// nothing is written anywhere.

#include "korva/halt.h"

extern "C" void char_output(const char* text)
{
    while (*text != 0) {
        ++text;
        asm volatile("" : "+r"(text));  // keep the walk: it is what the output does
    }
}
