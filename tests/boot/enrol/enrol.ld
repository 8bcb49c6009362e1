/* The enrolment program: a PE32 EFI application linked at 0 and run wherever the firmware
   loads it. The headers fill the first 0x1000 bytes; one read-only section holds the code,
   the constants and the variable bundle that enrol_vars.py writes in. Writable data or
   address slots would need relocations, which the program does not carry. */
ENTRY(enrol_entry)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.enrol_header))
    . = 0x1000;
    enrol_text_start = .;
    *(.text .text.*)
    *(.rodata .rodata.*)
    KEEP(*(.enrol_bundle))
    . = ALIGN(0x1000);
    enrol_text_end = .;
  }
  enrol_text_size = enrol_text_end - enrol_text_start;
  .data : { *(.data .data.* .got .got.* .bss .bss.* COMMON) }
  ASSERT(SIZEOF(.data) == 0, "the enrolment program must hold no writable data and no address slots")
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.init_array*) *(.fini_array*) *(.comment) *(.note*) }
}
