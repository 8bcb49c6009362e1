// The firmware's side of the UEFI stub, declared for 32-bit ARM: the system table, the boot and
// runtime services tables with every slot in its place, the protocols and records the stub
// uses, status codes, memory types and GUIDs. Written from the UEFI layouts for a 32-bit
// platform: UINTN, handles and pointers are 32 bits, physical addresses and a few counts 64.
//
// The same header serves the ARM image and the -m32 host tests. ARM aligns a 64-bit member to
// 8 bytes, i386 to 4, so every 64-bit member that follows a 32-bit one carries an explicit
// alignas(8); the static_asserts at the end hold on both and pin each offset the firmware, the
// stub or the fake firmware relies on.
//
// Services use the platform's standard calling convention (AAPCS on ARM, where a 64-bit
// argument takes an even/odd register pair or an 8-aligned stack slot; cdecl on the host), so
// the prototypes below must carry the exact argument widths: a 64-bit argument declared as 32
// bits agrees with the fake firmware and fails only on real firmware.
#pragma once

#include <stddef.h>
#include <stdint.h>

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT16 = int16_t;
using INT32 = int32_t;
using UINTN = uint32_t;
using INTN = int32_t;
using BOOLEAN = uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;

using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

// ---------------------------------------------------------------------------------------------
// Status codes: errors have the top bit of the 32-bit UINTN set.

constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
// ORs the small code number into the top bit, so code 14 becomes 0x8000000E. On a 64-bit platform
// the error bit would be bit 63, so these values hold for 32-bit firmware.
constexpr EFI_STATUS efi_error_code(UINT32 n) { return EFI_ERROR_BIT | n; }
// Tests the top bit alone: 0x80000005 is an error, while 0 and small positive values, which UEFI
// uses for warnings, are not. Comparing with EFI_SUCCESS instead would turn a warning into a
// failure.
constexpr bool efi_error(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_code(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error_code(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_code(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error_code(4);
// Part of the usual two-call pattern: services such as GetMemoryMap, GetVariable and LocateHandle
// return it after storing the size they need, and the caller then allocates that much and calls
// again. It is an expected answer to a probe with size 0, not a reason to give up.
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error_code(5);
// ReadKeyStroke returns it when no key is pending and CheckEvent when the event is not signalled,
// so a polling caller treats it as "not yet".
constexpr EFI_STATUS EFI_NOT_READY = efi_error_code(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error_code(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error_code(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_code(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error_code(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error_code(11);
constexpr EFI_STATUS EFI_NO_MEDIA = efi_error_code(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error_code(13);
constexpr EFI_STATUS EFI_NOT_FOUND = efi_error_code(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error_code(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error_code(16);
constexpr EFI_STATUS EFI_NO_MAPPING = efi_error_code(17);
// Besides the firmware's own use, the stub's await_key_or_timeout returns it when the time runs
// out before a key arrives.
constexpr EFI_STATUS EFI_TIMEOUT = efi_error_code(18);
constexpr EFI_STATUS EFI_NOT_STARTED = efi_error_code(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error_code(20);
constexpr EFI_STATUS EFI_ABORTED = efi_error_code(21);
// The numbers are written out because they are the firmware's: 22 and 23 are skipped here, as are
// 29 and 30 below, and closing the gaps would change the meaning of the later codes.
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = efi_error_code(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = efi_error_code(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error_code(26);
constexpr EFI_STATUS EFI_CRC_ERROR = efi_error_code(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = efi_error_code(28);
constexpr EFI_STATUS EFI_END_OF_FILE = efi_error_code(31);

// ---------------------------------------------------------------------------------------------
// GUIDs. Kept as plain 16-byte values (the UEFI byte order: Data1..3 little-endian, then the
// eight bytes as written), made at compile time from their usual text so a typo fails the
// build; each one used lands in read-only data and is reached relative to the program counter.

struct EFI_GUID {
    // This 32-bit member gives the record its alignment of 4. A GUID inside a byte-packed
    // structure, such as a device-path node, may lie at an odd address and has to be copied or
    // compared by bytes there.
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    // Single bytes in the order of the text, so byte order does not affect them, unlike the three
    // numbers before them.
    UINT8 Data4[8];
};

namespace efi_detail {
// No body is needed: the functions that call it are consteval, so a path that reaches the call
// stops compilation and no reference is left for the linker.
void bad_guid_text();  // not constexpr: calling it at compile time fails the build

// Takes digits of either case, so 'C' and 'c' both give 12. Being consteval, it leaves no parsing
// code in the image.
consteval UINT32 hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<UINT32>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<UINT32>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<UINT32>(c - 'a' + 10);
    // Reached for a character that is no hex digit, a misplaced '-' included.
    bad_guid_text();
    // Keeps the function well formed; a build that compiles has not come this way.
    return 0;
}

// Reads `digits` characters with the most significant first: "11D2" goes through 0x1, 0x11 and
// 0x11D to 0x11D2. Eight digits fill the 32-bit result; with more, the first ones would be shifted
// out.
consteval UINT32 hex_field(const char* s, int digits)
{
    UINT32 v = 0;
    for (int i = 0; i < digits; ++i)
        v = (v << 4) | hex_value(s[i]);
    return v;
}
}  // namespace efi_detail

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
consteval EFI_GUID efi_guid(const char (&text)[37])
{
    using efi_detail::hex_field;
    // The array type [37] already fixes the length at 36 characters and the terminator. This check
    // covers the four separators, which the field reads below step over and so would not notice if
    // a digit stood there.
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        efi_detail::bad_guid_text();
    EFI_GUID g{};
    // The first three groups are read as whole numbers and land in memory low byte first on a
    // little-endian machine: "5B1B31A1" becomes the bytes A1 31 1B 5B.
    g.Data1 = hex_field(text, 8);
    g.Data2 = static_cast<UINT16>(hex_field(text + 9, 4));
    g.Data3 = static_cast<UINT16>(hex_field(text + 14, 4));
    // The fourth group is taken as two separate bytes, not as a 16-bit number: "8E3F" gives 8E
    // then 3F. Reading it as one UINT16 would swap them in memory and the GUID would match
    // nothing.
    g.Data4[0] = static_cast<UINT8>(hex_field(text + 19, 2));
    g.Data4[1] = static_cast<UINT8>(hex_field(text + 21, 2));
    // The last twelve digits form six bytes from offset 24. At i = 5 the pair is characters 34 and
    // 35, the last ones before the terminator.
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<UINT8>(hex_field(text + 24 + 2 * i, 2));
    return g;
}

// Protocols and tables of the UEFI Specification. Namespace-scope constants have internal
// linkage, so each one whose address is taken is a local object reached relative to the
// program counter (an inline variable would be reached through the global offset table).
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = efi_guid("5B1B31A1-9562-11D2-8E3F-00A0C969723B");
// Differs from EFI_FILE_INFO_ID below in one digit of the first group (...91 against ...92), so a
// mix-up is easy to miss by eye and still compiles.
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = efi_guid("09576E91-6D3F-11D2-8E39-00A0C969723B");
constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = efi_guid("387477C1-69C7-11D2-8E39-00A0C969723B");
// One digit apart from the text input GUID above: C1 is input, C2 is output.
constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = efi_guid("387477C2-69C7-11D2-8E39-00A0C969723B");
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = efi_guid("9042A9DE-23DC-4A38-96FB-7ADED080516A");
// Serves as a mark on a handle: what matters is that the handle carries it, which tells the
// outputs in use as consoles from others. The display code prefers a graphics output on such a
// handle.
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = efi_guid("D3B36F2C-D551-11D4-9A46-0090273FC14D");
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = efi_guid("964E5B22-6459-11D2-8E39-00A0C969723B");
// Names a kind of information, not a protocol: it is passed to a file's GetInfo or SetInfo and
// selects the EFI_FILE_INFO layout for the buffer.
constexpr EFI_GUID EFI_FILE_INFO_ID = efi_guid("09576E92-6D3F-11D2-8E39-00A0C969723B");
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = efi_guid("4006C0C1-FCB3-403E-996D-4A6C8724E06D");
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = efi_guid("3152BCA5-EADE-433D-862E-C01CDC291F44");
// Not a protocol either, but an algorithm name for GetRNG. It asks for output straight from the
// entropy source, which firmware may not offer; a null algorithm pointer asks for the firmware's
// default instead.
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = efi_guid("E43176D7-B6E8-4827-B784-7FFDC4B68561");
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = efi_guid("607F766C-7455-42BE-930B-E4D76DB2720F");
// A configuration table's GUID, looked up among the system table's entries and not through
// LocateProtocol. It leads to an EFI_TCG2_FINAL_EVENTS_TABLE.
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = efi_guid("1E2ED096-30E2-4254-BD89-863BBEF82325");
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = efi_guid("4CF5B200-68B8-4CA5-9EEC-B23E3F50029A");
// The vendor GUID that goes with the names of the variables UEFI itself defines, such as
// SecureBoot. A variable is identified by name and vendor together, so the same name under another
// GUID is another variable.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = efi_guid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
// find_firmware_fdt looks for this entry. The pointer it finds goes through check_supplied_tree
// with size 0, because the firmware gives no length beside the tree's own totalsize.
constexpr EFI_GUID EFI_DTB_TABLE_GUID = efi_guid("B1B621D5-F19C-41A5-830B-D9152C69AAE0");
constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID = efi_guid("880AACA3-4ADC-4A04-9079-B747340825E5");
// Leads to an EFI_RT_PROPERTIES_TABLE. Older firmware has no such table, which by convention means
// that the whole set of runtime services is offered.
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = efi_guid("EB66918A-7EEF-402A-842E-931D21C38AE9");

// The system's own identifiers: records handed to the kernel, the shim's variable vendor and
// the initrd's vendor media path. (The processor-state and display-information GUIDs are cells
// of the stub's initialised data, defined with their records.)
constexpr EFI_GUID memreserve_table_guid = efi_guid("888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2");
// The compile-time parser checks the form of the text, not its value: a changed digit here still
// builds, but whoever looks the record up by the old GUID no longer finds it.
constexpr EFI_GUID seed_table_guid = efi_guid("1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B");
constexpr EFI_GUID tpm_log_table_guid = efi_guid("B7799CB0-ECA2-4943-9667-1FAE07B747FA");
// Used as the vendor half of a variable's identity, so it goes to GetVariable together with a name
// and not to the configuration table.
constexpr EFI_GUID mok_vendor_guid = efi_guid("605DAB50-E046-4300-ABB6-3DD810DD8B23");
// Belongs in a vendor media node of a device path (type MEDIA_DEVICE_PATH, subtype
// MEDIA_VENDOR_DP). The provider of the initrd must install its path with the same 16 bytes for
// LocateDevicePath to match it.
constexpr EFI_GUID KORVA_EFI_INITRD_MEDIA_GUID = efi_guid("5568E427-68FC-4F3D-AC74-CA555231CC68");

// ---------------------------------------------------------------------------------------------
// Enumerations: 32-bit values (the image is built with -fno-short-enums, and these carry an
// explicit 32-bit type anyway).

enum EFI_MEMORY_TYPE : UINT32 {
    // These values appear in memory maps built by the firmware and are passed to its allocators,
    // so neither the numbers nor the order may change.
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    // Loader memory is left alone by the firmware and belongs to the operating system after
    // ExitBootServices. Data the kernel still needs must be reserved or described to it, or the
    // kernel may reuse the pages.
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    // In use by the firmware while boot services run and free afterwards. A loader that overwrites
    // it before ExitBootServices can break the services it still calls.
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    // Stays reserved after ExitBootServices, which is why the display record is allocated with
    // this type: the kernel can still read it once it manages memory itself.
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    // Holds ACPI tables; the memory may be reused once the operating system has read them, unlike
    // EfiACPIMemoryNVS, which has to be kept.
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    // One past the last type listed here. Firmware and system vendors may use large values of
    // their own in a map, so a Type must be compared with this bound before it indexes an array.
    EfiMaxMemoryType = 16,
};

// Decides how AllocatePages reads *Memory on entry: ignored for AllocateAnyPages, the highest
// acceptable address for AllocateMaxAddress, the exact base for AllocateAddress. On success the
// variable holds the base in each case.
enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

// Decides which arguments of LocateHandle count: AllHandles ignores the protocol and the key,
// ByRegisterNotify uses the key from RegisterProtocolNotify, and ByProtocol uses the GUID.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

// Selects how SetTimer reads its time, which is in units of 100 ns. The mode list's 10000000
// microseconds are 100000000 such units; a 32-bit count would wrap after about 429 seconds, hence
// the 64-bit parameter.
enum EFI_TIMER_DELAY : UINT32 {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};

enum EFI_INTERFACE_TYPE : UINT32 {
    EFI_NATIVE_INTERFACE = 0,
};

enum EFI_RESET_TYPE : UINT32 {
    EfiResetCold = 0,
    EfiResetWarm = 1,
    EfiResetShutdown = 2,
    EfiResetPlatformSpecific = 3,
};

// The unit of page counts in UEFI calls and memory maps, whatever page size the kernel uses. Must
// equal 1 << EFI_PAGE_SHIFT. Rounding up 10000 bytes: (10000 + 4095) >> 12 = 3 pages.
constexpr UINT32 EFI_PAGE_SIZE = 4096;
constexpr UINT32 EFI_PAGE_SHIFT = 12;
constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
// Bit 63 of a descriptor's Attribute, so the test must be made in 64 bits; cut to a 32-bit UINTN
// the mask becomes 0. Regions with this bit need a virtual mapping if runtime services are to be
// called through virtual addresses.
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// Needed in the type of an event that SetTimer is to arm. It can stand alone for a timer that is
// merely waited for, with no notification function.
constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_RUNTIME = 0x40000000u;
// The function runs when someone waits on or checks the event, whereas EVT_NOTIFY_SIGNAL runs it
// when the event is signalled. An event may have one of the two, not both.
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// The level at which an application normally runs, and the one WaitForEvent demands: called at a
// higher level it returns EFI_UNSUPPORTED.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;

// Bits to be ORed together. Runtime access requires boot-service access as well, so a persistent
// variable visible to the kernel has 1 | 2 | 4 = 7.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001u;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002u;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004u;

// The first character is the lowest byte (0x49, 'I'), so the number reads as text in little-endian
// memory and a single 64-bit comparison checks it.
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;        // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42ull;       // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ull;    // "RUNTSERV"

// Bits of this mask do not follow the slot order of the runtime table: SetVirtualAddressMap is
// slot 4 there but bit 7 here.
constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080u;
// Fourteen set bits, one for each service in EFI_RUNTIME_SERVICES. A fitting default when the
// firmware publishes no properties table.
constexpr UINT32 EFI_RT_SUPPORTED_ALL = 0x3FFFu;

// ---------------------------------------------------------------------------------------------
// Records.

struct EFI_TABLE_HEADER {
    // Already at offset 0; the alignas raises the alignment of the whole header, and so of the
    // tables that begin with it, to 8 on i386 as on ARM.
    alignas(8) UINT64 Signature;
    UINT32 Revision;
    // Covers the whole table that starts with this header, not just these 24 bytes. The checksum
    // is taken over that many bytes with the CRC32 field counted as 0.
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};

// One entry of the map from GetMemoryMap. The firmware may use a larger stride than these 40
// bytes, so a walk must advance by the returned DescriptorSize; indexing an array of this type
// would drift out of step after the first entry.
struct EFI_MEMORY_DESCRIPTOR {
    // Kept as a plain UINT32 because a map may hold values outside EFI_MEMORY_TYPE.
    UINT32 Type;
    // The alignas inserts four padding bytes after Type and puts this at offset 8. i386 would
    // otherwise place it at 4 and shift the rest of the record.
    alignas(8) EFI_PHYSICAL_ADDRESS PhysicalStart;
    // Filled in by the caller before SetVirtualAddressMap, for the regions marked
    // EFI_MEMORY_RUNTIME.
    EFI_VIRTUAL_ADDRESS VirtualStart;
    // Counts 4096-byte pages. The region's end is PhysicalStart + (NumberOfPages << 12), a sum
    // that has to be made in 64 bits even on this 32-bit platform.
    UINT64 NumberOfPages;
    UINT64 Attribute;
};

// The system table points to an array of these, 20 bytes apart. The pointer has no type or length
// of its own: the GUID alone tells what it leads to, so the reader must validate the contents.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void* VendorTable;
};

// 16 bytes, laid out so that Pad1 brings Nanosecond to offset 8. TimeZone is signed, in minutes,
// with 2047 standing for "not specified".
struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    UINT8 Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};

struct EFI_TIME_CAPABILITIES {
    UINT32 Resolution;
    UINT32 Accuracy;
    BOOLEAN SetsToZero;
};

// HeaderSize may be larger than this structure, so the capsule's body starts at HeaderSize bytes
// from its beginning and not at sizeof.
struct EFI_CAPSULE_HEADER {
    EFI_GUID CapsuleGuid;
    UINT32 HeaderSize;
    UINT32 Flags;
    UINT32 CapsuleImageSize;
};

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    UINT32 OpenCount;
};

// A device-path node header; nodes follow one another, Length (little-endian, in bytes,
// header included) leads to the next. Byte fields only: a path may lie at any alignment.
struct EFI_DEVICE_PATH_PROTOCOL {
    // Type and SubType together say what follows the header. Code that meets an unknown pair can
    // still step over the node by its Length.
    UINT8 Type;
    UINT8 SubType;
    // Combined as Length[0] | Length[1] << 8. A vendor node with nothing after its GUID has 4 + 16
    // = 20, stored as 14 00. A value under 4 cannot be a valid node and would keep a walk from
    // advancing.
    UINT8 Length[2];
};

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
// The type alone does not end a path: the subtype must be 0xFF too, since subtype 0x01 merely
// separates two instances within one path.
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// One of the two members tells the key: a printable key has ScanCode 0 and its character, while a
// cursor or function key has a scan code and UnicodeChar 0.
struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};

struct EFI_PROPERTIES_TABLE {
    UINT32 Version;
    UINT32 Length;
    alignas(8) UINT64 MemoryProtectionAttribute;
};

// RuntimeServicesSupported is a mask of EFI_RT_SUPPORTED_* bits. A clear bit means that the
// service may fail with EFI_UNSUPPORTED after ExitBootServices, though its slot is still filled.
struct EFI_RT_PROPERTIES_TABLE {
    UINT16 Version;
    UINT16 Length;
    UINT32 RuntimeServicesSupported;
};

// Holds events logged after the event log was first fetched with GetEventLog. The records vary in
// length, so finding the end means parsing NumberOfEvents of them one by one from offset 16.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    alignas(8) UINT64 Version;
    UINT64 NumberOfEvents;
    // TCG_PCR_EVENT2 records follow, packed.
};

// The fixed part of EFI_FILE_INFO (80 bytes); FileName follows.
struct EFI_FILE_INFO {
    // The size of this record including the name and its terminator, not the size of the file. A
    // ten-character name makes it 80 + 2 * 11 = 102.
    alignas(8) UINT64 Size;
    // The file's length in bytes, and the member to use when sizing a buffer for its contents. It
    // is 64 bits wide, so it must be checked before it is narrowed to a UINTN.
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    // Stands for a nul-terminated name of any length. Because of this member and the alignment of
    // 8, sizeof gives 88, so buffer sizes are built from EFI_FILE_INFO_FIXED_SIZE instead.
    CHAR16 FileName[1];
};

constexpr UINT32 EFI_FILE_INFO_FIXED_SIZE = 80;
constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// Valid together with both read and write, and needs all 64 bits: the flag is bit 63, and a mode
// passed as 32 bits would lose it.
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

// ---------------------------------------------------------------------------------------------
// Boot services.

struct EFI_SYSTEM_TABLE;
// Declared ahead because the system table holds pointers to these types before their definitions
// appear; a pointer needs no complete type.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_RUNTIME_SERVICES;
struct EFI_BOOT_SERVICES;

using EFI_EVENT_NOTIFY = void (*)(EFI_EVENT event, void* context);

using EFI_RAISE_TPL = EFI_TPL (*)(EFI_TPL NewTpl);
using EFI_RESTORE_TPL = void (*)(EFI_TPL OldTpl);
using EFI_ALLOCATE_PAGES = EFI_STATUS (*)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                          UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
using EFI_FREE_PAGES = EFI_STATUS (*)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_GET_MEMORY_MAP = EFI_STATUS (*)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap,
                                          UINTN* MapKey, UINTN* DescriptorSize,
                                          UINT32* DescriptorVersion);
using EFI_ALLOCATE_POOL = EFI_STATUS (*)(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
using EFI_FREE_POOL = EFI_STATUS (*)(void* Buffer);
using EFI_CREATE_EVENT = EFI_STATUS (*)(UINT32 Type, EFI_TPL NotifyTpl,
                                        EFI_EVENT_NOTIFY NotifyFunction, void* NotifyContext,
                                        EFI_EVENT* Event);
using EFI_SET_TIMER = EFI_STATUS (*)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
using EFI_WAIT_FOR_EVENT = EFI_STATUS (*)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
using EFI_SIGNAL_EVENT = EFI_STATUS (*)(EFI_EVENT Event);
using EFI_CLOSE_EVENT = EFI_STATUS (*)(EFI_EVENT Event);
using EFI_CHECK_EVENT = EFI_STATUS (*)(EFI_EVENT Event);
using EFI_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS (*)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                      EFI_INTERFACE_TYPE InterfaceType,
                                                      void* Interface);
using EFI_REINSTALL_PROTOCOL_INTERFACE = EFI_STATUS (*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                        void* OldInterface, void* NewInterface);
using EFI_UNINSTALL_PROTOCOL_INTERFACE = EFI_STATUS (*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                        void* Interface);
using EFI_HANDLE_PROTOCOL = EFI_STATUS (*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                           void** Interface);
using EFI_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS (*)(const EFI_GUID* Protocol, EFI_EVENT Event,
                                                    void** Registration);
using EFI_LOCATE_HANDLE = EFI_STATUS (*)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                         void* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
using EFI_LOCATE_DEVICE_PATH = EFI_STATUS (*)(const EFI_GUID* Protocol,
                                              EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                              EFI_HANDLE* Device);
using EFI_INSTALL_CONFIGURATION_TABLE = EFI_STATUS (*)(const EFI_GUID* Guid, void* Table);
using EFI_IMAGE_LOAD = EFI_STATUS (*)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                      EFI_DEVICE_PATH_PROTOCOL* DevicePath, void* SourceBuffer,
                                      UINTN SourceSize, EFI_HANDLE* ImageHandle);
using EFI_IMAGE_START = EFI_STATUS (*)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize,
                                       CHAR16** ExitData);
using EFI_EXIT = EFI_STATUS (*)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                CHAR16* ExitData);
using EFI_IMAGE_UNLOAD = EFI_STATUS (*)(EFI_HANDLE ImageHandle);
using EFI_EXIT_BOOT_SERVICES = EFI_STATUS (*)(EFI_HANDLE ImageHandle, UINTN MapKey);
using EFI_GET_NEXT_MONOTONIC_COUNT = EFI_STATUS (*)(UINT64* Count);
using EFI_STALL = EFI_STATUS (*)(UINTN Microseconds);
using EFI_SET_WATCHDOG_TIMER = EFI_STATUS (*)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                              CHAR16* WatchdogData);
using EFI_CONNECT_CONTROLLER = EFI_STATUS (*)(EFI_HANDLE ControllerHandle,
                                              EFI_HANDLE* DriverImageHandle,
                                              EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath,
                                              BOOLEAN Recursive);
using EFI_DISCONNECT_CONTROLLER = EFI_STATUS (*)(EFI_HANDLE ControllerHandle,
                                                 EFI_HANDLE DriverImageHandle,
                                                 EFI_HANDLE ChildHandle);
using EFI_OPEN_PROTOCOL = EFI_STATUS (*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                         void** Interface, EFI_HANDLE AgentHandle,
                                         EFI_HANDLE ControllerHandle, UINT32 Attributes);
using EFI_CLOSE_PROTOCOL = EFI_STATUS (*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                          EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
using EFI_OPEN_PROTOCOL_INFORMATION = EFI_STATUS (*)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
                                                     UINTN* EntryCount);
using EFI_PROTOCOLS_PER_HANDLE = EFI_STATUS (*)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer,
                                                UINTN* ProtocolBufferCount);
using EFI_LOCATE_HANDLE_BUFFER = EFI_STATUS (*)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                const EFI_GUID* Protocol, void* SearchKey,
                                                UINTN* NoHandles, EFI_HANDLE** Buffer);
using EFI_LOCATE_PROTOCOL = EFI_STATUS (*)(const EFI_GUID* Protocol, void* Registration,
                                           void** Interface);
using EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS (*)(EFI_HANDLE* Handle, ...);
using EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS (*)(EFI_HANDLE Handle, ...);
using EFI_CALCULATE_CRC32 = EFI_STATUS (*)(void* Data, UINTN DataSize, UINT32* Crc32);
using EFI_COPY_MEM = void (*)(void* Destination, void* Source, UINTN Length);
using EFI_SET_MEM = void (*)(void* Buffer, UINTN Size, UINT8 Value);
using EFI_CREATE_EVENT_EX = EFI_STATUS (*)(UINT32 Type, EFI_TPL NotifyTpl,
                                           EFI_EVENT_NOTIFY NotifyFunction,
                                           const void* NotifyContext, const EFI_GUID* EventGroup,
                                           EFI_EVENT* Event);

// A table of function pointers filled by the firmware. The order is the binary interface: a member
// added, removed or moved makes later calls land in the wrong service. Once ExitBootServices has
// succeeded none of these may be called.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    // Returns the previous level, which must be handed to RestoreTPL. Raised sections are meant to
    // be short, since notifications at or below the new level wait until it drops.
    EFI_RAISE_TPL RaiseTPL;
    EFI_RESTORE_TPL RestoreTPL;
    // Memory points to a 64-bit variable even here. Passing the address of a 32-bit pointer would
    // let the firmware overwrite the four bytes after it.
    EFI_ALLOCATE_PAGES AllocatePages;
    EFI_FREE_PAGES FreePages;
    // Also returns the MapKey for ExitBootServices. Allocating the buffer for the map can itself
    // add entries, so callers leave room for a few descriptors beyond the reported size.
    EFI_GET_MEMORY_MAP GetMemoryMap;
    // The contents of the new buffer are not cleared, so a record with reserved bytes that must be
    // 0 has to be zeroed by the caller. What it returns goes back through FreePool, not FreePages.
    EFI_ALLOCATE_POOL AllocatePool;
    EFI_FREE_POOL FreePool;
    EFI_CREATE_EVENT CreateEvent;
    // Takes an event that CreateEvent made with EVT_TIMER. TriggerTime is the third argument and
    // falls into r2:r3 on ARM, with no register skipped.
    EFI_SET_TIMER SetTimer;
    // Blocks until one of the events is signalled and stores its position through Index. With a
    // key event and a timer in one array, the index tells which came first.
    EFI_WAIT_FOR_EVENT WaitForEvent;
    EFI_SIGNAL_EVENT SignalEvent;
    // Events from CreateEvent stay allocated until closed, so a timer must be closed on error
    // paths as well.
    EFI_CLOSE_EVENT CloseEvent;
    // The non-blocking counterpart of WaitForEvent: it answers at once, with EFI_NOT_READY for an
    // event that has not been signalled.
    EFI_CHECK_EVENT CheckEvent;
    EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
    EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
    EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
    EFI_HANDLE_PROTOCOL HandleProtocol;
    // An unused slot that must stay: without it RegisterProtocolNotify would move from offset 24 +
    // 4 * 18 = 96 to 92, and the later services with it.
    void* Reserved;
    EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
    // BufferSize counts bytes, not handles: three handles need 12 on this platform, and the number
    // found is the returned size divided by sizeof(EFI_HANDLE).
    EFI_LOCATE_HANDLE LocateHandle;
    // Moves *DevicePath past the part it matched, so the caller passes a copy of its pointer if
    // the start is needed again.
    EFI_LOCATE_DEVICE_PATH LocateDevicePath;
    // Adds an entry, replaces the pointer of an existing one with the same GUID, or removes it
    // when Table is null. The firmware keeps the pointer and not a copy of the data, so a record
    // is withdrawn before its memory is freed.
    EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
    EFI_IMAGE_LOAD LoadImage;
    EFI_IMAGE_START StartImage;
    EFI_EXIT Exit;
    EFI_IMAGE_UNLOAD UnloadImage;
    // MapKey must belong to the current memory map. An allocation or an event in between makes it
    // stale and the call returns EFI_INVALID_PARAMETER; the caller then fetches the map again and
    // retries.
    EFI_EXIT_BOOT_SERVICES ExitBootServices;
    EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
    EFI_STALL Stall;
    // Timeout is in seconds, and 0 switches the watchdog off. The firmware normally arms it for
    // five minutes before starting a boot option, so a longer wait needs a new setting. The 64-bit
    // code skips r1 on ARM and travels in r2:r3.
    EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
    EFI_CONNECT_CONTROLLER ConnectController;
    EFI_DISCONNECT_CONTROLLER DisconnectController;
    EFI_OPEN_PROTOCOL OpenProtocol;
    EFI_CLOSE_PROTOCOL CloseProtocol;
    EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
    EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
    EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
    EFI_LOCATE_PROTOCOL LocateProtocol;
    // The variable arguments are pairs of GUID pointer and interface, ended by a null pointer. The
    // compiler cannot check them, so a missing terminator makes the firmware read on through the
    // stack.
    EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
    // Takes the handle itself, whereas the install call above takes a pointer to it so that it can
    // create one.
    EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
    EFI_CALCULATE_CRC32 CalculateCrc32;
    EFI_COPY_MEM CopyMem;
    // Size comes before Value, the reverse of memset; swapped arguments convert silently and still
    // compile.
    EFI_SET_MEM SetMem;
    // The last slot, number 43. Through EventGroup the new event can be tied to a group that is
    // signalled together.
    EFI_CREATE_EVENT_EX CreateEventEx;
};

// ---------------------------------------------------------------------------------------------
// Runtime services.

using EFI_GET_TIME = EFI_STATUS (*)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
using EFI_SET_TIME = EFI_STATUS (*)(EFI_TIME* Time);
using EFI_GET_WAKEUP_TIME = EFI_STATUS (*)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
using EFI_SET_WAKEUP_TIME = EFI_STATUS (*)(BOOLEAN Enable, EFI_TIME* Time);
using EFI_SET_VIRTUAL_ADDRESS_MAP = EFI_STATUS (*)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                   UINT32 DescriptorVersion,
                                                   EFI_MEMORY_DESCRIPTOR* VirtualMap);
using EFI_CONVERT_POINTER = EFI_STATUS (*)(UINTN DebugDisposition, void** Address);
using EFI_GET_VARIABLE = EFI_STATUS (*)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                        UINT32* Attributes, UINTN* DataSize, void* Data);
using EFI_GET_NEXT_VARIABLE_NAME = EFI_STATUS (*)(UINTN* VariableNameSize, CHAR16* VariableName,
                                                  EFI_GUID* VendorGuid);
