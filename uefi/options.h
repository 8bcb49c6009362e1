// The kernel command line on the UEFI road, and the stub's own options read from it.
#pragma once

#include <stdint.h>

#include "efi/loaded_image.h"
#include "efi/types.h"

constexpr uint32_t COMMAND_LINE_LIMIT = 1024;  // a converted line stays below this many bytes

extern "C" {

// Option cells, in initialised data with their load values; set by parse_stub_options.
extern uint8_t opt_nokaslr;          // 1: "nokaslr" (nothing clears it)
extern uint8_t efi_option_flag;      // 0: every "efi" with a value stores 0
extern uint8_t opt_noinitrd;         // 0: "noinitrd" sets it
extern uint8_t opt_nochunk;          // 0: "efi" list item "nochunk"
extern uint8_t opt_novamap;          // 0: "efi" list item "novamap"
extern uint8_t opt_disable_pci_dma;  // 0: "efi" items "disable_early_pci_dma" / "no_disable_..."

// The load options (UTF-16) as a UTF-8 command line in EfiLoaderData pool memory: the text
// before the first 0x0000 or 0x000A unit, cut at the last unquoted blank when it would reach
// 1024 bytes. Stores the buffer's size (length + 1) through size_out; null when the pool is
// exhausted.
char* load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL* image, int32_t* size_out);

// Reads the stub's options from the first 1023 bytes of `line` (a copy is split, the line
// stays unchanged). 0, also for a null line, or the status of a failed AllocatePool.
EFI_STATUS parse_stub_options(const char* line);

// Cuts the word at `word` in place into *name and *value (null without '='), removing the
// double quotes at its start, at its value's start and before its end; returns the next word
// (after blanks), or the text's terminator.
char* next_option_word(char* word, char** name, char** value);

// 1 when an item of the comma-separated list equals `word`.
int32_t option_list_has(const char* list, const char* word);

// The first position at or after `text` whose byte is not of the space class.
char* skip_whitespace(const char* text);

// May replace the load options before the device-tree file loader walks them; here it
// changes neither.
void load_options_hook(void** load_options, uint32_t* load_options_size);

// 1 when efi_option_flag is 0, else 0.
int32_t efi_option_flag_clear();
}
