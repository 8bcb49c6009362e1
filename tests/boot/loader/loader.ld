/* The stand-in loader, linked at 0 and run at any 32-byte aligned address: its vectors come
   first (VBAR may point at them), then the parameter block, code, constants and its stacks. */
ENTRY(loader_vectors)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.loader_vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(8);
    KEEP(*(.loader_stacks))
  }
  loader_image_end = .;
  .data : { *(.data .data.* .got .got.* .bss .bss.* COMMON) }
  ASSERT(SIZEOF(.data) == 0, "the loader must hold no writable data and no address slots")
  ASSERT(loader_vectors == 0, "the loader's vectors must be its first bytes")
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.init_array*) *(.fini_array*) }
}