using EFI_SET_VARIABLE = EFI_STATUS (*)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                        UINT32 Attributes, UINTN DataSize, void* Data);
using EFI_GET_NEXT_HIGH_MONO_COUNT = EFI_STATUS (*)(UINT32* HighCount);
using EFI_RESET_SYSTEM = void (*)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                  void* ResetData);
using EFI_UPDATE_CAPSULE = EFI_STATUS (*)(EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                          UINTN CapsuleCount,
                                          EFI_PHYSICAL_ADDRESS ScatterGatherList);
using EFI_QUERY_CAPSULE_CAPABILITIES = EFI_STATUS (*)(EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                                      UINTN CapsuleCount,
                                                      UINT64* MaximumCapsuleSize,
                                                      EFI_RESET_TYPE* ResetType);
using EFI_QUERY_VARIABLE_INFO = EFI_STATUS (*)(UINT32 Attributes,
                                               UINT64* MaximumVariableStorageSize,
                                               UINT64* RemainingVariableStorageSize,
                                               UINT64* MaximumVariableSize);

// Unlike the boot services, these remain callable after ExitBootServices, within the limits of
// EFI_RT_PROPERTIES_TABLE. They run at physical addresses until SetVirtualAddressMap succeeds.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_GET_TIME GetTime;
    EFI_SET_TIME SetTime;
    EFI_GET_WAKEUP_TIME GetWakeupTime;
    EFI_SET_WAKEUP_TIME SetWakeupTime;
    // May be called once, after ExitBootServices. It takes descriptors in the firmware's own
    // DescriptorSize and version, so a table built for it keeps the stride of the original map.
    EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
    EFI_CONVERT_POINTER ConvertPointer;
    // DataSize holds the buffer's size on entry and the variable's size on return. On
    // EFI_BUFFER_TOO_SMALL it gives the size needed.
    EFI_GET_VARIABLE GetVariable;
    // Walks the variables by handing the previous name and vendor back in. The walk starts with an
    // empty name and ends with EFI_NOT_FOUND.
    EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
    // A DataSize of 0 deletes the variable, so a computed length needs a check before it gets
    // here.
    EFI_SET_VARIABLE SetVariable;
    EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
    // Has no status to test, because a successful reset does not return.
    EFI_RESET_SYSTEM ResetSystem;
    EFI_UPDATE_CAPSULE UpdateCapsule;
    EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
    EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};

