// Cache and MMU control by processor family: the three entry points look the running core up
// by its main ID in cpu_family_table and run the routine that the first matching row names.
//
//   enable_caches   in: r4 = kernel_run_addr (caches_deferred clear)   may change r0-r3, r6, r9-r12
//                   out: r10 = ram_lo when it built a section map, else as it came in
//   disable_caches                                                     may change r0-r3, r9, r12
//   clean_caches    in: r0 = start, r1 = end (exclusive), r4           may change r0-r3, r9-r12
// All three keep r4 (with caches_deferred), r5, r7, r8, sp (clean_caches also r6), the mode and
// the interrupt masks; they use no stack and no memory but the section table, and reach their
// table relative to the running code. In HYP mode they act on the non-HYP registers.
//
// On MMU cores the enable routines write a flat map of 1 MiB sections into the 16 KiB-aligned
// block below kernel_run_addr: the 256 MiB from just below the kernel and the running code
// cacheable, everything else not. Protection-unit cores make one 4 GiB region cacheable.
//
// QEMU models no caches, so a missing clean or invalidate here passes every boot test: these
// sequences are guarded by review and by the inspection test of their coprocessor operations.

#include "korva/boot_handoff.h"
#include "korva/constants.h"
#include "korva/cp15.h"
#include "asm.h"

    .syntax unified
    .arm
    .object_arch armv5te

// One row of cpu_family_table: main ID value and mask, then one instruction per operation,
// a branch to the family's routine or a plain return. The first row sets the layout that the
// entry points and the dispatcher use: FAMILY_ENABLE_SLOT, FAMILY_DISABLE_SLOT and
// FAMILY_CLEAN_SLOT (offsets in a row) and FAMILY_ROW_SIZE.
    .macro family_slot routine
    .ifc \routine, return
    mov     pc, lr
    .else
    b       \routine
    .endif
    .endm
    .macro family id, mask, enable, disable, clean
.Lrow\@:
    .word   \id, \mask
.Lenable\@:
    family_slot \enable
.Ldisable\@:
    family_slot \disable
.Lclean\@:
    family_slot \clean
    .ifndef FAMILY_ROW_SIZE
    .set    FAMILY_ENABLE_SLOT, .Lenable\@ - .Lrow\@
    .set    FAMILY_DISABLE_SLOT, .Ldisable\@ - .Lrow\@
    .set    FAMILY_CLEAN_SLOT, .Lclean\@ - .Lrow\@
    .set    FAMILY_ROW_SIZE, . - .Lrow\@
    .endif
    .endm

// First-level section descriptors.
#define SECTION_TYPE      0x2           // a section
#define SECTION_B         0x4           // bufferable
#define SECTION_C         0x8           // cacheable
#define SECTION_BIT4      0x10          // execute-never on ARMv6/v7; must be one before
#define SECTION_AP_RW     0xC00         // read and write at every privilege level
#define SECTION_UNCACHED  (SECTION_AP_RW | SECTION_BIT4 | SECTION_TYPE)
// The low bits of cached sections (ram_section_attrs): with bit 4, and without it for ARMv7.
#define RAM_SECTION_V4    (SECTION_BIT4 | SECTION_C | SECTION_B | SECTION_TYPE)
#define RAM_SECTION_V7    (SECTION_C | SECTION_B | SECTION_TYPE)

// ---------------------------------------------------------------------------------------------

    func    enable_caches, .text.startup.cache_enable
    mov     r3, #FAMILY_ENABLE_SLOT
    b       cpu_family_dispatch
    endfunc enable_caches

