// Graphics output and the display information: the choice of output, the "video=efifb:"
// request, the mode list with its key wait, and the record the kernel reads.

#include "display.h"

#include "chars.h"
#include "console.h"
#include "korva/string.h"
#include "stub.h"

extern "C" {
// Parsing the options writes this request and configure_display acts on it, so parse_video_request
// has to run before publish_display_info to have any effect.
video_mode_request STUB_CELL(video_request) = {};
}

namespace {

// PixelBltOnly and beyond have no framebuffer; the format is read as a signed number.
inline bool usable(EFI_GRAPHICS_PIXEL_FORMAT format)
{
    // A value with the top bit set is negative here and passes, and fill_display_info then
    // describes it in its last branch.
    return static_cast<int32_t>(format) <= static_cast<int32_t>(PixelBitMask);
}

inline uint32_t depth_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* mode)
{
    const EFI_PIXEL_BITMASK& m = mode->PixelInformation;
    return pixel_depth_bits(mode->PixelFormat, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask);
}

// Items are never cut out of the option string, so a comma has to count as an end just like the
// terminator.
inline bool ends_item(char c)
{
    return c == 0 || c == ',';
}

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
inline bool is_digit(char c)
{
    return (char_class_table[static_cast<uint8_t>(c)] & CLASS_DIGIT) != 0;
}

// One item at `p` (up to its ',' or the end); a valid one is written into the request.
void parse_video_item(const char* p)
{
    // Each branch writes the request only after the whole item has been checked, so a malformed
    // item leaves an earlier valid one in force.
    video_mode_request& r = video_request;
    const char* end = nullptr;
    if (has_prefix(p, "mode=")) {
        // Base 0 lets the mode number be given in hex as well: "mode=0x10" asks for mode 16.
        const uint64_t mode = parse_unsigned(p + 5, &end, 0);
        if (ends_item(*end)) {
            r.kind = video_mode;
            r.mode_or_width = static_cast<uint32_t>(mode);
        }
    } else if (is_digit(*p)) {
        // Base 10 is explicit so that a leading zero does not select octal, where "0800" would
        // stop at the '8'.
        const uint64_t width = parse_unsigned(p, &end, 10);
        if (end[0] != 'x' || !is_digit(end[1]))
            return;
        const uint64_t height = parse_unsigned(end + 1, &end, 10);
        // A format of -1 and a depth of 0 mean "any" to matches(). "1024x768-32" sets only the
        // depth, "1024x768-bgr" only the format, and plain "1024x768" neither.
        int32_t format = -1;
        uint64_t depth = 0;
        if (*end == '-') {
            ++end;
            if (has_prefix(end, "rgb")) {
                // 0 and 1 are the UEFI values of the red-first and blue-first 8-bit formats, which
                // matches() compares with the mode's PixelFormat.
                format = 0;
                end += 3;
            } else if (has_prefix(end, "bgr")) {
                format = 1;
                end += 3;
            } else if (is_digit(*end)) {
                depth = parse_unsigned(end, &end, 10);
            } else {
                return;
            }
        }
        if (!ends_item(*end))
            return;
        r.kind = video_resolution;
        r.mode_or_width = static_cast<uint32_t>(width);
        r.height = static_cast<uint32_t>(height);
        r.format = format;
        r.depth = static_cast<uint8_t>(depth);
    } else if (has_prefix(p, "auto") && ends_item(p[4])) {
        // Only the kind changes here. The other fields may keep values from an earlier item, which
        // best_mode and list_modes do not read.
        r.kind = video_auto;
    } else if (has_prefix(p, "list") && ends_item(p[4])) {
        r.kind = video_list;
    }
}

// The mode's information from QueryMode, in a pool record of the firmware's that the caller
// frees; null when the query fails.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t mode)
{
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    if (efi_error(gop->QueryMode(gop, mode, &size, &info)))
        return nullptr;
    return info;
}

void release(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info)
{
    (void)boot_services()->FreePool(info);
}

// Width and height must be equal, while format and depth count only when the request named them.
// The depth is compared with depth_of, so every format other than the bit-mask one counts as 32
// bits.
bool matches(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* mode, const video_mode_request& r)
{
    return mode->HorizontalResolution == r.mode_or_width && mode->VerticalResolution == r.height &&
           (r.format < 0 || static_cast<uint32_t>(r.format) == mode->PixelFormat) &&
           (r.depth == 0 || r.depth == depth_of(mode));
}