// ---------------------------------------------------------------------------------------------
// System table.

struct EFI_SYSTEM_TABLE {
    // The root of what the image gets from the firmware: services, consoles and configuration
    // tables are reached from here. Twelve 4-byte members follow the header, 72 bytes in total.
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    // Can be null on a machine without a console; await_key_or_timeout reports EFI_UNSUPPORTED in
    // that case. ExitBootServices also ends the use of the console members here.
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    EFI_BOOT_SERVICES* BootServices;
    // The length of the array below. Installing or removing a table can change both this count and
    // the array's address, so they are read anew for each search.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

// ---------------------------------------------------------------------------------------------
// Console protocols.

struct SIMPLE_TEXT_OUTPUT_MODE {
    // A count, so valid mode numbers run from 0 to MaxMode - 1.
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    // A single byte at offset 20; three bytes of tail padding bring the structure to 24.
    BOOLEAN CursorVisible;
};

using EFI_TEXT_RESET = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                      BOOLEAN ExtendedVerification);
using EFI_TEXT_STRING = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String);
using EFI_TEXT_TEST_STRING = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String);
using EFI_TEXT_QUERY_MODE = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber,
                                           UINTN* Columns, UINTN* Rows);
using EFI_TEXT_SET_MODE = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
using EFI_TEXT_SET_ATTRIBUTE = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
using EFI_TEXT_CLEAR_SCREEN = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
using EFI_TEXT_SET_CURSOR_POSITION = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This,
                                                    UINTN Column, UINTN Row);
