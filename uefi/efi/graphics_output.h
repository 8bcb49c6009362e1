// The graphics output protocol: modes, their information and the framebuffer.
#pragma once

#include "types.h"

// Describes the firmware's graphics console for a 32-bit target. QueryMode reports on a mode by
// number and SetMode switches to one, while the protocol's Mode pointer leads to the current
// state, and from there Info gives the pixel layout needed to write to the framebuffer. Blt moves
// rectangles without direct framebuffer access.
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = efi_guid("9042A9DE-23DC-4A38-96FB-7ADED080516A");

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// The explicit UINT32 base keeps the enum 4 bytes wide even under an ARM ABI that shrinks enums; a
// smaller one would break the layout below. PixelBltOnly means there is no linear framebuffer to
// write to.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    PixelBitMask = 2,
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4);

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
    EfiBltVideoFill = 0,
    EfiBltVideoToBltBuffer = 1,
    EfiBltBufferToVideo = 2,
    EfiBltVideoToVideo = 3,
};

struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    // Meaningful when PixelFormat is PixelBitMask; the two 8-bit formats imply their own masks.
    EFI_PIXEL_BITMASK PixelInformation;
    // Row stride in pixels, which may exceed HorizontalResolution. With a stride of 1376 and a
    // width of 1366, pixel (10, 2) lies at index 2 * 1376 + 10 = 2762.
    UINT32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    // Mode numbers run from 0 to MaxMode - 1.
    UINT32 MaxMode;
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
    UINTN SizeOfInfo;
    // A 64-bit address even on this 32-bit target. The alignas also rounds the struct from 28 up
    // to 32 bytes.
    alignas(8) EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 12 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24 &&
              sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);

// Blt buffers use this blue-first order whatever PixelFormat the screen has.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
    UINT8 Blue;
    UINT8 Green;
    UINT8 Red;
    UINT8 Reserved;
};

using EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE =
    EFI_STATUS (*)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
using EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE = EFI_STATUS (*)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                                             UINT32 ModeNumber);
using EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT =
    EFI_STATUS (*)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                   EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                   UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12 &&
              sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);
