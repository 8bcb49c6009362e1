// halt_with_message and the traps: the exact texts that reach the character output, and that
// none of them returns.

#include <gtest/gtest.h>

#include "korva/halt.h"
#include "seams.h"

namespace {

using korva_test::halts;
using korva_test::take_output;

TEST(Halt, FramesTheMessageAndStops)
{
    // Drains whatever earlier code left in the captured output, since the comparisons below are
    // for exact equality.
    take_output();
    EXPECT_TRUE(halts([] { halt_with_message("XZ-compressed data is corrupt"); }));
    EXPECT_EQ(take_output(), "\n\nXZ-compressed data is corrupt\n\n -- System halted");
    EXPECT_TRUE(halts([] { halt_with_message(""); }));
    // With no text between them, the two newlines before and the two after the message run
    // together as four.
    EXPECT_EQ(take_output(), "\n\n\n\n -- System halted");
}

TEST(Halt, EachTrapHaltsWithItsText)
{
    struct Case {
        void (*trap)();
        const char* text;
    };
    // The name passed to the overflow trap is absent from its expected text. The stack text ends
    // in its own newline, so three precede " -- System halted".
    const Case cases[] = {
        {[] { trap_division_by_zero(); }, "Attempting division by 0!"},
        {[] { trap_buffer_overflow("strlen"); }, "detected buffer overflow"},
        {[] { trap_stack_corrupted(); }, "stack-protector: Kernel stack is corrupted\n"},
    };
    for (const Case& c : cases) {
        take_output();
        EXPECT_TRUE(halts(c.trap));
        EXPECT_EQ(take_output(), std::string("\n\n") + c.text + "\n\n -- System halted");
    }
}

}  // namespace