using EFI_TEXT_ENABLE_CURSOR = EFI_STATUS (*)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_TEXT_RESET Reset;
    // Takes nul-terminated UTF-16. A line feed alone moves down without returning to column 0, so
    // a new line needs "\r\n".
    EFI_TEXT_STRING OutputString;
    EFI_TEXT_TEST_STRING TestString;
    EFI_TEXT_QUERY_MODE QueryMode;
    EFI_TEXT_SET_MODE SetMode;
    EFI_TEXT_SET_ATTRIBUTE SetAttribute;
    EFI_TEXT_CLEAR_SCREEN ClearScreen;
    EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
    EFI_TEXT_ENABLE_CURSOR EnableCursor;
    // Owned by the firmware, which keeps it current; callers read it and change the state through
    // the functions above.
    SIMPLE_TEXT_OUTPUT_MODE* Mode;
};

using EFI_INPUT_RESET = EFI_STATUS (*)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This,
                                       BOOLEAN ExtendedVerification);
using EFI_INPUT_READ_KEY = EFI_STATUS (*)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_INPUT_RESET Reset;
    // Returns at once, with EFI_NOT_READY when no key is waiting. To wait, use WaitForKey first.
    EFI_INPUT_READ_KEY ReadKeyStroke;
    // An event, not a function: it goes into the array for WaitForEvent, beside a timer if the
    // wait is to end by itself.
    EFI_EVENT WaitForKey;
};

