// The unpack driver: the one call from the start-up into the XZ front end.

#include "korva/byte_order.h"
#include "korva/heap.h"
#include "korva/unpack.h"

extern "C" {

uint32_t unpack_output;
uint32_t unpack_machine_id;

int32_t unpack_payload(uint32_t kernel_run_addr, uint32_t window_start, uint32_t window_end,
                       uint32_t machine_id)
{
    unpack_output = kernel_run_addr;
    heap_start = window_start;
    heap_end = window_end;
    unpack_machine_id = machine_id;

    char_output("Uncompressing Korva...");

    const uint32_t unpacked_size = load_le32(unpacked_size_word);

    // The input counts the size word too; the decoder stops at the Stream Footer. The output
    // is bounded by the unpacked size, so a damaged stream cannot write past the kernel's room.
    const int32_t result = xz_decode_buffer(
        payload_start, static_cast<uint32_t>(payload_end - payload_start),
        reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(kernel_run_addr)), unpacked_size,
        halt_with_message);
    if (result != 0)
        halt_with_message("decompressor returned an error");

    char_output(" done, booting the kernel.\n");
    return 0;
}
}
