// The boot services, the runtime services and the system table, with every slot in its place.
//
// Services use the platform's standard calling convention (AAPCS on ARM, where a 64-bit
// argument takes an even/odd register pair or an 8-aligned stack slot; cdecl on the host), so
// the prototypes below must carry the exact argument widths: a 64-bit argument declared as 32
// bits agrees with the fake firmware and fails only on real firmware.
#pragma once

#include "types.h"

// Every slot at its place, 4 bytes apiece after the 24-byte header.
#define KORVA_EFI_SLOT(type, member, index) \
    static_assert(offsetof(type, member) == 24 + 4 * (index), #member " out of place")

// The vendor of the firmware's global variables (SecureBoot, SetupMode, ...).
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = efi_guid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");

// The UINT32 base fixes the argument width at 4 bytes independently of the compiler's enum rules.
enum EFI_INTERFACE_TYPE : UINT32 {
    EFI_NATIVE_INTERFACE = 0,
};

// Passed to ResetSystem, and written back by QueryCapsuleCapabilities through a pointer, so its
// 4-byte width matters in memory as well as in a register.
enum EFI_RESET_TYPE : UINT32 {
    EfiResetCold = 0,
    EfiResetWarm = 1,
    EfiResetShutdown = 2,
    EfiResetPlatformSpecific = 3,
};

// Event type bits combine: a timer with a callback is EVT_TIMER | EVT_NOTIFY_SIGNAL, 0x80000200.
// NOTIFY_WAIT and NOTIFY_SIGNAL exclude each other, since one runs the callback when the event is
// waited on or checked and the other when it is signalled.
constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_RUNTIME = 0x40000000u;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// Task priority levels: code at a higher value interrupts code at a lower one, and callbacks at or
// below the current level stay pending until it drops.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;

// Attribute bits stored with a variable. Runtime access also requires boot-service access, so a
// persistent variable visible to the operating system carries all three bits, 0x7.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001u;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002u;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004u;

// Read as little-endian integers: the lowest byte, 0x49, is the first letter in memory, so the
// hexadecimal digits spell the text backwards.
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;        // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42ull;       // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552ull;    // "RUNTSERV"

// The trailing one-byte BOOLEAN is padded, making the struct 12 bytes.
struct EFI_TIME_CAPABILITIES {
    UINT32 Resolution;
    UINT32 Accuracy;
    BOOLEAN SetsToZero;
};

// The payload starts HeaderSize bytes from the start of the header, which may be more than this
// struct's 28 bytes. CapsuleImageSize counts the header too, so the payload length is the
// difference of the two.
struct EFI_CAPSULE_HEADER {
    EFI_GUID CapsuleGuid;
    UINT32 HeaderSize;
    UINT32 Flags;
    UINT32 CapsuleImageSize;
};

// One element of the array OpenProtocolInformation allocates; the caller releases the whole array
// with FreePool.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    UINT32 OpenCount;
};

// ---------------------------------------------------------------------------------------------
// Boot services.

struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_SYSTEM_TABLE;
// The two console protocols are used here by pointer alone. Calling through ConIn or ConOut needs
// their full definitions.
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