// ---------------------------------------------------------------------------------------------
// Loaded image.

using EFI_IMAGE_UNLOAD_ENTRY = EFI_STATUS (*)(EFI_HANDLE ImageHandle);

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;
    // The device the image was loaded from. Asking it for the simple file system protocol gives
    // the volume on which files next to the image can be opened.
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    void* Reserved;
    // In bytes. The options are usually UTF-16 text, so the number of characters is half of this,
    // and the end must be taken from the size because a terminator is not assured.
    UINT32 LoadOptionsSize;
    void* LoadOptions;
    void* ImageBase;
    // ImageBase ends at offset 36; the alignas moves this to 40 on i386 as ARM does by itself.
    // Without it the host tests would use another layout from the target.
    alignas(8) UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_IMAGE_UNLOAD_ENTRY Unload;
};

// ---------------------------------------------------------------------------------------------
// Graphics output.

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// Names give the colours from the lowest byte up, so in format 0 red is bits 0-7 of a
// little-endian pixel. The values 0 and 1 are also those of `format` in video_mode_request.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    // The layout comes from the four masks in PixelInformation; for the other formats those masks
    // carry no meaning and must not be read.
    PixelBitMask = 2,
    // The mode has no framebuffer that can be addressed directly, so it cannot be described as a
    // linear one; drawing goes through Blt.
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
    EfiBltVideoFill = 0,
    EfiBltVideoToBltBuffer = 1,
    EfiBltBufferToVideo = 2,
    EfiBltVideoToVideo = 3,
};

// With 0xF800, 0x07E0, 0x001F and no reserved bits, the fields start at bits 11, 5 and 0 and are
// 5, 6 and 5 bits wide. The masks together span bits 0 to 15, which is a depth of 16.
struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // The distance between rows, which may exceed the visible width. At 1366 visible pixels, 1376
    // per line and 32 bits, a row takes 5504 bytes; stepping by 1366 * 4 = 5464 would slant the
    // picture.
    UINT32 PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    // The number of modes, so QueryMode and SetMode accept 0 to MaxMode - 1.
    UINT32 MaxMode;
    UINT32 Mode;
    // Describes the current mode and belongs to the firmware. It must not be freed, unlike the
    // copy that QueryMode returns.
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
    UINTN SizeOfInfo;
    // 64 bits even on this platform, so a framebuffer can lie above 4 GiB. The display record
    // splits it: 0x1_80000000 becomes framebuffer_low 0x80000000 and framebuffer_high 1.
    alignas(8) EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};

// Blue comes first whatever the mode's pixel format is; Blt converts between this layout and the
// screen's.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
    UINT8 Blue;
    UINT8 Green;
    UINT8 Red;
    UINT8 Reserved;
};

using EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE =
    EFI_STATUS (*)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
using EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE = EFI_STATUS (*)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                                             UINT32 ModeNumber);
using EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT =
    EFI_STATUS (*)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                   EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                   UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    // Allocates the returned information from pool, so the caller releases it with FreePool after
    // each successful query.
    EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
    // Changes what Mode describes, including the framebuffer's address and size. Values read
    // before the call are stale, so a record for the kernel is filled afterwards.
    EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};

// ---------------------------------------------------------------------------------------------
// File system.

struct EFI_FILE_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

using EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME =
    EFI_STATUS (*)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    alignas(8) UINT64 Revision;
    // Returns the root directory as a new open file, which the caller closes in addition to the
    // files opened through it.
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};

// Stays incomplete: the token is handled by pointer in the prototypes below and its members are
// not used here.
struct EFI_FILE_IO_TOKEN;

using EFI_FILE_OPEN = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                                     const CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes);
using EFI_FILE_CLOSE = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This);
using EFI_FILE_DELETE = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This);
using EFI_FILE_READ = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, void* Buffer);
using EFI_FILE_WRITE = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, void* Buffer);
using EFI_FILE_GET_POSITION = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, UINT64* Position);
using EFI_FILE_SET_POSITION = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, UINT64 Position);
using EFI_FILE_GET_INFO = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType,
                                         UINTN* BufferSize, void* Buffer);
using EFI_FILE_SET_INFO = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType,
                                         UINTN BufferSize, void* Buffer);
using EFI_FILE_FLUSH = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This);
using EFI_FILE_OPEN_EX = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                                        const CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes,
                                        EFI_FILE_IO_TOKEN* Token);
using EFI_FILE_READ_EX = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
using EFI_FILE_WRITE_EX = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
using EFI_FILE_FLUSH_EX = EFI_STATUS (*)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);

// Both directories and files are objects of this type. Revision tells which functions exist: the
// four Ex members came with the second revision, so it must be checked before they are called.
struct EFI_FILE_PROTOCOL {
    alignas(8) UINT64 Revision;
    // OpenMode shows why argument widths matter: three words fill r0 to r2, and the 64-bit value
    // cannot start in r3, so it goes to the stack. Declared as 32 bits it would go in r3, where
    // the firmware does not look.
    EFI_FILE_OPEN Open;
    EFI_FILE_CLOSE Close;
    EFI_FILE_DELETE Delete;
    // BufferSize is updated to the bytes actually read. At the end of the file the call succeeds
    // with 0, so a loop must stop on that as well as on an error.
    EFI_FILE_READ Read;
    EFI_FILE_WRITE Write;
    EFI_FILE_GET_POSITION GetPosition;
    // The 64-bit position travels in r2:r3 with r1 unused. The value with every bit set moves to
    // the end of the file.
    EFI_FILE_SET_POSITION SetPosition;
    // Follows the two-call pattern: a buffer too small for the name yields EFI_BUFFER_TOO_SMALL
    // and the needed size.
    EFI_FILE_GET_INFO GetInfo;
    EFI_FILE_SET_INFO SetInfo;
    EFI_FILE_FLUSH Flush;
    EFI_FILE_OPEN_EX OpenEx;
    EFI_FILE_READ_EX ReadEx;
    EFI_FILE_WRITE_EX WriteEx;
    EFI_FILE_FLUSH_EX FlushEx;
};

// ---------------------------------------------------------------------------------------------
// Load file 2 (the initrd).

struct EFI_LOAD_FILE2_PROTOCOL;

using EFI_LOAD_FILE2 = EFI_STATUS (*)(EFI_LOAD_FILE2_PROTOCOL* This,
                                      EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                                      UINTN* BufferSize, void* Buffer);

// Called twice as a rule: with a null buffer it reports the size, and with a buffer of that size
// it delivers the data. BootPolicy has to be false for this protocol.
struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_LOAD_FILE2 LoadFile;
};

// ---------------------------------------------------------------------------------------------
// Random numbers.

struct EFI_RNG_PROTOCOL;
using EFI_RNG_ALGORITHM = EFI_GUID;

using EFI_RNG_GET_INFO = EFI_STATUS (*)(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize,
                                        EFI_RNG_ALGORITHM* RNGAlgorithmList);
