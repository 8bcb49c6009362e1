// The compile-time check of format strings: what it accepts and what it refuses. (That a
// refusal stops the build is shown by check-format-strings, which compiles such calls.)

#include <gtest/gtest.h>

#include <stdint.h>

#include "uefi/console.h"
#include "uefi/format.h"

namespace {

using format_check::check_for;
using format_check::problem;

// Accepted: the stub's own kinds of messages.
static_assert(check_for<>("\0013ERROR: Failed to parse options\n") == problem::none);
static_assert(check_for<uint32_t>("\0013ERROR: Command line is too long: truncated to %d bytes\n") == problem::none);
static_assert(check_for<int32_t, const char16_t*>("%.*ls") == problem::none);
static_assert(check_for<char16_t*>("\0013ERROR: Failed to open file: %ls\n") == problem::none);
static_assert(check_for<const char*, const char*>("\0016Entering in %s mode with MMU %sabled\n") == problem::none);
static_assert(check_for<uint32_t, uint32_t>("\0016Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n") == problem::none);
static_assert(check_for<uint32_t, char, char, uint32_t, uint32_t, const char*, uint8_t>(
                  "Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n") == problem::none);
static_assert(check_for<uint64_t, int64_t>("%llx %lld") == problem::none);
static_assert(check_for<void*, const char*, char16_t*>("%p %p %p") == problem::none);
static_assert(check_for<int>("100%% of %*s") == problem::missing_argument);
static_assert(check_for<int, const char*>("100%% of %*s") == problem::none);
static_assert(check_for<char16_t>("%lc") == problem::none);
enum small_enum { a_value };
static_assert(check_for<small_enum>("%u") == problem::none);

// Refused.
static_assert(check_for<const char*>("%ls") == problem::wrong_argument);      // narrow text for %ls
static_assert(check_for<const char16_t*>("%s") == problem::wrong_argument);   // wide text for %s
static_assert(check_for<uint64_t>("%lx") == problem::wrong_argument);         // 'l' is 32 bits here
static_assert(check_for<uint32_t>("%llu") == problem::wrong_argument);
static_assert(check_for<uint32_t>("%s") == problem::wrong_argument);
static_assert(check_for<const char*>("%p %d") == problem::missing_argument);
static_assert(check_for<int, int>("%d") == problem::extra_argument);
static_assert(check_for<double>("%f") == problem::unknown_conversion);
static_assert(check_for<>("50%") == problem::unknown_conversion);
static_assert(check_for<int>("%hld") == problem::unknown_conversion);          // h then l: l is the conversion
static_assert(check_for<uint64_t>("%*d") == problem::wrong_argument);
static_assert(check_for<decltype(nullptr)>("%p") == problem::wrong_argument);

TEST(FormatCheck, CheckedCallsFormatLikeTheUncheckedOnes)
{
    char a[32];
    char b[32];
    const char16_t wide[] = u"w\u00E9";
    EXPECT_EQ(format_buffer(a, sizeof a, "%s|%ls|%5u|%llx", "n", wide, 42u, 0x1234567890ull),
              format_buffer_unchecked(b, sizeof b, "%s|%ls|%5u|%llx", "n", wide, 42u, 0x1234567890ull));
    EXPECT_STREQ(a, b);
    EXPECT_STREQ(a, "n|w\xC3\xA9|   42|1234567890");
}

}  // namespace