// The member order is the firmware's binary interface: moving, removing or inserting a member
// makes later calls jump through the wrong pointer. A 24-byte header and 44 pointers give 200
// bytes. The table is valid until ExitBootServices succeeds; after that none of these functions
// may be called.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    // Returns the previous level, which must be handed to RestoreTPL. Nested raises are undone in
    // reverse order, and a raise to a level below the current one is not allowed.
    EFI_RAISE_TPL RaiseTPL;
    EFI_RESTORE_TPL RestoreTPL;
    // Counts in 4 KiB pages, so 10000 bytes need (10000 + 4095) / 4096 = 3. Memory is a pointer to
    // a 64-bit address, read as a limit or fixed address for some allocation types; pointing it at
    // a 32-bit variable would let the firmware write four bytes past it.
    EFI_ALLOCATE_PAGES AllocatePages;
    // Takes the 64-bit address by value: on ARM it fills r0 and r1, and Pages goes in r2. The page
    // count must match the range being released.
    EFI_FREE_PAGES FreePages;
    // With too small a buffer it returns EFI_BUFFER_TOO_SMALL and the needed size. Allocating that
    // buffer can itself add descriptors, so leave room for a few more. Walk the result in steps of
    // DescriptorSize, which may exceed sizeof(EFI_MEMORY_DESCRIPTOR). MapKey identifies this state
    // of the map for ExitBootServices.
    EFI_GET_MEMORY_MAP GetMemoryMap;
    // Hands out 8-aligned memory, released with FreePool, not FreePages.
    EFI_ALLOCATE_POOL AllocatePool;
    EFI_FREE_POOL FreePool;
    EFI_CREATE_EVENT CreateEvent;
    // TriggerTime is in 100 ns units, so 10 ms is 100000. On ARM, Event and Type take r0 and r1
    // and the 64-bit time fills r2 and r3.
    EFI_SET_TIMER SetTimer;
    // Blocks until one event of the array is signalled and stores its position in Index. It must
    // be called at TPL_APPLICATION.
    EFI_WAIT_FOR_EVENT WaitForEvent;
    EFI_SIGNAL_EVENT SignalEvent;
    EFI_CLOSE_EVENT CloseEvent;
    // Does not block: EFI_NOT_READY means the event is not signalled, while success also clears
    // the signalled state.
    EFI_CHECK_EVENT CheckEvent;
    // A null *Handle asks for a new handle, which is written back; otherwise the interface is
    // added to the existing one. The firmware keeps the Interface pointer, so the object must
    // outlive the installation.
    EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
    EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
    EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
    EFI_HANDLE_PROTOCOL HandleProtocol;
    // Holds slot 17; dropping it would move RegisterProtocolNotify and the members after it four
    // bytes forward.
    void* Reserved;
    EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
    // BufferSize is in bytes: three handles need 12. LocateHandleBuffer below reports a number of
    // handles instead and allocates the array itself.
    EFI_LOCATE_HANDLE LocateHandle;
    // Finds the handle whose path matches the longest leading part of DevicePath, then advances
    // the caller's pointer to the unmatched remainder. Pass a copy of the pointer if the start is
    // still needed.
    EFI_LOCATE_DEVICE_PATH LocateDevicePath;
    // Adds or replaces the table stored under a GUID; a null Table removes the entry. The pointer
    // is kept, so the memory must stay valid.
    EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
    // Loads from SourceBuffer when it is given and otherwise from DevicePath. Loading does not run
    // the image: StartImage does that with the returned handle, and UnloadImage discards an image
    // that was not started.
    EFI_IMAGE_LOAD LoadImage;
    // Returns when the started image returns or calls Exit, with that image's status. Any ExitData
    // it hands back is pool memory for the caller to free.
    EFI_IMAGE_START StartImage;
    EFI_EXIT Exit;
    EFI_IMAGE_UNLOAD UnloadImage;
    // MapKey must come from the latest GetMemoryMap. If the map has changed since, the call fails
    // with EFI_INVALID_PARAMETER, and the caller must fetch the map again and retry, avoiding
    // services other than memory allocation in between.
    EFI_EXIT_BOOT_SERVICES ExitBootServices;
    EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
    // Busy-waits in microseconds, a different unit from SetTimer's 100 ns steps and
    // SetWatchdogTimer's seconds.
    EFI_STALL Stall;
    // A Timeout of 0 disables the watchdog. On ARM, Timeout takes r0, r1 is skipped, WatchdogCode
    // fills r2 and r3, and the last two arguments go on the stack; a 32-bit WatchdogCode would
    // shift everything after Timeout.
    EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
    EFI_CONNECT_CONTROLLER ConnectController;
    EFI_DISCONNECT_CONTROLLER DisconnectController;
    // Records who uses the interface, according to Attributes, unlike the simpler HandleProtocol.
    // A matching CloseProtocol needs the same agent and controller handles.
    EFI_OPEN_PROTOCOL OpenProtocol;
    EFI_CLOSE_PROTOCOL CloseProtocol;
    EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
    // The returned array is pool memory to free, but the GUIDs its elements point at belong to the
    // firmware.
    EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
    EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
    // Returns the first matching interface in the system without saying which handle carries it;
    // use the handle searches when the device matters.
    EFI_LOCATE_PROTOCOL LocateProtocol;
    // Takes pairs of GUID pointer and interface pointer, ended by a null pointer. The compiler
    // cannot check the variable arguments, and a missing terminator makes the firmware read on
    // past them. If one installation fails, those already made are undone.
    EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
    EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
    // A table header's own checksum is computed with its CRC field set to zero, over the size the
    // header states.
    EFI_CALCULATE_CRC32 CalculateCrc32;
    // Overlapping ranges are allowed. Source is not const in this prototype, so copying from
    // constant data needs a cast.
    EFI_COPY_MEM CopyMem;
    EFI_SET_MEM SetMem;
    // EventGroup may be null; otherwise signalling one event of the group signals all its members.
    EFI_CREATE_EVENT_EX CreateEventEx;
};
// Ties each name to its index, catching two exchanged members, which a size check alone would miss
// since the pointers are equally wide. It proves position, not prototype: a wrong argument list
// still compiles.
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
// CreateEventEx, index 43, begins at 24 + 172 = 196 and ends at 200. This catches a member
// appended without a slot check.
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 4 * 44);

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

