/* A test program for the UEFI firmware, linked at 0 and run wherever the firmware loads it:
   the PE/COFF headers in the first 0x1000 bytes, then one section of code, constants and the
   room (.efi_app_room) a program may keep for data that the tests write in after the link,
   padded to the file alignment. Nothing is relocated, so there may be no writable data and no
   address slots. */
ENTRY(efi_app_main)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.efi_app_header))
    . = 0x1000;
    efi_app_section_start = .;
    *(.text .text.*)
    *(.rodata .rodata.*)
    KEEP(*(.efi_app_room))
    . = ALIGN(0x200);
    efi_app_section_end = .;
  }
  efi_app_section_size = efi_app_section_end - efi_app_section_start;
  efi_app_image_size = ALIGN(efi_app_section_end, 0x1000);
  .data : { *(.data .data.* .got .got.* .bss .bss.* COMMON) }
  ASSERT(SIZEOF(.data) == 0, "the program must hold no writable data and no address slots")
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.init_array*) *(.fini_array*) *(.comment) *(.note*) }
}
