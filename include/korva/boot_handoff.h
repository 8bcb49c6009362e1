// The register protocol that crosses the three hand-overs (boot loader to start-up, UEFI stub
// to start-up, start-up to kernel). It is a set of registers, never a record in memory; this
// header names them for the assembly and gives the bits and modes that the C++ side shares.
#pragma once

// Inside the start-up, from the mode change on:
//   r4  kernel_run_addr   where the kernel is unpacked and entered; bit 0 = caches_deferred
//   r7  machine_id        r1 from the boot loader; 0xFFFFFFFF on the UEFI road
//   r8  param_block_addr  r2 from the boot loader, or the tree that the UEFI stub built
//   SPSR of the current mode: entry_status (only its mode field is read later)
// At startup_uefi_entry: r0 = kernel_run_addr, r1 = param_block_addr, r2 = param_block_size.
// At the kernel: r0 = 0, r1 = machine_id, r2 = param_block_addr.

#define CACHES_DEFERRED     1u           // bit 0 of kernel_run_addr
#define MACHINE_ID_UEFI     0xFFFFFFFFu

#define PSR_MODE_MASK       0x1Fu
#define PSR_MODE_USR        0x10u
#define PSR_MODE_FIQ        0x11u
#define PSR_MODE_IRQ        0x12u
#define PSR_MODE_SVC        0x13u
#define PSR_MODE_ABT        0x17u
#define PSR_MODE_HYP        0x1Au
#define PSR_MODE_UND        0x1Bu
#define PSR_MODE_SYS        0x1Fu
#define PSR_T_BIT           0x20u
#define PSR_F_BIT           0x40u
#define PSR_I_BIT           0x80u
#define PSR_A_BIT           0x100u
