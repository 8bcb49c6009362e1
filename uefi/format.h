// The stub's bounded formatter, and the compile-time check of every format string against the
// types of its arguments.
//
// The compiler's own format checking cannot cover this formatter: %ls here takes UTF-16 (the
// compiler expects wchar_t, 32 bits on both builds), 'l' means 32 bits, and a 64-bit argument
// under a 32-bit conversion shifts every later argument by a register. So console_print and
// format_buffer take their format as a format_string<Args...>, whose consteval constructor
// walks the literal and fails the build on a conversion outside the repertoire, a missing or
// extra argument, or an argument of the wrong width or kind. Every message written with them,
// now or later, is checked without further ado; the _unchecked entry points exist for the
// formatter's own tests and take any format at run time.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// The largest length vformat_buffer reports: an output of this many bytes or more (widths and
// precisions of up to 2^31 each can add up to it) reports exactly this.
constexpr uint32_t FORMAT_LENGTH_MAX = 0xFFFFFFFFu;

extern "C" {

// Writes the formatted text into buffer[0..size) and returns the length the complete output
// has (the terminator not counted), saturated at FORMAT_LENGTH_MAX. With a size above 0 the
// buffer is always terminated, at min(length, size - 1); with size 0 nothing is written.
uint32_t vformat_buffer(char* buffer, uint32_t size, const char* format, va_list args);
uint32_t format_buffer_unchecked(char* buffer, uint32_t size, const char* format, ...);
}

// The variadic argument list, wrapped so that it can be handed on by pointer on every ABI.
struct format_args {
    va_list list;
};

// Reads a field width or precision at *cursor: decimal digits (the cursor moves past them) or
// '*' (the next int argument); anything else gives 0 and leaves the cursor in place. Digits
// accumulate modulo 2^32.
int32_t read_field_width(const char** cursor, format_args* args);

// Decimal digit writers: the four digits of a value below 10000, written backwards into the
// four bytes that end just before `end`; put_digit_group writes value % 10000 that way and
// returns value / 10000.
void put_four_digits(char* end, uint32_t value);
uint32_t put_digit_group(char* end, uint32_t value);

// ---------------------------------------------------------------------------------------------
// Compile-time check.