using EFI_RNG_GET_RNG = EFI_STATUS (*)(EFI_RNG_PROTOCOL* This, const EFI_RNG_ALGORITHM* RNGAlgorithm,
                                       UINTN RNGValueLength, UINT8* RNGValue);

struct EFI_RNG_PROTOCOL {
    EFI_RNG_GET_INFO GetInfo;
    // Fills RNGValueLength bytes, or fails without a usable value. The algorithm pointer may be
    // null for the firmware's default.
    EFI_RNG_GET_RNG GetRNG;
};

// ---------------------------------------------------------------------------------------------
// TCG2 (TPM 2.0).

struct EFI_TCG2_PROTOCOL;
// Left incomplete, like the event type below, because the prototypes need pointers alone. Calling
// GetCapability or HashLogExtendEvent with real data would require the full definitions.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY;
struct EFI_TCG2_EVENT;
using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;

constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

using EFI_TCG2_GET_CAPABILITY = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This,
                                               EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
using EFI_TCG2_GET_EVENT_LOG = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This,
                                              EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                              EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                              EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                              BOOLEAN* EventLogTruncated);
using EFI_TCG2_HASH_LOG_EXTEND_EVENT = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This, UINT64 Flags,
                                                      EFI_PHYSICAL_ADDRESS DataToHash,
                                                      UINT64 DataToHashLen,
                                                      EFI_TCG2_EVENT* EfiTcgEvent);
using EFI_TCG2_SUBMIT_COMMAND = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This,
                                               UINT32 InputParameterBlockSize,
                                               UINT8* InputParameterBlock,
                                               UINT32 OutputParameterBlockSize,
                                               UINT8* OutputParameterBlock);
using EFI_TCG2_GET_ACTIVE_PCR_BANKS = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This,
                                                     UINT32* ActivePcrBanks);
using EFI_TCG2_SET_ACTIVE_PCR_BANKS = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This,
                                                     UINT32 ActivePcrBanks);
using EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This,
                                                                   UINT32* OperationPresent,
                                                                   UINT32* Response);

struct EFI_TCG2_PROTOCOL {
    EFI_TCG2_GET_CAPABILITY GetCapability;
    // EventLogLastEntry is the start of the last record, not the end of the log. The log's size is
    // therefore that offset plus the length of the last record, which has to be parsed.
    EFI_TCG2_GET_EVENT_LOG GetEventLog;
    // Flags, DataToHash and DataToHashLen are 64 bits each: on ARM the first uses r2:r3 and the
    // other two lie on the stack in aligned slots.
    EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
    EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
    EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
    EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
    EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};

// ---------------------------------------------------------------------------------------------
// PCI I/O.

struct EFI_PCI_IO_PROTOCOL;

// The low two bits give the element size as 1 << (value & 3) bytes: EfiPciIoWidthFifoUint32 is 6,
// 6 & 3 = 2, so 4 bytes. Count is in such elements, not in bytes.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
    // In the Fifo group the device address stays put while the buffer advances, as needed for a
    // data port.
    EfiPciIoWidthFifoUint8 = 4,
    EfiPciIoWidthFifoUint16 = 5,
    EfiPciIoWidthFifoUint32 = 6,
    EfiPciIoWidthFifoUint64 = 7,
    // The Fill group is the reverse: the device address advances while the same buffer element is
    // used again.
    EfiPciIoWidthFillUint8 = 8,
    EfiPciIoWidthFillUint16 = 9,
    EfiPciIoWidthFillUint32 = 10,
    EfiPciIoWidthFillUint64 = 11,
    EfiPciIoWidthMaximum = 12,
};

// Directions are seen from the device: BusMasterRead means that the device reads system memory, so
// the processor has prepared the data beforehand.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
    EfiPciIoOperationBusMasterRead = 0,
    EfiPciIoOperationBusMasterWrite = 1,
    EfiPciIoOperationBusMasterCommonBuffer = 2,
    EfiPciIoOperationMaximum = 3,
};

// Set replaces the whole attribute mask, whereas Enable and Disable change just the bits given.
// Get and Supported deliver their answer through the Result argument.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
    EfiPciIoAttributeOperationGet = 0,
    EfiPciIoAttributeOperationSet = 1,
    EfiPciIoAttributeOperationEnable = 2,
    EfiPciIoAttributeOperationDisable = 3,
    EfiPciIoAttributeOperationSupported = 4,
    EfiPciIoAttributeOperationMaximum = 5,
};

using EFI_PCI_IO_PROTOCOL_POLL_IO_MEM =
    EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                   UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result);
using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This,
                                                  EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                  UINT64 Offset, UINTN Count, void* Buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This,
                                                  EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                                  UINTN Count, void* Buffer);
using EFI_PCI_IO_PROTOCOL_COPY_MEM =
    EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                   UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
using EFI_PCI_IO_PROTOCOL_MAP = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This,
                                               EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                               void* HostAddress, UINTN* NumberOfBytes,
                                               EFI_PHYSICAL_ADDRESS* DeviceAddress, void** Mapping);
using EFI_PCI_IO_PROTOCOL_UNMAP = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This, void* Mapping);
using EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER =
    EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                   UINTN Pages, void** HostAddress, UINT64 Attributes);
using EFI_PCI_IO_PROTOCOL_FREE_BUFFER = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This, UINTN Pages,
                                                       void* HostAddress);
using EFI_PCI_IO_PROTOCOL_FLUSH = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This);
using EFI_PCI_IO_PROTOCOL_GET_LOCATION = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This,
                                                        UINTN* SegmentNumber, UINTN* BusNumber,
                                                        UINTN* DeviceNumber,
                                                        UINTN* FunctionNumber);
using EFI_PCI_IO_PROTOCOL_ATTRIBUTES =
    EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                   UINT64 Attributes, UINT64* Result);
using EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This,
                                                              UINT8 BarIndex, UINT64* Supports,
                                                              void** Resources);
using EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* This,
                                                              UINT64 Attributes, UINT8 BarIndex,
                                                              UINT64* Offset, UINT64* Length);

// Embedded by value in the protocol, where it takes two slots; memory and I/O space share it
// because their functions have the same prototypes.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_PCI_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

// Separate from the type above because configuration space has no BAR index and uses a 32-bit
// offset.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

// The three access members are pairs of function pointers and not single slots: Mem is at 8, Io at
// 16 and Pci at 24, so CopyMem comes at 32.
struct EFI_PCI_IO_PROTOCOL {
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
    // NumberOfBytes is in and out: the firmware may map less than was asked, and the caller must
    // then work in pieces. The Mapping it returns goes to Unmap when the transfer is over.
    EFI_PCI_IO_PROTOCOL_MAP Map;
    EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
    EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
    EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
    EFI_PCI_IO_PROTOCOL_FLUSH Flush;
    // The four results are UINTN, so each needs a full 32-bit variable even though bus, device and
    // function numbers are small.
    EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
    EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
    EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
    EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
    // The 19 pointers before it end at offset 72 only when the pairs are counted as two each,
    // which makes 18 * 4; the value is then already aligned and RomImage follows at 80.
    alignas(8) UINT64 RomSize;
    void* RomImage;
};

// ---------------------------------------------------------------------------------------------
// Layout checks, valid for the ARM image and the -m32 host alike.

