// The random number generator protocol.
#pragma once

#include "types.h"

// Describes the firmware's random number source: GetInfo lists the supported algorithms as GUIDs,
// and GetRNG fills a byte buffer using one of them or, given a null algorithm, the default.
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = efi_guid("3152BCA5-EADE-433D-862E-C01CDC291F44");
// Asks for output straight from the entropy source; firmware may answer EFI_UNSUPPORTED.
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = efi_guid("E43176D7-B6E8-4827-B784-7FFDC4B68561");

struct EFI_RNG_PROTOCOL;
using EFI_RNG_ALGORITHM = EFI_GUID;

using EFI_RNG_GET_INFO = EFI_STATUS (*)(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize,
                                        EFI_RNG_ALGORITHM* RNGAlgorithmList);
using EFI_RNG_GET_RNG = EFI_STATUS (*)(EFI_RNG_PROTOCOL* This, const EFI_RNG_ALGORITHM* RNGAlgorithm,
                                       UINTN RNGValueLength, UINT8* RNGValue);

struct EFI_RNG_PROTOCOL {
    EFI_RNG_GET_INFO GetInfo;
    // RNGValueLength counts bytes, and the status must be checked before the buffer is used.
    EFI_RNG_GET_RNG GetRNG;
};
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4 && sizeof(EFI_RNG_PROTOCOL) == 8);
