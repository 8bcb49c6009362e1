// Graphics output and the display information handed to the kernel.
#pragma once

#include <stdint.h>

#include "efi/types.h"

struct display_info;

extern "C" {

// The entry's display step: when the firmware offers a graphics output, publishes the display
// information and fills it from the chosen output. The published record, or null when there
// is no graphics output or it could not be described (nothing then stays published). Prints
// nothing, and the boot goes on either way.
display_info* publish_display_info();

// The display-information record: allocated and published empty, then filled from the chosen
// graphics output; withdrawn and freed (null does nothing).
display_info* alloc_display_info();
EFI_STATUS configure_display(display_info* info, const EFI_GUID* gop_guid, uint32_t handle_bytes);
void free_display_info(display_info* info);

// The "video=efifb:" handler: records the request it reads from the text after "efifb:".
void parse_video_request(const char* items);
}
