// The freestanding string and memory routines, built under host names.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "korva/string.h"

namespace {

std::vector<unsigned char> pattern(size_t n, unsigned seed = 1)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((i * 37u + seed * 11u + 5u) & 0xFF);
    return v;
}

TEST(Memcpy, EveryLengthAndAlignmentCopiesExactlyTheRange)
{
    // Lengths around the 8-byte blocks and the 4/2/1 tail, at every offset within a word,
    // with guard bytes on both sides.
    for (size_t n = 0; n <= 40; ++n) {
        for (size_t dst_off = 0; dst_off < 4; ++dst_off) {
            for (size_t src_off = 0; src_off < 4; ++src_off) {
                auto src = pattern(n + 8, static_cast<unsigned>(n));
                std::vector<unsigned char> dst(n + 16, 0xEE);
                void* r = korva_memcpy(dst.data() + 4 + dst_off, src.data() + src_off, n);
                ASSERT_EQ(r, dst.data() + 4 + dst_off);
                for (size_t i = 0; i < dst.size(); ++i) {
                    const bool inside = i >= 4 + dst_off && i < 4 + dst_off + n;
                    const unsigned char want = inside ? src[src_off + i - 4 - dst_off] : 0xEE;
                    ASSERT_EQ(dst[i], want) << "n=" << n << " dst_off=" << dst_off
                                            << " src_off=" << src_off << " i=" << i;
                }
            }
        }
    }
}

TEST(Memcpy, DestinationBelowOverlappingSourceGetsTheOldBytes)
{
    // Every byte is read just before it is written, ascending: a downward overlapping copy
    // is exact. memmove builds on this.
    for (size_t shift : {1u, 3u, 8u, 9u}) {
        auto buf = pattern(20 + shift);
        const auto before = buf;
        korva_memcpy(buf.data(), buf.data() + shift, 20);
        for (size_t i = 0; i < 20; ++i)
            ASSERT_EQ(buf[i], before[i + shift]) << "shift " << shift << " i " << i;
    }
}

TEST(Memmove, BothDirectionsAndTheEqualCase)
{
    struct Case {
        long dst;
        long src;
        size_t n;
    };
    const Case cases[] = {
        {1, 0, 20},   // one byte up, overlapping
        {0, 1, 20},   // one byte down, overlapping
        {0, 0, 20},   // same place
        {40, 0, 20},  // far above, no overlap
        {0, 40, 20},  // far below, no overlap
        {5, 2, 0},    // nothing to copy
        {3, 0, 17},   // odd length, overlapping
    };
    for (const Case& c : cases) {
        auto buf = pattern(64);
        auto want = buf;
        std::memmove(want.data() + c.dst, want.data() + c.src, c.n);
        void* r = korva_memmove(buf.data() + c.dst, buf.data() + c.src, c.n);
        EXPECT_EQ(r, buf.data() + c.dst);
        EXPECT_EQ(buf, want) << "dst " << c.dst << " src " << c.src << " n " << c.n;
    }
}

TEST(Memset, UsesOnlyTheLowEightBitsAndStaysInRange)
{
    std::vector<unsigned char> buf(32, 0x11);
    EXPECT_EQ(korva_memset(buf.data() + 3, 0x1AB, 13), buf.data() + 3);
    for (size_t i = 0; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], (i >= 3 && i < 16) ? 0xAB : 0x11) << i;
    EXPECT_EQ(korva_memset(buf.data(), 0, 0), buf.data());
    EXPECT_EQ(buf[0], 0x11);
}

TEST(Compare, ResultIsTheUnsignedByteDifference)
{
    const unsigned char ff[] = {0xFF};
    const unsigned char one[] = {0x01};
    EXPECT_EQ(korva_memcmp(ff, one, 1), 254);
    EXPECT_EQ(korva_memcmp(one, ff, 1), -254);
    EXPECT_EQ(korva_memcmp("abcx", "abcy", 4), 'x' - 'y');
    EXPECT_EQ(korva_memcmp("abcx", "abcy", 3), 0);
    EXPECT_EQ(korva_memcmp(nullptr, nullptr, 0), 0);

    EXPECT_EQ(korva_strcmp("a", "ab"), -0x62);
    EXPECT_EQ(korva_strcmp("ab", "a"), 0x62);
    EXPECT_EQ(korva_strcmp("memory", "memory"), 0);
    EXPECT_EQ(korva_strcmp("", ""), 0);
    EXPECT_EQ(korva_strcmp("\xff", "\x01"), 254);  // bytes compare as unsigned
    EXPECT_EQ(korva_strcmp("Memory", "memory"), 'M' - 'm');
}

TEST(Search, LowEightBitsOfTheArgumentAndTheTerminator)
{
    const char text[] = "a/bb/cA";
    EXPECT_EQ(korva_memchr(text, 0x141, 7), text + 6);  // 0x141 searches for 'A'
    EXPECT_EQ(korva_memchr(text, 'A', 6), nullptr);
    EXPECT_EQ(korva_memchr(text, 'a', 0), nullptr);
    EXPECT_EQ(korva_memchr(text, 0, 8), text + 7);

    EXPECT_EQ(korva_strchr(text, 0x141), text + 6);
    EXPECT_EQ(korva_strchr(text, '/'), text + 1);
    EXPECT_EQ(korva_strchr(text, 0), text + 7);
    EXPECT_EQ(korva_strchr(text, 'z'), nullptr);

    EXPECT_EQ(korva_strrchr(text, '/'), text + 4);
    EXPECT_EQ(korva_strrchr(text, 0x141), text + 6);
    EXPECT_EQ(korva_strrchr(text, 0), text + 7);
    EXPECT_EQ(korva_strrchr(text, 'z'), nullptr);
    EXPECT_EQ(korva_strrchr("", 'a'), nullptr);
}

TEST(Length, StrlenAndStrnlenReadNoFurtherThanAllowed)
{
    EXPECT_EQ(korva_strlen(""), 0u);
    EXPECT_EQ(korva_strlen("abcdefgh"), 8u);
    EXPECT_EQ(korva_strlen("\xff\x80"), 2u);
    EXPECT_EQ(korva_strnlen("abcdefgh", 5), 5u);
    EXPECT_EQ(korva_strnlen("abc", 10), 3u);
    // A bound of 0 reads nothing; a bound equal to the length stops before the NUL.
    EXPECT_EQ(korva_strnlen(nullptr, 0), 0u);
    const char unterminated[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(korva_strnlen(unterminated, 4), 4u);  // ASan: no read past the array
}

}  // namespace
