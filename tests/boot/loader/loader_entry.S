// The stand-in boot loader: QEMU starts it at its first byte (-device loader,...,cpu-num=0).
// It reads its parameter block, fills the memory patterns, installs its vectors, and enters
// the image with r0, r1, r2 and the entry status that the block gives. Its vectors stay in
// place for the image: the SVC vector answers the semihosting call 0x17 (enter SVC) and passes
// every other semihosting call from user mode on to QEMU; the others report the exception.
#include "loader_abi.h"

#define MODE_HYP 0x1A
#define MODE_SVC 0x13
#define MODE_ABT 0x17
#define MODE_UND 0x1B
#define MODE_IRQ 0x12
#define MODE_FIQ 0x11
#define MASK_IF  0xC0

    .syntax unified
    .arm

    .section .text.loader_vectors, "ax"
    .global loader_vectors
loader_vectors:
    b       loader_reset            // 0x00 reset: QEMU starts the loader here
    b       trap_undef              // 0x04
    b       loader_svc              // 0x08
    b       trap_pabort             // 0x0C
    b       trap_dabort             // 0x10
    b       trap_reserved           // 0x14
    b       trap_irq                // 0x18
    b       trap_fiq                // 0x1C

    // The parameter block, patched by loader_image.py; zero here, which the loader refuses.
    .space  LOADER_PARAMS_END - LOADER_OFF_PARAMS

// In: whatever reset left: SVC (HYP on a core with the virtualisation extension, when QEMU
// starts it at its highest level). Out: never returns.
loader_reset:
    adr     r4, loader_vectors      // running base
    mrs     r5, cpsr                // the mode the loader was started in
    ldr     r7, stack_top
    add     r7, r4, r7
    ldr     r8, trap_stack_top
    add     r8, r4, r8
    and     r6, r5, #0x1F
    cmp     r6, #MODE_HYP
    bne     1f
    // HYP: the banked-register moves reach the other modes' stack pointers. Only reached in
    // HYP mode, so only on cores with the virtualisation extension.
    .arch   armv7-a
    .arch_extension virt
    msr     sp_svc, r7
    msr     sp_abt, r8
    msr     sp_und, r8
    msr     sp_irq, r8
    msr     sp_fiq, r8
    mov     sp, r7
    .arch   armv5te
    b       2f
1:  msr     cpsr_c, #(MASK_IF | MODE_ABT)
    mov     sp, r8
    msr     cpsr_c, #(MASK_IF | MODE_UND)
    mov     sp, r8
    msr     cpsr_c, #(MASK_IF | MODE_IRQ)
    mov     sp, r8
    msr     cpsr_c, #(MASK_IF | MODE_FIQ)
    mov     sp, r8
    msr     cpsr_c, #(MASK_IF | MODE_SVC)
    mov     sp, r7
2:  mov     r0, r4
    mov     r1, r5
    bl      loader_main             // r0 = the parameter block; returns only when it is sound
    ldr     r7, [r0, #(LOADER_OFF_ENTRY - LOADER_OFF_PARAMS)]
    ldr     r6, [r0, #(LOADER_OFF_PSR - LOADER_OFF_PARAMS)]
    ldr     r2, [r0, #(LOADER_OFF_R2 - LOADER_OFF_PARAMS)]
    ldr     r1, [r0, #(LOADER_OFF_R1 - LOADER_OFF_PARAMS)]
    ldr     r0, [r0, #(LOADER_OFF_R0 - LOADER_OFF_PARAMS)]
    mrs     r3, cpsr
    and     r3, r3, #0x1F
    cmp     r3, #MODE_HYP
    beq     3f
    msr     spsr_cxsf, r6           // from a PL1 mode: an exception return into the image
    mov     lr, r7
    movs    pc, lr
    .arch   armv7-a
    .arch_extension virt
3:  msr     elr_hyp, r7             // from HYP: to HYP or any lower mode
    msr     spsr_cxsf, r6           // HYP's own SPSR (the banked form is refused in HYP)
    eret
    .arch   armv5te

stack_top:
    .word   loader_stack_top
trap_stack_top:
    .word   loader_trap_stack_top

// SVC vector, in SVC mode with lr = the return address and SPSR = the caller's status.
// Only semihosting calls (svc 0x123456 in ARM state) are answered:
//   r0 = 0x17 (enter SVC): returns to the caller in SVC mode, IRQ and FIQ masked, r0 = 0,
//     with SVC's stack pointer (the caller sets its own), other registers unchanged.
//   anything else: issued again from SVC mode, where QEMU answers it; back to the caller's
//     mode with QEMU's answer in r0.
loader_svc:
    push    {r2, r3}
    mrs     r2, spsr
    tst     r2, #0x20               // a Thumb caller is not expected
    bne     4f
    ldr     r2, [lr, #-4]
    bic     r2, r2, #0xFF000000
    ldr     r3, semihosting_svc
    cmp     r2, r3
    bne     4f
    cmp     r0, #0x17
    beq     5f
    pop     {r2, r3}
    svc     0x123456
    movs    pc, lr
5:  pop     {r2, r3}
    msr     cpsr_c, #(MASK_IF | MODE_SVC)
    mov     r0, #0
    mov     pc, lr
4:  pop     {r2, r3}
    mov     r0, #2
    b       trap_common

semihosting_svc:
    .word   0x123456

trap_undef:    mov r0, #1
               b   trap_common
trap_pabort:   mov r0, #3
               b   trap_common
trap_dabort:   mov r0, #4
               b   trap_common
trap_reserved: mov r0, #5
               b   trap_common
trap_irq:      mov r0, #6
               b   trap_common
trap_fiq:      mov r0, #7
// r0 = the vector's number; reports and exits (loader_trap never returns).
trap_common:
    mov     r1, lr
    mrs     r2, spsr
    bl      loader_trap
6:  b       6b

// The stacks, inside the file: the loader occupies exactly the bytes of its file.
    .section .loader_stacks, "a"
    .balign 8
    .space  LOADER_STACK_SIZE
    .global loader_stack_top
loader_stack_top:
    .space  LOADER_TRAP_STACK_SIZE
    .global loader_trap_stack_top
loader_trap_stack_top:
