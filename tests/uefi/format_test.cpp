// The bounded formatter: every documented row at every buffer size, the UTF-16 conversions at
// their limits, 64-bit decimals at the edges, and a differential run against the host's
// snprintf for what the two define alike.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "uefi/format.h"

namespace {

using formatter = std::function<uint32_t(char*, uint32_t)>;

// Binds a format and its arguments so that one call can be repeated at many buffer sizes.
// Arguments are taken by value, so arrays and literals decay to pointers, and only those pointers
// are stored: the text behind them must outlive the returned formatter. The unchecked entry point
// is used because the format is only a run-time parameter here, and because several rows hold
// formats the compile-time check refuses.
template <typename... Args>
formatter fmt(const char* format, Args... args)
{
    return [=](char* buffer, uint32_t size) { return format_buffer_unchecked(buffer, size, format, args...); };
}

struct row {
    // Only labels a failure through SCOPED_TRACE. It often equals the format, but may add a note
    // to tell apart rows that share one.
    const char* name;
    formatter run;
    // A std::string rather than a C string, so that the expected length comes from size() and the
    // row that prints character 0 counts as one byte, not as empty.
    std::string output;  // the complete output (may hold a 0 byte)
};

// Runs `f` at `size` into a buffer with canaries behind it and checks the bounds contract for
// a text without multi-byte characters: the first size - 1 bytes, the terminator, nothing
// beyond, and the full length returned.
void check_at_size(const formatter& f, const std::string& output, uint32_t size)
{
    constexpr uint8_t canary = 0xEE;
    // The 16 extra bytes catch a write past `size`, and they give the vector storage even when
    // `size` is 0.
    std::vector<uint8_t> buffer(size + 16, canary);
    const uint32_t length = f(reinterpret_cast<char*>(buffer.data()), size);
    // The result is the length of the whole output, not of what fitted, so the expected value is
    // the same at every size.
    EXPECT_EQ(length, output.size()) << "size " << size;
    // This case must leave before `size - 1` is computed below, which would wrap to 0xFFFFFFFF.
    if (size == 0) {
        for (uint8_t b : buffer)
            ASSERT_EQ(b, canary) << "size 0 wrote a byte";
        return;
    }
    // For the output "  -42" at size 3, two blanks are kept, the terminator goes to index 2 and
    // the canaries must be intact from index 3 on. At size 6 all five bytes are kept, with the
    // terminator at index 5.
    const uint32_t kept = std::min<uint32_t>(static_cast<uint32_t>(output.size()), size - 1);
    // Built from a range, not from a char pointer, so a 0 byte inside the output is compared like
    // any other.
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + kept), output.substr(0, kept)) << "size " << size;
    EXPECT_EQ(buffer[kept], 0) << "terminator, size " << size;
    // Starts right behind the terminator, not at `size`: the formatter must also leave the unused
    // rest of a buffer that is larger than the text untouched.
    for (size_t i = kept + 1; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], canary) << "byte " << i << " written, size " << size;
}

