// The text console: simple text output and input, and the console-out device marker that
// graphics handles may carry.
#pragma once

#include "types.h"

// Describes the firmware's text console to the compiler: two interface records made of function
// pointers, plus the mode record that the output side points to. A caller obtains a record by its
// GUID, calls through its pointers and passes the record itself back as This. The firmware fixes
// the layouts, so member order and widths must not change, and the asserts stop the build if they
// do.
constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = efi_guid("387477C1-69C7-11D2-8E39-00A0C969723B");
constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = efi_guid("387477C2-69C7-11D2-8E39-00A0C969723B");
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = efi_guid("D3B36F2C-D551-11D4-9A46-0090273FC14D");

struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4 && offsetof(EFI_INPUT_KEY, UnicodeChar) == 2);

// Declared ahead because the function types below take pointers to these records, while the
// records hold members of those function types.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

struct SIMPLE_TEXT_OUTPUT_MODE {
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};
// Five INT32 make 20 bytes and the BOOLEAN ends at 21; 4-byte alignment pads the record to 24.
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

using EFI_TEXT_RESET = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                      BOOLEAN ExtendedVerification);
using EFI_TEXT_STRING = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String);
using EFI_TEXT_TEST_STRING = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String);
using EFI_TEXT_QUERY_MODE = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber,
                                           UINTN* Columns, UINTN* Rows);
using EFI_TEXT_SET_MODE = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
using EFI_TEXT_SET_ATTRIBUTE = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
using EFI_TEXT_CLEAR_SCREEN = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
using EFI_TEXT_SET_CURSOR_POSITION = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                    UINTN Column, UINTN Row);
using EFI_TEXT_ENABLE_CURSOR = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_TEXT_RESET Reset;
    // String is a NUL-terminated CHAR16 string and not const, so a u"" literal does not convert to
    // it without a cast or a copy.
    EFI_TEXT_STRING OutputString;
    EFI_TEXT_TEST_STRING TestString;
    EFI_TEXT_QUERY_MODE QueryMode;
    EFI_TEXT_SET_MODE SetMode;
    EFI_TEXT_SET_ATTRIBUTE SetAttribute;
    EFI_TEXT_CLEAR_SCREEN ClearScreen;
    EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
    EFI_TEXT_ENABLE_CURSOR EnableCursor;
    // Data rather than a function: nine 4-byte pointers precede it, which puts it at 9 * 4 = 36.
    SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor) == 32 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 36 &&
              sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40);

using EFI_INPUT_RESET = EFI_STATUS (*)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This,
                                       BOOLEAN ExtendedVerification);
using EFI_INPUT_READ_KEY = EFI_STATUS (*)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_INPUT_RESET Reset;
    // Does not wait: with no key pending it returns EFI_NOT_READY, which efi_error counts as an
    // error.
    EFI_INPUT_READ_KEY ReadKeyStroke;
    EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 4 &&
              offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8 &&
              sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12);
