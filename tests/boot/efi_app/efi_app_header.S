// The DOS stub and PE/COFF headers of a test program for the UEFI firmware: a PE32 EFI
// application for 32-bit ARM with one section (code, constants and any room for data written
// in after the link) at 0x1000 and no relocations. Not "relocations stripped": the firmware loads it anywhere, and the code,
// built position independent, runs there as it is.

#define PE_MACHINE_ARMTHUMB_MIXED 0x01C2
#define PE_CHARACTERISTICS        0x0306   // executable, 32-bit, no line numbers or debug data
#define PE32_MAGIC                0x010B
#define PE_SUBSYSTEM_EFI_APP      10
#define PE_SCN_CODE               0x60000020   // code, execute, read

    .section .efi_app_header, "a", %progbits
    .ascii "MZ"
    .space 0x3C - 2
    .word pe_signature                  // e_lfanew

pe_signature:                           // 0x40
    .ascii "PE\0\0"
    .hword PE_MACHINE_ARMTHUMB_MIXED
    .hword 1                            // NumberOfSections
    .word 0, 0, 0                       // time stamp, symbol table, symbol count
    .hword sections - optional_header
    .hword PE_CHARACTERISTICS

optional_header:
    .hword PE32_MAGIC
    .byte 2, 20                         // linker version
    .word efi_app_section_size          // SizeOfCode
    .word 0, 0                          // initialised and zero data
    .word efi_app_main                  // AddressOfEntryPoint
    .word efi_app_section_start         // BaseOfCode
    .word 0                             // BaseOfData
    .word 0                             // ImageBase
    .word 0x1000, 0x200                 // section and file alignment
    .hword 0, 0, 1, 0, 0, 0             // system, image and subsystem versions
    .word 0                             // Win32VersionValue
    .word efi_app_image_size
    .word efi_app_section_start         // SizeOfHeaders
    .word 0                             // CheckSum
    .hword PE_SUBSYSTEM_EFI_APP
    .hword 0                            // DllCharacteristics
    .word 0, 0, 0, 0                    // stack and heap reserve and commit
    .word 0                             // LoaderFlags
    .word 6                             // NumberOfRvaAndSizes, all of them empty
    .rept 6
    .word 0, 0
    .endr

sections:
    .ascii ".text\0\0\0"
    .word efi_app_section_size          // VirtualSize
    .word efi_app_section_start         // VirtualAddress
    .word efi_app_section_size          // SizeOfRawData
    .word efi_app_section_start         // PointerToRawData
    .word 0, 0                          // relocations, line numbers
    .hword 0, 0
    .word PE_SCN_CODE
