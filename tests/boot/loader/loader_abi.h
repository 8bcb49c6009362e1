// The stand-in boot loader's parameter block: the words that loader_image.py patches into a
// copy of the built loader. Plain defines, read by the assembly, the C++ and (with the same
// numbers) tests/boot/loader_image.py.
#pragma once

#define LOADER_OFF_PARAMS     0x20  // right after the eight vectors
#define LOADER_OFF_MAGIC      0x20
#define LOADER_OFF_VERSION    0x24
#define LOADER_OFF_ENTRY      0x28  // where the image is entered
#define LOADER_OFF_R0         0x2C
#define LOADER_OFF_R1         0x30
#define LOADER_OFF_R2         0x34
#define LOADER_OFF_PSR        0x38  // the image's entry status: mode and I, F, A masks
#define LOADER_OFF_FLAGS      0x3C
#define LOADER_OFF_FILL_COUNT 0x40
#define LOADER_OFF_FILLS      0x44  // LOADER_MAX_FILLS x {address, length, seed}
#define LOADER_MAX_FILLS      4
#define LOADER_OFF_MMU_TABLE  0x74  // with LOADER_FLAG_MMU: where the identity map goes
#define LOADER_PARAMS_END     0x80

#define LOADER_MAGIC          0x52444C4B  // "KLDR"
#define LOADER_VERSION        1

#define LOADER_FLAG_ANNOUNCE  0x1  // print a KORVA-LOADER line before entering the image
#define LOADER_FLAG_MMU       0x2  // enter with an identity-mapped MMU and the caches on
                                   // (v7 cores with a VMSA), as UEFI firmware would

// Exit codes of the loader's own failures, apart from any the probe uses.
#define LOADER_EXIT_PARAMS    0x70  // bad parameter block
#define LOADER_EXIT_TRAP      0x71  // an exception the loader does not answer

// Stacks at the loader's end, inside its file, so the loader occupies exactly its file.
#define LOADER_STACK_SIZE     0x400
#define LOADER_TRAP_STACK_SIZE 0x200