// Each failure is logged and falls back to the current mode, so booting goes on with the display
// as it is.
uint32_t requested_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current, uint32_t max)
{
    const uint32_t wanted = video_request.mode_or_width;
    // Asking for the active mode succeeds without a query, even if the firmware could not describe
    // it.
    if (wanted == current)
        return current;
    if (wanted >= max) {
        log_error("Requested mode is invalid\n");
        return current;
    }
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = query_mode(gop, wanted);
    if (info == nullptr) {
        log_error("Couldn't get mode information\n");
        return current;
    }
    // The format is read before the release because it lies inside the record being freed.
    const bool ok = usable(info->PixelFormat);
    release(info);
    if (!ok) {
        log_error("Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

// Calls visit(i, info) for each mode but the current one whose information can be had and
// whose format is usable, in order, freeing each record after its call; true when a visit
// returned true, which ends the walk.
template <typename Visit>
bool each_other_usable_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current, uint32_t max,
                            Visit visit)
{
    for (uint32_t i = 0; i < max; ++i) {
        if (i == current)
            continue;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = query_mode(gop, i);
        // A mode that cannot be queried is passed over and does not end the walk.
        if (info == nullptr)
            continue;
        // The && keeps unusable modes away from the visitor. The record is freed right after the
        // call, so a visitor must copy what it wants to keep.
        const bool done = usable(info->PixelFormat) && visit(i, info);
        release(info);
        if (done)
            return true;
    }
    return false;
}

// The current mode when it matches, else the first that does.
uint32_t requested_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current, uint32_t max)
{
    // The current mode is tested on the protocol's own record, since the walk below leaves it out.
    if (matches(gop->Mode->Info, video_request))
        return current;
    uint32_t found = current;
    if (each_other_usable_mode(gop, current, max,
                               [&](uint32_t i, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* mode) {
                                   // This is overwritten at each visit and means something only
                                   // when the walk returns true, because it then holds the mode
                                   // that matched.
                                   found = i;
                                   return matches(mode, video_request);
                               }))
        return found;
    log_error("Couldn't find requested mode\n");
    return current;
}

// The largest area, then the deepest pixels; on a tie the current mode, then the lowest number.
uint32_t best_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current, uint32_t max)
{
    // The current mode is the starting mark and only a strictly better one replaces it, which
    // settles ties in its favour. At 1920x1080 with 32 bits, a second mode of that size and depth
    // changes nothing, nor does a 1280x1024 one.
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* now = gop->Mode->Info;
    uint32_t best = current;
    uint32_t best_area = now->HorizontalResolution * now->VerticalResolution;
    uint32_t best_depth = depth_of(now);
    each_other_usable_mode(gop, current, max,
                           [&](uint32_t i, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* mode) {
                               const uint32_t area = mode->HorizontalResolution * mode->VerticalResolution;
                               const uint32_t depth = depth_of(mode);
                               if (area > best_area || (area == best_area && depth > best_depth)) {
                                   best = i;
                                   best_area = area;
                                   best_depth = depth;
                               }
                               // Returning false keeps the walk going, as a later mode may still
                               // be better.
                               return false;
                           });
    return best;
}

// The names of the formats in the mode list, four bytes apiece (no table of pointers): rgb,
// bgr, the bit-mask format's empty name, blt, and "xxx" for anything else.
constexpr char format_names[] = "rgb\0bgr\0\0\0\0\0blt\0xxx";

