// Build-time constants of the boot image. Plain defines, so that C++, assembly and the
// linker script (through the C preprocessor) read the same values.
#pragma once

#define KERNEL_RUN_OFFSET   0x8000   // kernel run address above the start of RAM
#define STARTUP_STACK_SIZE  0x1000   // the start-up's stack, above the zero data
#define HEAP_WINDOW_SIZE    0x10000  // the unpacker's heap, above the stack top
#define SECTION_TABLE_SIZE  0x4000   // first-level translation table below the kernel
#define MOVE_MARGIN         0x900    // gap kept between the unpacked kernel and a moved image
#define MOVE_ALIGN          0x100    // a moved image starts on a multiple of this
#define RAM_WINDOW_SIZE     0x10000000  // the section map's cached (and executable) window
