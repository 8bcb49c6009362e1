// The HYP-mode stub. A core entered in HYP mode leaves it for SVC once hyp_stub_setup has put
// HYP's configuration in a neutral state and installed hyp_stub_vector_table; from SVC, two
// hypercalls (an HVC with immediate 0, r0 = number, r1 = argument) reach HYP mode again:
//   HYPCALL_SET_VECTOR_BASE  HVBAR = r1; returns r0 = 0
//   HYPCALL_JUMP             continues at r1 in HYP mode
//   any other number         returns r0 = HYP_STUB_BAD_CALL
// The start-up makes them through request_hyp_vector_base and request_hyp_jump: to move the
// table with a self-moved image, and to install its exit table (entry.S) before the kernel.
//
// The stub uses no stack and no memory besides its code, and finds its table relative to the
// running code. Its two sections lie in the stretch that startup_uefi_entry cleans before the
// data cache goes off (image.ld): the requests directly behind the hand-over, then the stub
// proper, which begins with its 32-byte aligned table.

#include "korva/boot_handoff.h"
#include "korva/cp15.h"
#include "asm.h"

    .syntax unified
    .arm
    .object_arch armv5te

#define HYPCALL_SET_VECTOR_BASE 0
#define HYPCALL_JUMP            1
#define HYP_STUB_BAD_CALL_VALUE 0x0BADCA11

// request_hyp_vector_base: r0 = new HYP vector base. Returns r0 = 0, r1 = the address.
    func    request_hyp_vector_base, .text.startup.hyp_call
    mov     r1, r0
    mov     r0, #HYPCALL_SET_VECTOR_BASE
    hyp_insns
    hvc     #0
    base_insns
    mov     pc, lr
    endfunc request_hyp_vector_base

// request_hyp_jump: r0 = target, which then runs in HYP mode (an exception return from it
// comes back after the hypercall).
    func    request_hyp_jump, .text.startup.hyp_call
    mov     r1, r0
    mov     r0, #HYPCALL_JUMP
    hyp_insns
    hvc     #0
    base_insns
    mov     pc, lr
    endfunc request_hyp_jump

// hyp_stub_vector_table: only a hypercall from SVC mode (offset 0x14) is served.
    .section .text.startup.hyp_stub, "ax", %progbits
    .balign 32
    .globl hyp_stub_vector_table
hyp_stub_vector_table:
    b       .
    b       .
    b       .
    b       .
    b       .
    b       hyp_stub_service
    b       .
    b       .
    .globl HYP_STUB_BAD_CALL
HYP_STUB_BAD_CALL:
    .word   HYP_STUB_BAD_CALL_VALUE

// hyp_stub_service: in HYP mode; r0 = hypercall number, r1 = its argument. Uses r0, r1 only.
    func    hyp_stub_service, .text.startup.hyp_stub, local
    hyp_insns
    cmp     r0, #HYPCALL_SET_VECTOR_BASE
    bne     1f
    cp_write r1, HVBAR                  // r0 is already 0
    eret
1:  cmp     r0, #HYPCALL_JUMP
    bxeq    r1
    ldr     r0, HYP_STUB_BAD_CALL
    eret
    base_insns
    endfunc hyp_stub_service

// hyp_stub_setup: outside HYP mode returns at once; in HYP mode puts HYP's configuration in a
// neutral state and installs the stub. Changes r4, and r7 in HYP mode; returns in its mode.
    func    hyp_stub_setup, .text.startup.hyp_stub
    mrs     r4, cpsr
    and     r4, r4, #PSR_MODE_MASK
    cmp     r4, #PSR_MODE_HYP
    movne   pc, lr
    hyp_insns
    adr     r4, hyp_stub_vector_table
    cp_write r4, HVBAR
    mov     r4, #0
    cp_write r4, HCR                    // no traps, no virtualisation features
    cp_write r4, HCPTR
    cp_write r4, HSTR
    cp_write r4, HSCTLR                 // HYP MMU and caches off
    cp_read r4, HDCR
    and     r4, r4, #HDCR_HPMN          // keep the counters left to the other modes
    cp_write r4, HDCR
    cp_read r4, SCTLR
    orr     r4, r4, #SCTLR_CP15BEN      // CP15 barriers enabled
    bic     r4, r4, #(SCTLR_ITD | SCTLR_SED) // IT and SETEND usable
    bic     r4, r4, #(SCTLR_WXN | SCTLR_UWXN) // no write-implies-execute-never
    cp_write r4, SCTLR
    cp_read r4, MIDR                    // the other modes read the real IDs
    cp_write r4, VPIDR
    cp_read r4, MPIDR
    cp_write r4, VMPIDR
    cp_read r4, ID_PFR1
    tst     r4, #ID_PFR1_GIC            // GIC system-register interface?
    beq     1f
    cp_read r4, ICC_HSRE
    orr     r4, r4, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE) // for the other modes too
    cp_write r4, ICC_HSRE
    isb
    cp_read r4, ICC_HSRE
    tst     r4, #ICC_HSRE_SRE           // took: the GIC's HYP control to its reset state
    beq     1f
    mov     r7, #0
    cp_write r7, ICH_HCR
1:  mov     pc, lr
    base_insns
    endfunc hyp_stub_setup
