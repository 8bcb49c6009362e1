// Command line and stub options.

#include "options.h"

#include "chars.h"
#include "console.h"
#include "display.h"
#include "korva/string.h"
#include "stub.h"

extern "C" {

// Turns the image's UTF-16 load options into a UTF-8 command line and picks the stub's own
// settings out of such a line. load_options_to_cmdline sizes, allocates and fills the line;
// parse_stub_options splits a private copy word by word with next_option_word and tests the items
// of "efi=" with option_list_has. The results land in the global cells below and in log_threshold,
// so code that depends on them must run after the parse. Where two words set the same cell, the
// later one wins.
uint8_t STUB_CELL(opt_nokaslr) = 1;
uint8_t STUB_CELL(efi_option_flag) = 0;
uint8_t STUB_CELL(opt_noinitrd) = 0;
uint8_t STUB_CELL(opt_nochunk) = 0;
uint8_t STUB_CELL(opt_novamap) = 0;
uint8_t STUB_CELL(opt_disable_pci_dma) = 0;

}  // extern "C"

namespace {

inline bool is_space(uint32_t byte)
{
    return (char_class_table[byte & 0xFF] & CLASS_SPACE) != 0;
}

inline bool same(const char* a, const char* b)
{
    return strcmp(a, b) == 0;
}

}  // namespace

extern "C" {

char* load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL* image, int32_t* size_out)
{
    const CHAR16* units = static_cast<const CHAR16*>(image->LoadOptions);
    const uint32_t units_size = image->LoadOptionsSize;

    // Count the UTF-8 bytes the formatter will make of the units, with the same rules, so the
    // buffer fits exactly; remember the last unquoted blank as the place to cut.
    uint32_t n = 0;
    if (units != nullptr && units_size >= 2) {
        // LoadOptionsSize counts bytes, so an odd last byte is dropped here.
        const uint32_t count = units_size / 2;
        bool quoted = false;
        uint32_t cut = 0;
        for (uint32_t i = 0; i < count;) {
            const uint32_t u = units[i];
            if (u == 0x0000 || u == 0x000A)
                break;
            if (u <= 0x7F) {
                if (u == '"')
                    quoted = !quoted;
                else if (!quoted && is_space(u))
                    cut = n;
                n += 1;
                i += 1;
            } else if (u <= 0x7FF) {
                n += 2;
                i += 1;
            } else if (u >= 0xD800 && u <= 0xDBFF) {
                // A high surrogate in the last unit has no partner; the text ends before it and it
                // adds no bytes.
                if (i + 1 == count)
                    break;
                const uint32_t next = units[i + 1];
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    n += 4;
                    i += 2;
                } else {
                    // An unpaired high surrogate counts as three bytes and is consumed alone, so
                    // the unit after it is judged on its own.
                    n += 3;
                    i += 1;
                }
            } else {
                n += 3;
                i += 1;
            }
            // Keeps n at 1023 or less, so the buffer never exceeds 1024 bytes. With 1030 ASCII
            // units whose last unquoted blank is at index 1000, n becomes 1000 and the blank
            // itself is dropped; without such a blank cut is 0 and the line comes out empty.
            if (n >= COMMAND_LINE_LIMIT) {
                log_error("Command line is too long: truncated to %d bytes\n", cut);
                n = cut;
                break;
            }
        }
    }

    char* line = nullptr;
    if (efi_error(boot_services()->AllocatePool(EfiLoaderData, n + 1, reinterpret_cast<void**>(&line))))
        return nullptr;
    format_buffer(line, n + 1, "%.*ls", static_cast<int32_t>(n), units);
    *size_out = static_cast<int32_t>(n + 1);
    return line;
}

