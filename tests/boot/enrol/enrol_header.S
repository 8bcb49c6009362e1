// The enrolment program's DOS, PE/COFF and section headers, and the room for its variables.
// Linked at 0: every address is also a file offset and a relative virtual address.

#define PE_MACHINE_ARMTHUMB_MIXED 0x01C2
// Executable image, line numbers stripped, 32-bit machine, debug information stripped (not
// "relocations stripped": the firmware loads it anywhere, and it runs anywhere).
#define PE_CHARACTERISTICS        0x0306
#define PE32_MAGIC                0x010B
#define PE_SUBSYSTEM_EFI_APP      10
#define PE_SCN_TEXT               0x60000020   // code, execute, read

    .syntax unified
    .section .enrol_header, "a", %progbits
dos_header:
    .ascii "MZ"
    .space 0x3C - (. - dos_header)
    .word pe_header                     // e_lfanew

pe_header:
    .ascii "PE\0\0"
    .hword PE_MACHINE_ARMTHUMB_MIXED
    .hword 1                            // NumberOfSections
    .word 0, 0, 0                       // time stamp, symbol table, symbol count
    .hword section_table - optional_header
    .hword PE_CHARACTERISTICS

optional_header:
    .hword PE32_MAGIC
    .byte 2, 20                         // linker version
    .word enrol_text_size               // SizeOfCode
    .word 0, 0                          // initialised and zero data
    .word enrol_entry                   // AddressOfEntryPoint
    .word enrol_text_start              // BaseOfCode
    .word 0                             // BaseOfData
    .word 0                             // ImageBase
    .word 0x1000                        // SectionAlignment
    .word 0x200                         // FileAlignment
    .hword 0, 0, 1, 0, 0, 0             // operating system, image and subsystem versions
    .word 0                             // Win32VersionValue
    .word enrol_text_end                // SizeOfImage
    .word enrol_text_start              // SizeOfHeaders
    .word 0                             // CheckSum
    .hword PE_SUBSYSTEM_EFI_APP
    .hword 0                            // DllCharacteristics
    .word 0, 0, 0, 0, 0                 // stack and heap sizes, LoaderFlags
    .word 6                             // NumberOfRvaAndSizes: all six empty
    .rept 6
    .word 0, 0
    .endr

section_table:
    .ascii ".text\0\0\0"
    .word enrol_text_size               // VirtualSize
    .word enrol_text_start              // VirtualAddress
    .word enrol_text_size               // SizeOfRawData
    .word enrol_text_start              // PointerToRawData
    .word 0, 0
    .hword 0, 0
    .word PE_SCN_TEXT

// The variables to set, written in by enrol_vars.py after the link (see enrol.cpp for the
// layout); until then it holds only its mark.
    .section .enrol_bundle, "a", %progbits
    .balign 16
    .global enrol_bundle
    .hidden enrol_bundle
enrol_bundle:
    .ascii "KORVA-ENROL-ROOM"
    .space 0x8000 - 16
    .global enrol_bundle_end
    .hidden enrol_bundle_end
enrol_bundle_end:
