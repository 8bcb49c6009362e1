// Character classes, string search and the number parsers. strstr and strncmp are the stub's
// own, under their host names korva_strstr and korva_strncmp.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "uefi/chars.h"

namespace {

// Rebuilds the table from inclusive ranges and compares all 256 entries. The bits are ORed
// together because a byte can be in several classes: 'A' is both an upper-case and a hex letter.
TEST(CharClasses, TableFollowsTheClassRanges)
{
    uint8_t expected[256] = {};
    auto mark = [&](int first, int last, uint8_t bit) {
        for (int c = first; c <= last; ++c)
            expected[c] |= bit;
    };
    mark(0x41, 0x5A, CLASS_UPPER);
    mark(0xC0, 0xD6, CLASS_UPPER);
    mark(0xD8, 0xDE, CLASS_UPPER);
    mark(0x61, 0x7A, CLASS_LOWER);
    mark(0xDF, 0xF6, CLASS_LOWER);
    mark(0xF8, 0xFF, CLASS_LOWER);
    mark(0x30, 0x39, CLASS_DIGIT);
    mark(0x00, 0x1F, CLASS_CONTROL);
    mark(0x7F, 0x7F, CLASS_CONTROL);
    // 0xD7 and 0xF7 are the multiplication and division signs of Latin-1. They sit in the middle
    // of the letters, which is why the letter ranges above are split around them.
    for (auto [a, b] : {std::pair{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}, {0xA1, 0xBF}, {0xD7, 0xD7},
                        {0xF7, 0xF7}})
        mark(a, b, CLASS_PUNCT);
    mark(0x09, 0x0D, CLASS_SPACE);
    mark(0x20, 0x20, CLASS_SPACE);
    mark(0xA0, 0xA0, CLASS_SPACE);
    mark(0x41, 0x46, CLASS_HEX_LETTER);
    mark(0x61, 0x66, CLASS_HEX_LETTER);
    mark(0x20, 0x20, CLASS_HARD_SPACE);
    mark(0xA0, 0xA0, CLASS_HARD_SPACE);
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(char_class_table[c], expected[c]) << "byte 0x" << std::hex << c;

    // The loop would still pass if two class constants swapped values together with the table, so
    // these literals pin the bits: 0x28 is control 0x08 plus space 0x20, and 0xA0 is space 0x20
    // plus hard space 0x80.
    EXPECT_EQ(char_class_table['\t'], 0x28);
    EXPECT_EQ(char_class_table[' '], 0xA0);
    EXPECT_EQ(char_class_table[0xA0], 0xA0);
    EXPECT_EQ(char_class_table['A'], 0x41);
    EXPECT_EQ(char_class_table['G'], 0x01);
    EXPECT_EQ(char_class_table['a'], 0x42);
    EXPECT_EQ(char_class_table[0xD7], 0x10);
    EXPECT_EQ(char_class_table[0xF7], 0x10);
}

TEST(StringSearch, Strstr)
{
    const char hay[] = "a=1 dtb=x aab";
    EXPECT_EQ(korva_strstr(hay, ""), hay);
    EXPECT_EQ(korva_strstr(hay, "dtb="), hay + 4);
    EXPECT_EQ(korva_strstr(hay, "aab"), hay + 10);           // at the very end, after a partial match
    // The haystack ends after "aab", so the comparison has to stop at its terminator rather than
    // read on for the last 'b'.
    EXPECT_EQ(korva_strstr(hay, "aabb"), nullptr);
    EXPECT_EQ(korva_strstr("ab", "abc"), nullptr);           // longer than the haystack
    const char inside[] = "xdtb=a";
    EXPECT_EQ(korva_strstr(inside, "dtb="), inside + 1);
    const char high[] = "\x80\xFF\xA0z";
    EXPECT_EQ(korva_strstr(high, "\xFF\xA0"), high + 1);
    const char empty[] = "";
    EXPECT_EQ(korva_strstr(empty, "a"), nullptr);
    EXPECT_EQ(korva_strstr(empty, ""), empty);
}

TEST(StringSearch, StrncmpIsUnsignedWithMagnitudeOne)
{
    struct row {
        const char* a;
        const char* b;
        size_t n;
        int result;
    };
    // The result is -1, 0 or 1 and not the byte difference. "\x80" ranks above "\x7F" because 128
    // > 127 as unsigned bytes, where a signed char would reverse the order. The row with n = 100
    // must stop at the shared terminator.
    const row rows[] = {
        {"abc", "xyz", 0, 0},  {"\x80", "\x7F", 1, 1}, {"\x7F", "\x80", 1, -1}, {"ab", "abc", 3, -1},
        {"abc", "ab", 3, 1},   {"abc", "abd", 2, 0},   {"abc", "abd", 3, -1},   {"a", "a", 100, 0},
        {"efifb:list", "efifb:", 6, 0}, {"b", "a", 1, 1}, {"\xFF", "\x01", 1, 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(korva_strncmp(r.a, r.b, r.n), r.result) << r.a << " / " << r.b << " / " << r.n;
}

TEST(Parsers, ParseUnsigned)
{
    struct row {
        const char* text;
        uint32_t base;
        uint64_t value;
        size_t end;  // offset of the first byte not taken
    };
    // Base 0 picks 16 when "0x" is followed by a hex digit, 8 after another leading 0, and 10
    // otherwise. So "09" is octal and stops at the 9 with value 0, and "0xg" yields the 0 and
    // stops at the x. With base 16 the prefix is skipped even if no digit follows, hence end 2 for
    // "0x". Overflow wraps modulo 2^64 while the remaining digits are still consumed.
    const row rows[] = {
        {"0x1F", 0, 31, 4},      {"0X1f", 0, 31, 4},       {"0XaB", 0, 171, 4},    {"017", 0, 15, 3},
        {"09", 0, 0, 1},         {"0xg", 0, 0, 1},         {"0x", 0, 0, 1},        {"0", 0, 0, 1},
        {"", 0, 0, 0},           {"123", 0, 123, 3},       {"12ab", 10, 12, 2},    {"ff", 16, 255, 2},
        {"0x", 16, 0, 2},        {"0xff", 16, 255, 4},     {"0x1g", 16, 1, 3},     {"FFz", 16, 255, 2},
        {"777", 8, 511, 3},      {"778", 8, 63, 2},        {"101", 2, 5, 3},       {"102", 2, 2, 2},
        {" 1", 10, 0, 0},        {"+1", 10, 0, 0},         {"-1", 10, 0, 0},       {"zz", 36, 0, 0},
        {"99999999999999999999", 10, 7766279631452241919ull, 20},  // 10^20 - 1 modulo 2^64
        {"18446744073709551615", 10, ~0ull, 20},
        {"18446744073709551616", 10, 0, 20},
        {"0xFFFFFFFFFFFFFFFFF", 0, ~0ull, 19},
        {"0x10", 10, 0, 1},      // a prefix is skipped only for bases 0 and 16
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " base " + std::to_string(r.base));
        // Starting from null makes the check below fail if the parser does not set the end
        // pointer.
        const char* end = nullptr;
        EXPECT_EQ(parse_unsigned(r.text, &end, r.base), r.value);
        EXPECT_EQ(end, r.text + r.end);
        EXPECT_EQ(parse_unsigned(r.text, nullptr, r.base), r.value);
    }
}

TEST(Parsers, ParseSigned)
{
    struct row {
        const char* text;
        int32_t value;
        size_t end;
    };
    // One minus sign is taken, so "--1" stops at the second with 0. The magnitude is cut to 32
    // bits: 4294967295 becomes -1, and 4294967297 leaves 1, which is negated to -1.
    const row rows[] = {
        {"-17", -17, 3}, {"17", 17, 2},          {"--1", 0, 1},           {"-0x10", -16, 5},
        {"-", 0, 1},     {"4294967295", -1, 10}, {"-2147483648", INT_MIN, 11}, {"-4294967297", -1, 11},
    };
    for (const row& r : rows) {
        const char* end = nullptr;
        EXPECT_EQ(parse_signed(r.text, &end, 0), r.value) << r.text;
        EXPECT_EQ(end, r.text + r.end) << r.text;
    }
}

TEST(Parsers, ParseSize)
{
    struct row {
        const char* text;
        uint64_t value;
        size_t end;
    };
    // Each suffix step multiplies by another 1024. 16E is 2^4 * 2^60 = 2^64 and wraps to 0. A
    // suffix is consumed even without digits, as in "K", while an unknown letter is left unread.
    const row rows[] = {
        {"4K", 4096, 2},          {"4k", 4096, 2},          {"1m", 1048576, 2},     {"3g", 3ull << 30, 2},
        {"2T", 2ull << 40, 2},    {"5p", 5ull << 50, 2},    {"1E", 1ull << 60, 2},  {"16E", 0, 3},
        {"16x", 16, 2},           {"0x10K", 16384, 5},      {"512", 512, 3},        {"K", 0, 1},
        {"3+", 3, 1},
    };
    for (const row& r : rows) {
        const char* end = nullptr;
        EXPECT_EQ(parse_size(r.text, &end), r.value) << r.text;
        EXPECT_EQ(end, r.text + r.end) << r.text;
        EXPECT_EQ(parse_size(r.text, nullptr), r.value) << r.text;
    }
}

TEST(Parsers, ParseListItem)
{
    struct row {
        const char* text;
        int32_t result;
        int32_t value;
        size_t cursor;
    };
    // The result is 0 for no number, 1 for a number, 2 for a number whose comma was consumed, and
    // 3 for a number before a hyphen, with the cursor left on the hyphen. Empty text leaves the
    // value at 0x55, whereas "x" stores 0, and "-x" also consumes the minus.
    const row rows[] = {
        {"", 0, 0x55, 0},      {"x", 0, 0, 0},     {"-x", 0, 0, 1},   {"7", 1, 7, 1},    {"7,8", 2, 7, 2},
        {"7-9", 3, 7, 1},      {"-2,", 2, -2, 3},  {"0x10;", 1, 16, 4}, {"12 ", 1, 12, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const char* cursor = r.text;
        int32_t value = 0x55;
        EXPECT_EQ(parse_list_item(&cursor, &value), r.result);
        EXPECT_EQ(value, r.value);
        EXPECT_EQ(cursor, r.text + r.cursor);
        // The first call moved the cursor, so it is set back before checking that a null value
        // pointer gives the same result.
        cursor = r.text;
        EXPECT_EQ(parse_list_item(&cursor, nullptr), r.result);
    }
    const char* none = nullptr;
    EXPECT_EQ(parse_list_item(&none, nullptr), 0);
    EXPECT_EQ(parse_list_item(nullptr, nullptr), 0);
}

TEST(Parsers, ParseIntList)
{
    struct row {
        const char* text;
        uint32_t capacity;
        std::vector<int32_t> array;  // the first max(capacity, 1) elements afterwards
        size_t stop;
    };
    // Element 0 receives the count and takes up one place of the capacity. With capacity 0 nothing
    // but the count is written. In "1-10" with capacity 3 the values 1 and 2 are stored, yet the
    // count is 10 - 1 = 9 and parsing stops before the 10, so the count can exceed what was
    // stored. The falling range "5-3" counts 0 although the 5 was already written.
    const row rows[] = {
        {"1-3,7", 10, {4, 1, 2, 3, 7, -9, -9, -9, -9, -9}, 5},
        {"1-10", 3, {9, 1, 2}, 2},
        {"1-3,7", 0, {4}, 5},
        {"5-3", 10, {0, 5, -9, -9, -9, -9, -9, -9, -9, -9}, 2},
        {"1,3-5,-2", 10, {5, 1, 3, 4, 5, -2, -9, -9, -9, -9}, 8},
        {"4,", 10, {1, 4, -9, -9, -9, -9, -9, -9, -9, -9}, 2},
        {"", 4, {0, -9, -9, -9}, 0},
        {"1,2,3,4,5", 3, {2, 1, 2}, 4},
        {"-3--1", 10, {3, -3, -2, -1, -9, -9, -9, -9, -9, -9}, 5},
        {"2-2", 10, {1, 2, -9, -9, -9, -9, -9, -9, -9, -9}, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " into " + std::to_string(r.capacity));
        // The four extra elements keep their -9 unless the parser writes too far. The minimum of 1
        // is there because the count is stored even for capacity 0.
        std::vector<int32_t> array(std::max<uint32_t>(r.capacity, 1) + 4, -9);
        const char* stop = parse_int_list(r.text, r.capacity, array.data());
        EXPECT_EQ(std::vector<int32_t>(array.begin(), array.begin() + r.array.size()), r.array);
        for (size_t i = std::max<uint32_t>(r.capacity, 1); i < array.size(); ++i)
            EXPECT_EQ(array[i], -9) << "written past the capacity at " << i;
        EXPECT_EQ(stop, r.text + r.stop);
    }
}

}  // namespace