// build_identity_map: the section table for r4 = kernel_run_addr with r6 = the low bits of
// cacheable sections. Out: r3 = table, r10 = ram_lo. Changes r0-r3, r9, r10. Nothing else
// behind enable_caches writes r10: the self-move learns from it whether, and where, a map
// limits what can run (the window checked before the move).
// The cached window is [ram_lo, ram_lo + 256 MiB), cut off at 4 GiB; ram_lo is the table's
// address rounded down to 256 KiB.
    func    build_identity_map, .text.startup.cache_enable
    sub     r3, r4, #SECTION_TABLE_SIZE
    mov     r3, r3, lsr #14
    mov     r3, r3, lsl #14             // table: the 16 KiB block below the kernel
    mov     r10, r3, lsr #18
    mov     r10, r10, lsl #18           // ram_lo
    orr     r1, r6, #SECTION_AP_RW      // cacheable descriptor bits
    mov     r9, #(SECTION_UNCACHED & 0xF00)
    orr     r9, r9, #(SECTION_UNCACHED & 0xFF)
    mov     r2, #0                      // section base
1:  subs    r0, r2, r10                 // in [ram_lo, ram_lo + 256 MiB)? A base below
    movcc   r0, #RAM_WINDOW_SIZE        // ram_lo is out, so the window never wraps past
    cmp     r0, #RAM_WINDOW_SIZE        // 4 GiB round to address 0.
    orrlo   r0, r2, r1
    orrhs   r0, r2, r9
    str     r0, [r3, r2, lsr #18]
    adds    r2, r2, #0x100000
    bcc     1b                          // all 4096 entries, ascending
    // The running code's section and the one above it, last, so they override the above.
    // Everything that runs with the MMU on lies at or above placement_check (where an enable
    // at entry returns to) and within 1 MiB of it, so its section is the one taken: the pc
    // here could lie a megabyte above the caller's code, which would then run from a section
    // outside the window, uncached, or on the cores with execute-never not at all.
    orr     r1, r1, #SECTION_B
    adr_far r2, .Lplacement_check       // running placement_check
    mov     r2, r2, lsr #20
    mov     r2, r2, lsl #20
    orr     r0, r2, r1
    str     r0, [r3, r2, lsr #18]
    adds    r2, r2, #0x100000           // none above the last megabyte
    orrcc   r0, r2, r1
    strcc   r0, [r3, r2, lsr #18]
    mov     pc, lr
    adr_far_offset .Lplacement_check, placement_check
    endfunc build_identity_map

// mmu_v4_enable: MMU with the section table, caches and write buffer.
    func    mmu_v4_enable, .text.startup.cache_enable
    mov     r12, lr
    mov     r6, #RAM_SECTION_V4
    bl      build_identity_map
    mov     r0, #0
    cp_write r0, CP15_DSB               // drain the write buffer
    cp_write r0, TLBIALL
    cp_read r0, SCTLR
    orr     r0, r0, #(SCTLR_I | SCTLR_RR)
    orr     r0, r0, #(SCTLR_P | SCTLR_D)
    bl      mmu_turn_on
    mov     r0, #0
    cp_write r0, TLBIALL
    mov     pc, r12
    endfunc mmu_v4_enable

// mmu_v6_enable: no alignment checks, the unaligned access model, then as mmu_v4_enable.
    func    mmu_v6_enable, .text.startup.cache_enable
    cp_read r0, SCTLR
    bic     r0, r0, #SCTLR_A
    orr     r0, r0, #SCTLR_U
    cp_write r0, SCTLR
    b       mmu_v4_enable
    endfunc mmu_v6_enable

    func    faraday526_enable, .text.startup.cache_enable
    mov     r12, lr
    mov     r6, #RAM_SECTION_V4
    bl      build_identity_map
    mov     r0, #0
    cp_write r0, INV_IDCACHE
    cp_write r0, CP15_DSB
    cp_write r0, TLBIALL
    cp_read r0, SCTLR
    orr     r0, r0, #SCTLR_I
    bl      mmu_turn_on
    mov     r0, #0
    cp_write r0, TLBIALL
    mov     pc, r12
    endfunc faraday526_enable

// mmu_turn_on: r0 = control value so far, r3 = table. The write of the control register, its
// read-back and the return lie in one 32-byte block, and the return address depends on the
// read-back, so nothing runs before the new translation is in force.
    func    mmu_turn_on, .text.startup.cache_enable, align=32
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    cp_write r3, TTBR0
    mov     r1, #DACR_ALL_MANAGER
    cp_write r1, DACR
    .globl mmu_turn_on_write
mmu_turn_on_write:
    cp_write r0, SCTLR
    cp_read r0, SCTLR
    .globl mmu_turn_on_return
mmu_turn_on_return:
    sub     pc, lr, r0, lsr #32         // lr - 0
    endfunc mmu_turn_on

// mmu_v7_enable: caches on; with an MMU (VMSA) also the section table and the MMU.
    func    mmu_v7_enable, .text.startup.cache_enable
    v7_insns
    cp_read r0, SCTLR
    tst     r0, #SCTLR_CP15BEN          // the CP15 barriers below depend on it
    bne     1f
    orr     r0, r0, #SCTLR_CP15BEN
    cp_write r0, SCTLR
    isb
1:  mov     r12, lr
    cp_read r11, ID_MMFR0
    ands    r11, r11, #ID_MMFR0_VMSA
    movne   r6, #RAM_SECTION_V7
    blne    build_identity_map
    mov     r0, #0
    cp_write r0, CP15_DSB
    cmp     r11, #0
    beq     2f
    cp_write r0, TLBIALL
2:  cp_read r0, SCTLR
    bic     r0, r0, #SCTLR_TRE
    orr     r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_CP15BEN | SCTLR_P)
    orr     r0, r0, #(SCTLR_I | SCTLR_RR)
    bic     r0, r0, #SCTLR_A
    orr     r0, r0, #SCTLR_U
    cmp     r11, #0
    beq     3f
    orr     r0, r0, #SCTLR_M
    cp_read r1, TTBCR
    bic     r1, r1, #TTBCR_EAE          // short descriptors
    bic     r1, r1, #(TTBCR_PD0 | TTBCR_N) // walks on TTBR0, no table split
    cp_write r3, TTBR0
    mov     r2, #DACR_D0_CLIENT
    cp_write r2, DACR
    cp_write r1, TTBCR
3:  cp_write r0, CP15_ISB
    cp_write r0, SCTLR
    cp_read r0, SCTLR
    mov     r0, #0
    cp_write r0, CP15_ISB
    mov     pc, r12
    base_insns
    endfunc mmu_v7_enable

// mpu_split_enable: region 7 over all 4 GiB, cacheable, bufferable, full access, separate
// instruction and data regions.
    func    mpu_split_enable, .text.startup.cache_enable
    mov     r0, #MPU_REGION_ALL
    cp_write r0, MPU_REGION7_D
    cp_write r0, MPU_REGION7_I
    mov     r0, #MPU_REGION7_BIT
    cp_write r0, MPU_DCACHEABLE
    cp_write r0, MPU_ICACHEABLE
    cp_write r0, MPU_DBUFFERABLE
    mov     r0, #MPU_REGION7_FULL
    cp_write r0, MPU_IACCESS
    cp_write r0, MPU_DACCESS
    mov     r0, #0
    cp_write r0, CP15_DSB
    cp_write r0, ICIALLU
    cp_write r0, INV_DCACHE
    cp_read r0, SCTLR
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_D)
    orr     r0, r0, #SCTLR_I
    cp_write r0, SCTLR
    mov     r0, #0
    cp_write r0, ICIALLU
    cp_write r0, INV_DCACHE
    mov     pc, lr
    endfunc mpu_split_enable

// mpu_unified_enable: the same with one unified region set.
    func    mpu_unified_enable, .text.startup.cache_enable
    mov     r0, #MPU_REGION_ALL
    cp_write r0, MPU_REGION7_D
    mov     r0, #MPU_REGION7_BIT
    cp_write r0, MPU_DCACHEABLE
    cp_write r0, MPU_DBUFFERABLE
    mov     r0, #MPU_REGION7_FULL
    cp_write r0, MPU_DACCESS
    mov     r0, #0
    cp_write r0, INV_UCACHE
    cp_read r0, SCTLR
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    cp_write r0, SCTLR
    mov     r0, #0
    cp_write r0, INV_UCACHE
    mov     pc, lr
    endfunc mpu_unified_enable

// ---------------------------------------------------------------------------------------------

// cpu_family_dispatch: r3 = slot offset. Runs the slot of the first row that matches MIDR; the
// routine returns straight to whoever called the entry point. Out: r9 = MIDR. Changes r1, r2,
// r12.
    func    cpu_family_dispatch, .text.startup.cache_dispatch
    cp_read r9, MIDR
    adr     r12, cpu_family_table
1:  ldmia   r12, {r1, r2}               // cpu_id, cpu_id_mask
    eor     r1, r1, r9
    tst     r1, r2
    addeq   pc, r12, r3
    add     r12, r12, #FAMILY_ROW_SIZE
    b       1b
    endfunc cpu_family_dispatch

// Main ID fields: implementer 31:24, variant 23:20, architecture 19:16, part 15:4, revision 3:0.
    .balign 4
    .globl cpu_family_table
cpu_family_table:
    //      cpu_id      mask        enable              disable             clean
    // ARM, part 0x0xx: the oldest ID format (ARM6 generation)
    family  0x41000000, 0xFF00F000, return,             return,             return
    // ARM, variant 0, architecture 0-7, part 0x700-0x71F: ARM7 in the old ID format
    family  0x41007000, 0xFFF8FE00, return,             return,             return
    // ARM, variant 8, architecture 0, part 0x72x: ARM720T
    family  0x41807200, 0xFFFFFF00, mmu_v4_enable,      mmu_v4_disable,     return
    // ARM, part 0x74x: ARM740T (protection unit, unified cache)
    family  0x41007400, 0xFF00FF00, mpu_unified_enable, mpu_unified_disable, mpu_unified_clean
    // ARM, part 0x94x: ARM940T, ARM946E-S (protection unit, separate caches)
    family  0x41009400, 0xFF00FF00, mpu_split_enable,   mpu_split_disable,  mpu_split_clean
    // ARM, ARMv5TEJ, part 0x926: ARM926EJ-S (before row 16, which matches it too)
    family  0x41069260, 0xFF0FFFF0, mmu_v4_enable,      mmu_v4_disable,     mmu_v5tej_clean
    // any implementer, part 0x7xx: the other ARM7-class cores
    family  0x00007000, 0x0000F000, return,             return,             return
    // DEC, variant 0, ARMv4, part 0xA10 or 0xA11: SA-110, SA-1100
    family  0x4401A100, 0xFFFFFFE0, mmu_v4_enable,      mmu_v4_disable,     mmu_v4_clean
    // Intel, variant 0, ARMv4, part 0xB11: SA-1110
    family  0x6901B110, 0xFFFFFFF0, mmu_v4_enable,      mmu_v4_disable,     mmu_v4_clean
    // Marvell, variant 0, ARMv5TE, part 0x69x
    family  0x56056900, 0xFFFFFF00, mmu_v4_enable,      mmu_v4_disable,     mmu_v4_clean
    // Marvell, variant 1, ARMv5TE, part 0x8xx
    family  0x56158000, 0xFFFFF000, mmu_v4_enable,      mmu_v4_disable,     mmu_v5tej_clean
    // Marvell, ARMv5TE: the other Marvell cores of that architecture (Feroceon)
    family  0x56050000, 0xFF0F0000, mmu_v4_enable,      mmu_v4_disable,     mmu_v5tej_clean
    // Faraday, odd architecture value, part 0x526, odd revision: FA526
    family  0x66015261, 0xFF01FFF1, faraday526_enable,  mmu_v4_disable,     faraday526_clean
    // ARMv4T, any implementer: ARM920T, ARM922T, TI925T
    family  0x00020000, 0x000F0000, mmu_v4_enable,      mmu_v4_disable,     mmu_v4_clean
    // ARMv5TE: XScale (PXA25x, PXA27x) and the other cores of that architecture
    family  0x00050000, 0x000F0000, mmu_v4_enable,      mmu_v4_disable,     mmu_v4_clean
    // ARMv5TEJ: ARM1026EJ-S and the other cores of that architecture
    family  0x00060000, 0x000F0000, mmu_v4_enable,      mmu_v4_disable,     mmu_v5tej_clean
    // ARMv6 in the old ID format, part 0xBxx: ARM1136
    family  0x0007B000, 0x000FF000, mmu_v6_enable,      mmu_v4_disable,     mmu_v6_clean
    // the CPUID scheme: ARM1176, ARM11 MPCore, the Cortex-A and Cortex-R cores
    family  0x000F0000, 0x000F0000, mmu_v7_enable,      mmu_v7_disable,     mmu_v7_clean
    // every other core: caches stay off
    family  0x00000000, 0x00000000, return,             return,             return
    .globl cpu_family_table_end
cpu_family_table_end:

// ---------------------------------------------------------------------------------------------
// Disable routines: MMU (or protection unit) and data cache off, then invalidate without
// cleaning; the instruction cache stays as it was.

    func    disable_caches, .text.startup.cache_disable
    mov     r3, #FAMILY_DISABLE_SLOT
    b       cpu_family_dispatch
    endfunc disable_caches

    func    mmu_v4_disable, .text.startup.cache_disable
    cp_read r0, SCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    cp_write r0, SCTLR
    mov     r0, #0
    cp_write r0, INV_IDCACHE
    cp_write r0, TLBIALL
    mov     pc, lr
    endfunc mmu_v4_disable

    func    mmu_v7_disable, .text.startup.cache_disable
    cp_read r0, SCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C)
    cp_write r0, SCTLR
    mov     r0, #0
    cp_write r0, TLBIALL
    cp_write r0, BPIALL
    cp_write r0, CP15_DSB
    cp_write r0, CP15_ISB
    mov     pc, lr
    endfunc mmu_v7_disable

    func    mpu_split_disable, .text.startup.cache_disable
    cp_read r0, SCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    cp_write r0, SCTLR
    mov     r0, #0
    cp_write r0, CP15_DSB
    cp_write r0, INV_DCACHE
    cp_write r0, ICIALLU
    mov     pc, lr
    endfunc mpu_split_disable

    func    mpu_unified_disable, .text.startup.cache_disable
    cp_read r0, SCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    cp_write r0, SCTLR
    mov     r0, #0
    cp_write r0, INV_UCACHE
    mov     pc, lr
    endfunc mpu_unified_disable

