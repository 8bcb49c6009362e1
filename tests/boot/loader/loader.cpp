// The stand-in boot loader's C++ half: checks the parameter block, fills the memory patterns,
// installs the vectors, and reports exceptions that reach them. See loader_entry.S.
#include <stdint.h>

#include "common/target_io.h"
#include "loader_abi.h"

#pragma GCC visibility push(hidden)

using boot_test::line;

namespace {

constexpr uint32_t MODE_MASK = 0x1F;
constexpr uint32_t MODE_HYP = 0x1A;
constexpr uint32_t PSR_T = 0x20;
constexpr uint32_t SCTLR_V = 1u << 13;  // high vectors (0xFFFF0000)
constexpr uint32_t LDR_PC_PC_0X18 = 0xE59FF018;

struct fill {
  uint32_t address, length, seed;
};

struct params {
  uint32_t magic, version, entry, r0, r1, r2, psr, flags, fill_count;
  fill fills[LOADER_MAX_FILLS];
  uint32_t mmu_table;
};
static_assert(sizeof(params) + LOADER_OFF_PARAMS <= LOADER_PARAMS_END);
static_assert(__builtin_offsetof(params, mmu_table) + LOADER_OFF_PARAMS == LOADER_OFF_MMU_TABLE);
static_assert(__builtin_offsetof(params, psr) + LOADER_OFF_PARAMS == LOADER_OFF_PSR);
static_assert(__builtin_offsetof(params, fills) + LOADER_OFF_PARAMS == LOADER_OFF_FILLS);

const char* mode_name(uint32_t mode) {
  switch (mode) {
    case 0x10: return "usr";
    case 0x11: return "fiq";
    case 0x12: return "irq";
    case 0x13: return "svc";
    case 0x16: return "mon";
    case 0x17: return "abt";
    case 0x1A: return "hyp";
    case 0x1B: return "und";
    case 0x1F: return "sys";
    default: return nullptr;
  }
}

const char* vector_name(uint32_t n) {
  switch (n) {
    case 1: return "undef";
    case 2: return "svc";
    case 3: return "pabort";
    case 4: return "dabort";
    case 5: return "reserved";
    case 6: return "irq";
    case 7: return "fiq";
    default: return "unknown";
  }
}

[[noreturn]] void refuse(const char* why) {
  line out;
  out.text("KORVA-LOADER error=").text(why);
  out.end();
  boot_test::semihost_exit(LOADER_EXIT_PARAMS);
}

uint32_t read_midr() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(v));
  return v;
}

// VBAR exists on the v7 cores with a VMSA. The ID register is read only on cores that have
// the CPUID scheme; older cores (and the protection-unit v7-R cores) take their vectors at 0.
bool has_vbar() {
  if (((read_midr() >> 16) & 0xF) != 0xF) return false;
  uint32_t mmfr0;
  asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(mmfr0));
  return (mmfr0 & 0xF) >= 3;
}

uint32_t read_sctlr() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
  return v;
}

void write_sctlr(uint32_t v) { asm volatile("mcr p15, 0, %0, c1, c0, 0" ::"r"(v) : "memory"); }

void write_vbar(uint32_t v) { asm volatile("mcr p15, 0, %0, c12, c0, 0" ::"r"(v) : "memory"); }

uint32_t read_vbar() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c12, c0, 0" : "=r"(v));
  return v;
}

// The pattern of a fill: xorshift32 words from the seed (tests compute the same words).
void fill_pattern(const fill& f) {
  uint32_t x = f.seed;
  auto p = reinterpret_cast<volatile uint32_t*>(f.address);
  for (uint32_t i = 0; i < f.length / 4; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = x;
  }
}

// Returns how the vectors were installed.
const char* install_vectors(uint32_t base) {
  if (has_vbar()) {
    if (base & 31) refuse("vbar-needs-32-byte-aligned-loader");
    write_vbar(base);
    write_sctlr(read_sctlr() & ~SCTLR_V);
    if (read_vbar() != base) refuse("vbar-not-written");
    return "vbar";
  }
  write_sctlr(read_sctlr() & ~SCTLR_V);
  if (base == 0) return "low";
  // Not at 0 and no VBAR: a table at 0 that jumps into the loader's own vectors.
  auto low = reinterpret_cast<volatile uint32_t*>(0);
  for (uint32_t i = 0; i < 8; ++i) {
    low[i] = LDR_PC_PC_0X18;
    low[8 + i] = base + 4 * i;
  }
  for (uint32_t i = 0; i < 8; ++i) {
    if (low[i] != LDR_PC_PC_0X18 || low[8 + i] != base + 4 * i) refuse("no-ram-at-0-for-vectors");
  }
  return "copied-low";
}

