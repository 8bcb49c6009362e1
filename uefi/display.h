// Graphics output and the display information handed to the kernel: the record that describes
// the firmware's linear framebuffer, and the "video=efifb:" request that may change the
// graphics mode before the record is filled.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/graphics_output.h"
#include "efi/simple_text.h"
#include "efi/types.h"

// The record is published under this GUID for the kernel.
constexpr EFI_GUID display_info_table_guid = efi_guid("E03FC20A-85DC-406E-B90E-4AB502371D95");

constexpr uint8_t DISPLAY_KIND_LINEAR_FRAMEBUFFER = 0x70;
constexpr uint32_t DISPLAY_FEATURE_BASE = 0x1;       // always set
constexpr uint32_t DISPLAY_FEATURE_HIGH_BASE = 0x2;  // framebuffer_high is not 0

// 64 bytes, little-endian and byte-packed: framebuffer_high (and feature_bits) sit at offsets
// that are not multiples of 4, so the record is only ever written field by field through this
// packed view, which the compiler stores byte by byte (the image is built without unaligned
// accesses). Every reserved byte stays 0.
struct __attribute__((packed)) display_info {
    uint8_t reserved_00[15];
    uint8_t display_kind;        // DISPLAY_KIND_LINEAR_FRAMEBUFFER
    uint8_t reserved_10[2];
    uint16_t width;              // pixels, low 16 bits of the final mode's resolution
    uint16_t height;
    uint16_t depth;              // bits per pixel
    uint32_t framebuffer_low;    // bits 0-31 of the framebuffer's address
    uint32_t framebuffer_bytes;  // scanline_bytes * height
    uint8_t reserved_20[4];
    uint16_t scanline_bytes;
    uint8_t red_bits;
    uint8_t red_shift;
    uint8_t green_bits;
    uint8_t green_shift;
    uint8_t blue_bits;
    uint8_t blue_shift;
    uint8_t reserved_bits;
    uint8_t reserved_shift;
    uint8_t reserved_2e[4];
    uint16_t page_count;         // 1
    uint8_t reserved_34[2];
    uint32_t feature_bits;       // DISPLAY_FEATURE_*
    uint32_t framebuffer_high;   // bits 32-63 of the framebuffer's address
    uint8_t reserved_3e[2];
};
static_assert(sizeof(display_info) == 64 && alignof(display_info) == 1);
static_assert(offsetof(display_info, display_kind) == 0x0F && offsetof(display_info, width) == 0x12 &&
              offsetof(display_info, height) == 0x14 && offsetof(display_info, depth) == 0x16 &&
              offsetof(display_info, framebuffer_low) == 0x18 &&
              offsetof(display_info, framebuffer_bytes) == 0x1C &&
              offsetof(display_info, reserved_20) == 0x20 &&
              offsetof(display_info, scanline_bytes) == 0x24 &&
              offsetof(display_info, red_bits) == 0x26 && offsetof(display_info, red_shift) == 0x27 &&
              offsetof(display_info, green_bits) == 0x28 && offsetof(display_info, green_shift) == 0x29 &&
              offsetof(display_info, blue_bits) == 0x2A && offsetof(display_info, blue_shift) == 0x2B &&
              offsetof(display_info, reserved_bits) == 0x2C &&
              offsetof(display_info, reserved_shift) == 0x2D &&
              offsetof(display_info, reserved_2e) == 0x2E && offsetof(display_info, page_count) == 0x32 &&
              offsetof(display_info, reserved_34) == 0x34 &&
              offsetof(display_info, feature_bits) == 0x36 &&
              offsetof(display_info, framebuffer_high) == 0x3A &&
              offsetof(display_info, reserved_3e) == 0x3E);

enum video_request_kind : uint32_t {
    video_none = 0,        // describe the current mode unchanged
    video_mode = 1,        // a mode number
    video_resolution = 2,  // a resolution, optionally a pixel format or depth
    video_auto = 3,        // the largest area, then the deepest pixels
    video_list = 4,        // print the modes and wait for a key
};

// What "video=efifb:" asked for. All zero at load; every "video" word adds to it, and the last
// valid item wins.
struct video_mode_request {
    video_request_kind kind;
    uint32_t mode_or_width;  // the mode number (video_mode) or the width (video_resolution)
    uint32_t height;
    int32_t format;          // 0 rgb, 1 bgr; negative: any
    uint8_t depth;           // bits per pixel; 0: any
};
static_assert(offsetof(video_mode_request, mode_or_width) == 4 &&
              offsetof(video_mode_request, format) == 12 &&
              offsetof(video_mode_request, depth) == 16 && sizeof(video_mode_request) == 20);

// How long the mode list waits for a key, and stalls when no key can be read.
constexpr uint32_t MODE_LIST_WAIT_MICROSECONDS = 10000000;

extern "C" {

extern video_mode_request video_request;

// The entry's display step: when the firmware offers a graphics output, publishes the display
// information and fills it from the chosen output. The published record, or null when there
// is no graphics output or it could not be described (nothing then stays published). Prints
// nothing, and the boot goes on either way.
display_info* publish_display_info();

// 64 zero bytes of EfiRuntimeServicesData pool, published under display_info_table_guid
// before they are filled; null when the pool or the publication fails (nothing then stays).
display_info* alloc_display_info();

// Chooses a graphics output from the handles offering gop_guid (the first with a usable
// current mode on the console-out device, else the first with a usable current mode), applies
// video_request with at most one SetMode and fills `info` from the mode the firmware then
// reports. EFI_SUCCESS once an output was chosen, whatever became of the request (its problems
// are printed); else the status of the handle list's pool or of LocateHandle, or EFI_NOT_FOUND.
EFI_STATUS configure_display(display_info* info, const EFI_GUID* gop_guid, uint32_t handle_bytes);

// Withdraws the table and frees the record; null does nothing.
void free_display_info(display_info* info);

// Records the request of the text after "efifb:" in video_request: items separated by ',',
// "mode=N", "WxH[-rgb|-bgr|-D]", "auto", "list"; invalid items change nothing.
void parse_video_request(const char* items);

// A key from ConIn, or the time running out, whichever comes first: the ReadKeyStroke status,
// EFI_TIMEOUT, EFI_UNSUPPORTED without ConIn, or the failing service's status. The timer is
// closed on every return after its creation.
EFI_STATUS await_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key);

// 1 when s begins with prefix, else 0.
int32_t has_prefix(const char* s, const char* prefix);

// The colour depth that requests and the mode list speak of: 32 for every format but
// PixelBitMask, whose depth is the span of its four masks from the lowest set bit to the
// highest (0 for no mask bit at all).
uint32_t pixel_depth_bits(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                          uint32_t blue_mask, uint32_t reserved_mask);

// A colour mask's field: its lowest set bit, and the span from there to its highest (0 and 0
// for mask 0).
void mask_to_field(uint32_t mask, uint8_t* shift, uint8_t* size);

// Writes every field of the record from the mode that `mode` reports; the reserved bytes
// are not touched.
void fill_display_info(display_info* info, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode);
}
