// The freestanding string and memory routines. Every access they make is a single byte and
// they keep no state, so they work on any road, before the global-offset-table fix-up, with
// caches and MMU off and in any processor mode. The image, the device-tree library, the
// unpacker and the UEFI stub call them by their usual names.
//
// Host tests build the same code under a "korva_" prefix (KORVA_HOST_NAMES), because the host
// process needs its C library's own routines.
#pragma once

#include <stddef.h>

#if defined(KORVA_HOST) && !defined(KORVA_HOST_NAMES)
// Host builds of the other code use the host's C library.
#include <string.h>
#else

#ifdef KORVA_HOST_NAMES
#define KORVA_LIBC(name) korva_##name
#else
#define KORVA_LIBC(name) name
#endif

extern "C" {
size_t KORVA_LIBC(strlen)(const char* s);
size_t KORVA_LIBC(strnlen)(const char* s, size_t max);
void* KORVA_LIBC(memset)(void* dst, int value, size_t n);
void* KORVA_LIBC(memcpy)(void* dst, const void* src, size_t n);
void* KORVA_LIBC(memmove)(void* dst, const void* src, size_t n);
int KORVA_LIBC(memcmp)(const void* a, const void* b, size_t n);
void* KORVA_LIBC(memchr)(const void* area, int byte, size_t n);
int KORVA_LIBC(strcmp)(const char* a, const char* b);
char* KORVA_LIBC(strchr)(const char* s, int byte);
char* KORVA_LIBC(strrchr)(const char* s, int byte);
}

#endif