// A one-to-one map of 1 MiB sections over all 4 GiB, every section normal memory, write-back
// cacheable, read/write at every level; then the MMU and both caches on.
void identity_mmu_on(uint32_t table) {
  if (!has_vbar()) refuse("mmu-needs-a-v7-core-with-vmsa");
  if (table & 0x3FFF) refuse("mmu-table-needs-16k-alignment");
  auto entries = reinterpret_cast<volatile uint32_t*>(table);
  for (uint32_t i = 0; i < 4096; ++i) entries[i] = (i << 20) | 0xC0E;
  asm volatile(
      "mcr p15, 0, %0, c2, c0, 2\n"   // TTBCR: short descriptors, TTBR0 only
      "mcr p15, 0, %1, c2, c0, 0\n"   // TTBR0
      "mcr p15, 0, %2, c3, c0, 0\n"   // DACR: all domains manager
      "mcr p15, 0, %0, c8, c7, 0\n"   // TLBIALL
      ".inst 0xf57ff04f\n"            // dsb
      ".inst 0xf57ff06f\n"            // isb
      :: "r"(0), "r"(table), "r"(0xFFFFFFFFu) : "memory");
  write_sctlr(read_sctlr() | 1u | 4u | (1u << 12));
  asm volatile(".inst 0xf57ff06f" ::: "memory");
}

}  // namespace

extern "C" const uint8_t loader_vectors[];
extern "C" const uint8_t loader_image_end[];

extern "C" const params* loader_main(uint32_t base, uint32_t cpsr) {
  const auto* p = reinterpret_cast<const params*>(base + LOADER_OFF_PARAMS);
  if (p->magic != LOADER_MAGIC || p->version != LOADER_VERSION) refuse("no-parameter-block");
  const uint32_t mode = p->psr & MODE_MASK;
  const uint32_t own_mode = cpsr & MODE_MASK;
  if (!mode_name(mode) || (p->psr & PSR_T)) refuse("entry-status");
  if (mode == MODE_HYP && own_mode != MODE_HYP) refuse("hyp-entry-needs-a-loader-started-in-hyp");
  if (p->fill_count > LOADER_MAX_FILLS) refuse("fill-count");
  for (uint32_t i = 0; i < p->fill_count; ++i) {
    const fill& f = p->fills[i];
    if ((f.address | f.length) & 3 || f.seed == 0) refuse("fill");
    // A fill over the loader would overwrite the vectors that stay in use.
    const uint32_t size = static_cast<uint32_t>(loader_image_end - loader_vectors);
    if (f.address < base + size && base < f.address + f.length) refuse("fill-over-the-loader");
    fill_pattern(f);
  }
  const char* vectors = install_vectors(base);
  if (p->flags & LOADER_FLAG_MMU) identity_mmu_on(p->mmu_table);
  if (p->flags & LOADER_FLAG_ANNOUNCE) {
    line out;
    out.text("KORVA-LOADER");
    out.field_hex("base", base).field("from").text(mode_name(own_mode) ? mode_name(own_mode) : "?");
    out.field("vectors").text(vectors).field_hex("entry", p->entry).field_hex("psr", p->psr);
    out.field_hex("r0", p->r0).field_hex("r1", p->r1).field_hex("r2", p->r2);
    out.field_hex("fills", p->fill_count);
    out.end();
  }
  return p;
}

extern "C" [[noreturn]] void loader_trap(uint32_t vector, uint32_t lr, uint32_t spsr) {
  line out;
  out.text("KORVA-LOADER trap=").text(vector_name(vector));
  out.field_hex("lr", lr).field_hex("spsr", spsr);
  out.end();
  boot_test::semihost_exit(LOADER_EXIT_TRAP);
}
