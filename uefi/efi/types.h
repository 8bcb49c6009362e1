// The base of the firmware declarations: integer and handle types, status codes, GUIDs, the
// memory types and the records that every service shares (table header, memory descriptor,
// configuration-table entry, time). Written from the UEFI layouts for 32-bit ARM: UINTN,
// handles and pointers are 32 bits, physical addresses and a few counts 64.
//
// These headers serve the ARM image and the -m32 host tests. ARM aligns a 64-bit member to
// 8 bytes, i386 to 4, so every 64-bit member that follows a 32-bit one carries an explicit
// alignas(8); the static_assert beside each record holds on both and pins each offset the
// firmware, the stub or the fake firmware relies on.
#pragma once

#include <stddef.h>
#include <stdint.h>

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT16 = int16_t;
using INT32 = int32_t;
using UINTN = uint32_t;
using INTN = int32_t;
using BOOLEAN = uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;

using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

static_assert(sizeof(void*) == 4 && sizeof(UINTN) == 4, "a 32-bit platform");
static_assert(sizeof(CHAR16) == 2 && sizeof(BOOLEAN) == 1);

// ---------------------------------------------------------------------------------------------
// Status codes: errors have the top bit of the 32-bit UINTN set.

constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
constexpr EFI_STATUS efi_error_code(UINT32 n) { return EFI_ERROR_BIT | n; }
constexpr bool efi_error(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_code(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error_code(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_code(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error_code(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error_code(5);
constexpr EFI_STATUS EFI_NOT_READY = efi_error_code(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error_code(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error_code(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_code(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error_code(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error_code(11);
constexpr EFI_STATUS EFI_NO_MEDIA = efi_error_code(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error_code(13);
constexpr EFI_STATUS EFI_NOT_FOUND = efi_error_code(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error_code(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error_code(16);
constexpr EFI_STATUS EFI_NO_MAPPING = efi_error_code(17);
constexpr EFI_STATUS EFI_TIMEOUT = efi_error_code(18);
constexpr EFI_STATUS EFI_NOT_STARTED = efi_error_code(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error_code(20);
constexpr EFI_STATUS EFI_ABORTED = efi_error_code(21);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = efi_error_code(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = efi_error_code(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error_code(26);
constexpr EFI_STATUS EFI_CRC_ERROR = efi_error_code(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = efi_error_code(28);
constexpr EFI_STATUS EFI_END_OF_FILE = efi_error_code(31);

// ---------------------------------------------------------------------------------------------
// GUIDs. Kept as plain 16-byte values (the UEFI byte order: Data1..3 little-endian, then the
// eight bytes as written), made at compile time from their usual text so a typo fails the
// build; each one used lands in read-only data and is reached relative to the program counter.
// Every GUID constant (those of these headers, and the system's own beside the records they
// name) is a namespace-scope constexpr: it has internal linkage, so each one whose address is
// taken is a local object reached relative to the program counter (an inline variable would be
// reached through the global offset table).

struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};

namespace efi_detail {
void bad_guid_text();  // not constexpr: calling it at compile time fails the build

consteval UINT32 hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<UINT32>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<UINT32>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<UINT32>(c - 'a' + 10);
    bad_guid_text();
    return 0;
}

consteval UINT32 hex_field(const char* s, int digits)
{
    UINT32 v = 0;
    for (int i = 0; i < digits; ++i)
        v = (v << 4) | hex_value(s[i]);
    return v;
}
}  // namespace efi_detail

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
consteval EFI_GUID efi_guid(const char (&text)[37])
{
    using efi_detail::hex_field;
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        efi_detail::bad_guid_text();
    EFI_GUID g{};
    g.Data1 = hex_field(text, 8);
    g.Data2 = static_cast<UINT16>(hex_field(text + 9, 4));
    g.Data3 = static_cast<UINT16>(hex_field(text + 14, 4));
    g.Data4[0] = static_cast<UINT8>(hex_field(text + 19, 2));
    g.Data4[1] = static_cast<UINT8>(hex_field(text + 21, 2));
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<UINT8>(hex_field(text + 24 + 2 * i, 2));
    return g;
}

static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

// ---------------------------------------------------------------------------------------------
// Enumerations: 32-bit values (the image is built with -fno-short-enums, and these carry an
// explicit 32-bit type anyway).

enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    EfiMaxMemoryType = 16,
};

enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

enum EFI_TIMER_DELAY : UINT32 {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};

static_assert(sizeof(EFI_MEMORY_TYPE) == 4 && sizeof(EFI_ALLOCATE_TYPE) == 4 &&
              sizeof(EFI_LOCATE_SEARCH_TYPE) == 4 && sizeof(EFI_TIMER_DELAY) == 4);

constexpr UINT32 EFI_PAGE_SIZE = 4096;
constexpr UINT32 EFI_PAGE_SHIFT = 12;
constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// ---------------------------------------------------------------------------------------------
// Records.

struct EFI_TABLE_HEADER {
    alignas(8) UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24 && offsetof(EFI_TABLE_HEADER, Revision) == 8 &&
              offsetof(EFI_TABLE_HEADER, HeaderSize) == 12 && offsetof(EFI_TABLE_HEADER, CRC32) == 16);

struct EFI_MEMORY_DESCRIPTOR {
    UINT32 Type;
    alignas(8) EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void* VendorTable;
};
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);

struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    UINT8 Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16 && offsetof(EFI_TIME, Nanosecond) == 8 &&
              offsetof(EFI_TIME, TimeZone) == 12);
