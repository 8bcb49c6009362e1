// The first 0x1000 bytes of the image: the boot-image header, which is also the DOS header,
// the PE/COFF headers with their two sections, and the extension table that tells loaders
// what memory the image needs. The image is linked at 0, so every address here is also a file
// offset and a PE relative virtual address; the values the link computes come from the
// linker script (image.ld).

#include "korva/constants.h"

#define IMAGE_MAGIC        0x016F2818
#define ENDIAN_MARKER      0x04030201
#define TABLE_MAGIC        0x45454545
#define KERNEL_SIZE_TAG    0x5A534C4B   // "KLSZ"
// Carried in the size entry for loaders; nothing in the system reads it.
#define PAYLOAD_EXTRA_SIZE 0x38F78

#define PE_MACHINE_ARMTHUMB_MIXED 0x01C2
// Executable image, line numbers stripped, 32-bit machine, debug information stripped. Not
// "relocations stripped": firmware places the image where it likes, and the code runs anywhere.
#define PE_CHARACTERISTICS        0x0306
#define PE32_MAGIC                0x010B
#define PE_SUBSYSTEM_EFI_APP      10
#define PE_SECTION_ALIGNMENT      0x1000
#define PE_FILE_ALIGNMENT         0x200
#define PE_SCN_TEXT               0x60000020   // code, execute, read
#define PE_SCN_DATA               0xC0000040   // initialised data, read, write

    .syntax unified
    .arm
    .section .boot_header, "ax", %progbits

    .globl boot_image_header
boot_image_header:
    // Eight start words that together do nothing: the first two bytes are "MZ".
    .word 0xE2255A4D                    // eor r5, r5, #0x4D000000
    .word 0xE2255A4D                    // the same again
    .rept 6
    mov r0, r0
    .endr
entry_branch:
    b boot_entry                        // 0x20
    .word IMAGE_MAGIC                   // 0x24
    .word 0                             // 0x28 image_load_addr: runs at any address
    .word image_file_end                // 0x2C image_end: the file's size
    .word ENDIAN_MARKER                 // 0x30
    .word TABLE_MAGIC                   // 0x34
    .word boot_image_ext_table          // 0x38 ext_table_offset
    .word pe_header - boot_image_header // 0x3C e_lfanew

pe_header:                              // 0x40
    .ascii "PE\0\0"
    .hword PE_MACHINE_ARMTHUMB_MIXED
    .hword 2                            // NumberOfSections
    .word 0                             // TimeDateStamp
    .word 0                             // PointerToSymbolTable
    .word 0                             // NumberOfSymbols
    .hword section_table - optional_header
    .hword PE_CHARACTERISTICS

optional_header:                        // 0x58
    .hword PE32_MAGIC
    .byte 2, 20                         // linker version
    .word pe_text_size                  // SizeOfCode
    .word pe_data_virtual_size          // SizeOfInitializedData
    .word 0                             // SizeOfUninitializedData
    .word uefi_entry                    // AddressOfEntryPoint
    .word pe_text_start                 // BaseOfCode
    .word pe_data_start                 // BaseOfData
    .word 0                             // ImageBase
    .word PE_SECTION_ALIGNMENT
    .word PE_FILE_ALIGNMENT
    .hword 0, 0                         // operating system version
    .hword 1, 0                         // image version
    .hword 0, 0                         // subsystem version
    .word 0                             // Win32VersionValue
    .word pe_size_of_image
    .word pe_text_start                 // SizeOfHeaders
    .word 0                             // CheckSum
    .hword PE_SUBSYSTEM_EFI_APP
    .hword 0                            // DllCharacteristics
    .word 0, 0, 0, 0                    // stack and heap reserve and commit
    .word 0                             // LoaderFlags
    .word 6                             // NumberOfRvaAndSizes
    // Export, import, resource, exception, certificate, base relocation: all empty.
    .rept 6
    .word 0, 0
    .endr

section_table:                          // 0xE8
    .ascii ".text\0\0\0"
    .word pe_text_size                  // VirtualSize
    .word pe_text_start                 // VirtualAddress
    .word pe_text_size                  // SizeOfRawData
    .word pe_text_start                 // PointerToRawData
    .word 0, 0                          // relocations, line numbers
    .hword 0, 0
    .word PE_SCN_TEXT

    // The zero data, the stack and the heap window lie behind the file; the section's size
    // in memory covers them, so a UEFI loader's allocation for the image covers them too.
    .ascii ".data\0\0\0"
    .word pe_data_virtual_size
    .word pe_data_start
    .word pe_data_file_size
    .word pe_data_start
    .word 0, 0
    .hword 0, 0
    .word PE_SCN_DATA

    .word 0xE320F000, 0xE320F000        // 0x138: two no-operation instructions
    .globl boot_image_header_end
boot_image_header_end:                  // 0x140

    .section .rodata.boot_image_ext_table, "a", %progbits
    .balign 4
    .globl boot_image_ext_table
boot_image_ext_table:
    .word 6                             // entry_words
    .word KERNEL_SIZE_TAG
    .word unpacked_size_word            // size_word_location
    .word PAYLOAD_EXTRA_SIZE
    .word KERNEL_RUN_OFFSET
    .word HEAP_WINDOW_SIZE
    .word 0                             // end of list
    .globl boot_image_ext_table_end
boot_image_ext_table_end:
