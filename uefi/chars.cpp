// The character classes and the number parsers of the stub. The table is plain constant data
// (read-only, reached relative to the program counter); the parsers work in unsigned
// arithmetic, so any digit string wraps silently instead of overflowing.

#include "chars.h"

extern "C" {

// It has 256 entries, so a byte cast to uint8_t is always in bounds. The entry for the terminating
// zero has neither the digit nor the hex letter bit, which is what stops the digit loops at the
// end of a string.
const uint8_t char_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 10
    0xA0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 90
    0xA0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // A0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // B0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // C0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // D0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // E0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // F0
};

namespace {

inline bool is_hex_digit(uint8_t c)
{
    return (char_class_table[c] & (CLASS_DIGIT | CLASS_HEX_LETTER)) != 0;
}

}  // namespace

// The base is settled first, then digits are taken until one does not fit. With base 0, "0x1F"
// gives 1 * 16 + 15 = 31, while "0xg" counts as octal: it gives 0 and stops at the 'x'.
uint64_t parse_unsigned(const char* s, const char** end, uint32_t base)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    if (base == 0) {
        if (p[0] != '0') {
            // The tests look one byte further only after the byte before it has matched, so
            // nothing beyond the terminator is read.
            base = 10;
        } else if ((p[1] | 0x20) == 'x' && is_hex_digit(p[2])) {
            p += 2;
            base = 16;
        } else {
            base = 8;
        }
    } else if (base == 16 && p[0] == '0' && (p[1] | 0x20) == 'x') {
        p += 2;
    }

    uint64_t value = 0;
    for (;; ++p) {
        const uint32_t ch = *p;
        // This must come before the digit is computed, because the formula below holds only for
        // 0-9, A-F and a-f.
        if (!is_hex_digit(static_cast<uint8_t>(ch)))
            break;
        // The subtraction is unsigned, so characters below '0' would wrap to large values. For
        // 'F', 0x46 | 0x20 is 0x66, and less 0x57 that is 15.
        const uint32_t digit = ch - 0x30 <= 9 ? ch - 0x30 : (ch | 0x20) - 0x57;
        // A hex letter or a digit too large for the base ends the number: "19" in base 8 gives 1
        // and stops at the '9'.
        if (digit >= base)
            break;
        value = value * base + digit;
    }
    if (end != nullptr)
        *end = reinterpret_cast<const char*>(p);
    return value;
}

int32_t parse_signed(const char* s, const char** end, uint32_t base)
{
    if (*s == '-')
        return static_cast<int32_t>(0u - static_cast<uint32_t>(parse_unsigned(s + 1, end, base)));
    return static_cast<int32_t>(static_cast<uint32_t>(parse_unsigned(s, end, base)));
}

// The cursor doubles as the end pointer of parse_unsigned, so it moves past the digits even when
// the caller passes no place for the value.
int32_t parse_list_item(const char** cursor, int32_t* value)
{
    if (cursor == nullptr || *cursor == nullptr || **cursor == 0)
        return 0;
    const char* p = *cursor;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    const char* digits = p;
    uint32_t v = static_cast<uint32_t>(parse_unsigned(p, cursor, 0));
    if (negative)
        v = 0u - v;
    // The value is stored before the test for digits, so an item without digits writes 0 and still
    // returns 0.
    if (value != nullptr)
        *value = static_cast<int32_t>(v);
    if (*cursor == digits)
        return 0;
    if (**cursor == ',') {
        ++*cursor;
        return 2;
    }
    // The '-' is left in place, and parse_int_list steps over it.
    if (**cursor == '-')
        return 3;
    return 1;
}

// For "1,3-5,-2" with n = 10, the 1 goes to array[1], the range puts 3 and 4 into array[2] and
// array[3], the 5 is read again into array[4], and -2 lands in array[5]. The count is 5.
const char* parse_int_list(const char* s, uint32_t n, int32_t* array)
{
    uint32_t i = 1;
    const char* cursor = s;
    while (n == 0 || i < n) {
        // When only counting, array[0] serves as scratch space for each value until the count
        // replaces it.
        int32_t* target = n == 0 ? &array[0] : &array[i];
        const int32_t item = parse_list_item(&cursor, target);
        if (item == 0)
            break;
        if (item == 3) {
            // A range s-e: s..e-1 here, as many as fit; e itself is read again as the next item.
            const int32_t first = *target;
            ++cursor;
            // The null end keeps the cursor on the range's last number, so the next pass reads it
            // as an ordinary item.
            const int32_t last = parse_signed(cursor, nullptr, 0);
            if (n != 0) {
                uint32_t stored = 0;
                for (int32_t v = first; v < last && stored < n - i; ++v)
                    target[stored++] = v;
            }
            // A descending range such as 5-3 ends the parse before i advances, so its start is not
            // counted.
            if (last < first)
                break;
            i += static_cast<uint32_t>(last) - static_cast<uint32_t>(first);
            continue;
        }
        ++i;
        if (item == 1)
            break;
    }
    array[0] = static_cast<int32_t>(i - 1);
    return cursor;
}

// "4k" gives 4 << 10 = 4096. Bits shifted beyond 64 are lost, so "16E" gives 0. After a hex number
// an 'e' is taken as a digit, not as a suffix: "0x1E" is 30.
uint64_t parse_size(const char* s, const char** end)
{
    const char* after;
    uint64_t value = parse_unsigned(s, &after, 0);
    uint32_t powers = 0;
    switch (*after | 0x20) {
    case 'k': powers = 1; break;
    case 'm': powers = 2; break;
    case 'g': powers = 3; break;
    case 't': powers = 4; break;
    case 'p': powers = 5; break;
    case 'e': powers = 6; break;
    default: break;
    }
    // Without a known suffix the byte after the number is left for the caller.
    if (powers != 0)
        ++after;
    // Constant shifts only: a 64-bit shift by a variable amount would need a run-time helper.
    while (powers-- != 0)
        value <<= 10;
    if (end != nullptr)
        *end = after;
    return value;
}

}  // extern "C"
