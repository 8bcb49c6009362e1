// The unpack driver and the interface of the XZ front end that it calls.
#pragma once

#include <stdint.h>

#include "korva/halt.h"

extern "C" {

// Decodes the single XZ stream at src (src_size bytes may be read) into dst, which has room
// for exactly dst_size bytes and also serves as the dictionary. Returns 0 when the stream was
// verified to its Stream Footer and exactly dst_size bytes were written; otherwise calls
// on_error once with one of the decoder's messages (after the decoder has given its heap
// blocks back) and returns -1 should on_error return.
int32_t xz_decode_buffer(const uint8_t* src, uint32_t src_size, uint8_t* dst, uint32_t dst_size,
                         error_callback on_error);

// Unpacks the payload to kernel_run_addr with the heap window [heap_start, heap_end); returns
// 0 once the kernel is there and never returns on failure.
int32_t unpack_payload(uint32_t kernel_run_addr, uint32_t heap_start, uint32_t heap_end,
                       uint32_t machine_id);

// The payload, placed by the image's link: the XZ stream from payload_start, directly behind
// it unpacked_size_word (the kernel's unpacked size, little-endian, at whatever byte the stream
// ends: not aligned at all, so read byte by byte), and payload_end, the first byte after it.
extern const uint8_t payload_start[];
extern const uint8_t unpacked_size_word[4];
extern const uint8_t payload_end[];

// Zero-data cells written by unpack_payload; nothing reads them.
extern uint32_t unpack_output;
extern uint32_t unpack_machine_id;
}