// ---------------------------------------------------------------------------------------------
// Clean routines: in r0 = start, r11 = end, r4 with caches_deferred, r9 = MIDR (from the
// dispatcher). Only mmu_v7_clean keeps to the range; the others work on the whole cache.

    func    clean_caches, .text.startup.cache_clean
    mov     r11, r1                     // the dispatcher uses r1 and r2
    mov     r3, #FAMILY_CLEAN_SLOT
    b       cpu_family_dispatch
    endfunc clean_caches

    func    mpu_split_clean, .text.startup.cache_clean
    tst     r4, #CACHES_DEFERRED
    movne   pc, lr
    mov     r1, #7                      // segment 7 down to 0
1:  mov     r2, #63                     // index 63 down to 0
2:  mov     r3, r2, lsl #26
    orr     r3, r3, r1, lsl #5
    cp_write r3, CLEAN_INV_DINDEX
    subs    r2, r2, #1
    bpl     2b
    subs    r1, r1, #1
    bpl     1b
    mov     r0, #0
    cp_write r0, ICIALLU
    cp_write r0, CP15_DSB
    mov     pc, lr
    endfunc mpu_split_clean

    func    mpu_unified_clean, .text.startup.cache_clean
    tst     r4, #CACHES_DEFERRED
    movne   pc, lr
    mov     r0, #0
    cp_write r0, INV_UCACHE
    mov     pc, lr
    endfunc mpu_unified_clean

// mmu_v4_clean: evict the data cache by reading as much memory as it holds, then invalidate.
    func    mmu_v4_clean, .text.startup.cache_clean
    tst     r4, #CACHES_DEFERRED
    movne   pc, lr
    mov     r1, #0x10000                // 64 KiB in 32-byte steps by default
    mov     r2, #32
    cp_read r3, CTR
    cmp     r3, r9                      // no cache type register: it reads as MIDR
    beq     1f
    mov     r10, r3, lsr #CTR_DSIZE_SHIFT
    and     r10, r10, #CTR_DSIZE_MASK
    mov     r1, #1024
    mov     r1, r1, lsl r10             // 1 KiB << size field
    tst     r3, #CTR_DM
    addne   r1, r1, r1, lsr #1          // times 1.5
    mov     r10, r3, lsr #CTR_DLEN_SHIFT
    and     r10, r10, #CTR_DLEN_MASK
    mov     r2, #8
    mov     r2, r2, lsl r10             // line length
1:  mov     r10, pc
    bic     r10, r10, #63
    add     r1, r10, r1
2:  ldr     r3, [r10], r2
    cmp     r10, r1
    blo     2b
    mov     r0, #0
    cp_write r0, ICIALLU
    cp_write r0, INV_DCACHE
    cp_write r0, CP15_DSB
    mov     pc, lr
    endfunc mmu_v4_clean

    func    mmu_v5tej_clean, .text.startup.cache_clean
    tst     r4, #CACHES_DEFERRED
    movne   pc, lr
