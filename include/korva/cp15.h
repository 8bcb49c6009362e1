// Names of the system control coprocessor's (CP15) registers that the start-up and the UEFI
// stub touch, as "opc1, CRn, CRm, opc2", and of the bits they use. The one place that says
// which register is which: the start-up's assembly reads and writes them through cp_read /
// cp_write (startup/asm.h), C++ through CP15_READ.
//   cp_write r0, SCTLR                        is  mcr p15, 0, r0, c1, c0, 0
//   asm volatile(CP15_READ(SCTLR) : "=r"(v))  is  mrc p15, 0, %0, c1, c0, 0
#pragma once

#define MIDR        0, c0, c0, 0    // main ID
#define CTR         0, c0, c0, 1    // cache type
#define MPIDR       0, c0, c0, 5    // multiprocessor affinity
#define ID_PFR1     0, c0, c1, 1    // processor feature 1
#define ID_MMFR0    0, c0, c1, 4    // memory model feature 0
#define ID_MMFR1    0, c0, c1, 5    // memory model feature 1
#define SCTLR       0, c1, c0, 0    // system control
#define TTBR0       0, c2, c0, 0    // translation table base 0
#define TTBCR       0, c2, c0, 2    // translation table base control
#define DACR        0, c3, c0, 0    // domain access control

#define VPIDR       4, c0, c0, 0    // virtualisation processor ID
#define VMPIDR      4, c0, c0, 5    // virtualisation multiprocessor ID
#define HSCTLR      4, c1, c0, 0    // HYP system control
#define HCR         4, c1, c1, 0    // hypervisor configuration
#define HDCR        4, c1, c1, 1    // hypervisor debug configuration
#define HCPTR       4, c1, c1, 2    // hypervisor coprocessor trap
#define HSTR        4, c1, c1, 3    // hypervisor system trap
#define HVBAR       4, c12, c0, 0   // HYP vector base
#define ICC_HSRE    4, c12, c9, 5   // GICv3 HYP system-register enable
#define ICH_HCR     4, c12, c11, 0  // GICv3 HYP control

// Bits and fields of those registers. Some of SCTLR's low bits changed meaning over the
// generations; the comments say which core's meaning the name has.
#define SCTLR_M         (1 << 0)    // MMU or protection unit
#define SCTLR_A         (1 << 1)    // alignment checks
#define SCTLR_C         (1 << 2)    // data (or unified) cache
#define SCTLR_W         (1 << 3)    // write buffer (ARMv4/v5; reads as one later)
#define SCTLR_P         (1 << 4)    // 32-bit exception handlers (ARMv4/v5; reads as one later)
#define SCTLR_D         (1 << 5)    // 32-bit data addresses (ARMv4/v5); later SCTLR_CP15BEN
#define SCTLR_CP15BEN   (1 << 5)    // CP15 barrier operations enabled (ARMv7)
#define SCTLR_ITD       (1 << 7)    // IT instructions disabled (ARMv7)
#define SCTLR_SED       (1 << 8)    // SETEND disabled (ARMv7)
#define SCTLR_I         (1 << 12)   // instruction cache
#define SCTLR_RR        (1 << 14)   // round-robin replacement
#define SCTLR_WXN       (1 << 19)   // write implies execute-never
#define SCTLR_UWXN      (1 << 20)   // unprivileged write implies execute-never
#define SCTLR_U         (1 << 22)   // unaligned access model
#define SCTLR_TRE       (1 << 28)   // TEX remap

#define HSCTLR_M        (1 << 0)    // HYP MMU
#define HSCTLR_C        (1 << 2)    // HYP data cache
#define HSCTLR_CP15BEN  (1 << 5)    // CP15 barrier operations enabled in HYP mode
#define HSCTLR_TE       (1 << 30)   // exceptions taken in Thumb state

