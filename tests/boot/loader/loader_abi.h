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
#define LOADER_OFF_ACTION     0x78  // what the loader does with the image (LOADER_ACTION_*)
#define LOADER_OFF_HYP_MMU_TABLE 0x7C  // with LOADER_FLAG_HYP_MMU: where the HYP map goes
#define LOADER_OFF_ARGS       0x80  // LOADER_MAX_ARGS words for the action
#define LOADER_MAX_ARGS       16
#define LOADER_PARAMS_END     0xC0

// Actions. ENTER: enter the image at the entry address (an exception return into the entry
// status). CLEAN: call the entry (the image's clean_caches) once per range of the arguments
// {count, then count x {start, end, r4}}, from SVC mode, with known values in r5-r8; a
// debugger watches the calls (loader_call_returned is where each comes back). HYP_STUB: the
// entry is the image's hyp_stub_setup and argument 0 the address its vector table has; the
// loader, started in HYP, exercises the stub and reports (see loader.cpp).
#define LOADER_ACTION_ENTER   0
#define LOADER_ACTION_CLEAN   1
#define LOADER_ACTION_HYP_STUB 2
#define LOADER_MAX_RANGES     4
#define LOADER_HYP_MARK       0x7AB1E5  // r0 from the loader's own HYP vector table

#define LOADER_MAGIC          0x52444C4B  // "KLDR"
#define LOADER_VERSION        1

#define LOADER_FLAG_ANNOUNCE  0x1  // print a KORVA-LOADER line before entering the image
#define LOADER_FLAG_MMU       0x2  // enter with an identity-mapped MMU and the caches on
                                   // (v7 cores with a VMSA), as UEFI firmware would
#define LOADER_FLAG_HYP_MMU   0x4  // enter in HYP with a one-to-one HYP translation (long
                                   // descriptors), the HYP MMU and caches on
#define LOADER_FLAG_ALIGN     0x8  // enter with alignment checking on (SCTLR.A, not in
                                   // HYP): any unaligned access faults, as ARMv7 cores fault
                                   // them with the MMU off, whatever SCTLR.A says

// Exit codes of the loader's own failures, apart from any the probe uses.
#define LOADER_EXIT_PARAMS    0x70  // bad parameter block
#define LOADER_EXIT_TRAP      0x71  // an exception the loader does not answer

// Stacks at the loader's end, inside its file, so the loader occupies exactly its file.
#define LOADER_STACK_SIZE     0x400
#define LOADER_TRAP_STACK_SIZE 0x200