// Format 3 gives offset 12, "blt". Anything from PixelFormatMax up, including values that would be
// negative if signed, is clamped to the last entry, "xxx".
const char* format_name(uint32_t format)
{
    return format_names + 4 * (format < PixelFormatMax ? format : PixelFormatMax);
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current, uint32_t max)
{
    console_print("Available graphics modes are 0-%u\n", max - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (uint32_t i = 0; i < max; ++i) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = query_mode(gop, i);
        if (info == nullptr)
            continue;
        const uint32_t format = info->PixelFormat;
        // Under printf's rules a zero printed with precision 0 gives no digits, so a number
        // appears only for bit-mask modes, right after their empty name, as in "800x600-16". An
        // rgb, bgr or depth ending has the form that parse_video_item accepts.
        console_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == current ? '*' : ' ',
                      usable(info->PixelFormat) ? ' ' : '-', info->HorizontalResolution,
                      info->VerticalResolution, format_name(format),
                      format == PixelBitMask ? depth_of(info) : 0u);
        release(info);
    }
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key{};
    const EFI_STATUS status = await_key_or_timeout(MODE_LIST_WAIT_MICROSECONDS, &key);
    // A key press and a timeout both mean that the list has been on screen long enough. Any other
    // status, such as a missing console input, falls back to a plain stall of the same length so
    // that the list can still be read.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        log_error("Unable to read key, continuing in 10 seconds\n");
        (void)boot_services()->Stall(MODE_LIST_WAIT_MICROSECONDS);
    }
}

// The mode the request asks for (the current one when it asks for none, or for one that
// cannot be had).
uint32_t apply_request(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    // Each branch yields a mode number and none sets the mode; configure_display does that. A list
    // request therefore shows the modes and keeps the current one.
    const uint32_t current = gop->Mode->Mode;
    const uint32_t max = gop->Mode->MaxMode;
    switch (video_request.kind) {
    case video_mode:
        return requested_mode_number(gop, current, max);
    case video_resolution:
        return requested_resolution(gop, current, max);
    case video_auto:
        return best_mode(gop, current, max);
    case video_list:
        list_modes(gop, current, max);
        return current;
    default:
        return current;
    }
}

// The output to describe: the first handle on the console-out device whose current mode is
// usable, else the first with a usable current mode; null when there is none.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_output(const EFI_HANDLE* handles, uint32_t count,
                                            const EFI_GUID* gop_guid)
{
    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_GRAPHICS_OUTPUT_PROTOCOL* first = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        void* interface = nullptr;
        // A handle that does not give the protocol is skipped, and the remaining ones are still
        // tried.
        if (efi_error(bs->HandleProtocol(handles[i], gop_guid, &interface)))
            continue;
        auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
        if (!usable(gop->Mode->Info->PixelFormat))
            continue;
        void* marker = nullptr;
        // Only the presence of the console-out protocol on the handle matters; the marker itself
        // is not used.
        if (!efi_error(bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &marker)))
            return gop;
        if (first == nullptr)
            first = gop;
    }
    return first;
}

}  // namespace

extern "C" {

// The record is allocated and registered first, then filled in by configure_display. If no usable
// output is found, it is unregistered and freed again, so null means that no table was left
// behind. On success the record stays installed for the kernel.
display_info* publish_display_info()
{
    // A size query: only a firmware with graphics outputs answers that the buffer is too small.
    UINTN handle_bytes = 0;
    if (boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                      &handle_bytes, nullptr) != EFI_BUFFER_TOO_SMALL)
        return nullptr;
    display_info* info = alloc_display_info();
    if (info != nullptr &&
        configure_display(info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_bytes) != EFI_SUCCESS) {
        free_display_info(info);
        info = nullptr;
    }
    return info;
}

display_info* alloc_display_info()
{
    EFI_BOOT_SERVICES* bs = boot_services();
    void* record = nullptr;
    // Runtime services data is a memory type that UEFI keeps intact after boot services end, so
    // the record outlives the stub.
    if (efi_error(bs->AllocatePool(EfiRuntimeServicesData, sizeof(display_info), &record)))
        return nullptr;
    // AllocatePool does not clear memory, so without this a field that fill_display_info does not
    // set would hold leftover bytes.
    memset(record, 0, sizeof(display_info));
    // The table holds the record's address, so the contents can be filled in later. The record
    // must not move after this.
    if (efi_error(bs->InstallConfigurationTable(&display_info_table_guid, record))) {
        (void)bs->FreePool(record);
        return nullptr;
    }
    return static_cast<display_info*>(record);
}