const std::vector<row>& documented_rows()
{
    // Built once, on the first call; its pointers are to literals, null or plain numbers, so they
    // stay valid. Length modifiers cut the value before printing: 300 under hh is 300 - 256 = 44,
    // and 0x18000 under h is 0x8000, which is -32768 signed and 32768 unsigned. An explicit
    // precision switches off zero padding, so "%08.3d" of 5 is five blanks and "005". A null
    // string prints "(null)" whole or, with a precision below 6, not at all. A conversion the
    // formatter doesn't know ends the output there.
    static const std::vector<row> rows = {
        {"%5d", fmt("%5d", -42), "  -42"},
        {"%-5d", fmt("%-5d", 7), "7    "},
        {"%05d", fmt("%05d", -3), "-0003"},
        {"%+d", fmt("%+d", 5), "+5"},
        {"% d", fmt("% d", 5), " 5"},
        {"%x", fmt("%x", 255), "ff"},
        {"%X", fmt("%X", 255), "FF"},
        {"%#x", fmt("%#x", 255), "0xff"},
        {"%#X 0", fmt("%#X", 0), "0X0"},
        {"%#o 8", fmt("%#o", 8), "010"},
        {"%o 0", fmt("%o", 0), "0"},
        {"%#o 0", fmt("%#o", 0), "0"},
        {"%#.3o", fmt("%#.3o", 8), "010"},
        {"%#.0x", fmt("%#.0x", 0), ""},
        {"%.0x", fmt("%.0x", 0), ""},
        {"%.0d", fmt("%.0d", 0), ""},
        {"%.0u", fmt("%.0u", 0), ""},
        {"%.0hhu 0", fmt("%.0hhu", 0), ""},
        {"%.0hhu 300", fmt("%.0hhu", 300), "44"},
        {"%p", fmt("%p", reinterpret_cast<void*>(0x1234)), "00001234"},
        {"%#p", fmt("%#p", reinterpret_cast<void*>(0x1234)), "0x00001234"},
        {"%.2p", fmt("%.2p", reinterpret_cast<void*>(0x1234)), "1234"},
        {"%12p", fmt("%12p", reinterpret_cast<void*>(0x1234)), "    00001234"},
        {"%-12p", fmt("%-12p", reinterpret_cast<void*>(0x1234)), "00001234    "},
        {"%012p", fmt("%012p", reinterpret_cast<void*>(0x1234)), "000000001234"},
        {"%lld -1", fmt("%lld", -1ll), "-1"},
        {"%llu max", fmt("%llu", ~0ull), "18446744073709551615"},
        {"%lld min", fmt("%lld", LLONG_MIN), "-9223372036854775808"},
        {"%hd", fmt("%hd", 0x18000), "-32768"},
        {"%hu", fmt("%hu", 0x18000), "32768"},
        {"%hhd", fmt("%hhd", 0x1FF), "-1"},
        {"%hhu", fmt("%hhu", 0x1FF), "255"},
        {"%08.3d", fmt("%08.3d", 5), "     005"},
        {"%+08d", fmt("%+08d", 5), "+0000005"},
        {"%#08x", fmt("%#08x", 0xAB), "0x0000ab"},
        {"%-#8x", fmt("%-#8x", 0xAB), "0xab    "},
        {"%*d", fmt("%*d", -4, 3), "3   "},
        {"%.*d", fmt("%.*d", -1, 7), "7"},
        {"%s null", fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
        {"%.5s null", fmt("%.5s", static_cast<const char*>(nullptr)), ""},
        {"%.6s null", fmt("%.6s", static_cast<const char*>(nullptr)), "(null)"},
        {"%05s", fmt("%05s", "ab"), "   ab"},
        {"%c 0x141", fmt("%c", 0x141), "A"},
        {"%05c", fmt("%05c", 'D'), "    D"},
        {"%c 0", fmt("%c", 0), std::string(1, '\0')},
        {"%lc 0", fmt("%lc", 0), ""},
        {"ab%%cd%", fmt("ab%%cd%"), "ab%cd"},
        {"ab%-%cd", fmt("ab%-%cd"), "ab"},
        {"ab%fcd", fmt("ab%fcd"), "ab"},
        // and a few more of the repertoire
        {"%i min", fmt("%i", INT_MIN), "-2147483648"},
        {"%u max", fmt("%u", 0xFFFFFFFFu), "4294967295"},
        {"%lx", fmt("%lx", 0xDEADBEEFu), "deadbeef"},
        {"%llX", fmt("%llX", 0x123456789ABCDEF0ull), "123456789ABCDEF0"},
        {"%llo max", fmt("%llo", ~0ull), "1777777777777777777777"},
        {"%hhx", fmt("%hhx", 0x1AB), "ab"},
        {"%.3s", fmt("%.3s", "hello"), "hel"},
        {"%-7s|", fmt("%-7s|", "abc"), "abc    |"},
        {"%lls is %s", fmt("%lls", "x"), "x"},
        {"%hs is %s", fmt("%hs", "x"), "x"},
        {"%ls ascii", fmt("%ls", u"abc"), "abc"},
        {"%llp is %p", fmt("%llp", reinterpret_cast<void*>(0xAB)), "000000ab"},
        {"h then l ends", fmt("a%hld", 5), "a"},
        {"%5% ends", fmt("x%5%y"), "x"},
        {"% at the end", fmt("abc%"), "abc"},
        {"*width from args", fmt("[%*s]", 5, "ab"), "[   ab]"},
        {"many", fmt("%s=%d (%#x) %c%%", "n", -12, 0x1F, 'z'), "n=-12 (0x1f) z%"},
    };
    return rows;
}

TEST(Formatter, DocumentedRowsAtEveryBufferSize)
{
    for (const row& r : documented_rows()) {
        SCOPED_TRACE(r.name);
        // Runs from no buffer at all, through a cut at every byte, to the exact fit at length + 1
        // and one byte to spare at length + 2.
        for (uint32_t size = 0; size <= r.output.size() + 2; ++size)
            check_at_size(r.run, r.output, size);
    }
}

TEST(Formatter, TenByteTextIntoFiveAndZero)
{
    char buffer[8];
    // The fill makes a write behind the five bytes handed over visible at index 5.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(format_buffer(buffer, 5, "0123456789"), 10u);
    // The explicit length 5 brings the terminator into the comparison; without it the expected
    // string would end at the 0.
    EXPECT_EQ(std::string(buffer, 5), std::string("0123\0", 5));
    EXPECT_EQ(buffer[5], 'x');
    // With size 0 a null buffer is allowed, so a caller can measure a text before it has memory
    // for it.
    EXPECT_EQ(format_buffer(nullptr, 0, "0123456789"), 10u);
}

// Takes ints because values above 0x7F, such as 0xE2, would be a narrowing error in a braced list
// of char where char is signed.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

TEST(Formatter, Utf16ToUtf8)
{
    struct case16 {
        const char* name;
        formatter run;
        std::string output;
    };
    // One character of each UTF-8 length, 1 + 2 + 3 + 4 = 10 bytes. The last two units are a
    // surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which encodes as F0 9F 98 80.
    const char16_t mixed[] = {0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
    // A surrogate without its partner is replaced by U+FFFD (EF BF BD). The unit that follows
    // isn't swallowed with it, so the 'A' must still appear.
    const char16_t lone_high[] = {0xD800, 0x41, 0};
    const char16_t lone_low[] = {0xDC00, 0};
    const char16_t three[] = {0x41, 0xE9, 0x20AC, 0};
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    const char16_t e_acute_a[] = {0xE9, 0x41, 0};
    // 0x7FF is the last code point that fits two bytes and 0x800 the first that needs three, so a
    // limit that is off by one shows here.
    const char16_t max2[] = {0x7FF, 0x800, 0};
    // Precision and width both count UTF-8 bytes, not characters. "%.4ls" of 'A', e acute and euro
    // uses 1 + 2 bytes; the euro would make 6, so it is left out whole rather than split. "%6ls"
    // of e acute and 'A' has 3 bytes and therefore gets 3 blanks. A replacement character also
    // needs its full 3 bytes within the precision.
    const case16 cases[] = {
        {"%ls mixed", fmt("%ls", mixed), bytes({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})},
        {"lone high", fmt("%ls", lone_high), bytes({0xEF, 0xBF, 0xBD, 0x41})},
        {"lone low", fmt("%ls", lone_low), bytes({0xEF, 0xBF, 0xBD})},
        {"%lc high surrogate", fmt("%lc", 0xD800), bytes({0xEF, 0xBF, 0xBD})},
        {"%lc e acute", fmt("%lc", 0xE9), bytes({0xC3, 0xA9})},
        {"2/3-byte edge", fmt("%ls", max2), bytes({0xDF, 0xBF, 0xE0, 0xA0, 0x80})},
        {"%.4ls stops before the euro", fmt("%.4ls", three), bytes({0x41, 0xC3, 0xA9})},
        {"%.3ls pair", fmt("%.3ls", pair), ""},
        {"%.4ls pair", fmt("%.4ls", pair), bytes({0xF0, 0x9F, 0x98, 0x80})},
        {"%.3ls lone high with 3 left", fmt("%.3ls", lone_high), ""},
        {"%.4ls lone high", fmt("%.4ls", lone_high), bytes({0xEF, 0xBF, 0xBD, 0x41})},
        {"%6ls", fmt("%6ls", e_acute_a), "   " + bytes({0xC3, 0xA9, 0x41})},
        {"%-6ls", fmt("%-6ls", e_acute_a), bytes({0xC3, 0xA9, 0x41}) + "   "},
        {"%.*ls 0 null", fmt("%.*ls", 0, static_cast<const char16_t*>(nullptr)), ""},
        {"%ls null", fmt("%ls", static_cast<const char16_t*>(nullptr)), "(null)"},
        {"%.5ls null", fmt("%.5ls", static_cast<const char16_t*>(nullptr)), ""},
    };
    for (const case16& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[64];
        EXPECT_EQ(c.run(buffer, sizeof buffer), c.output.size());
        // Compares only up to the first 0 in the buffer, so output that stops early would pass
        // here; the length check on the next line catches that.
        EXPECT_EQ(std::string(buffer), c.output.substr(0, std::strlen(buffer)));
        EXPECT_EQ(std::strlen(buffer), c.output.size());
    }
}

// A multi-byte character is stored only with a byte to spare; otherwise a 0 byte marks its
// place, and later one-byte characters cannot follow it.
TEST(Formatter, MultiByteCharactersAtTheBufferLimit)
{
    const char16_t euro_a[] = {0x20AC, 0x41, 0};
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    struct expectation {
        // The size passed to the formatter; the test's own buffer is 8 bytes longer.
        uint32_t size;
        std::string stored;  // the bytes before the terminator's place, as written
        // Index of the final 0: the smaller of size - 1 and the full length 6.
        uint32_t terminator;
    };
    const std::string euro = bytes({0xE2, 0x82, 0xAC});
    // The whole text is 2 + 3 + 1 = 6 bytes. The euro occupies indexes 2 to 4 and needs index 5
    // for a terminator, so 6 is the first size that stores it. The 'A' then needs one byte more,
    // and from size 7 on nothing changes.
    const expectation euro_cases[] = {
        {1, "", 0},
        {2, "a", 1},
        {3, "ab", 2},
        {4, "ab", 3},   // a 0 at 2, the terminator at 3
        {5, "ab", 4},   // a 0 at 2, byte 3 untouched, the terminator at 4
        {6, "ab" + euro, 5},
        {7, "ab" + euro + "A", 6},
        {8, "ab" + euro + "A", 6},
    };
    for (const expectation& e : euro_cases) {
        SCOPED_TRACE(e.size);
        std::vector<char> buffer(e.size + 8, '#');
        EXPECT_EQ(format_buffer(buffer.data(), e.size, "ab%ls", euro_a), 6u);
        // The leading "ab" is compared apart from the rest, since at sizes 4 and 5 what follows it
        // is a marker and a gap instead of text.
        EXPECT_EQ(std::string(buffer.data(), std::min<size_t>(e.stored.size(), 2)), e.stored.substr(0, 2));
        // At these sizes there is room behind "ab", but not for the whole euro and a terminator.
        if (e.size >= 4 && e.size <= 5) {
            EXPECT_EQ(buffer[2], 0);
            // The position moves on by the character's full three bytes although only the first
            // place was written, so byte 3 keeps the fill. As a C string the text ends at index 2,
            // and nothing after the gap can be taken for its continuation.
            if (e.size == 5)
                EXPECT_EQ(buffer[3], '#');
        } else {
            EXPECT_EQ(std::string(buffer.data(), e.stored.size()), e.stored);
        }
        EXPECT_EQ(buffer[e.terminator], 0);
        for (size_t i = e.size; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#') << i;
    }
    // A surrogate pair needs 5 bytes of buffer.
    char small[5] = {'#', '#', '#', '#', '#'};
    // Only 4 of the 5 bytes are offered. The pair needs 4 and a terminator, so index 0 gets the
    // marker, 1 stays untouched, 3 gets the terminator and 4 lies outside.
    EXPECT_EQ(format_buffer(small, 4, "%ls", pair), 4u);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(small[1], '#');
    EXPECT_EQ(small[3], 0);
    EXPECT_EQ(small[4], '#');
    char enough[5];
    EXPECT_EQ(format_buffer(enough, 5, "%ls", pair), 4u);
    EXPECT_EQ(std::string(enough), bytes({0xF0, 0x9F, 0x98, 0x80}));
}

TEST(Formatter, DecimalsAtTheEdgesOf64Bits)
{
    // Neighbours on both sides of 10^4, 10^8 and 10^16, where a number gains another group of four
    // digits, and of 2^16, 2^32 and 2^48, where it outgrows another 16 bits. 10^19 is listed here
    // because the loop over powers of ten below stops at 10^18.
    std::vector<unsigned long long> values = {0, 1, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000,
                                              0xFFFFFFFFull, 0x100000000ull, 0xFFFFFFFFFFFFull, 0x1000000000000ull,
                                              9999999999999999ull, 10000000000000000ull, 10000000000000000000ull,
                                              0x8000000000000000ull, ~0ull, ~0ull - 1};
    for (int bit = 0; bit < 64; ++bit) {
        // The shift must be done on an unsigned 64-bit 1: bit 63 is included.
        values.push_back(1ull << bit);
        values.push_back((1ull << bit) - 1);
    }
    // Each power of ten with both neighbours, where the digit count changes: 999, 1000, 1001. The
    // final multiplication leaves 10^19 in `p`, which still fits 64 unsigned bits.
    for (unsigned long long p = 1, i = 0; i < 19; ++i, p *= 10) {
        values.push_back(p - 1);
        values.push_back(p);
        values.push_back(p + 1);
    }
    // A fixed seed, so a failing value comes up again on the next run. The random shift below
    // spreads the values over all lengths; unshifted, nearly all would have 19 or 20 digits.
    std::mt19937_64 random(12345);
    for (int i = 0; i < 2000; ++i)
        values.push_back(random() >> (random() % 64));
    for (unsigned long long v : values) {
        char ours[32];
        char host[32];
        format_buffer(ours, sizeof ours, "%llu", v);
        std::snprintf(host, sizeof host, "%llu", v);
        ASSERT_STREQ(ours, host) << v;
        // The same bits read as signed, so values from 2^63 up test negative numbers: ~0 prints
        // -1, and 2^63 prints the minimum, which has no positive counterpart in 64 bits.
        format_buffer(ours, sizeof ours, "%lld", static_cast<long long>(v));
        std::snprintf(host, sizeof host, "%lld", static_cast<long long>(v));
        ASSERT_STREQ(ours, host) << v;
    }
}

// What the formatter and C's printf define alike: integers with every flag, width, precision
// and length modifier (but '#' with a hexadecimal 0, where this formatter keeps the prefix),
// and strings and characters without the '0' flag.
TEST(Formatter, AgreesWithTheHostSnprintf)
{
    // The combinations matter as much as the single flags: '-' must override '0', and '+' must
    // override the blank, in whatever order they are written.
    const char* flag_sets[] = {"", "-", "0", "+", " ", "#", "-0", "+0", "- ", "#0", "-#", "+ 0#-"};
    const char* widths[] = {"", "1", "5", "12", "25"};
    // A lone "." means precision 0, which differs from no precision at all: a value of 0 then
    // prints no digits. ".22" asks for more digits than any of the decimal values has.
    const char* precisions[] = {"", ".", ".0", ".1", ".3", ".8", ".22"};
    const char* lengths[] = {"hh", "h", "", "l", "ll"};
    const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    // Limits of the 8, 16, 32 and 64-bit types and values just past them, so that each length
    // modifier has something to cut off.
    const long long values[] = {0, 1, -1, 7, -42, 255, 256, 0x7FFF, -0x8000, 0xFFFF, 0x12345,
                                INT_MAX, INT_MIN, 0xFFFFFFFFll, 0x100000000ll, LLONG_MAX, LLONG_MIN};
    unsigned compared = 0;
    for (const char* flags : flag_sets)
        for (const char* width : widths)
            for (const char* precision : precisions)
                for (const char* length : lengths)
                    for (char conversion : conversions)
                        for (long long value : values) {
                            const bool hex = conversion == 'x' || conversion == 'X';
                            const bool alt = std::strchr(flags, '#') != nullptr;
                            if (alt && conversion != 'o' && !hex)
                                continue;  // '#' is undefined for d, i, u in C
                            // The brackets make blanks at either end visible in a failure message,
                            // and show that formatting goes on correctly after the field.
                            const std::string format = std::string("[%") + flags + width + precision +
                                                       length + conversion + "]";
                            char ours[128];
                            char host[128];
                            uint32_t n_ours;
                            int n_host;
                            // A variadic call must pass the type that the format names, so "ll"
                            // gets the 64-bit value and the others an int. Narrowed that way,
                            // 0x100000000 becomes 0 and 0xFFFFFFFF becomes -1.
                            if (std::strcmp(length, "ll") == 0) {
                                if (alt && hex && value == 0)
                                    continue;
                                n_ours = format_buffer_unchecked(ours, sizeof ours, format.c_str(), value);
                                n_host = std::snprintf(host, sizeof host, format.c_str(), value);
                            } else {
                                const int v = static_cast<int>(value);
                                // The '#' exception applies to the value after the length modifier
                                // has cut it: 256 is 0 under hh but not under h, and INT_MIN is 0
                                // under h.
                                const bool truncated_zero =
                                    (std::strcmp(length, "hh") == 0 && (v & 0xFF) == 0) ||
                                    (std::strcmp(length, "h") == 0 && (v & 0xFFFF) == 0) || v == 0;
                                if (alt && hex && truncated_zero)
                                    continue;
                                n_ours = format_buffer_unchecked(ours, sizeof ours, format.c_str(), v);
                                n_host = std::snprintf(host, sizeof host, format.c_str(), v);
                            }
                            // ASSERT rather than EXPECT ends the test at the first difference; one
                            // mistake could otherwise fail thousands of combinations.
                            ASSERT_STREQ(ours, host) << format << " " << value;
                            ASSERT_EQ(n_ours, static_cast<uint32_t>(n_host)) << format;
                            ++compared;
                        }

    const char* texts[] = {"", "a", "hello", "with blank", "0123456789abcdef"};
    const char* text_flags[] = {"", "-"};
    for (const char* flags : text_flags)
        for (const char* width : widths)
            for (const char* precision : precisions)
                for (const char* text : texts) {
                    const std::string format = std::string("<%") + flags + width + precision + "s>";
                    char ours[64];
                    char host[64];
                    format_buffer_unchecked(ours, sizeof ours, format.c_str(), text);
                    std::snprintf(host, sizeof host, format.c_str(), text);
                    ASSERT_STREQ(ours, host) << format;
                    // The precision is left out here, because C defines none for %c.
                    const std::string cformat = std::string("<%") + flags + width + "c>";
                    format_buffer_unchecked(ours, sizeof ours, cformat.c_str(), 'q');
                    std::snprintf(host, sizeof host, cformat.c_str(), 'q');
                    ASSERT_STREQ(ours, host) << cformat;
                    ++compared;
                }
    // Guards against a skip condition that swallows the comparisons. The eight flag sets without
    // '#' alone give 8 * 5 * 7 * 5 * 6 * 17 = 142800 of them.
    EXPECT_GT(compared, 20000u);
}

// Widths and precisions near 2^31, where C's snprintf gives up: the buffer holds the first
// bytes of the complete output, the result is its length while that is below 2^32 - 1 and
// FORMAT_LENGTH_MAX from there on (two fields of 2^31 no longer wrap it to 0), and a
// character behind a huge pad is never stored past the buffer.
TEST(Formatter, ExtremeWidthsSaturateTheLength)
{
    constexpr uint64_t two31 = 1ull << 31;
    const char16_t euro[] = {0x20AC, 0};
    struct extreme {
        const char* name;
        formatter run;
        std::string head;  // the complete output's first bytes (at least 64, or all of it)
        // Held in 64 bits because the true length can exceed what the formatter returns: three
        // fields of 2^31 make 6442450944, which would wrap to 2^31 in 32 bits.
        uint64_t length;   // the complete output's length
    };
    // 64 characters cover the largest buffer used below, 65 bytes with its terminator.
    const std::string blanks(64, ' ');
    const std::string zeros(64, '0');
    // A negative `*` width means left-justify by its magnitude, and for INT_MIN that is 2^31,
    // which an int can't hold. The cases around the limit add up from 2 * (2^31 - 1) = 2^32 - 2:
    // alone it is returned exactly, one more character reaches 2^32 - 1, and a second one must not
    // wrap the count to 0.
    const extreme cases[] = {
        {"*INT_MIN left-justifies 2^31", fmt("%*d", INT_MIN, 5), "5" + blanks, two31},
        {"two *INT_MIN fields", fmt("%*d%*d", INT_MIN, 1, INT_MIN, 2), "1" + blanks, 2 * two31},
        {"*INT_MAX right-justifies", fmt("%*s", INT_MAX, "ab"), blanks, two31 - 1},
        {"*INT_MAX %c", fmt("x%*c", INT_MAX, 'q'), "x" + blanks, two31},
        {"digits 2147483647", fmt("%2147483647u", 1u), blanks, two31 - 1},
        {".*INT_MAX zeros", fmt("%.*d", INT_MAX, -7), "-" + zeros, two31},
        {"0 flag with *INT_MAX", fmt("%0*x", INT_MAX, 0xAB), zeros, two31 - 1},
        {"*INT_MIN %ls", fmt("%*ls", INT_MIN, euro), "\xE2\x82\xAC" + blanks, two31},
        {"2^32 - 2 exactly", fmt("%*s%*s", INT_MAX, "", INT_MAX, ""), blanks, 2 * two31 - 2},
        {"2^32 - 1 is the limit", fmt("%*s%*s.", INT_MAX, "", INT_MAX, ""), blanks, 2 * two31 - 1},
        {"one past", fmt("%*s%*s..", INT_MAX, "", INT_MAX, ""), blanks, 2 * two31},
        {"a sequence at the saturated count", fmt("%*s%*s%ls%ls", INT_MAX, "", INT_MAX, "", euro, euro),
         blanks, 2 * two31 + 4},
        {"three *INT_MIN fields", fmt("%*c%*c%*c", INT_MIN, 'a', INT_MIN, 'b', INT_MIN, 'c'), "a" + blanks,
         3 * two31},
        {"a huge field, then text", fmt("%*u%s", INT_MIN, 9u, "tail"), "9" + blanks, two31 + 4},
    };
    for (const extreme& e : cases) {
        SCOPED_TRACE(e.name);
        const uint32_t expected = e.length < FORMAT_LENGTH_MAX ? static_cast<uint32_t>(e.length)
                                                               : FORMAT_LENGTH_MAX;
        // Sizes 2 and 3 are absent on purpose of the comparison below: the euro that opens one
        // case needs 3 bytes and a terminator, and in a smaller buffer a 0 marker would stand
        // where `head` has its first byte.
        for (uint32_t size : {0u, 1u, 5u, 17u, 65u}) {
            constexpr uint8_t canary = 0xEE;
            std::vector<uint8_t> buffer(size + 16, canary);
            EXPECT_EQ(e.run(reinterpret_cast<char*>(buffer.data()), size), expected) << "size " << size;
            // Leaves before `size - 1` would wrap, as nothing can be stored.
            if (size == 0) {
                EXPECT_EQ(buffer[0], canary);
                continue;
            }
            const uint32_t kept = size - 1;  // every output here is longer than the buffer
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + kept), e.head.substr(0, kept))
                << "size " << size;
            EXPECT_EQ(buffer[kept], 0) << "size " << size;
            for (size_t i = size; i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], canary) << "byte " << i << " written, size " << size;
        }
    }
}