EFI_STATUS parse_stub_options(const char* line)
{
    if (line == nullptr)
        return EFI_SUCCESS;

    // Splitting writes terminators, and the line itself goes to the kernel: work on a copy.
    const uint32_t length = strnlen(line, COMMAND_LINE_LIMIT - 1);
    char* copy = nullptr;
    const EFI_STATUS status =
        boot_services()->AllocatePool(EfiLoaderData, length + 1, reinterpret_cast<void**>(&copy));
    if (efi_error(status))
        return status;
    memcpy(copy, line, length);
    copy[length] = 0;

    char* word = skip_whitespace(copy);
    while (*word != 0) {
        char* name;
        char* value;
        word = next_option_word(word, &name, &value);

        if (same(name, "--") && value == nullptr)
            break;  // the rest of the line is the kernel's alone
        if (same(name, "nokaslr")) {
            opt_nokaslr = 1;
        } else if (same(name, "quiet")) {
            log_threshold = 4;
        } else if (same(name, "noinitrd")) {
            opt_noinitrd = 1;
        } else if (same(name, "efi") && value != nullptr) {
            // Assigned, not only set: "efi=nochunk efi=debug" leaves opt_nochunk at 0, whereas
            // opt_disable_pci_dma keeps its value until an item names it.
            opt_nochunk = static_cast<uint8_t>(option_list_has(value, "nochunk"));
            opt_novamap = static_cast<uint8_t>(option_list_has(value, "novamap"));
            efi_option_flag = 0;
            if (option_list_has(value, "disable_early_pci_dma"))
                opt_disable_pci_dma = 1;
            // Tested second, so it wins when one list holds both items.
            if (option_list_has(value, "no_disable_early_pci_dma"))
                opt_disable_pci_dma = 0;
            if (option_list_has(value, "debug"))
                log_threshold = 10;
        } else if (same(name, "video") && value != nullptr &&
                   strncmp(value, "efifb:", sizeof "efifb:" - 1) == 0) {
            parse_video_request(value + (sizeof "efifb:" - 1));
        }
    }

    // name, value and the pointer given to parse_video_request all lie in this copy; nothing may
    // keep them beyond this point.
    boot_services()->FreePool(copy);
    return EFI_SUCCESS;
}

char* next_option_word(char* word, char** name, char** value)
{
    const bool began_quoted = *word == '"';
    char* start = began_quoted ? word + 1 : word;
    bool quoted = began_quoted;
    char* split = nullptr;
    char* end = start;
    for (;; ++end) {
        const uint32_t c = static_cast<uint8_t>(*end);
        if (c == 0 || (!quoted && is_space(c)))
            break;
        // The first '=' splits, unless it opens the word: "a=b=c" gives "a" and "b=c", while "=x"
        // stays a name without a value.
        if (c == '=' && split == nullptr && end != start)
            split = end;
        if (c == '"')
            quoted = !quoted;
    }
    const bool at_blank = *end != 0;

    *name = start;
    *value = nullptr;
    if (split != nullptr) {
        *split = 0;
        char* v = split + 1;
        // In x="b c" the quoted blank did not end the word; v steps over the opening quote and the
        // closing one becomes the terminator.
        if (*v == '"') {
            ++v;
            if (end[-1] == '"')
                end[-1] = 0;
        }
        *value = v;
    }
    if (began_quoted && end[-1] == '"')
        end[-1] = 0;

    // At the text's terminator end stays put, so the caller's loop sees 0 and stops.
    if (at_blank) {
        *end = 0;
        ++end;
    }
    return skip_whitespace(end);
}

int32_t option_list_has(const char* list, const char* word)
{
    const size_t length = strlen(word);
    const char* item = list;
    for (;;) {
        // The byte after the match decides: "nochunk" agrees with the first 7 bytes of "nochunks",
        // but the 's' that follows rules the item out.
        if (strncmp(item, word, length) == 0 && (item[length] == ',' || item[length] == 0))
            return 1;
        while (*item != 0 && *item != ',')
            ++item;
        if (*item == 0)
            return 0;
        ++item;
    }
}

char* skip_whitespace(const char* text)
{
    while (is_space(static_cast<uint8_t>(*text)))
        ++text;
    return const_cast<char*>(text);
}

void load_options_hook(void** load_options, uint32_t* load_options_size)
{
    (void)load_options;
    (void)load_options_size;
}

int32_t efi_option_flag_clear()
{
    return efi_option_flag == 0 ? 1 : 0;
}

}  // extern "C"
