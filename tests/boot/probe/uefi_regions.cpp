// Reads "/chosen" of a flattened device tree and follows what the UEFI stub wrote there. Only
// reads, byte by byte (nothing here may fault on alignment or write memory), and no table of
// pointers: the probe runs anywhere with nothing relocated.
#include "uefi_regions.h"

#include "common/bytes.h"
#include "probe_abi.h"

#pragma GCC visibility push(hidden)

namespace probe_uefi {
namespace {

constexpr uint32_t FDT_MAGIC = 0xD00DFEED;
constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4, FDT_END = 9;
constexpr uint32_t TREE_LIMIT = 0x200000;  // the stub's tree buffer

// The 32-bit system table: the entry count and the array of { GUID, pointer } records.
constexpr uint32_t ST_TABLE_COUNT = 0x40, ST_TABLE_ARRAY = 0x44;
constexpr uint32_t CONFIG_ENTRY_SIZE = 20;
constexpr uint32_t MAX_CONFIG_ENTRIES = 256;
// The display record: the framebuffer's address (low and high words) and its length.
constexpr uint32_t DI_FRAMEBUFFER_LOW = 0x18, DI_FRAMEBUFFER_BYTES = 0x1C, DI_FRAMEBUFFER_HIGH = 0x3A;
constexpr uint32_t MAX_SIZED_TABLE = 0x100000;  // what a record that carries its size may hold
// EFI_MEMORY_DESCRIPTOR fields.
constexpr uint32_t MD_PHYSICAL = 8, MD_VIRTUAL = 16, MD_PAGES = 24, MD_ATTRIBUTE = 32;
constexpr uint32_t MD_MIN_SIZE = 40;

using bytes = const volatile uint8_t*;

bytes at(uint32_t address) { return reinterpret_cast<bytes>(address); }

uint32_t be32(uint32_t address) { return boot_test::load_be32(at(address)); }
uint32_t le32(uint32_t address) { return boot_test::load_le32(at(address)); }
uint32_t le16(uint32_t address) { return boot_test::load_le16(at(address)); }

bool tree_ok(uint32_t tree) {
  if (tree == 0 || (tree & 7) != 0 || be32(tree) != FDT_MAGIC) return false;
  const uint32_t total = be32(tree + 4);
  return total >= 40 && total <= TREE_LIMIT;
}

bool same_name(uint32_t address, uint32_t limit, const char* name) {
  for (;; ++address, ++name) {
    if (address >= limit) return false;
    const char c = static_cast<char>(at(address)[0]);
    if (c != *name) return false;
    if (c == 0) return true;
  }
}

// A property of "/chosen": the address and length of its value.
bool chosen_property(uint32_t tree, const char* name, uint32_t& value, uint32_t& length) {
  if (!tree_ok(tree)) return false;
  const uint32_t total = be32(tree + 4);
  const uint32_t structs = tree + be32(tree + 8);
  const uint32_t strings = tree + be32(tree + 12);
  const uint32_t end = tree + total;
  uint32_t depth = 0;
  bool in_chosen = false;
  for (uint32_t p = structs; p + 4 <= end;) {
    const uint32_t token = be32(p);
    p += 4;
    switch (token) {
      case FDT_BEGIN_NODE: {
        const uint32_t name_at = p;
        while (p < end && at(p)[0] != 0) ++p;
        if (p >= end) return false;
        ++depth;
        if (depth == 2 && same_name(name_at, end, "chosen")) in_chosen = true;
        p = (p + 1 + 3) & ~3u;
        break;
      }
      case FDT_END_NODE:
        if (depth == 0) return false;
        if (depth == 2) in_chosen = false;
        --depth;
        break;
      case FDT_PROP: {
        if (p + 8 > end) return false;
        const uint32_t len = be32(p), name_off = be32(p + 4);
        const uint32_t data = p + 8;
        if (len > end - data) return false;
        if (in_chosen && depth == 2 && same_name(strings + name_off, end, name)) {
          value = data;
          length = len;
          return true;
        }
        p = (data + len + 3) & ~3u;
        break;
      }
      case FDT_NOP:
        break;
      case FDT_END:
      default:
        return false;
    }
  }
  return false;
}

// A 32-bit address held in a 64-bit "/chosen" property (upper word 0).
bool chosen_address(uint32_t tree, const char* name, uint32_t& address) {
  uint32_t value = 0, length = 0;
  if (!chosen_property(tree, name, value, length) || length != 8 || be32(value) != 0)
    return false;
  address = be32(value + 4);
  return true;
}

bool chosen_u32(uint32_t tree, const char* name, uint32_t& word) {
  uint32_t value = 0, length = 0;
  if (!chosen_property(tree, name, value, length) || length != 4) return false;
  word = be32(value);
  return true;
}

struct memory_map {
  uint32_t start = 0, size = 0, descriptor_size = 0;
};

bool find_map(uint32_t tree, memory_map& map) {
  return chosen_address(tree, "korva,uefi-mmap-start", map.start) &&
         chosen_u32(tree, "korva,uefi-mmap-size", map.size) &&
         chosen_u32(tree, "korva,uefi-mmap-desc-size", map.descriptor_size) &&
         map.descriptor_size >= MD_MIN_SIZE && map.descriptor_size <= 0x1000 &&
         map.size <= 0x100000 &&
         (map.start & 3) == 0;
}

// After SetVirtualAddressMap the firmware's own pointers (the system table's array of
// configuration tables, for one) hold virtual addresses; the final map's runtime descriptors
// give them back their physical ones. Any other address is taken as physical.
uint32_t physical(const memory_map& map, uint32_t address) {
  for (uint32_t off = 0; off + map.descriptor_size <= map.size; off += map.descriptor_size) {
    const uint32_t d = map.start + off;
    if ((le32(d + MD_ATTRIBUTE + 4) & 0x80000000u) == 0) continue;
    if (le32(d + MD_VIRTUAL + 4) != 0 || le32(d + MD_PAGES + 4) != 0) continue;
    const uint32_t virt = le32(d + MD_VIRTUAL);
    const uint32_t pages = le32(d + MD_PAGES);
    if (address >= virt && (address - virt) >> 12 < pages)
      return le32(d + MD_PHYSICAL) + (address - virt);
  }
  return address;
}

// TCG2 final-events tables: counts and sizes beyond these are taken as damage.
constexpr uint32_t MAX_FINAL_EVENTS = 1024, MAX_DIGESTS = 16, MAX_EVENT_DATA = 0x10000;

// The digest size of a TPM algorithm of the TCG registry; 0 for one not known here.
uint32_t tpm_digest_size(uint32_t algorithm) {
  switch (algorithm) {
    case 0x0004: return 20;  // SHA-1
    case 0x000B: return 32;  // SHA-256
    case 0x000C: return 48;  // SHA-384
    case 0x000D: return 64;  // SHA-512
    case 0x0012: return 32;  // SM3-256
    default: return 0;
  }
}

// The byte size of an EFI_TCG2_FINAL_EVENTS_TABLE (Version and NumberOfEvents, 64-bit each,
// then packed TCG_PCR_EVENT2 records) up to the end of its last event.
bool final_events_size(uint32_t table, uint32_t& size) {
  if (le32(table + 12) != 0 || le32(table + 8) > MAX_FINAL_EVENTS) return false;
  const uint32_t count = le32(table + 8);
  uint32_t event = table + 16;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t digests = le32(event + 8);
    if (digests > MAX_DIGESTS) return false;
    uint32_t p = event + 12;
    for (uint32_t d = 0; d < digests; ++d) {
      const uint32_t bytes = tpm_digest_size(le16(p));
      if (bytes == 0) return false;
      p += 2 + bytes;
    }
    const uint32_t data = le32(p);
    if (data > MAX_EVENT_DATA) return false;
    event = p + 4 + data;
  }
  size = event - table;
  return true;
}

}  // namespace