1:  cp_read APSR_nzcv, TEST_CLEAN_INV_D
    bne     1b                          // until the data cache reports clean
    mov     r0, #0
    cp_write r0, ICIALLU
    cp_write r0, CP15_DSB
    mov     pc, lr
    endfunc mmu_v5tej_clean

    func    faraday526_clean, .text.startup.cache_clean
    tst     r4, #CACHES_DEFERRED
    movne   pc, lr
    mov     r0, #0
    cp_write r0, CLEAN_INV_DCACHE
    cp_write r0, ICIALLU
    cp_write r0, CP15_DSB
    mov     pc, lr
    endfunc faraday526_clean

// mmu_v6_clean: while deferred, only the instruction cache and the write buffer.
    func    mmu_v6_clean, .text.startup.cache_clean
    mov     r0, #0
    tst     r4, #CACHES_DEFERRED
    cp_write r0, CLEAN_INV_DCACHE, eq
    cp_write r0, ICIALLU
    cp_write r0, CLEAN_INV_UCACHE, eq
    cp_write r0, CP15_DSB
    mov     pc, lr
    endfunc mmu_v6_clean

// mmu_v7_clean: clean and invalidate [r0, r11) to the point of coherency line by line (or the
// whole data cache where the core offers that), then the instruction cache.
    func    mmu_v7_clean, .text.startup.cache_clean
    v7_insns
    cp_read r2, SCTLR
    tst     r2, #SCTLR_CP15BEN
    bne     1f
    orr     r2, r2, #SCTLR_CP15BEN
    cp_write r2, SCTLR
    isb
1:  tst     r4, #CACHES_DEFERRED
    bne     4f
    cp_read r2, ID_MMFR1
    tst     r2, #ID_MMFR1_L1_WHOLE      // whole-cache operations offered
    beq     2f
    mov     r2, #0
    cp_write r2, CLEAN_INV_DCACHE
    b       4f
2:  cp_read r2, CTR
    mov     r2, r2, lsr #CTR_DMINLINE_SHIFT
    and     r2, r2, #CTR_DMINLINE_MASK
    mov     r3, #4
    mov     r3, r3, lsl r2              // smallest data-cache line
    cmp     r11, r0
    bls     4f                          // empty range
    sub     r2, r3, #1
    bic     r0, r0, r2                  // first line
    sub     r1, r11, #1
    bic     r1, r1, r2                  // line of the last byte
3:  cp_write r0, DCCIMVAC
    cmp     r0, r1
    addlo   r0, r0, r3
    blo     3b
4:  mov     r0, #0
    cp_write r0, CP15_DSB
    cp_write r0, ICIALLU
    cp_write r0, CP15_DSB
    cp_write r0, CP15_ISB
    mov     pc, lr
    base_insns
    endfunc mmu_v7_clean
