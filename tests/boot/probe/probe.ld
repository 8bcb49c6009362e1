/* The probe kernel, linked at 0 and run anywhere: one read-only block of code and constants.
   Writable data or address slots would need a relocation the probe cannot do for itself. */
ENTRY(probe_header)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.probe_header))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  }
  probe_image_end = .;
  .data : { *(.data .data.* .got .got.* .bss .bss.* COMMON) }
  ASSERT(SIZEOF(.data) == 0, "the probe must hold no writable data and no address slots")
  ASSERT(probe_header == 0, "the probe header must be the image's first byte")
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.init_array*) *(.fini_array*) }
}
