// Files: the simple file system protocol, the file protocol and the file information record.
#pragma once

#include "types.h"

// Describes, for a 32-bit target, the tables through which files on a firmware volume are reached.
// A caller looks up EFI_SIMPLE_FILE_SYSTEM_PROTOCOL by its GUID, OpenVolume hands back the root
// directory as an EFI_FILE_PROTOCOL, and Open on that leads to further files. GetInfo called with
// EFI_FILE_INFO_ID fills an EFI_FILE_INFO. The firmware fixes the slot order, so the
// static_asserts pin offsets and sizes at compile time.
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = efi_guid("964E5B22-6459-11D2-8E39-00A0C969723B");
constexpr EFI_GUID EFI_FILE_INFO_ID = efi_guid("09576E92-6D3F-11D2-8E39-00A0C969723B");

// The fixed part of EFI_FILE_INFO (80 bytes); FileName follows.
struct EFI_FILE_INFO {
    // Byte size of the whole record, name included, unlike FileSize, which is the length of the
    // contents. The alignas keeps the record 8-aligned on a cdecl host too, where a 64-bit member
    // may otherwise align to 4.
    alignas(8) UINT64 Size;
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    // Declared with one element but runs on past the struct to its null terminator. A
    // five-character name needs 80 + (5 + 1) * 2 = 92 bytes, so a buffer of sizeof(EFI_FILE_INFO)
    // is too small for it.
    CHAR16 FileName[1];
};
// Kept apart from sizeof, which is 88: one CHAR16 ends at 82 and the 8-byte alignment pads the
// rest.
constexpr UINT32 EFI_FILE_INFO_FIXED_SIZE = 80;
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8 && offsetof(EFI_FILE_INFO, PhysicalSize) == 16 &&
              offsetof(EFI_FILE_INFO, CreateTime) == 24 && offsetof(EFI_FILE_INFO, LastAccessTime) == 40 &&
              offsetof(EFI_FILE_INFO, ModificationTime) == 56 && offsetof(EFI_FILE_INFO, Attribute) == 72 &&
              offsetof(EFI_FILE_INFO, FileName) == EFI_FILE_INFO_FIXED_SIZE);

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// Bit 63, so OpenMode must stay 64 bits wide; cut to 32 bits this flag becomes 0. UEFI accepts it
// together with both READ and WRITE.
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

struct EFI_FILE_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

using EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME =
    EFI_STATUS (*)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    alignas(8) UINT64 Revision;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8 &&
              sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

// Stays incomplete because the prototypes take just a pointer to it.
struct EFI_FILE_IO_TOKEN;

using EFI_FILE_OPEN = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                                     const CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes);
using EFI_FILE_CLOSE = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This);
using EFI_FILE_DELETE = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This);
using EFI_FILE_READ = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, void* Buffer);
using EFI_FILE_WRITE = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, void* Buffer);
using EFI_FILE_GET_POSITION = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, UINT64* Position);
using EFI_FILE_SET_POSITION = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, UINT64 Position);
using EFI_FILE_GET_INFO = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType,
                                         UINTN* BufferSize, void* Buffer);
using EFI_FILE_SET_INFO = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType,
                                         UINTN BufferSize, void* Buffer);
using EFI_FILE_FLUSH = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This);
using EFI_FILE_OPEN_EX = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                                        const CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes,
                                        EFI_FILE_IO_TOKEN* Token);
using EFI_FILE_READ_EX = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
using EFI_FILE_WRITE_EX = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
using EFI_FILE_FLUSH_EX = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);

// An 8-byte Revision and fourteen 4-byte pointers make 64 bytes. The functions take the table
// itself as This.
struct EFI_FILE_PROTOCOL {
    alignas(8) UINT64 Revision;
    EFI_FILE_OPEN Open;
    EFI_FILE_CLOSE Close;
    EFI_FILE_DELETE Delete;
    // BufferSize carries the capacity in and the bytes read out; success with 0 means end of file.
    EFI_FILE_READ Read;
    EFI_FILE_WRITE Write;
    EFI_FILE_GET_POSITION GetPosition;
    EFI_FILE_SET_POSITION SetPosition;
    EFI_FILE_GET_INFO GetInfo;
    EFI_FILE_SET_INFO SetInfo;
    EFI_FILE_FLUSH Flush;
    EFI_FILE_OPEN_EX OpenEx;
    EFI_FILE_READ_EX ReadEx;
    EFI_FILE_WRITE_EX WriteEx;
    EFI_FILE_FLUSH_EX FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8 && offsetof(EFI_FILE_PROTOCOL, Close) == 12 &&
              offsetof(EFI_FILE_PROTOCOL, Read) == 20 && offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36 &&
              offsetof(EFI_FILE_PROTOCOL, FlushEx) == 60 && sizeof(EFI_FILE_PROTOCOL) == 64);