#define HDCR_HPMN       0x1F        // performance counters left to the non-HYP modes
#define ICC_HSRE_SRE    (1 << 0)    // system-register access to the GIC from HYP mode
#define ICC_HSRE_ENABLE (1 << 3)    // the non-HYP modes may enable theirs

#define ID_PFR1_GIC     0xF0000000  // GIC system-register interface, bits 31:28
#define ID_MMFR0_VMSA   0xF         // MMU (VMSA) support, bits 3:0; 0 on protection-unit cores
#define ID_MMFR1_L1_WHOLE 0xF0000   // whole-data-cache maintenance offered, bits 19:16

// CTR before ARMv7: data-cache size 20:18 (1 KiB << size, times 1.5 with DM), line length
// 13:12 (8 bytes << length); from ARMv7: smallest data-cache line 19:16 (4 bytes << it).
#define CTR_DSIZE_SHIFT 18
#define CTR_DSIZE_MASK  7
#define CTR_DM          (1 << 14)
#define CTR_DLEN_SHIFT  12
#define CTR_DLEN_MASK   3
#define CTR_DMINLINE_SHIFT 16
#define CTR_DMINLINE_MASK  0xF

#define TTBCR_EAE       0x80000000  // long descriptors
#define TTBCR_PD0       (1 << 4)    // no walks on TTBR0
#define TTBCR_N         0x7         // the split between TTBR0 and TTBR1

#define DACR_ALL_MANAGER 0xFFFFFFFF // all sixteen domains manager
#define DACR_D0_CLIENT   0xFFFFFFFD // domain 0 client, 1-15 manager

#ifndef __ASSEMBLER__
// The text of an inline-assembly read of a register into operand 0.
#define CP15_READ(reg) CP15_READ_FIELDS(reg)
#define CP15_READ_FIELDS(opc1, crn, crm, opc2) \
    "mrc p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2
#endif

// Cache, TLB and barrier operations (written with any value unless noted).
#define CP15_ISB            0, c7, c5, 4    // instruction barrier (prefetch flush)
#define CP15_DSB            0, c7, c10, 4   // data synchronisation barrier / drain write buffer
#define ICIALLU             0, c7, c5, 0    // invalidate the instruction cache
#define BPIALL              0, c7, c5, 6    // invalidate the branch predictor
#define INV_DCACHE          0, c7, c6, 0    // invalidate the data cache
#define INV_IDCACHE         0, c7, c7, 0    // invalidate instruction and data caches
#define INV_UCACHE          0, c7, c0, 0    // invalidate the whole (unified) cache
#define CLEAN_INV_DCACHE    0, c7, c14, 0   // clean and invalidate the data cache
#define DCCIMVAC            0, c7, c14, 1   // clean and invalidate a data line by address
#define CLEAN_INV_DINDEX    0, c7, c14, 2   // clean and invalidate a data entry by index
#define TEST_CLEAN_INV_D    0, c7, c14, 3   // test, clean and invalidate (read into the flags)
#define CLEAN_INV_UCACHE    0, c7, c15, 0   // clean and invalidate the unified cache
#define TLBIALL             0, c8, c7, 0    // invalidate the instruction and data TLBs

// Protection-unit registers (cores without an MMU).
#define MPU_DCACHEABLE      0, c2, c0, 0
#define MPU_ICACHEABLE      0, c2, c0, 1
#define MPU_DBUFFERABLE     0, c3, c0, 0
#define MPU_DACCESS         0, c5, c0, 0
#define MPU_IACCESS         0, c5, c0, 1
#define MPU_REGION7_D       0, c6, c7, 0    // region 7, data (or unified)
#define MPU_REGION7_I       0, c6, c7, 1    // region 7, instructions

#define MPU_REGION_ALL      0x3F    // a region register: base 0, size 4 GiB (field 31), enabled
#define MPU_REGION7_BIT     0x80    // region 7 in the cacheable and bufferable masks
#define MPU_REGION7_FULL    0xC000  // region 7 in the access permissions: full access
