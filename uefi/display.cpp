// Graphics output and the display information. The record's routines and the "video"
// handler are still stand-ins that describe no graphics output.

#include "display.h"

#include "efi/graphics_output.h"
#include "stub.h"

extern "C" {

display_info* publish_display_info()
{
    // A size query: only a firmware with graphics outputs answers that the buffer is too small.
    UINTN handle_bytes = 0;
    if (boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                      &handle_bytes, nullptr) != EFI_BUFFER_TOO_SMALL)
        return nullptr;
    display_info* info = alloc_display_info();
    if (info != nullptr &&
        configure_display(info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_bytes) != 0) {
        free_display_info(info);
        info = nullptr;
    }
    return info;
}

display_info* alloc_display_info()
{
    return nullptr;
}

EFI_STATUS configure_display(display_info*, const EFI_GUID*, uint32_t)
{
    return EFI_NOT_FOUND;
}

void free_display_info(display_info*) {}

void parse_video_request(const char*) {}
}