static_assert(sizeof(void*) == 4 && sizeof(UINTN) == 4, "a 32-bit platform");
static_assert(sizeof(CHAR16) == 2 && sizeof(BOOLEAN) == 1);
// An enum that shrank to one byte would change both the structures and the argument passing, so
// the sizes are pinned whatever compiler flags are used.
static_assert(sizeof(EFI_MEMORY_TYPE) == 4 && sizeof(EFI_ALLOCATE_TYPE) == 4 &&
              sizeof(EFI_LOCATE_SEARCH_TYPE) == 4 && sizeof(EFI_TIMER_DELAY) == 4 &&
              sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4 && sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4);

// An alignment of 8 here would pad EFI_CONFIGURATION_TABLE to 24 bytes and break the walk through
// the firmware's array.
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);
static_assert(sizeof(EFI_TABLE_HEADER) == 24 && offsetof(EFI_TABLE_HEADER, Revision) == 8 &&
              offsetof(EFI_TABLE_HEADER, HeaderSize) == 12 && offsetof(EFI_TABLE_HEADER, CRC32) == 16);

static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
// Fails on i386 if the alignas on the member is dropped, though ARM would still pass; this keeps
// the host tests honest about the target's layout.
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
// The stride of the configuration table array: entry 3 starts at byte 60.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(sizeof(EFI_TIME) == 16 && offsetof(EFI_TIME, Nanosecond) == 8 &&
              offsetof(EFI_TIME, TimeZone) == 12);
// Alignment 1 lets the compiler read a node at any address, as a path requires.
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);
static_assert(sizeof(EFI_INPUT_KEY) == 4 && offsetof(EFI_INPUT_KEY, UnicodeChar) == 2);
static_assert(offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute) == 8 &&
              sizeof(EFI_PROPERTIES_TABLE) == 16);
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4 &&
              sizeof(EFI_RT_PROPERTIES_TABLE) == 8);
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8 &&
              sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
// The three 16-byte times lie at 24, 40 and 56. The last comparison ties the constant for the
// fixed part to the structure, so the two cannot drift apart.
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8 && offsetof(EFI_FILE_INFO, PhysicalSize) == 16 &&
              offsetof(EFI_FILE_INFO, CreateTime) == 24 && offsetof(EFI_FILE_INFO, LastAccessTime) == 40 &&
              offsetof(EFI_FILE_INFO, ModificationTime) == 56 && offsetof(EFI_FILE_INFO, Attribute) == 72 &&
              offsetof(EFI_FILE_INFO, FileName) == EFI_FILE_INFO_FIXED_SIZE);

// Boot services: every slot at its place, 4 bytes apiece after the 24-byte header.
#define KORVA_EFI_SLOT(type, member, index) \
    static_assert(offsetof(type, member) == 24 + 4 * (index), #member " out of place")
// The index counts slots from 0 after the header, so AllocatePages with index 2 must be at 24 + 8
// = 32. A failed check names the member in its message.
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, RaiseTPL, 0);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, RestoreTPL, 1);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, AllocatePages, 2);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, FreePages, 3);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, GetMemoryMap, 4);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, AllocatePool, 5);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, FreePool, 6);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, CreateEvent, 7);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, SetTimer, 8);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, WaitForEvent, 9);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, SignalEvent, 10);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, CloseEvent, 11);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, CheckEvent, 12);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, InstallProtocolInterface, 13);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, ReinstallProtocolInterface, 14);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, UninstallProtocolInterface, 15);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, HandleProtocol, 16);
// Checks the unused slot as well, since a lost placeholder would shift what follows.
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, Reserved, 17);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, RegisterProtocolNotify, 18);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, LocateHandle, 19);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, LocateDevicePath, 20);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, InstallConfigurationTable, 21);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, LoadImage, 22);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, StartImage, 23);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, Exit, 24);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, UnloadImage, 25);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, ExitBootServices, 26);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, GetNextMonotonicCount, 27);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, Stall, 28);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, SetWatchdogTimer, 29);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, ConnectController, 30);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, DisconnectController, 31);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, OpenProtocol, 32);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, CloseProtocol, 33);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, OpenProtocolInformation, 34);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, ProtocolsPerHandle, 35);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, LocateHandleBuffer, 36);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, LocateProtocol, 37);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces, 38);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces, 39);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, CalculateCrc32, 40);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, CopyMem, 41);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, SetMem, 42);
KORVA_EFI_SLOT(EFI_BOOT_SERVICES, CreateEventEx, 43);
// 200 bytes. The slot checks fix where known members are; the size also catches one added at the
// end without a check of its own.
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 4 * 44);

KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, GetTime, 0);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, SetTime, 1);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, GetWakeupTime, 2);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, SetWakeupTime, 3);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, SetVirtualAddressMap, 4);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, ConvertPointer, 5);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, GetVariable, 6);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, GetNextVariableName, 7);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, SetVariable, 8);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount, 9);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, ResetSystem, 10);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, UpdateCapsule, 11);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities, 12);
KORVA_EFI_SLOT(EFI_RUNTIME_SERVICES, QueryVariableInfo, 13);
// 80 bytes: fourteen services after the header.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 4 * 14);

KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, FirmwareVendor, 0);
// A number and not a pointer, but also 4 bytes wide here, so the slot formula holds for it. On a
// 64-bit platform padding would follow it.
KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, FirmwareRevision, 1);
KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, ConsoleInHandle, 2);
KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, ConIn, 3);
KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, ConsoleOutHandle, 4);
KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, ConOut, 5);
KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, StandardErrorHandle, 6);
KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, StdErr, 7);
KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, RuntimeServices, 8);
KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, BootServices, 9);
KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, NumberOfTableEntries, 10);
KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, ConfigurationTable, 11);
// No member of this table is 64 bits wide apart from the header's signature, so twelve slots give
// 24 + 48 = 72 with no padding.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);
#undef KORVA_EFI_SLOT

// Nine function pointers come before Mode, hence offset 36.
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor) == 32 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 36 &&
              sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40);
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 4 &&
              offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8 &&
              sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12);

static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
// Four bytes of padding lie between ImageBase at 32 and this offset.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);

static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
// SizeOfInfo ends at 16, so the 64-bit address needs no padding before it. The members end at 28,
// and the alignment of 8 rounds the size up to 32.
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 12 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24 &&
              sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12 &&
              sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);

// The single function pointer ends at 12; the 8-byte alignment from Revision pads the size to 16.
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8 &&
              sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
// With the 8-byte Revision first, slot n is at 8 + 4 * n: Read is slot 3 at 20, GetInfo slot 7 at
// 36 and FlushEx slot 13 at 60.
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8 && offsetof(EFI_FILE_PROTOCOL, Close) == 12 &&
              offsetof(EFI_FILE_PROTOCOL, Read) == 20 && offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36 &&
              offsetof(EFI_FILE_PROTOCOL, FlushEx) == 60 && sizeof(EFI_FILE_PROTOCOL) == 64);

static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4 && sizeof(EFI_RNG_PROTOCOL) == 8);
// Seven function pointers and no revision member, so the first function is at offset 0.
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4 &&
              sizeof(EFI_TCG2_PROTOCOL) == 28);
// Pci at 24 confirms that the pairs before it are embedded, and GetLocation at 56 that the
// functions between are complete. The members end at 84, rounded up to 88 by the 64-bit RomSize.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24 &&
              offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56 &&
              offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72 &&
              offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80 && sizeof(EFI_PCI_IO_PROTOCOL) == 88);
