// Cache and MMU control by processor family: the three entry points look the running core up
// by its main ID in cpu_family_table and run the routine that the first matching row names.
//
//   enable_caches   in: r4 = kernel_run_addr (caches_deferred clear)   may change r0-r3, r6, r9-r12
//   disable_caches                                                     may change r0-r3, r9, r12
//   clean_caches    in: r0 = start, r1 = end (exclusive), r4           may change r0-r3, r9-r12
// All three keep r4, r5, r7, r8, sp (clean_caches also r6), the mode and the interrupt masks,
// use no stack, and reach their table relative to the running code.

#include "cp15.h"

    .syntax unified
    .arm
    .object_arch armv5te

// One row of cpu_family_table: main ID value and mask, then one instruction per operation.
    .macro family_slot routine
    .ifc \routine, return
    mov     pc, lr
    .else
    b       \routine
    .endif
    .endm
    .macro family id, mask, enable, disable, clean
    .word   \id, \mask
    family_slot \enable
    family_slot \disable
    family_slot \clean
    .endm

    .section .text.startup.cache_enable, "ax", %progbits
    .globl enable_caches
    .type enable_caches, %function
enable_caches:
    mov     r3, #8                      // enable_slot
    b       cpu_family_dispatch
    .size enable_caches, . - enable_caches

    .section .text.startup.cache_dispatch, "ax", %progbits
// cpu_family_dispatch: r3 = slot offset. Runs the slot of the first row that matches MIDR; the
// routine returns straight to whoever called the entry point. Changes r1, r2, r9, r12.
    .globl cpu_family_dispatch
    .type cpu_family_dispatch, %function
cpu_family_dispatch:
    cp_read r9, MIDR
    adr     r12, cpu_family_table
1:  ldmia   r12, {r1, r2}               // cpu_id, cpu_id_mask
    eor     r1, r1, r9
    tst     r1, r2
    addeq   pc, r12, r3
    add     r12, r12, #20
    b       1b
    .size cpu_family_dispatch, . - cpu_family_dispatch

    .balign 4
    .globl cpu_family_table
cpu_family_table:
    //      cpu_id      mask        enable  disable clean
    family  0x00000000, 0x00000000, return, return, return
    .globl cpu_family_table_end
cpu_family_table_end:

    .section .text.startup.cache_disable, "ax", %progbits
    .globl disable_caches
    .type disable_caches, %function
disable_caches:
    mov     r3, #12                     // disable_slot
    b       cpu_family_dispatch
    .size disable_caches, . - disable_caches

    .section .text.startup.cache_clean, "ax", %progbits
    .globl clean_caches
    .type clean_caches, %function
clean_caches:
    mov     r11, r1                     // the dispatcher uses r1 and r2
    mov     r3, #16                     // clean_slot
    b       cpu_family_dispatch
    .size clean_caches, . - clean_caches