// Gives read_field_width a real argument list, which only a variadic function can make. The caller
// passes an int after `cursor` when the text starts with '*', and nothing otherwise.
uint32_t read_width(const char* text, const char** cursor, ...)
{
    va_list list;
    va_start(list, cursor);
    format_args args;
    // va_list may be an array type, which can't be assigned, so the copy must go through va_copy.
    // The copy and the original each need their own va_end.
    va_copy(args.list, list);
    *cursor = text;
    const int32_t value = read_field_width(cursor, &args);
    va_end(args.list);
    va_end(list);
    // Unsigned, to compare with the unsigned literals; a negative width keeps its bits, so -9 is
    // checked as its 32-bit pattern.
    return static_cast<uint32_t>(value);
}

TEST(Formatter, FieldWidthsAndDigitWriters)
{
    const char* cursor;
    EXPECT_EQ(read_width("123x", &cursor), 123u);
    EXPECT_EQ(*cursor, 'x');
    // The '*' takes the width from the arguments with its sign intact, and the cursor moves past
    // the '*' alone.
    EXPECT_EQ(read_width("*d", &cursor, -9), static_cast<uint32_t>(-9));
    EXPECT_EQ(*cursor, 'd');
    // Without digits or '*' the width is 0 and the cursor stays where it was, so the conversion
    // letter is still there to be read.
    EXPECT_EQ(read_width("d", &cursor), 0u);
    EXPECT_EQ(*cursor, 'd');
    EXPECT_EQ(read_width("4294967297s", &cursor), 1u);  // modulo 2^32, no trap
    EXPECT_EQ(*cursor, 's');

    char digits[9] = "########";
    // The pointer is to the place behind the last digit: the four digits land in front of it, at
    // indexes 0 to 3, with leading zeros. The remaining '#' show that nothing was written at or
    // after it.
    put_four_digits(digits + 4, 42);
    EXPECT_EQ(std::string(digits), "0042####");
    // Writes the lowest four digits, 4567, before the pointer and returns what is left, 1234567 /
    // 10000 = 123. A number is thus built from its end, with each result fed to the next group
    // further left.
    EXPECT_EQ(put_digit_group(digits + 8, 1234567), 123u);
    EXPECT_EQ(std::string(digits), "00424567");
}

}  // namespace
