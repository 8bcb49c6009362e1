// The probe kernel's header and request list: the words that probe_image.py patches into a
// built probe. Plain defines, read by the assembly, the C++ and (by hand, with the same
// numbers) tests/boot/probe_image.py.
#pragma once

// Header, at the image's first byte.
#define PROBE_OFF_BRANCH      0x00  // b probe_entry: the kernel is entered at its first byte
#define PROBE_OFF_MAGIC       0x04
#define PROBE_OFF_SIZE        0x08  // whole image in bytes, padding included; multiple of 4
#define PROBE_OFF_CRC         0x0C  // CRC-32 of the whole image with this word taken as zero
#define PROBE_OFF_VERSION     0x10
#define PROBE_OFF_REQUESTS    0x20  // request list, up to PROBE_HEADER_SIZE
#define PROBE_HEADER_SIZE     0x100

#define PROBE_MAGIC           0x4252504B  // "KPRB"
#define PROBE_VERSION         1

// Request list: records of one word (kind | argument count << 16) and its arguments, ended by
// a zero word. Each request adds fields "q<index>.<name>" to the report.
#define PROBE_REQ_END         0
#define PROBE_REQ_REGION_CRC  1  // base, offset, length: q.crc
#define PROBE_REQ_REGION_EXPECT 2  // base, offset, length, crc: q.crc and q.ok (fails the probe)
#define PROBE_REQ_DUMP        3  // base, offset, length: KORVA-PROBE-DUMP lines before the report
#define PROBE_REQ_ENTER_SVC   4  // (none): semihosting call 0x17 when in user mode; q.cpsr after
#define PROBE_REQ_MPU         5  // kind: the protection unit's registers (q.err=core when the
                                 // core has no protection unit of that kind: nothing is read)
#define PROBE_REQ_HOLD        6  // (none): q.hold=1; after its report the probe spins instead of
                                 // exiting, so that the host can look at the machine (a screen)

// Kinds of protection unit for PROBE_REQ_MPU.
#define PROBE_MPU_PMSAV5      1  // ARM946-style: eight regions, separate instruction and data
                                 // sets. q.r7d q.r7i q.dc q.ic q.db q.dap q.iap (region 7, the
                                 // cacheable, bufferable and access-permission registers) and
                                 // q.enabled (bit n: region n enabled, data or instruction)
#define PROBE_MPU_PMSAV7      2  // v7-R: q.regions (data regions) and q.enabled (bit n: region
                                 // n enabled), q.nonzero (regions with any register non-zero)

#define PROBE_MAX_REQUESTS    10  // q0 .. q9

// Requests of the UEFI road, from 0x40 on.
// selector, param, length[, offset]: dumps (like PROBE_REQ_DUMP) a region found through the
// tree at r2.
#define PROBE_REQ_UEFI_DUMP   0x40
#define PROBE_UEFI_SYSTEM_TABLE  1  // `length` bytes at "/chosen" "korva,uefi-system-table"
#define PROBE_UEFI_MEMORY_MAP    2  // the memory map that "/chosen" names, whole
#define PROBE_UEFI_CONFIG_TABLES 3  // the system table's configuration-table array
#define PROBE_UEFI_VENDOR_TABLE  4  // `length` bytes of the table whose GUID starts with the
                                    // word `param`; length 0: a device tree, whole
#define PROBE_UEFI_FRAMEBUFFER   5  // up to `length` bytes from `offset` into the framebuffer
                                    // that the display record (the table whose GUID starts
                                    // with `param`) describes, below 4 GiB
#define PROBE_UEFI_SIZED_TABLE   6  // that table's first 32-bit word plus `length` bytes of it
                                    // (a record that starts with the size of its data)
#define PROBE_UEFI_TCG2_FINAL_EVENTS 7  // that table as EFI_TCG2_FINAL_EVENTS_TABLE, up to the
                                        // end of its last event (digest sizes of the TCG
                                        // algorithm registry)
#define PROBE_UEFI_INITRD        8  // the initrd: "/chosen" "korva,initrd-start" up to
                                    // "korva,initrd-end"
// selector, param, length: q.region and q.crc (CRC-32) of a region found as for
// PROBE_REQ_UEFI_DUMP.
#define PROBE_REQ_UEFI_CRC    0x41

// Bases of a region: the address is base + offset (offset taken modulo 2^32, so it may be
// "negative"). A length of 0 with PROBE_BASE_R2 means the device tree's totalsize.
#define PROBE_BASE_ABSOLUTE   0
#define PROBE_BASE_SELF       1  // the probe's own running address
#define PROBE_BASE_R2         2  // r2 at entry

// Exit status bits (0 = every check of the probe's own held).
#define PROBE_FAIL_HEADER     0x01  // magic, version or size word unusable
#define PROBE_FAIL_CRC        0x02  // the image is not what the build stored
#define PROBE_FAIL_REQUEST    0x04  // a request's expectation did not hold, or it was malformed

// Largest size word the probe believes (a bigger one is reported as a damaged header).
#define PROBE_SIZE_LIMIT      0x10000000

// Stack top above the image's end; nothing at or below the image is written.
#define PROBE_STACK_GAP       0x10000
