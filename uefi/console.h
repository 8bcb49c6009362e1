// Console output and log levels. Messages are UTF-8 format strings that may begin with a level
// header: the byte 0x01 and a digit ("\0013" error, "\0014" warning, "\0016" information,
// "\0017" debug), or 0x01 and 'c' for text that is never filtered nor prefixed. The stub's
// messages are written with log_error, log_warning, log_info and log_debug, which put the
// header (and the level's word) in front of the literal.
#pragma once

#include <stdint.h>

#include "efi/types.h"
#include "format.h"

constexpr int32_t log_level_error = 3;
constexpr int32_t log_level_warning = 4;
constexpr int32_t log_level_info = 6;
constexpr int32_t log_level_debug = 7;

extern "C" {

// A leveled message of level d is printed only when d < log_threshold: 7 at load, 4 after
// "quiet", 10 after the "efi" item "debug".
extern int32_t log_threshold;

// OutputString on the system table's ConOut; returns the firmware's status.
EFI_STATUS console_write_ucs2(const CHAR16* text);

// UTF-8 to UTF-16 (surrogate pairs beyond U+FFFF, each byte of a malformed sequence as the
// Latin-1 character of its value), a carriage return before each line feed, written in chunks
// of at most 127 units. No filtering, prefix or formatting.
void console_write_utf8(const char* text);

// Filters by level, prefixes "EFI stub: ", formats into 256 bytes and writes. Returns 0 when
// filtered, the length of the formatted text when it is at most 255, else -1 after
// "[Message truncated]\n".
int32_t console_print_unchecked(const char* format, ...);
}

template <typename... Args>
[[gnu::always_inline]] inline int32_t console_print(checked_format<Args...> format, Args... args)
{
    return console_print_unchecked(format.text, args...);
}

// Leveled messages: log_error("Failed to parse options\n") is console_print("\0013ERROR: Failed
// to parse options\n"), byte for byte. The format must be a literal (the header is joined to it
// at compile time) and is checked against the arguments like any other.
#define log_error(format, ...) console_print("\0013" "ERROR: " format __VA_OPT__(, ) __VA_ARGS__)
#define log_warning(format, ...) console_print("\0014" "WARNING: " format __VA_OPT__(, ) __VA_ARGS__)
#define log_info(format, ...) console_print("\0016" format __VA_OPT__(, ) __VA_ARGS__)
#define log_debug(format, ...) console_print("\0017" "DEBUG: " format __VA_OPT__(, ) __VA_ARGS__)
