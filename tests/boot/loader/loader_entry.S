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

// --- calls into the image for the actions other than entering it ------------------------------
    .section .text.loader_calls, "ax"
    .balign 4
call_saved_sp:
    .word   0

// loader_call_range(entry, start, end, r4): calls entry (the image's clean_caches) with r0 =
// start, r1 = end, r4 as given and known values in r5-r8; a debugger compares the registers at
// loader_call_returned with those at the entry. The loader's own sp is kept in memory, so the
// call may change any register.
    .global loader_call_range
    .type   loader_call_range, %function
loader_call_range:
    push    {r4-r11, lr}
    adr     r12, call_saved_sp
    str     sp, [r12]
    mov     r12, r0
    mov     r0, r1
    mov     r1, r2
    mov     r4, r3
    ldr     r5, =0x55555555
    ldr     r6, =0x66666666
    ldr     r7, =0x77777777
    ldr     r8, =0x88888888
    adr     lr, loader_call_returned
    mov     pc, r12
    .global loader_call_returned
loader_call_returned:
    adr     r12, call_saved_sp
    ldr     sp, [r12]
    pop     {r4-r11, pc}
    .size   loader_call_range, . - loader_call_range

// loader_call_saving(entry): calls entry keeping r4-r11 (hyp_stub_setup changes r4 and r7).
    .global loader_call_saving
    .type   loader_call_saving, %function
loader_call_saving:
    push    {r4-r11, lr}
    blx     r0
    pop     {r4-r11, pc}
    .size   loader_call_saving, . - loader_call_saving

// loader_call_keeps_r0_r3(entry) -> 1 when entry gave r0-r3 back as they were.
    .global loader_call_keeps_r0_r3
    .type   loader_call_keeps_r0_r3, %function
loader_call_keeps_r0_r3:
    push    {r4-r11, lr}
    mov     r12, r0
    ldr     r0, =0x10101010
    ldr     r1, =0x21212121
    ldr     r2, =0x32323232
    ldr     r3, =0x43434343
    blx     r12
    ldr     r12, =0x10101010
    cmp     r0, r12
    ldreq   r12, =0x21212121
    cmpeq   r1, r12
    ldreq   r12, =0x32323232
    cmpeq   r2, r12
    ldreq   r12, =0x43434343
    cmpeq   r3, r12
    moveq   r0, #1
    movne   r0, #0
    pop     {r4-r11, pc}
    .size   loader_call_keeps_r0_r3, . - loader_call_keeps_r0_r3
    .ltorg

// Only reached on cores with the virtualisation extension.
    .arch   armv7-a
    .arch_extension virt

// loader_drop_to_svc(): from HYP to SVC (I, F and A masked), on the same stack.
    .global loader_drop_to_svc
    .type   loader_drop_to_svc, %function
loader_drop_to_svc:
    mov     r2, sp
    mov     r3, lr
    mrs     r0, cpsr
    bic     r0, r0, #0x1F
    orr     r0, r0, #0x1C0
    orr     r0, r0, #MODE_SVC
    msr     spsr_cxsf, r0
    adr     r1, 1f
    msr     elr_hyp, r1
    eret
1:  mov     sp, r2
    bx      r3
    .size   loader_drop_to_svc, . - loader_drop_to_svc

// loader_hvc(r0, r1, out) -> r0 after a hypercall with immediate 0 issued with these r0 and r1
// and known values in r2-r12 and the flags. out[0] = r1 after it, out[1] = 1 when r2-r12 and
// the flags came back as they were, out[2] = CPSR after it.
    .global loader_hvc
    .type   loader_hvc, %function
loader_hvc:
    push    {r4-r11, lr}
    push    {r2}
    mov     r2, #0x200
    mov     r3, #0x300
    mov     r4, #0x400
    mov     r5, #0x500
    mov     r6, #0x600
    mov     r7, #0x700
    mov     r8, #0x800
    mov     r9, #0x900
    mov     r10, #0xA00
    mov     r11, #0xB00
    mov     r12, #0xC00
    msr     cpsr_f, #0x90000000
    hvc     #0
    mrs     lr, cpsr
    cmp     r2, #0x200
    cmpeq   r3, #0x300
    cmpeq   r4, #0x400
    cmpeq   r5, #0x500
    cmpeq   r6, #0x600
    cmpeq   r7, #0x700
    cmpeq   r8, #0x800
    cmpeq   r9, #0x900
    cmpeq   r10, #0xA00
    cmpeq   r11, #0xB00
    cmpeq   r12, #0xC00
    moveq   r2, #1
    movne   r2, #0
    and     r3, lr, #0xF0000000
    cmp     r3, #0x90000000
    movne   r2, #0
    pop     {r3}
    str     r1, [r3]
    str     r2, [r3, #4]
    str     lr, [r3, #8]
    pop     {r4-r11, pc}
    .size   loader_hvc, . - loader_hvc

// The target of a HYPCALL_JUMP: r0 = CPSR and r1 = HVBAR as it runs, then back after the call.
    .global loader_hyp_target
    .type   loader_hyp_target, %function
loader_hyp_target:
    mrs     r0, cpsr
    mrc     p15, 4, r1, c12, c0, 0
    eret
    .size   loader_hyp_target, . - loader_hyp_target

// A HYP vector table of the loader's own: a hypercall from SVC answers r0 = LOADER_HYP_MARK
// and r1 = HVBAR.
    .balign 32
    .global loader_hyp_table
loader_hyp_table:
    b       .
    b       .
    b       .
    b       .
    b       .
    b       loader_hyp_table_call
    b       .
    b       .
loader_hyp_table_call:
    mrc     p15, 4, r1, c12, c0, 0
    ldr     r0, =LOADER_HYP_MARK
    eret
    .ltorg
    .arch   armv5te
