// The start-up: from the boot loader's jump to the image's first byte (boot_entry), or from
// the UEFI stub after ExitBootServices (startup_uefi_entry), to the kernel's first instruction.
//
// Registers that live across the whole start-up (the boot hand-over):
//   r4  kernel_run_addr; bit 0 = caches_deferred (the address itself has bit 0 clear)
//   r7  machine_id
//   r8  param_block_addr
//   sp  the start-up's stack, 4 KiB below the heap window
//   SPSR of the current mode: entry_status, the processor status at entry
// The cache routines keep r4, r5, r7, r8 and sp (clean_caches also r6); C++ callees keep
// r4-r11.
//
// Nothing here reaches memory through an absolute address: the code finds its places through
// startup_offsets (distances from a fixed point) and startup_link_table (link addresses, whose
// difference to the running address is run_delta).

#include "korva/boot_handoff.h"
#include "korva/constants.h"
#include "korva/cp15.h"
#include "asm.h"

    .syntax unified
    .arm
    .object_arch armv5te

#define EARLY_CACHE_SLACK (0x100000 + SECTION_TABLE_SIZE - 8)
#define NO_SECTION_MAP 1                // never a ram_lo, which is a multiple of 256 KiB
#define KERNEL_CLEAR_ROOM (HEAP_WINDOW_SIZE + SECTION_TABLE_SIZE)
#define SEMIHOSTING_ENTER_SVC 0x17

// got_running delta ... got_linked delta: around a call before the fix-up into C++ code that
// reads through the global offset table (the device-tree library reads its stack guard
// through a slot that holds a link address until the fix-up): in between, the slots point at
// the running image; afterwards they hold their link values again. delta, a register that the
// call keeps (r4-r11), holds run_delta in between. Each changes r0-r3 and r12.
    .macro got_running delta
    bl      startup_run_delta
    mov     \delta, r0
    bl      got_adjust
    .endm
    .macro got_linked delta
    rsb     r0, \delta, #0
    bl      got_adjust
    .endm

// ---------------------------------------------------------------------------------------------
// Entry from a boot loader and the placement of the kernel. All of this may be overwritten by
// the unpacked kernel when that lies below fixup_and_unpack.

// boot_entry: reached through entry_branch, in ARM state with the MMU off, in any mode.
// In: r1 = machine_id, r2 = param_block_addr (a device tree or another parameter block).
    func    boot_entry, .text.startup.entry
    mrs     r5, cpsr                    // entry_status, until it goes into SPSR_svc
    bl      hyp_stub_setup              // changes r4 (and r7 in HYP) only
    mov     r7, r1                      // machine_id
    mov     r6, r2                      // param_block_addr; r8 is banked in FIQ mode, so
                                        // the value waits in r6 until the mode is SVC
    tst     r5, #3                      // user mode: ask the debugger/monitor for SVC
    moveq   r0, #SEMIHOSTING_ENTER_SVC
    svceq   0x123456

    mrs     r0, cpsr                    // SVC with IRQ and FIQ masked
    and     r1, r0, #PSR_MODE_MASK
    bic     r0, r0, #PSR_MODE_MASK
    orr     r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
    cmp     r1, #PSR_MODE_HYP
    bne     1f
    hyp_insns
    orr     r0, r0, #PSR_A_BIT          // leaving HYP: asynchronous aborts masked too
    msr     spsr_cxsf, r0
    adr     r1, 2f
    msr     elr_hyp, r1
    eret
    base_insns