// The record is written only on the path that returns EFI_SUCCESS. The handle buffer is temporary
// and is freed on each return after its allocation.
EFI_STATUS configure_display(display_info* info, const EFI_GUID* gop_guid, uint32_t handle_bytes)
{
    EFI_BOOT_SERVICES* bs = boot_services();
    void* buffer = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, handle_bytes, &buffer);
    if (efi_error(status))
        return status;
    auto* handles = static_cast<EFI_HANDLE*>(buffer);
    // LocateHandle takes the buffer's size here and replaces it with the size it used. If that is
    // 8 and a handle has 4 bytes, two handles are examined.
    UINTN size = handle_bytes;
    status = bs->LocateHandle(ByProtocol, gop_guid, nullptr, &size, handles);
    if (efi_error(status)) {
        (void)bs->FreePool(buffer);
        return status;
    }
    // Only the handles the firmware wrote, and never more than the buffer holds.
    const uint32_t count = (size < handle_bytes ? size : handle_bytes) / sizeof(EFI_HANDLE);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = choose_output(handles, count, gop_guid);
    if (gop == nullptr) {
        (void)bs->FreePool(buffer);
        return EFI_NOT_FOUND;
    }

    const uint32_t mode = apply_request(gop);
    // SetMode is skipped when the mode is already active, which avoids a needless switch. A
    // failure is only logged, and the boot continues.
    if (mode != gop->Mode->Mode && efi_error(gop->SetMode(gop, mode)))
        log_error("Failed to set requested mode\n");

    // The mode is read back from the protocol after the switch, so the record describes what is in
    // effect and not what was asked for.
    fill_display_info(info, gop->Mode);
    (void)bs->FreePool(buffer);
    return EFI_SUCCESS;
}

void free_display_info(display_info* info)
{
    // Null is accepted and does nothing. Otherwise the table entry is removed before the memory is
    // freed, so that the firmware's list never points at freed memory.
    if (info == nullptr)
        return;
    EFI_BOOT_SERVICES* bs = boot_services();
    (void)bs->InstallConfigurationTable(&display_info_table_guid, nullptr);
    (void)bs->FreePool(info);
}

// The resolution, color layout, line length and base address are all taken from one mode record,
// so it must be the mode the firmware has active.
void fill_display_info(display_info* info, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* m = mode->Info;
    info->display_kind = DISPLAY_KIND_LINEAR_FRAMEBUFFER;
    const uint16_t height = static_cast<uint16_t>(m->VerticalResolution);
    info->width = static_cast<uint16_t>(m->HorizontalResolution);
    info->height = height;

    // These defaults suit the formats with 8 bits for each of four fields: 1024 pixels per scan
    // line take 4096 bytes. The bit-mask branch replaces both values.
    uint32_t depth = 32;
    uint32_t scanline = m->PixelsPerScanLine * 4;
    if (m->PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
        info->red_bits = info->green_bits = info->blue_bits = info->reserved_bits = 8;
        // Red is in the lowest byte here; the last branch swaps the red and blue shifts.
        info->red_shift = 0;
        info->green_shift = 8;
        info->blue_shift = 16;
        info->reserved_shift = 24;
    } else if (m->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK& masks = m->PixelInformation;
        uint8_t shift = 0, size = 0;
        mask_to_field(masks.RedMask, &shift, &size);
        info->red_shift = shift;
        info->red_bits = size;
        // Depth adds up the field widths, while pixel_depth_bits measures the span of all the
        // masks together. The two agree when the masks neither overlap nor leave gaps.
        depth = size;
        mask_to_field(masks.GreenMask, &shift, &size);
        info->green_shift = shift;
        info->green_bits = size;
        depth += size;
        mask_to_field(masks.BlueMask, &shift, &size);
        info->blue_shift = shift;
        info->blue_bits = size;
        depth += size;
        mask_to_field(masks.ReservedMask, &shift, &size);
        info->reserved_shift = shift;
        info->reserved_bits = size;
        depth += size;
        // With widths 5, 6, 5 and 0 the depth is 16, so 1024 pixels per scan line give 2048 bytes.
        scanline = m->PixelsPerScanLine * depth / 8;
    } else {
        // PixelBlueGreenRedReserved8BitPerColor, and whatever else a firmware may report.
        info->red_bits = info->green_bits = info->blue_bits = info->reserved_bits = 8;
        info->red_shift = 16;
        info->green_shift = 8;
        info->blue_shift = 0;
        info->reserved_shift = 24;
    }
    info->depth = static_cast<uint16_t>(depth);
    const uint16_t scanline_bytes = static_cast<uint16_t>(scanline);
    info->scanline_bytes = scanline_bytes;
    // The size uses the same 16-bit values that the record holds. The cast makes the product
    // unsigned: two uint16_t operands would be multiplied as int, which 65535 * 65535 overflows,
    // though it fits in 32 unsigned bits.
    info->framebuffer_bytes = static_cast<uint32_t>(scanline_bytes) * height;

    // The 64-bit base is split in two, and the feature bit tells the reader that the high half
    // counts. A base of 0x180000000 gives high 1 and low 0x80000000.
    const uint32_t high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
    info->framebuffer_low = static_cast<uint32_t>(mode->FrameBufferBase);
    info->framebuffer_high = high;
    info->page_count = 1;
    info->feature_bits = DISPLAY_FEATURE_BASE | (high != 0 ? DISPLAY_FEATURE_HIGH_BASE : 0);
}

