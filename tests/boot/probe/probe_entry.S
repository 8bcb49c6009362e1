// Entry of the probe kernel: its first byte is a branch, as a kernel's is. Records the entry
// registers before anything else and calls probe_main with a stack above the image's end, so
// the probe never writes into its image (whose CRC it checks) or below it (where tests read
// what the start-up left there).
#include "probe_abi.h"

    .syntax unified
    .arm
    .section .text.probe_header, "ax"
    .global probe_header
probe_header:
    b       probe_entry                         // PROBE_OFF_BRANCH
    .word   PROBE_MAGIC                         // PROBE_OFF_MAGIC
    .word   probe_image_end                     // PROBE_OFF_SIZE: linked at 0, so the size
    .word   0                                   // PROBE_OFF_CRC: stamped by probe_image.py
    .word   PROBE_VERSION                       // PROBE_OFF_VERSION
    .space  PROBE_OFF_REQUESTS - (. - probe_header)
    .space  PROBE_HEADER_SIZE - PROBE_OFF_REQUESTS  // request list, zero: none

// In:  r0, r1, r2 from whoever entered the kernel; any mode; MMU off.
// Out: never returns.
probe_entry:
    mrs     r3, cpsr                            // entry status, before anything changes it
    adr     r4, probe_header                    // running address
    ldr     r5, [r4, #PROBE_OFF_SIZE]
    ldr     r6, linked_size
    cmp     r5, r6                              // a damaged size word must not send the
    bcc     1f                                  // stack somewhere odd: outside [linked size,
    cmp     r5, #PROBE_SIZE_LIMIT               // limit) the stack goes above the linked
    movcc   r6, r5                              // image (the header check reports it)
1:  add     r6, r4, r6                          // end of the image
    add     r6, r6, #PROBE_STACK_GAP
    bic     sp, r6, #7
    sub     sp, sp, #24
    stmia   sp, {r0, r1, r2, r3, r4, r5}        // probe_entry_record
    mov     r0, sp
    bl      probe_main
2:  b       2b

linked_size:
    .word   probe_image_end

// Semihosting call 0x17 (enter SVC) from user mode. The answer comes back in SVC mode, with
// SVC's own banked sp and lr, so the caller's sp and return address travel in r2 and r3.
// Out: r0 = CPSR after the call.
    .text
    .global probe_enter_svc
    .type   probe_enter_svc, %function
probe_enter_svc:
    mov     r2, sp
    mov     r3, lr
    mov     r0, #0x17
    mov     r1, #0
    svc     0x123456
    mov     sp, r2
    mrs     r0, cpsr
    bx      r3
    .size   probe_enter_svc, . - probe_enter_svc
