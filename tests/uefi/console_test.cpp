// Console output: level headers against thresholds, the prefix, truncation, chunking and the
// UTF-8 to UTF-16 conversion, as the firmware's OutputString sees them.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "uefi/console.h"
#include "uefi/fake_firmware.h"

namespace {

using fake_uefi::firmware;
using chunks = std::vector<std::u16string>;

class Console : public ::testing::Test {
protected:
    void SetUp() override { log_threshold = 7; }
    void TearDown() override { log_threshold = 7; }
    firmware fw;
};

TEST_F(Console, HeadersAgainstEveryThreshold)
{
    struct header_case {
        std::string header;
        int level;        // -1: not a leveled message
        bool prefixless;  // "\001c": header removed, never filtered by level
    };
    const std::vector<header_case> headers = {
        {"\0010", 0, false}, {"\0011", 1, false}, {"\0012", 2, false}, {"\0013", 3, false},
        {"\0014", 4, false}, {"\0015", 5, false}, {"\0016", 6, false}, {"\0017", 7, false},
        {"\001c", -1, true}, {"\0019", -1, false}, {"\001x", -1, false}, {"", -1, false},
    };
    for (int threshold : {-1, 0, 1, 4, 7, 10}) {
        for (const header_case& h : headers) {
            SCOPED_TRACE("threshold " + std::to_string(threshold) + ", header " +
                         (h.header.empty() ? std::string("none") : h.header.substr(1)));
            log_threshold = threshold;
            fw.clear_conout();
            const std::string message = h.header + "m\n";
            const int32_t result = console_print_unchecked(message.c_str());

            chunks expected;
            int32_t expected_result = 0;
            if (h.level >= 0) {
                if (h.level < threshold) {
                    expected = {u"EFI stub: ", u"m\r\n"};
                    expected_result = 2;
                }
            } else if (threshold >= 0) {
                if (h.prefixless) {
                    expected = {u"m\r\n"};
                    expected_result = 2;
                } else {
                    // No header: every byte is text, 0x01 included.
                    std::u16string text(h.header.begin(), h.header.end());
                    expected = {text + u"m\r\n"};
                    expected_result = static_cast<int32_t>(message.size());
                }
            }
            EXPECT_EQ(fw.conout_chunks(), expected);
            EXPECT_EQ(result, expected_result);
        }
    }
}

TEST_F(Console, LoneHeaderByteAndTheReadingOfTheThresholdOnce)
{
    EXPECT_EQ(console_print_unchecked("\001"), 1);
    EXPECT_EQ(fw.conout_chunks(), chunks{u"\x01"});
    // "\0013" is the level byte and the digit, not the octal 013.
    fw.clear_conout();
    log_threshold = 4;
    EXPECT_EQ(console_print("\0014WARNING: Failed to allocate memory for RNG seed.\n"), 0);
    EXPECT_EQ(console_print("\0013ERROR: x %u\n", 5u), 11);
    EXPECT_EQ(fw.conout_utf8(), "EFI stub: ERROR: x 5\r\n");
}

// The level wrappers hand the console exactly the bytes of the hand-written headers: the same
// OutputString calls and the same result at every threshold from below 0 to above 7, so that
// a wrapper with a neighbouring level shows.
TEST_F(Console, LevelWrappersPrintWhatTheirHeadersDo)
{
    struct wrapper_case {
        const char* what;
        int32_t (*wrapped)(uint32_t);
        int32_t (*written)(uint32_t);
    };
    const wrapper_case cases[] = {
        {"error", [](uint32_t v) { return log_error("Failed %u\n", v); },
         [](uint32_t v) { return console_print("\0013ERROR: Failed %u\n", v); }},
        {"warning", [](uint32_t v) { return log_warning("Low %u\n", v); },
         [](uint32_t v) { return console_print("\0014WARNING: Low %u\n", v); }},
        {"info", [](uint32_t v) { return log_info("3 steps, %u done\n", v); },
         [](uint32_t v) { return console_print("\00163 steps, %u done\n", v); }},
        {"debug", [](uint32_t v) { return log_debug("at 0x%lx\n", v); },
         [](uint32_t v) { return console_print("\0017DEBUG: at 0x%lx\n", v); }},
    };
    for (int threshold = -1; threshold <= 10; ++threshold) {
        for (const wrapper_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at threshold " + std::to_string(threshold));
            log_threshold = threshold;
            fw.clear_conout();
            const int32_t written = c.written(42);
            const chunks expected = fw.conout_chunks();
            fw.clear_conout();
            EXPECT_EQ(c.wrapped(42), written);
            EXPECT_EQ(fw.conout_chunks(), expected);
        }
    }
    log_threshold = 10;
    fw.clear_conout();
    log_info("3 steps\n");  // a digit after the header stays text
    EXPECT_EQ(fw.conout_utf8(), "EFI stub: 3 steps\r\n");
}

TEST_F(Console, TruncatesAbove255BytesAfterTheHeader)
{
    const std::string a255(255, 'a');
    EXPECT_EQ(console_print_unchecked(("\0013" + a255).c_str()), 255);
    EXPECT_EQ(fw.conout_chunks(), (chunks{u"EFI stub: ", std::u16string(126, u'a'),
                                          std::u16string(126, u'a'), std::u16string(3, u'a')}));

    fw.clear_conout();
    const std::string a256 = std::string(255, 'a') + "\n";  // the cut takes the line feed
    EXPECT_EQ(console_print_unchecked(a256.c_str()), -1);
    EXPECT_EQ(fw.conout_chunks(), (chunks{std::u16string(126, u'a'), std::u16string(126, u'a'),
                                          std::u16string(3, u'a'), u"[Message truncated]\r\n"}));

    // A character made from UTF-16 is never split: it goes whole or not at all.
    fw.clear_conout();
    const std::u16string text = std::u16string(254, u'b') + u"\u20AC";
    EXPECT_EQ(console_print("%ls", text.c_str()), -1);
    EXPECT_EQ(fw.conout_text(), std::u16string(254, u'b') + u"[Message truncated]\r\n");
    fw.clear_conout();
    const std::u16string fits = std::u16string(252, u'b') + u"\u20AC";
    EXPECT_EQ(console_print("%ls", fits.c_str()), 255);
    EXPECT_EQ(fw.conout_text(), fits);

    // Widths that add up to 2^32 still count as a long message.
    fw.clear_conout();
    EXPECT_EQ(console_print("%*d%*d", INT_MIN, 1, INT_MIN, 2), -1);
    EXPECT_EQ(fw.conout_text(), u"1" + std::u16string(254, u' ') + u"[Message truncated]\r\n");
}

TEST_F(Console, ChunksAtMost127UnitsAndKeepsCarriageReturnWithItsLineFeed)
{
    console_write_utf8(std::string(300, 'x').c_str());
    ASSERT_EQ(fw.conout_chunks().size(), 3u);
    EXPECT_EQ(fw.conout_chunks()[0].size(), 126u);
    EXPECT_EQ(fw.conout_chunks()[1].size(), 126u);
    EXPECT_EQ(fw.conout_chunks()[2].size(), 48u);

    fw.clear_conout();
    console_write_utf8((std::string(125, 'x') + "\n" + std::string(10, 'y')).c_str());
    EXPECT_EQ(fw.conout_chunks(), (chunks{std::u16string(125, u'x') + u"\r\n", std::u16string(10, u'y')}));

    // A surrogate pair that lands on the boundary stays in one chunk.
    fw.clear_conout();
    console_write_utf8((std::string(125, 'x') + "\xF0\x9F\x98\x80" + "z").c_str());
    EXPECT_EQ(fw.conout_chunks(), (chunks{std::u16string(125, u'x') + u"\U0001F600", u"z"}));

    const unsigned before = fw.calls_made("ConOut.OutputString");
    console_write_utf8("");
    EXPECT_EQ(fw.calls_made("ConOut.OutputString"), before);
}

TEST_F(Console, Utf8ToUtf16)
{
    struct row {
        const char* bytes;
        std::u16string units;
    };
    const row rows[] = {
        {"a\nb", u"a\r\nb"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xDF\xBF", u"\u07FF"},
        {"\xE0\xA0\x80", u"\u0800"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xEF\xBF\xBD", u"\uFFFD"},
        {"\xF0\x90\x80\x80", u"\U00010000"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        // overlong forms
        {"\xC0\x80", u"\u00C0\u0080"},
        {"\xE0\x80\x80", u"\u00E0\u0080\u0080"},
        {"\xF0\x8F\xBF\xBF", u"\u00F0\u008F\u00BF\u00BF"},
        // an encoded surrogate, and beyond U+10FFFF
        {"\xED\xA0\x80", u"\u00ED\u00A0\u0080"},
        {"\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},
        // cut by the terminator, or by a byte that is no continuation (which is read again)
        {"\xE2\x82", u"\u00E2\u0082"},
        {"\xE2\x41", u"\u00E2A"},
        {"\xF0\x9F\x98", u"\u00F0\u009F\u0098"},
        // lone continuation, lone 0xFF, a five-byte lead
        {"\x80", u"\u0080"},
        {"\xFF", u"\u00FF"},
        {"\xF8\x88\x80\x80\x80", u"\u00F8\u0088\u0080\u0080\u0080"},
        // a '%' is text here
        {"100%", u"100%"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.bytes);
        fw.clear_conout();
        console_write_utf8(r.bytes);
        EXPECT_EQ(fw.conout_text(), r.units);
    }
}

TEST_F(Console, WritesToConOutAndIgnoresItsStatus)
{
    fw.set_output_status(EFI_DEVICE_ERROR);
    EXPECT_EQ(console_write_ucs2(u"hi"), EFI_DEVICE_ERROR);
    EXPECT_EQ(console_print("\0016two %s\n", "lines"), 10);
    const auto calls = fw.calls_of("ConOut.OutputString");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args[0], reinterpret_cast<uintptr_t>(fw.system_table()->ConOut));
    EXPECT_EQ(fw.conout_chunks()[2], u"two lines\r\n");
}

}  // namespace
