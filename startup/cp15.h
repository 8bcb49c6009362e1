// Names of the coprocessor registers that the start-up touches, as "opc1, CRn, CRm, opc2" of
// CP15, read and written through cp_read / cp_write so that the code says which register it
// means.  cp_write r0, SCTLR  is  mcr p15, 0, r0, c1, c0, 0.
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
#define HSCTLR_TE   (1 << 30)       // exceptions taken in Thumb state

#ifdef __ASSEMBLER__
    .macro cp_read reg, opc1, crn, crm, opc2
    mrc p15, \opc1, \reg, \crn, \crm, \opc2
    .endm
    .macro cp_write reg, opc1, crn, crm, opc2
    mcr p15, \opc1, \reg, \crn, \crm, \opc2
    .endm
#endif
