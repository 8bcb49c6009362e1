// Console output: levels, prefix, bounded formatting and the UTF-8 to UTF-16 conversion for
// the firmware's text console. Both buffers are on the stack, so that a message can be
// printed on every error path, also when pool memory is exhausted.

#include "console.h"

#include "efi/simple_text.h"
#include "stub.h"

extern "C" {

int32_t STUB_CELL(log_threshold) = 7;

EFI_STATUS console_write_ucs2(const CHAR16* text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = stub_system_table->ConOut;
    return out->OutputString(out, const_cast<CHAR16*>(text));
}

void console_write_utf8(const char* text)
{
    // A chunk is written once 126 units are pending; a character adds at most two (a carriage
    // return with its line feed, or a surrogate pair), so 127 units and the terminator fit.
    CHAR16 chunk[130];
    uint32_t pending = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    while (*p != 0) {
        const uint32_t lead = *p;
        if (lead == '\n')
            chunk[pending++] = u'\r';

        uint32_t ones = 0;
        while (ones < 8 && (lead & (0x80u >> ones)) != 0)
            ++ones;

        const uint8_t* next = p + 1;
        bool decoded = false;
        if (ones >= 2 && ones <= 4) {
            uint32_t cp = lead & (0x7Fu >> ones);
            uint32_t i = 1;
            for (; i < ones; ++i) {
                const uint32_t b = p[i];  // a terminator fails here, and nothing beyond is read
                if ((b & 0xC0) != 0x80)
                    break;
                cp = (cp << 6) | (b & 0x3F);
            }
            const uint32_t shortest = 1 + (cp >= 0x80) + (cp >= 0x800) + (cp >= 0x10000);
            if (i == ones && cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF) && ones == shortest) {
                if (cp < 0x10000) {
                    chunk[pending++] = static_cast<CHAR16>(cp);
                } else {
                    chunk[pending++] = static_cast<CHAR16>(0xD800 + ((cp - 0x10000) >> 10));
                    chunk[pending++] = static_cast<CHAR16>(0xDC00 + (cp & 0x3FF));
                }
                next = p + ones;
                decoded = true;
            }
        }
        if (!decoded)
            chunk[pending++] = static_cast<CHAR16>(lead);
        p = next;

        if (pending >= 126 || *p == 0) {
            chunk[pending] = 0;
            console_write_ucs2(chunk);
            pending = 0;
        }
    }
}

int32_t console_print_unchecked(const char* format, ...)
{
    if (exit_boot_services_called)
        return 0;
    const int32_t threshold = log_threshold;
    const char* text = format;
    const uint8_t* header = reinterpret_cast<const uint8_t*>(format);
    if (header[0] == 0x01 && header[1] >= '0' && header[1] <= '7') {
        const int32_t level = header[1] - '0';
        if (level >= threshold)
            return 0;
        console_write_utf8("EFI stub: ");
        text += 2;
    } else if (header[0] == 0x01 && header[1] == 'c') {
        if (threshold < 0)
            return 0;
        text += 2;
    } else if (threshold < 0) {
        return 0;
    }

    char buffer[256];
    va_list args;
    va_start(args, format);
    const uint32_t length = vformat_buffer(buffer, sizeof buffer, text, args);
    va_end(args);

    console_write_utf8(buffer);
    if (length > 255) {
        console_write_utf8("[Message truncated]\n");
        return -1;
    }
    return static_cast<int32_t>(length);
}

}  // extern "C"