namespace format_check {

enum class kind : uint8_t { int32, int64, text8, text16, pointer, other };

template <typename T> struct kind_of { static constexpr kind value = __is_enum(T) && sizeof(T) <= 4 ? kind::int32 : kind::other; };
template <typename T> struct kind_of<T*> { static constexpr kind value = kind::pointer; };
template <> struct kind_of<char*> { static constexpr kind value = kind::text8; };
template <> struct kind_of<const char*> { static constexpr kind value = kind::text8; };
template <> struct kind_of<char16_t*> { static constexpr kind value = kind::text16; };
template <> struct kind_of<const char16_t*> { static constexpr kind value = kind::text16; };

template <typename T> struct integer_kind {
    static constexpr kind value = sizeof(T) <= 4 ? kind::int32 : sizeof(T) == 8 ? kind::int64 : kind::other;
};
template <> struct kind_of<bool> : integer_kind<bool> {};
template <> struct kind_of<char> : integer_kind<char> {};
template <> struct kind_of<signed char> : integer_kind<signed char> {};
template <> struct kind_of<unsigned char> : integer_kind<unsigned char> {};
template <> struct kind_of<char16_t> : integer_kind<char16_t> {};
template <> struct kind_of<char32_t> : integer_kind<char32_t> {};
template <> struct kind_of<wchar_t> : integer_kind<wchar_t> {};
template <> struct kind_of<short> : integer_kind<short> {};
template <> struct kind_of<unsigned short> : integer_kind<unsigned short> {};
template <> struct kind_of<int> : integer_kind<int> {};
template <> struct kind_of<unsigned int> : integer_kind<unsigned int> {};
template <> struct kind_of<long> : integer_kind<long> {};
template <> struct kind_of<unsigned long> : integer_kind<unsigned long> {};
template <> struct kind_of<long long> : integer_kind<long long> {};
template <> struct kind_of<unsigned long long> : integer_kind<unsigned long long> {};

enum class problem : uint8_t {
    none,
    unknown_conversion,   // outside c s d i u o x X p (the formatter would end the output there)
    missing_argument,
    extra_argument,
    wrong_argument,
};

constexpr bool accepts(kind wanted, kind given)
{
    if (wanted == kind::pointer)  // %p prints any pointer
        return given == kind::pointer || given == kind::text8 || given == kind::text16;
    return wanted == given;
}

// The first problem of `format` with arguments of the given kinds.
constexpr problem check(const char* format, const kind* kinds, unsigned count)
{
    unsigned next = 0;
    auto take = [&](kind wanted) {
        if (next >= count)
            return problem::missing_argument;
        if (!accepts(wanted, kinds[next]))
            return problem::wrong_argument;
        ++next;
        return problem::none;
    };
    const char* f = format;
    while (*f != 0) {
        if (*f++ != '%')
            continue;
        if (*f == '%') {
            ++f;
            continue;
        }
        while (*f == '0' || *f == '-' || *f == '+' || *f == ' ' || *f == '#')
            ++f;
        for (int field = 0; field < 2; ++field) {  // width, then precision
            if (field == 1) {
                if (*f != '.')
                    break;
                ++f;
            }
            if (*f == '*') {
                ++f;
                if (problem p = take(kind::int32); p != problem::none)
                    return p;
            } else {
                while (*f >= '0' && *f <= '9')
                    ++f;
            }
        }
        bool wide = false;  // the single 'l'
        bool doubled = false;
        if (*f == 'h') {
            ++f;
            if (*f == 'h')
                ++f;
        } else if (*f == 'l') {
            ++f;
            wide = true;
            if (*f == 'l') {
                ++f;
                wide = false;
                doubled = true;
            }
        }
        problem p = problem::none;
        switch (*f++) {
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
            p = take(doubled ? kind::int64 : kind::int32);
            break;
        case 'c':
            p = take(kind::int32);
            break;
        case 's':
            p = take(wide ? kind::text16 : kind::text8);
            break;
        case 'p':
            p = take(kind::pointer);
            break;
        default:
            return problem::unknown_conversion;
        }
        if (p != problem::none)
            return p;
    }
    return next == count ? problem::none : problem::extra_argument;
}

template <typename... Args>
constexpr problem check_for(const char* format)
{
    const kind kinds[] = {kind_of<Args>::value..., kind::other};
    return check(format, kinds, sizeof...(Args));
}

// Not constexpr: reaching one of them at compile time stops the build, and its name says why.
void format_string_has_unknown_conversion();
void format_string_needs_more_arguments();
void format_string_has_extra_arguments();
void format_argument_does_not_match_its_conversion();

template <typename T> struct identity { using type = T; };

}  // namespace format_check

template <typename... Args>
struct format_string {
    const char* text;

    template <unsigned N>
    consteval format_string(const char (&literal)[N]) : text(literal)
    {
        using format_check::problem;
        switch (format_check::check_for<Args...>(literal)) {
        case problem::none:
            break;
        case problem::unknown_conversion:
            format_check::format_string_has_unknown_conversion();
            break;
        case problem::missing_argument:
            format_check::format_string_needs_more_arguments();
            break;
        case problem::extra_argument:
            format_check::format_string_has_extra_arguments();
            break;
        case problem::wrong_argument:
            format_check::format_argument_does_not_match_its_conversion();
            break;
        }
    }
};

template <typename... Args>
using checked_format = format_string<typename format_check::identity<Args>::type...>;

// format_buffer(buffer, size, "literal", args...): vformat_buffer with the arguments given
// directly, after the compile-time check.
template <typename... Args>
[[gnu::always_inline]] inline uint32_t format_buffer(char* buffer, uint32_t size,
                                                     checked_format<Args...> format, Args... args)
{
    return format_buffer_unchecked(buffer, size, format.text, args...);
}