// Unlike the boot services, this table remains usable after ExitBootServices, subject to the
// limits of individual services. Its 14 pointers bring it to 24 + 56 = 80 bytes.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_GET_TIME GetTime;
    EFI_SET_TIME SetTime;
    EFI_GET_WAKEUP_TIME GetWakeupTime;
    EFI_SET_WAKEUP_TIME SetWakeupTime;
    // Valid after ExitBootServices, and once per boot. DescriptorSize must be the stride
    // GetMemoryMap reported, not the size of the struct.
    EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
    EFI_CONVERT_POINTER ConvertPointer;
    // DataSize is the buffer capacity in bytes on entry and the data length on return;
    // EFI_BUFFER_TOO_SMALL reports the needed length. Data is raw bytes, so text in it need not be
    // terminated.
    EFI_GET_VARIABLE GetVariable;
    // An iterator: the name and GUID returned by one call are the input of the next, so both
    // buffers must be kept unchanged between calls. EFI_NOT_FOUND ends the walk. The size is in
    // bytes, twice the number of characters.
    EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
    // Without an append or authenticated-write attribute, a DataSize of 0 deletes the variable.
    // Attributes of an existing variable must match those it was created with.
    EFI_SET_VARIABLE SetVariable;
    EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
    // Has no status because it does not return to the caller; anything that must be saved has to
    // be written beforehand.
    EFI_RESET_SYSTEM ResetSystem;
    // ScatterGatherList is a 64-bit physical address even here. On ARM the first two arguments use
    // r0 and r1, and the address fills r2 and r3.
    EFI_UPDATE_CAPSULE UpdateCapsule;
    EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
    // Reports limits for the class of variables selected by Attributes, not for one variable; its
    // three outputs are 64-bit.
    EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
// The indexes restart at 0 because this table has its own 24-byte header.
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
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 4 * 14);

// ---------------------------------------------------------------------------------------------
// System table.

struct EFI_SYSTEM_TABLE {
    // Carries the signature, revision and checksum by which the table can be verified before its
    // pointers are followed.
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    // The console handles and protocols belong to the boot-service phase, so they must not be used
    // once ExitBootServices has succeeded.
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    // Leads to the functions that end with ExitBootServices; RuntimeServices above stays valid
    // beyond it.
    EFI_BOOT_SERVICES* BootServices;
    // The configuration array has no terminator, so this count bounds a search through
    // ConfigurationTable. Entries are identified by GUID, not by position.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
// FirmwareRevision is a number rather than a pointer but is also 4 bytes wide, so the same slot
// formula holds for the whole table.
KORVA_EFI_SLOT(EFI_SYSTEM_TABLE, FirmwareVendor, 0);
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
// Twelve slots after the header: 24 + 48 = 72.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);

#undef KORVA_EFI_SLOT
