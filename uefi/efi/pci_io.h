// PCI I/O: the protocol of one PCI function, its configuration space and its location.
#pragma once

#include "types.h"

// Describes the table through which one PCI function is driven on a 32-bit target. Memory and I/O
// accesses name a BAR index and an offset, while configuration accesses go through Pci with an
// offset alone. For DMA, a buffer is mapped to a device address with Map and released with Unmap
// after the transfer. Width and Count together set the size of an access.
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = efi_guid("4CF5B200-68B8-4CA5-9EEC-B23E3F50029A");

struct EFI_PCI_IO_PROTOCOL;

// The low two bits give the element size as a power of two: EfiPciIoWidthFifoUint32 is 6, 6 & 3 is
// 2, so an element has 1 << 2 = 4 bytes. The Fifo kinds keep the device address fixed while the
// buffer advances; the Fill kinds keep the buffer element fixed while the device address advances.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
    EfiPciIoWidthFifoUint8 = 4,
    EfiPciIoWidthFifoUint16 = 5,
    EfiPciIoWidthFifoUint32 = 6,
    EfiPciIoWidthFifoUint64 = 7,
    EfiPciIoWidthFillUint8 = 8,
    EfiPciIoWidthFillUint16 = 9,
    EfiPciIoWidthFillUint32 = 10,
    EfiPciIoWidthFillUint64 = 11,
    EfiPciIoWidthMaximum = 12,
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4);

// Directions are seen from the device: BusMasterRead means the device reads system memory, so data
// flows towards it. CommonBuffer is for memory that both the processor and the device access
// during the mapping.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
    EfiPciIoOperationBusMasterRead = 0,
    EfiPciIoOperationBusMasterWrite = 1,
    EfiPciIoOperationBusMasterCommonBuffer = 2,
    EfiPciIoOperationMaximum = 3,
};

// Get and Supported answer through Result. Set replaces the attributes, whereas Enable and Disable
// change just the bits passed, so they are the choice when the other attributes must survive.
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

// Two pointers side by side, 8 bytes, so embedding this struct leaves the firmware's flat slot
// order intact. Count is in elements of Width, not bytes: Count 4 with Uint16 moves 8 bytes.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_PCI_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

// Separate from the BAR accessors because configuration space takes a 32-bit offset and no BAR
// index; mixing up the two prototypes would shift the arguments.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

// Two poll slots and three accessor pairs fill the first 32 bytes, and nine more pointers end at
// 68 before SetBarAttributes. RomSize then falls at 72, and RomImage at 80 ends at 84, padded to
// 88.
struct EFI_PCI_IO_PROTOCOL {
    // Repeats a read until the value masked with Mask equals Value or the Delay, in 100 ns units,
    // runs out; Result receives the last value read.
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
    // NumberOfBytes is in and out: the mapping may cover less than asked, so the caller must check
    // it. The Mapping token is what Unmap needs later.
    EFI_PCI_IO_PROTOCOL_MAP Map;
    EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
    // Supplies pages suited to a CommonBuffer mapping; they go back through FreeBuffer with the
    // same page count.
    EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
    EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
    EFI_PCI_IO_PROTOCOL_FLUSH Flush;
    // Writes segment, bus, device and function through four separate UINTN pointers, so each
    // target must be a full 4 bytes wide.
    EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
    EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
    EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
    EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
    // The preceding slot ends at 72, already 8-aligned; the alignas keeps the struct's size at 88
    // on a host with weaker 64-bit alignment.
    alignas(8) UINT64 RomSize;
    void* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24 &&
              offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56 &&
              offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72 &&
              offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80 && sizeof(EFI_PCI_IO_PROTOCOL) == 88);
