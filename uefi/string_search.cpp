// strstr and strncmp: byte-wise, unsigned, without state, like the start-up's string routines.

#include "chars.h"

extern "C" {

// Finds a substring by trying memcmp at each start position, and compares at most n bytes up to
// the first difference or shared terminator; an empty needle matches at the start.
char* KORVA_LIBC(strstr)(const char* haystack, const char* needle)
{
    const size_t m = KORVA_LIBC(strlen)(needle);
    if (m == 0)
        return const_cast<char*>(haystack);
    const size_t n = KORVA_LIBC(strlen)(haystack);
    // m is at least 1, so the loop ends before at can pass n and the unsigned difference cannot
    // wrap.
    for (size_t at = 0; n - at >= m; ++at) {
        if (KORVA_LIBC(memcmp)(haystack + at, needle, m) == 0)
            return const_cast<char*>(haystack + at);
    }
    return nullptr;
}

int KORVA_LIBC(strncmp)(const char* a, const char* b, size_t n)
{
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i])
            return pa[i] < pb[i] ? -1 : 1;
        if (pa[i] == 0)
            return 0;
    }
    return 0;
}

}  // extern "C"