bool region(uint32_t tree, uint32_t selector, uint32_t param, uint32_t length, uint32_t offset,
            uint32_t& start, uint32_t& size) {
  if (selector == PROBE_UEFI_INITRD) {
    uint32_t end = 0;
    if (!chosen_address(tree, "korva,initrd-start", start) ||
        !chosen_address(tree, "korva,initrd-end", end) || end < start)
      return false;
    size = end - start;
    return true;
  }
  uint32_t system_table = 0;
  if (!chosen_address(tree, "korva,uefi-system-table", system_table) || (system_table & 3) != 0)
    return false;
  if (selector == PROBE_UEFI_SYSTEM_TABLE) {
    start = system_table;
    size = length;
    return true;
  }
  memory_map map;
  if (!find_map(tree, map)) return false;
  if (selector == PROBE_UEFI_MEMORY_MAP) {
    start = map.start;
    size = map.size;
    return true;
  }
  const uint32_t count = le32(system_table + ST_TABLE_COUNT);
  const uint32_t array = physical(map, le32(system_table + ST_TABLE_ARRAY));
  if (count > MAX_CONFIG_ENTRIES || (array & 3) != 0) return false;
  if (selector == PROBE_UEFI_CONFIG_TABLES) {
    start = array;
    size = count * CONFIG_ENTRY_SIZE;
    return true;
  }
  if (selector != PROBE_UEFI_VENDOR_TABLE && selector != PROBE_UEFI_FRAMEBUFFER &&
      selector != PROBE_UEFI_SIZED_TABLE && selector != PROBE_UEFI_TCG2_FINAL_EVENTS &&
      selector != PROBE_UEFI_VENDOR_POINTER)
    return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t entry = array + i * CONFIG_ENTRY_SIZE;
    if (le32(entry) != param) continue;
    start = physical(map, le32(entry + 16));
    if (selector == PROBE_UEFI_FRAMEBUFFER) {
      // Fields of a byte-packed record, read byte by byte.
      const uint32_t record = start;
      const uint32_t bytes = le32(record + DI_FRAMEBUFFER_BYTES);
      if (record == 0 || le32(record + DI_FRAMEBUFFER_HIGH) != 0 || offset >= bytes) return false;
      start = le32(record + DI_FRAMEBUFFER_LOW) + offset;
      size = bytes - offset < length ? bytes - offset : length;
      return true;
    }
    if (selector == PROBE_UEFI_SIZED_TABLE) {
      size = le32(start) + length;
      return size >= length && size <= MAX_SIZED_TABLE;
    }
    if (selector == PROBE_UEFI_TCG2_FINAL_EVENTS) return final_events_size(start, size);
    size = length;
    if (selector == PROBE_UEFI_VENDOR_POINTER) {
      if ((start & 3) != 0) return false;
      start = le32(start);
      return true;
    }
    if (size == 0) {  // a device tree: its whole length
      if (!tree_ok(start)) return false;
      size = be32(start + 4);
    }
    return true;
  }
  return false;
}

}  // namespace probe_uefi

#pragma GCC visibility pop