1:  msr     cpsr_c, r0                  // mode, I, F and T; the A bit stays as it was
2:  msr     spsr_cxsf, r5               // entry_status, read again at the exit
    mov     r8, r6

    adr     r9, startup_offsets
    ldr     r0, [r9, #(stack_top_offset - startup_offsets)]
    add     sp, r9, r0

    // RAM start: the running address rounded down to 128 MiB, corrected from the device tree.
    got_running r6
    mov     r0, pc
    and     r0, r0, #0xF8000000         // mem_start_guess
    mov     r1, r8
    bl      mem_start_from_dt
    add     r4, r0, #KERNEL_RUN_OFFSET
    got_linked r6

    // Early cache decision: when the kernel's place lies above this code and close above the
    // zero data, the caches (and the translation table below the kernel) wait until the
    // image has reached its final place.
    adr     r0, boot_entry
    adr     r9, startup_offsets
    ldr     r1, [r9, #(early_cache_margin - startup_offsets)]
    add     r1, r9, r1                  // zero_data_end + 1 MiB + 16 KiB - 8
    cmp     r4, r0
    bls     3f
    cmp     r4, r1
    orrlo   r4, r4, #CACHES_DEFERRED
    movlo   r5, #NO_SECTION_MAP
    blo     placement_check
3:  mov     r10, #NO_SECTION_MAP
    bl      enable_caches
    mov     r5, r10                     // the map's ram_lo, or NO_SECTION_MAP
    endfunc boot_entry

// placement_check: does the kernel, unpacked at r4, spare what the start-up still needs?
// Also the re-entry point of the moved copy. In (from boot_entry): r5 = ram_lo of the section
// map that enable_caches built, or NO_SECTION_MAP (none, or caches deferred); the copy, which
// never moves again, enters with r5 undefined.
    func    placement_check, .text.startup.entry
    adr     r9, startup_offsets
    ldr     r0, [r9, #(stack_top_offset - startup_offsets)]
    add     sp, r9, r0
    ldr     r0, [r9, #(size_word_offset - startup_offsets)]
    add     r0, r9, r0
    bl      read_size_word              // r6 = unpacked size
    bic     r10, r4, #CACHES_DEFERRED   // the address itself
    // The size word is trusted nowhere before this: a kernel that would end past 4 GiB cannot
    // be unpacked, and its wrapped end would pass the overlap test below.
    adds    r0, r10, r6                 // the kernel's end
    bcs     size_out_of_range

    add     r1, sp, #KERNEL_CLEAR_ROOM  // wholly above the heap window and its table?
    cmp     r10, r1
    bhs     fixup_and_unpack
    ldr     r1, [r9, #(fixup_offset - startup_offsets)]
    add     r1, r9, r1                  // running fixup_and_unpack
    cmp     r0, r1                      // ends below what is still needed?
    bls     fixup_and_unpack
    // Otherwise move the image above the kernel.

// move_above_kernel: copy the image from placement_check on to just above where the kernel
// will end (or above the boot loader's tree and initrd, when they lie there), and restart
// there. In: r5 as placement_check has it, r6 = size, r9 = startup_offsets, r10 =
// kernel_run_addr.
    .globl move_above_kernel
move_above_kernel:
    add     r11, r10, r6
    adds    r11, r11, #MOVE_MARGIN
    bcs     size_out_of_range
    bic     r11, r11, #(MOVE_ALIGN - 1) // copy_dest above the kernel
    adr     r12, placement_check
    bic     r12, r12, #31               // copy_start
    add     r10, sp, #HEAP_WINDOW_SIZE
    sub     r10, r10, r12               // the moved image's extent, with its heap window

    // Loaders put the device tree and the initrd above the kernel: the copy keeps clear of
    // them.
    got_running r6                      // r6 = run_delta: the size is no longer needed
    mov     r0, r11
    mov     r1, r10
    mov     r2, r8
    bl      move_destination            // keeps r4-r11
    mov     r11, r0                     // copy_dest
    got_linked r6
    adr     r12, placement_check
    bic     r12, r12, #31               // copy_start again (got_linked changed r12)

    // The moved image, with its zero data, stack and heap window, [copy_dest, copy_dest +
    // stack top + HEAP_WINDOW_SIZE - copy_start), must end below 4 GiB. When the caches went
    // on at entry with a section map, the copy's code must also lie inside that map's window
    // [ram_lo, ram_lo + 256 MiB) (cut at 4 GiB), which the map alone makes executable on
    // ARMv6/v7 (everything else is execute-never there, and uncached everywhere): the jump into
    // code beyond it would take prefetch aborts for ever. Data past the window is only slower.
    // With the caches deferred the map is built after the move, around the copy's own code;
    // the protection-unit families and those without caches build none: for them the end of
    // the address space is the only bound.
    sub     r0, r10, #1
    adds    r0, r11, r0                 // the moved image's last byte
    bcs     size_out_of_range
    cmp     r5, #NO_SECTION_MAP
    beq     1f
    ldr     r0, [r9, #(code_end_offset - startup_offsets)]
    add     r0, r9, r0                  // running end of the code
    sub     r0, r0, r12
    sub     r0, r0, #1
    add     r0, r11, r0                 // the copy's last byte of code
    adds    r1, r5, #RAM_WINDOW_SIZE
    subcc   r1, r1, #1                  // the window's last byte
    mvncs   r1, #0                      // a window that reaches 4 GiB ends there
    cmp     r0, r1
    bhi     size_out_of_range
1:

    mrs     r0, spsr                    // entered in HYP: the stub's table moves with the copy
    and     r0, r0, #PSR_MODE_MASK
    cmp     r0, #PSR_MODE_HYP
    bne     1f
    ldr     r0, [r9, #(hyp_stub_table_offset - startup_offsets)]
    add     r0, r9, r0
    sub     r0, r0, r12
    add     r0, r0, r11
    bl      request_hyp_vector_base
1:
    ldr     r10, [r9, #(image_end_offset - startup_offsets)]
    add     r10, r9, r10                // running image end
    sub     r10, r10, r12
    add     r10, r10, #31
    bic     r10, r10, #31               // copy_len
    add     r11, r11, r10               // top of the destination
    add     r10, r12, r10               // top of the source
    // Top down, eight words a step: the destination lies above the source, so the overlap
    // is safe in this direction.
2:  ldmdb   r10!, {r0-r3, r5, r6, r9, lr}
    stmdb   r11!, {r0-r3, r5, r6, r9, lr}
    cmp     r10, r12
    bhi     2b

    sub     r6, r11, r12                // move_offset (clean_caches keeps r6)
    mov     r0, r11                     // the copy, and the places of its zero data and stack
    add     r1, sp, r6
    bl      clean_caches
    adr     r0, placement_check
    add     pc, r0, r6                  // continue in the copy

    // A size word that no placement can hold: halt before anything has been copied.
size_out_of_range:
    adr     r0, .Lsize_message
    bl      halt_with_message
.Lsize_message:
    .asciz  "unpacked kernel size out of range"
    .balign 4
    endfunc placement_check

// startup_run_delta: r0 = run_delta, the running address of startup_link_table minus its
// link address. Changes r0 and r1 only (callable from C++).
    func    startup_run_delta, .text.startup.entry
    adr_far r0, .Lrun_delta_table       // running startup_link_table
    ldr     r1, [r0]                    // table_link_addr
    sub     r0, r0, r1
    mov     pc, lr
    adr_far_offset .Lrun_delta_table, startup_link_table
    endfunc startup_run_delta

// got_adjust: add r0 to every global-offset-table slot. Changes r1-r3 and r12; no stack
// (callable from C++: the UEFI stub points the slots at the running image while it runs).
    func    got_adjust, .text.startup.entry
    adr_far r12, .Lgot_adjust_table     // running startup_link_table
    ldr     r1, [r12]
    sub     r1, r12, r1                 // run_delta
    ldr     r2, [r12, #(link_got_base - startup_link_table)]
    ldr     r3, [r12, #(link_got_limit - startup_link_table)]
    add     r2, r2, r1
    add     r3, r3, r1
2:  cmp     r2, r3
    ldrlo   r1, [r2]
    addlo   r1, r1, r0
    strlo   r1, [r2], #4
    blo     2b
    mov     pc, lr
    adr_far_offset .Lgot_adjust_table, startup_link_table
    endfunc got_adjust

// Distances from this fixed point to places the start-up must find before the fix-up, fixed
// when the image is linked.
    .balign 4
startup_offsets:
stack_top_offset:       .word startup_stack_top - startup_offsets
image_end_offset:       .word image_file_end - startup_offsets
early_cache_margin:     .word zero_data_end + EARLY_CACHE_SLACK - startup_offsets
size_word_offset:       .word unpacked_size_word - startup_offsets
fixup_offset:           .word fixup_and_unpack - startup_offsets
hyp_stub_table_offset:  .word hyp_stub_vector_table - startup_offsets
code_end_offset:        .word startup_code_end - startup_offsets

// ---------------------------------------------------------------------------------------------
// From here on: code used after the unpack, or still run at the old place during a self-move.

// fixup_and_unpack: the image is at its final place. Fix the global offset table, clear the
// zero data, turn deferred caches on, unpack, clean the kernel, caches off, enter the kernel.
// In: r4, r7, r8, sp, SPSR as above.
    func    fixup_and_unpack, .text.startup.fixup, align=32
    adr     r12, startup_link_table
    ldmia   r12, {r0-r3, r5}            // table, zero start, zero end, got base, got limit
    subs    r0, r12, r0                 // run_delta
    beq     2f
    add     r1, r1, r0
    add     r2, r2, r0
    add     r3, r3, r0
    add     r5, r5, r0
1:  cmp     r3, r5
    ldrlo   r6, [r3]
    addlo   r6, r6, r0
    strlo   r6, [r3], #4
    blo     1b
2:  mov     r3, #0                      // clear the zero data, four words a step; the
    mov     r5, #0                      // excess up to 16 bytes falls on the empty stack
    mov     r6, #0
    mov     r9, #0
3:  stmia   r1!, {r3, r5, r6, r9}
    cmp     r1, r2
    blo     3b

    tst     r4, #CACHES_DEFERRED
    bicne   r4, r4, #CACHES_DEFERRED
    blne    enable_caches

    mov     r0, r4                      // kernel_run_addr
    mov     r1, sp                      // heap_start: the heap window begins at the stack top
    add     r2, sp, #HEAP_WINDOW_SIZE   // heap_end
    mov     r3, r7                      // machine_id
    bl      unpack_payload

    adr_far r0, .Lsize_word
    bl      read_size_word
    mov     r0, r4
    add     r1, r4, r6
    bl      clean_caches
    bl      disable_caches

    mrs     r0, spsr
    and     r0, r0, #PSR_MODE_MASK
    cmp     r0, #PSR_MODE_HYP
    bne     hand_over_to_kernel
    // Entered in HYP: install the exit table through the stub (from SVC), then a hypercall
    // taken at its offset 0x14 enters the kernel in HYP mode. Already in HYP (UEFI road, HYP
    // MMU on), the first hypercall is taken at offset 0x08 of the installed exit table.
    adr_far r0, .Lexit_vectors
    bl      request_hyp_vector_base
    hyp_insns
    hvc     #0
    base_insns
5:  b       5b
    adr_far_offset .Lsize_word, unpacked_size_word
    adr_far_offset .Lexit_vectors, hyp_exit_vectors
    endfunc fixup_and_unpack

// read_size_word: r6 = the little-endian word at r0, read byte by byte (it is not word
// aligned). Changes r0, r1.
    func    read_size_word, .text.startup.fixup, local
    ldrb    r6, [r0]
    ldrb    r1, [r0, #1]
    orr     r6, r6, r1, lsl #8
    ldrb    r1, [r0, #2]
    orr     r6, r6, r1, lsl #16
    ldrb    r1, [r0, #3]
    orr     r6, r6, r1, lsl #24
    mov     pc, lr
    endfunc read_size_word

// Link addresses of the places the fix-up needs, in this order.
    .balign 4
    .globl startup_link_table
startup_link_table:
    .word startup_link_table            // table_link_addr
    .word zero_data_start
    .word zero_data_end
link_got_base:
    .word got_base
link_got_limit:
    .word got_limit
    .globl startup_link_table_end
startup_link_table_end:

// ---------------------------------------------------------------------------------------------
// The hand-over to the kernel and, behind the HYP-mode stub (hyp_stub.S), the UEFI hand-over
// entry.
    .section .text.startup.handover, "ax", %progbits

// hyp_exit_vectors: the HYP vector table through which the last hypercall enters the kernel.
    .balign 32
    .globl hyp_exit_vectors
hyp_exit_vectors:
    b       .                           // 0x00
    b       .                           // 0x04 undefined instruction
    b       hyp_mmu_off_and_jump        // 0x08 hypervisor call from HYP mode
    b       .                           // 0x0C prefetch abort
    b       .                           // 0x10 data abort
    b       hand_over_to_kernel         // 0x14 hypervisor call from a non-HYP mode
    b       .                           // 0x18 IRQ
    b       .                           // 0x1C FIQ

// hand_over_to_kernel: r0 = 0, r1 = machine_id, r2 = param_block_addr, jump to the kernel.
    func    hand_over_to_kernel, .text.startup.handover
    mov     r0, #0
    mov     r1, r7
    mov     r2, r8
    bx      r4
    endfunc hand_over_to_kernel

// hyp_mmu_off_and_jump: in HYP mode on the firmware's translation; HYP MMU and data cache off.
    func    hyp_mmu_off_and_jump, .text.startup.handover, local
    hyp_insns
    cp_read r0, HSCTLR
    bic     r0, r0, #(HSCTLR_M | HSCTLR_C)
    cp_write r0, HSCTLR
    isb
    base_insns
    b       hand_over_to_kernel
    endfunc hyp_mmu_off_and_jump

// startup_uefi_entry: called by the UEFI stub after ExitBootServices.
// In: r0 = kernel_run_addr, r1 = the new device tree, r2 = its size; the firmware's mode,
// MMU state (one-to-one where on) and interrupt masks. Never returns.
    func    startup_uefi_entry, .text.startup.uefi_entry
    mov     r4, r0                      // kernel_run_addr (caches_deferred clear)
    mov     r8, r1                      // param_block_addr
    mov     r5, r2                      // param_block_size: clean_caches keeps r5

    // Everything run once the data cache is off must be in memory: the tail of
    // fixup_and_unpack through the end of this entry.
    adr_far r0, .Lstretch_start
    adr_far r1, .Lstretch_end
    bl      clean_caches

    mrs     r0, cpsr
    msr     spsr_cxsf, r0               // entry_status
    and     r1, r0, #PSR_MODE_MASK
    cmp     r1, #PSR_MODE_HYP
    bne     4f
    hyp_insns
    cp_read r1, HSCTLR
    tst     r1, #HSCTLR_M
    beq     2f
    // HYP with the firmware's HYP translation on: stay in HYP on it; the exit table turns
    // the HYP MMU off on the way out. The cache routines' CP15 barriers, which run in HYP
    // here, depend on HSCTLR's barrier enable, whatever the firmware left in it.
    bic     r1, r1, #HSCTLR_TE
    orr     r1, r1, #HSCTLR_CP15BEN
    cp_write r1, HSCTLR
    adr_linked r1, hyp_exit_vectors
    cp_write r1, HVBAR
    isb
    b       5f
    // HYP with the HYP MMU off: install the stub and work in SVC, like the boot-loader road.
2:  mov     r6, r4
    bl      hyp_stub_setup
    mov     r4, r6
    mrs     r0, cpsr
    bic     r0, r0, #PSR_MODE_MASK
    orr     r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
    orr     r0, r0, #PSR_A_BIT
    msr     spsr_cxsf, r0
    adr     r1, 3f
    msr     elr_hyp, r1
    eret
    base_insns
3:  mov     r0, #PSR_MODE_HYP
    msr     spsr_cxsf, r0
    orr     r4, r4, #CACHES_DEFERRED
    b       5f
4:  cp_read r1, SCTLR                   // not HYP: mode and masks stay as the firmware left them
    tst     r1, #SCTLR_M
    orreq   r4, r4, #CACHES_DEFERRED

5:  mov     r0, r8                      // the whole device tree to memory
    add     r1, r8, r5
    bl      clean_caches

    adr_far sp, .Lstack_top, r0         // the stack top (second copy of the distance)
    mov     r7, #MACHINE_ID_UEFI
    b       fixup_and_unpack
    adr_far_offset .Lstack_top, startup_stack_top
    adr_far_offset .Lstretch_start, fixup_and_unpack
    adr_far_offset .Lstretch_end, startup_uefi_stretch_end
    endfunc startup_uefi_entry

// startup_clean_range: clean_caches for the UEFI stub, under the procedure call standard.
// In: r0 = start, r1 = end (exclusive), as clean_caches takes them. The stub calls it after
// ExitBootServices for each range it hands to the kernel that it (or the firmware, for it)
// wrote with the data cache on, so that the kernel reads them with its caches off: the data
// cache's lines of the range go to the point of coherency. caches_deferred is clear (r4 = 0).
// Keeps r4-r11 and sp (clean_caches changes r9-r12), uses 24 bytes of the caller's stack and
// reaches clean_caches by a branch: safe before the fix-up. It runs with the caches on only,
// so it lies outside the stretch that startup_uefi_entry cleans.
    func    startup_clean_range, .text.startup.uefi_clean
    push    {r4, r9, r10, r11, r12, lr} // an even count keeps sp 8-byte aligned
    mov     r4, #0                      // caches_deferred clear
    bl      clean_caches
    pop     {r4, r9, r10, r11, r12, pc}
    endfunc startup_clean_range
