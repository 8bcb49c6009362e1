// The processor registers the UEFI stub reads: the mode and the MMU state it reports and
// records, and the memory-model feature that tells whether the long-descriptor format exists.
// Host tests provide these through a seam.
#pragma once

#include <stdint.h>

#include "korva/boot_handoff.h"
#include "korva/cp15.h"

#ifdef KORVA_HOST
extern "C" {
uint32_t cpu_read_cpsr();
uint32_t cpu_read_sctlr();
uint32_t cpu_read_hsctlr();
uint32_t cpu_read_id_mmfr0();
}
#else
inline uint32_t cpu_read_cpsr()
{
    uint32_t v;
    asm volatile("mrs %0, cpsr" : "=r"(v));
    return v;
}
inline uint32_t cpu_read_sctlr()
{
    uint32_t v;
    asm volatile(CP15_READ(SCTLR) : "=r"(v));
    return v;
}
// Only in HYP mode: HSCTLR is undefined elsewhere.
inline uint32_t cpu_read_hsctlr()
{
    uint32_t v;
    asm volatile(CP15_READ(HSCTLR) : "=r"(v));
    return v;
}
inline uint32_t cpu_read_id_mmfr0()
{
    uint32_t v;
    asm volatile(CP15_READ(ID_MMFR0) : "=r"(v));
    return v;
}
#endif

// The control register of the current mode: HSCTLR in HYP mode, else SCTLR.
inline uint32_t cpu_read_mode_sctlr(uint32_t cpsr)
{
    return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP ? cpu_read_hsctlr() : cpu_read_sctlr();
}
