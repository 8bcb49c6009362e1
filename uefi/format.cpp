// The bounded formatter. One pass over the format; every output byte is counted, and stored
// only while its position lies inside the buffer, so the full length is known at the end.
// The count saturates at FORMAT_LENGTH_MAX, and padding beyond the buffer is counted without
// being walked, so a width of 2^31 costs no more than the buffer it fills.
// All arithmetic on counts, widths and values is unsigned (no signed overflow on any input),
// and the decimal conversion of 64-bit values uses only 32-bit divisions by constants.

#include "format.h"

#include "korva/string.h"

namespace {

struct sink {
    char* buffer;
    uint32_t size;
    uint32_t count;
};

inline uint32_t saturating_add(uint32_t a, uint32_t b)
{
    return b > FORMAT_LENGTH_MAX - a ? FORMAT_LENGTH_MAX : a + b;
}

// Room left in the buffer at the count: bytes that may still be stored.
inline uint32_t room(const sink& out)
{
    return out.count < out.size ? out.size - out.count : 0;
}

inline void put_byte(sink& out, char c)
{
    if (out.count < out.size)
        out.buffer[out.count] = c;
    out.count = saturating_add(out.count, 1);
}

void put_repeated(sink& out, char c, uint32_t n)
{
    const uint32_t stored = n < room(out) ? n : room(out);
    for (uint32_t i = 0; i < stored; ++i)
        out.buffer[out.count + i] = c;
    out.count = saturating_add(out.count, n);
}

// A multi-byte UTF-8 sequence goes in whole, with a byte to spare for the terminator, or not
// at all: then a 0 byte marks where it would have begun, so the buffer never ends in a partial
// character.
void put_sequence(sink& out, const uint8_t* bytes, uint32_t length)
{
    if (length < room(out)) {
        for (uint32_t i = 0; i < length; ++i)
            out.buffer[out.count + i] = static_cast<char>(bytes[i]);
    } else if (out.count < out.size) {
        out.buffer[out.count] = 0;
    }
    out.count = saturating_add(out.count, length);
}

enum length_modifier { len_none, len_h, len_hh, len_l, len_ll };

struct conversion {
    bool left;
    bool zero;
    bool plus;
    bool space;
    bool alt;
    uint32_t width;
    bool has_precision;
    uint32_t precision;
    length_modifier length;
    char type;
};

inline uint32_t saturating_sub(uint32_t a, uint32_t b)
{
    return a > b ? a - b : 0;
}

// Blanks up to the width: before the field when it is aligned right, after it when left.
void pad_before(sink& out, bool left, uint32_t width, uint32_t used)
{
    if (!left)
        put_repeated(out, ' ', saturating_sub(width, used));
}

void pad_after(sink& out, bool left, uint32_t width, uint32_t used)
{
    if (left)
        put_repeated(out, ' ', saturating_sub(width, used));
}

inline bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The UTF-8 length of the units from `text` that fit `limit` bytes, by the formatter's rules: a
// character that would pass the limit ends the walk, and so does a high surrogate when fewer
// than 4 bytes remain. The unit after a high surrogate is looked at only when 4 bytes remain,
// so a counted text is never read beyond what the limit lets through.
uint32_t measure_utf16(const char16_t* text, uint32_t limit)
{
    uint32_t n = 0;
    uint32_t i = 0;
    while (n < limit) {
        const uint32_t u = text[i];
        if (u == 0)
            break;
        uint32_t bytes = 3;
        uint32_t units = 1;
        if (u <= 0x7F) {
            bytes = 1;
        } else if (u <= 0x7FF) {
            bytes = 2;
        } else if (is_high_surrogate(u)) {
            if (limit - n < 4)
                break;
            if (is_low_surrogate(text[i + 1])) {
                bytes = 4;
                units = 2;
            }
        }
        if (bytes > limit - n)
            break;
        n += bytes;
        i += units;
    }
    return n;
}

// Emits exactly `measured` bytes of `text` in UTF-8; lone surrogates become U+FFFD.
void emit_utf16(sink& out, const char16_t* text, uint32_t measured)
{
    uint32_t done = 0;
    uint32_t i = 0;
    while (done < measured) {
        const uint32_t u = text[i];
        if (u <= 0x7F) {
            put_byte(out, static_cast<char>(u));
            ++done;
            ++i;
            continue;
        }
        uint8_t seq[4];
        uint32_t length;
        if (u <= 0x7FF) {
            seq[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
            seq[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
            length = 2;
            ++i;
        } else if (is_high_surrogate(u) && is_low_surrogate(text[i + 1])) {
            const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            seq[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
            seq[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            seq[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            seq[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            length = 4;
            i += 2;
        } else {
            const uint32_t cp = is_high_surrogate(u) || is_low_surrogate(u) ? 0xFFFD : u;
            seq[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
            seq[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            seq[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            length = 3;
            ++i;
        }
        put_sequence(out, seq, length);
        done += length;
    }
}

void put_text8(sink& out, const conversion& c, const char* text)
{
    if (text == nullptr)
        text = c.has_precision && c.precision <= 5 ? "" : "(null)";
    const uint32_t length = c.has_precision ? strnlen(text, c.precision) : strlen(text);
    pad_before(out, c.left, c.width, length);
    for (uint32_t i = 0; i < length; ++i)
        put_byte(out, text[i]);
    pad_after(out, c.left, c.width, length);
}

void put_text16(sink& out, const conversion& c, const char16_t* text, bool limited)
{
    if (text == nullptr) {
        put_text8(out, c, nullptr);
        return;
    }
    const uint32_t length = measure_utf16(text, limited ? c.precision : 0xFFFFFFFFu);
    pad_before(out, c.left, c.width, length);
    emit_utf16(out, text, length);
    pad_after(out, c.left, c.width, length);
}

// Digits of `value` in the given base, written backwards so that they end at `end`; returns
// where they begin. The value 0 has no digits.
char* make_digits(char* end, uint64_t value, uint32_t base, bool lower)
{
    static const char hex_digits[] = "0123456789ABCDEF";
    char* p = end;
    if (base == 10) {
        const uint32_t low = static_cast<uint32_t>(value);
        const uint32_t high = static_cast<uint32_t>(value >> 32);
        const uint32_t a0 = low & 0xFFFF;
        const uint32_t a1 = low >> 16;
        const uint32_t a2 = high & 0xFFFF;
        const uint32_t a3 = high >> 16;
        // Base-10000 digits of 2^16, 2^32 and 2^48 carry the 16-bit parts into five groups.
        uint32_t g = a0 + 5536 * a1 + 7296 * a2 + 656 * a3;
        g = put_digit_group(p, g) + 6 * a1 + 9496 * a2 + 7671 * a3;
        p -= 4;
        g = put_digit_group(p, g) + 42 * a2 + 4749 * a3;
        p -= 4;
        g = put_digit_group(p, g) + 281 * a3;
        p -= 4;
        g = put_digit_group(p, g);
        p -= 4;
        put_four_digits(p, g);
        p -= 4;
        while (p < end && *p == '0')
            ++p;
        return p;
    }
    const uint32_t shift = base == 8 ? 3 : 4;
    const uint32_t mask = base - 1;
    while (value != 0) {
        char digit = hex_digits[static_cast<uint32_t>(value) & mask];
        if (lower)
            digit = static_cast<char>(digit | 0x20);
        *--p = digit;
        value = shift == 3 ? value >> 3 : value >> 4;
    }
    return p;
}

void put_integer(sink& out, const conversion& c, uint64_t magnitude, char sign)
{
    uint32_t base = 10;
    if (c.type == 'o')
        base = 8;
    else if (c.type == 'x' || c.type == 'X' || c.type == 'p')
        base = 16;

    char field[24];  // the longest: 22 octal digits of a 64-bit value
    char* const end = field + sizeof field;
    const char* digits = make_digits(end, magnitude, base, c.type != 'X');
    const uint32_t digit_count = static_cast<uint32_t>(end - digits);

    uint32_t width = c.width;
    if (sign != 0)
        width = saturating_sub(width, 1);
    uint32_t total = c.has_precision ? c.precision : (c.type == 'p' ? 8 : 1);
    if (total < digit_count)
        total = digit_count;

    const char* prefix = nullptr;
    if (c.alt) {
        if (c.type == 'o') {
            if (total == digit_count)
                ++total;
        } else if (base == 16 && total > 0) {
            prefix = c.type == 'X' ? "0X" : "0x";
            width = saturating_sub(width, 2);
        }
    }
    if (c.zero && total < width)
        total = width;

    pad_before(out, c.left, width, total);
    if (sign != 0)
        put_byte(out, sign);
    if (prefix != nullptr) {
        put_byte(out, prefix[0]);
        put_byte(out, prefix[1]);
    }
    put_repeated(out, '0', total - digit_count);
    for (uint32_t i = 0; i < digit_count; ++i)
        put_byte(out, digits[i]);
    pad_after(out, c.left, width, total);
}

// Carries out one conversion; false for a conversion character outside the repertoire, which
// ends the output.
bool convert(sink& out, conversion& c, format_args& args)
{
    if (c.left || c.has_precision)
        c.zero = false;

    switch (c.type) {
    case 'd':
    case 'i': {
        int64_t value;
        if (c.length == len_ll)
            value = va_arg(args.list, long long);
        else if (c.length == len_hh)
            value = static_cast<int8_t>(va_arg(args.list, int));
        else if (c.length == len_h)
            value = static_cast<int16_t>(va_arg(args.list, int));
        else
            value = static_cast<int32_t>(va_arg(args.list, int));
        char sign = 0;
        uint64_t magnitude = static_cast<uint64_t>(value);
        if (value < 0) {
            sign = '-';
            magnitude = 0 - magnitude;
        } else if (c.plus) {
            sign = '+';
        } else if (c.space) {
            sign = ' ';
        }
        put_integer(out, c, magnitude, sign);
        return true;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        uint64_t value;
        if (c.length == len_ll)
            value = va_arg(args.list, unsigned long long);
        else if (c.length == len_hh)
            value = static_cast<uint8_t>(va_arg(args.list, unsigned int));
        else if (c.length == len_h)
            value = static_cast<uint16_t>(va_arg(args.list, unsigned int));
        else
            value = static_cast<uint32_t>(va_arg(args.list, unsigned int));
        put_integer(out, c, value, 0);
        return true;
    }
    case 'p': {
        const uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args.list, void*)));
        put_integer(out, c, value, 0);
        return true;
    }
    case 'c':
        if (c.length == len_l) {
            const char16_t unit[2] = {static_cast<char16_t>(va_arg(args.list, int)), 0};
            put_text16(out, c, unit, false);
        } else {
            const char byte = static_cast<char>(va_arg(args.list, int));
            pad_before(out, c.left, c.width, 1);
            put_byte(out, byte);
            pad_after(out, c.left, c.width, 1);
        }
        return true;
    case 's':
        if (c.length == len_l)
            put_text16(out, c, va_arg(args.list, const char16_t*), c.has_precision);
        else
            put_text8(out, c, va_arg(args.list, const char*));
        return true;
    default:
        return false;
    }
}

}  // namespace

int32_t read_field_width(const char** cursor, format_args* args)
{
    const char* f = *cursor;
    if (*f == '*') {
        *cursor = f + 1;
        return va_arg(args->list, int);
    }
    uint32_t value = 0;
    while (*f >= '0' && *f <= '9') {
        value = value * 10 + static_cast<uint32_t>(*f - '0');
        ++f;
    }
    *cursor = f;
    return static_cast<int32_t>(value);
}

void put_four_digits(char* end, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

uint32_t put_digit_group(char* end, uint32_t value)
{
    put_four_digits(end, value % 10000);
    return value / 10000;
}

extern "C" {

uint32_t vformat_buffer(char* buffer, uint32_t size, const char* format, va_list list)
{
    sink out{buffer, size, 0};
    format_args args;
    va_copy(args.list, list);

    const char* f = format;
    while (*f != 0) {
        if (*f != '%') {
            put_byte(out, *f++);
            continue;
        }
        if (f[1] == '%') {
            put_byte(out, '%');
            f += 2;
            continue;
        }
        ++f;

        conversion c{};
        for (;; ++f) {
            if (*f == '0')
                c.zero = true;
            else if (*f == '-')
                c.left = true;
            else if (*f == '+')
                c.plus = true;
            else if (*f == ' ')
                c.space = true;
            else if (*f == '#')
                c.alt = true;
            else
                break;
        }

        const bool width_from_argument = *f == '*';
        const int32_t width = read_field_width(&f, &args);
        if (width >= 0) {
            c.width = static_cast<uint32_t>(width);
        } else if (width_from_argument) {
            c.left = true;
            c.width = 0u - static_cast<uint32_t>(width);
        }
        if (*f == '.') {
            ++f;
            const int32_t precision = read_field_width(&f, &args);
            if (precision >= 0) {  // a negative precision counts as none
                c.has_precision = true;
                c.precision = static_cast<uint32_t>(precision);
            }
        }

        if (*f == 'h') {
            ++f;
            c.length = len_h;
            if (*f == 'h') {
                ++f;
                c.length = len_hh;
            }
        } else if (*f == 'l') {
            ++f;
            c.length = len_l;
            if (*f == 'l') {
                ++f;
                c.length = len_ll;
            }
        }

        c.type = *f;
        if (!convert(out, c, args))
            break;
        ++f;
    }
    va_end(args.list);

    if (size != 0)
        buffer[out.count < size ? out.count : size - 1] = 0;
    return out.count;
}

uint32_t format_buffer_unchecked(char* buffer, uint32_t size, const char* format, ...)
{
    va_list list;
    va_start(list, format);
    const uint32_t length = vformat_buffer(buffer, size, format, list);
    va_end(list);
    return length;
}

}  // extern "C"
