// The unpack driver against a recording stand-in for the XZ front end, with a small payload
// placed between payload_start and payload_end the way the image's link places it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korva/heap.h"
#include "korva/unpack.h"
#include "seams.h"

// Seven stream bytes, then the unpacked-size word 0x01020304, little-endian.
asm(R"(
    .section .rodata
    .globl payload_start
    .globl unpacked_size_word
    .globl payload_end
    .byte 0x55
payload_start:
    .byte 0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x11
unpacked_size_word:
    .byte 0x04, 0x03, 0x02, 0x01
payload_end:
    .byte 0x66
    .text
)");

namespace {

// One recorded decoder call. output_before is the text printed up to that moment, which separates
// it from what is printed after the decoder returns.
struct Call {
    const uint8_t* src;
    uint32_t src_size;
    uint8_t* dst;
    uint32_t dst_size;
    error_callback on_error;
    std::string output_before;
};
std::vector<Call> calls;
int32_t result_to_give = 0;
const char* message_to_give = nullptr;

}  // namespace

extern "C" int32_t xz_decode_buffer(const uint8_t* src, uint32_t src_size, uint8_t* dst,
                                    uint32_t dst_size, error_callback on_error)
{
    // Recording comes first because on_error may not return: with halt_with_message it jumps out
    // of this function. Taking the output here also empties the recording, so a test later sees
    // just the text that follows the call.
    calls.push_back({src, src_size, dst, dst_size, on_error, korva_test::take_output()});
    if (message_to_give != nullptr)
        on_error(message_to_give);
    return result_to_give;
}

namespace {

struct UnpackPayload : ::testing::Test {
    void SetUp() override
    {
        calls.clear();
        result_to_give = 0;
        message_to_give = nullptr;
        korva_test::take_output();
        heap_cursor = 0;
        heap_live_count = 0;
    }
};

TEST_F(UnpackPayload, PassesThePayloadAndItsSizeToTheDecoder)
{
    EXPECT_EQ(unpack_payload(0x40008000u, 0x41000000u, 0x41010000u, 0xFFFFFFFFu), 0);
    ASSERT_EQ(calls.size(), 1u);
    const Call& c = calls[0];
    EXPECT_EQ(c.src, payload_start);
    // 7 stream bytes plus the 4 of the size word. The bytes 04 03 02 01 read as little-endian give
    // the 0x01020304 expected as dst_size.
    EXPECT_EQ(c.src_size, 11u);  // the stream and the size word behind it
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.dst), 0x40008000u);
    EXPECT_EQ(c.dst_size, 0x01020304u);
    EXPECT_EQ(c.on_error, &halt_with_message);
    EXPECT_EQ(c.output_before, "Uncompressing Korva...");
    EXPECT_EQ(korva_test::take_output(), " done, booting the kernel.\n");

    EXPECT_EQ(heap_start, 0x41000000u);
    EXPECT_EQ(heap_end, 0x41010000u);
    EXPECT_EQ(unpack_output, 0x40008000u);
    EXPECT_EQ(unpack_machine_id, 0xFFFFFFFFu);
}

TEST_F(UnpackPayload, DecoderMessageHaltsTheMachine)
{
    // Both a message and an error result are set. The message halts inside the decoder, so its
    // text is expected and not the general one of the next test.
    result_to_give = -1;
    message_to_give = "XZ-compressed data is corrupt";
    EXPECT_TRUE(korva_test::halts([] { unpack_payload(0x8000, 0x10000, 0x20000, 0x183); }));
    EXPECT_EQ(korva_test::take_output(), "\n\nXZ-compressed data is corrupt\n\n -- System halted");
}

TEST_F(UnpackPayload, FailureWithoutAMessageStillHalts)
{
    result_to_give = -1;
    EXPECT_TRUE(korva_test::halts([] { unpack_payload(0x8000, 0x10000, 0x20000, 0x183); }));
    EXPECT_EQ(korva_test::take_output(),
              "\n\ndecompressor returned an error\n\n -- System halted");
}

}  // namespace