// Later valid items override earlier ones: after "list,1024x768" the kind is video_resolution.
void parse_video_request(const char* items)
{
    for (const char* p = items; *p != 0;) {
        parse_video_item(p);
        // The skip starts again from the item's beginning because parse_video_item does not report
        // how far it read. Rejected items are passed over in the same way.
        while (!ends_item(*p))
            ++p;
        if (*p == ',')
            ++p;
    }
}

// A one-shot timer and the console's key event are awaited together, and whichever comes first
// decides the result. Once the timer exists, each path closes it before returning.
EFI_STATUS await_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* input = stub_system_table->ConIn;
    if (input == nullptr)
        return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_EVENT timer = nullptr;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (efi_error(status))
        return status;
    // Timer units are 100 ns, hence the factor 10: ten seconds are 10,000,000 microseconds and
    // 100,000,000 units. The cast comes first because the product would wrap in 32 bits beyond
    // about 429 seconds.
    status = bs->SetTimer(timer, TimerRelative, static_cast<uint64_t>(microseconds) * 10);
    if (!efi_error(status)) {
        // The order matters: index 0 is the key, and WaitForEvent checks the events in array
        // order, so a key already waiting wins over an expired timer.
        EFI_EVENT events[2] = {input->WaitForKey, timer};
        UINTN index = 0;
        status = bs->WaitForEvent(2, events, &index);
        if (!efi_error(status))
            status = index == 0 ? input->ReadKeyStroke(input, key) : EFI_TIMEOUT;
    }
    (void)bs->CloseEvent(timer);
    return status;
}

// The comparison stops at a terminator in s, so a string shorter than the prefix does not match
// and is not read past its end.
int32_t has_prefix(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

uint32_t pixel_depth_bits(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                          uint32_t blue_mask, uint32_t reserved_mask)
{
    // The masks have meaning only in the bit-mask format; the other formats count as 32 bits,
    // reserved byte included.
    if (pixel_format != PixelBitMask)
        return 32;
    // Joining the masks gives the span from the lowest to the highest bit used. 0xF800, 0x7E0 and
    // 0x1F join to 0xFFFF, so bits 0 to 15 make a depth of 16.
    const uint32_t all = red_mask | green_mask | blue_mask | reserved_mask;
    // The bit-counting builtins below are undefined for zero.
    if (all == 0)
        return 0;
    const uint32_t highest = 31 - static_cast<uint32_t>(__builtin_clz(all));
    const uint32_t lowest = static_cast<uint32_t>(__builtin_ctz(all));
    return highest + 1 - lowest;
}

void mask_to_field(uint32_t mask, uint8_t* shift, uint8_t* size)
{
    // A missing field becomes shift 0 and size 0, which also keeps zero away from the builtins.
    if (mask == 0) {
        *shift = 0;
        *size = 0;
        return;
    }
    // For 0x7E0 there are 5 trailing and 21 leading zeros, so the shift is 5 and the size 32 - 21
    // - 5 = 6. A mask with holes gets the width of its whole span.
    const uint32_t trailing = static_cast<uint32_t>(__builtin_ctz(mask));
    *shift = static_cast<uint8_t>(trailing);
    *size = static_cast<uint8_t>(32 - static_cast<uint32_t>(__builtin_clz(mask)) - trailing);
}
}
