// Assembler macros of the start-up's routines (included by its .S files).
#pragma once

// func name, section [, scope] [, align]: open a routine in its section (the section decides
// where the routine lies in the image, which the start-up relies on). scope = local keeps it
// out of the other files; align, in bytes, places its first instruction. endfunc closes it.
    .macro func name, section, scope=global, align=
    .section \section, "ax", %progbits
    .ifnb \align
    .balign \align
    .endif
    .ifc \scope, global
    .globl \name
    .else
    .ifnc \scope, local
    .error "func \name: scope is global or local"
    .endif
    .endif
    .type \name, %function
\name:
    .endm

    .macro endfunc name
    .size \name, . - \name
    .endm

// adr_far reg, word [, via]: reg = the running address of a place at any distance (where adr
// does not reach, or in another section), from the distance in the literal `word`, which
// adr_far_offset emits after the routine's code. via, when given, holds the distance and reg
// gets the sum (for reg = sp).
    .macro adr_far reg, word, via
    .ifb \via
    ldr     \reg, \word
\word\()_pc:
    add     \reg, pc, \reg
    .else
    ldr     \via, \word
\word\()_pc:
    add     \reg, pc, \via
    .endif
    .endm

// adr_far_offset word, sym: the literal of the adr_far that names `word`, for the place sym.
    .macro adr_far_offset word, sym
\word:
    .word   \sym - (\word\()_pc + 8)
    .endm

// adr_linked reg, sym: adr for a place in another section, which the link puts within reach
// of one add or subtract on the pc (the link fails where it does not).
    .macro adr_linked reg, sym
    add     \reg, pc, #:pc_g0:(\sym - 8)
    .endm

// cp_read reg, NAME and cp_write reg, NAME [, cond]: CP15 register NAME (korva/cp15.h) to or
// from reg; cp_write runs only under the condition cond when one is given.
    .macro cp_read reg, opc1, crn, crm, opc2
    mrc     p15, \opc1, \reg, \crn, \crm, \opc2
    .endm
    .macro cp_write reg, opc1, crn, crm, opc2, cond
    mcr\cond p15, \opc1, \reg, \crn, \crm, \opc2
    .endm

// The instruction sets: ARMv5TE, the baseline of the whole start-up; ARMv7 for the routines
// that only ARMv7 cores run; ARMv7 with the virtualisation extension for the paths that only
// a core in HYP mode takes. Each routine that widens the set narrows it again at its end.
    .macro base_insns
    .arch   armv5te
    .endm
    .macro v7_insns
    .arch   armv7-a
    .endm
    .macro hyp_insns
    .arch   armv7-a
    .arch_extension virt
    .endm
