// Character classes, string search and number parsing for the stub's command-line handling.
// All of it works on 8-bit strings, compares bytes as unsigned and keeps no state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "korva/string.h"

constexpr uint8_t CLASS_UPPER = 0x01;
constexpr uint8_t CLASS_LOWER = 0x02;
constexpr uint8_t CLASS_DIGIT = 0x04;
constexpr uint8_t CLASS_CONTROL = 0x08;
constexpr uint8_t CLASS_PUNCT = 0x10;
constexpr uint8_t CLASS_SPACE = 0x20;
constexpr uint8_t CLASS_HEX_LETTER = 0x40;
constexpr uint8_t CLASS_HARD_SPACE = 0x80;

extern "C" {

// Indexed by an unsigned byte; the upper half follows Latin-1.
extern const uint8_t char_class_table[256];

// The stub's additions to the string routines. Host tests get them as korva_strstr and
// korva_strncmp (KORVA_HOST_NAMES); other host code uses the C library's.
#if !defined(KORVA_HOST) || defined(KORVA_HOST_NAMES)
char* KORVA_LIBC(strstr)(const char* haystack, const char* needle);
int KORVA_LIBC(strncmp)(const char* a, const char* b, size_t n);
#endif

// Unsigned 64-bit value of the digits at s in `base`; base 0 picks 16 for "0x" followed by a hex
// digit, 8 for a leading 0, else 10; base 16 skips a "0x". No sign, no blanks, no overflow test.
// *end (when given) receives the first byte not taken.
uint64_t parse_unsigned(const char* s, const char** end, uint32_t base);

// A leading '-' negates (modulo 2^32) the low 32 bits of parse_unsigned of the rest.
int32_t parse_signed(const char* s, const char** end, uint32_t base);

// Reads one item of an integer list at *cursor: 0 nothing read, 1 a number ending the list,
// 2 a number followed by ',' (stepped over), 3 a number followed by '-' (a range start).
int32_t parse_list_item(const char** cursor, int32_t* value);

// A list such as 1,3-5,-2 into array[1 .. n-1], the count into array[0]; n = 0 counts only.
// Returns where the parse stopped.
const char* parse_int_list(const char* s, uint32_t n, int32_t* array);

// A number with an optional K, M, G, T, P or E suffix (either case) for a power of 1024.
uint64_t parse_size(const char* s, const char** end);
}
