// Freestanding string and memory routines: one byte per access, whatever the alignment or the
// length, unsigned byte comparisons, no state. This file is compiled with
// -fno-tree-loop-distribute-patterns so that no loop here turns into a call of memcpy or
// memset (which would be these very routines calling themselves).

#include "korva/string.h"

#include <stdint.h>

namespace {
using byte = unsigned char;
}

extern "C" {

size_t KORVA_LIBC(strlen)(const char* s)
{
    const byte* p = reinterpret_cast<const byte*>(s);
    size_t n = 0;
    while (p[n] != 0)
        ++n;
    return n;
}

size_t KORVA_LIBC(strnlen)(const char* s, size_t max)
{
    const byte* p = reinterpret_cast<const byte*>(s);
    size_t n = 0;
    while (n < max && p[n] != 0)
        ++n;
    return n;
}

void* KORVA_LIBC(memset)(void* dst, int value, size_t n)
{
    byte* d = static_cast<byte*>(dst);
    const byte v = static_cast<byte>(value);
    for (size_t i = 0; i < n; ++i)
        d[i] = v;
    return dst;
}

// Ascending copy in blocks of eight bytes, then a 4-, 2- and 1-byte tail. Each byte is loaded
// just before it is stored, so a copy to a lower address is right even when the two ranges
// overlap; memmove relies on that.
void* KORVA_LIBC(memcpy)(void* dst, const void* src, size_t n)
{
    byte* d = static_cast<byte*>(dst);
    const byte* s = static_cast<const byte*>(src);
    for (size_t blocks = n >> 3; blocks != 0; --blocks) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[3];
        d[4] = s[4];
        d[5] = s[5];
        d[6] = s[6];
        d[7] = s[7];
        d += 8;
        s += 8;
    }
    if (n & 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[3];
        d += 4;
        s += 4;
    }
    if (n & 2) {
        d[0] = s[0];
        d[1] = s[1];
        d += 2;
        s += 2;
    }
    if (n & 1)
        d[0] = s[0];
    return dst;
}

// The direction follows from the two addresses alone: downward moves go through memcpy's
// ascending copy, upward moves are copied from the top byte down.
void* KORVA_LIBC(memmove)(void* dst, const void* src, size_t n)
{
    const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    if (d == s)
        return dst;
    if (d < s)
        return KORVA_LIBC(memcpy)(dst, src, n);
    byte* dp = static_cast<byte*>(dst);
    const byte* sp = static_cast<const byte*>(src);
    while (n != 0) {
        --n;
        dp[n] = sp[n];
    }
    return dst;
}

int KORVA_LIBC(memcmp)(const void* a, const void* b, size_t n)
{
    const byte* pa = static_cast<const byte*>(a);
    const byte* pb = static_cast<const byte*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i])
            return static_cast<int>(pa[i]) - static_cast<int>(pb[i]);
    }
    return 0;
}

void* KORVA_LIBC(memchr)(const void* area, int byte_value, size_t n)
{
    const byte* p = static_cast<const byte*>(area);
    const byte wanted = static_cast<byte>(byte_value);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == wanted)
            return const_cast<byte*>(p + i);
    }
    return nullptr;
}

int KORVA_LIBC(strcmp)(const char* a, const char* b)
{
    const byte* pa = reinterpret_cast<const byte*>(a);
    const byte* pb = reinterpret_cast<const byte*>(b);
    for (;; ++pa, ++pb) {
        if (*pa != *pb)
            return static_cast<int>(*pa) - static_cast<int>(*pb);
        if (*pa == 0)
            return 0;
    }
}

// The match test comes before the end test, so asking for byte 0 finds the terminator.
char* KORVA_LIBC(strchr)(const char* s, int byte_value)
{
    const byte* p = reinterpret_cast<const byte*>(s);
    const byte wanted = static_cast<byte>(byte_value);
    for (;; ++p) {
        if (*p == wanted)
            return reinterpret_cast<char*>(const_cast<byte*>(p));
        if (*p == 0)
            return nullptr;
    }
}

char* KORVA_LIBC(strrchr)(const char* s, int byte_value)
{
    const byte* p = reinterpret_cast<const byte*>(s);
    const byte wanted = static_cast<byte>(byte_value);
    const byte* last = nullptr;
    for (;; ++p) {
        if (*p == wanted)
            last = p;
        if (*p == 0)
            return reinterpret_cast<char*>(const_cast<byte*>(last));
    }
}

}  // extern "C"
