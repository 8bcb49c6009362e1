// Names of the system control coprocessor's (CP15) registers that the start-up and the UEFI
// stub touch, as "opc1, CRn, CRm, opc2", and of the bits they use. The one place that says
// which register is which: the assembly reads and writes them through cp_read / cp_write,
// C++ through CP15_READ.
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

#define SCTLR_M     (1 << 0)        // MMU or protection unit
#define SCTLR_C     (1 << 2)        // data cache
#define HSCTLR_M    (1 << 0)
#define HSCTLR_C    (1 << 2)
#define HSCTLR_CP15BEN (1 << 5)     // CP15 barrier operations enabled in HYP mode
#define HSCTLR_TE   (1 << 30)       // exceptions taken in Thumb state

#ifdef __ASSEMBLER__
    .macro cp_read reg, opc1, crn, crm, opc2
    mrc p15, \opc1, \reg, \crn, \crm, \opc2
    .endm
    .macro cp_write reg, opc1, crn, crm, opc2
    mcr p15, \opc1, \reg, \crn, \crm, \opc2
    .endm
#else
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
