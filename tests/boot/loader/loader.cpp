// The stand-in boot loader's C++ half: checks the parameter block, fills the memory patterns,
// installs the vectors, and reports exceptions that reach them. See loader_entry.S.
#include <stdint.h>

#include "common/cpu.h"
#include "common/target_io.h"
#include "loader_abi.h"

#pragma GCC visibility push(hidden)

using boot_test::line;

namespace {

using boot_test::read_midr;
using boot_test::read_sctlr;

constexpr uint32_t MODE_MASK = 0x1F;
constexpr uint32_t MODE_HYP = 0x1A;
constexpr uint32_t PSR_T = 0x20;
constexpr uint32_t SCTLR_A = 1u << 1;   // alignment checks
constexpr uint32_t SCTLR_V = 1u << 13;  // high vectors (0xFFFF0000)
constexpr uint32_t LDR_PC_PC_0X18 = 0xE59FF018;

struct fill {
  uint32_t address, length, seed;
};

struct params {
  uint32_t magic, version, entry, r0, r1, r2, psr, flags, fill_count;
  fill fills[LOADER_MAX_FILLS];
  uint32_t mmu_table;
  uint32_t action;
  uint32_t hyp_mmu_table;
  uint32_t args[LOADER_MAX_ARGS];
};
static_assert(sizeof(params) + LOADER_OFF_PARAMS <= LOADER_PARAMS_END);
static_assert(__builtin_offsetof(params, mmu_table) + LOADER_OFF_PARAMS == LOADER_OFF_MMU_TABLE);
static_assert(__builtin_offsetof(params, action) + LOADER_OFF_PARAMS == LOADER_OFF_ACTION);
static_assert(__builtin_offsetof(params, hyp_mmu_table) + LOADER_OFF_PARAMS ==
              LOADER_OFF_HYP_MMU_TABLE);
static_assert(__builtin_offsetof(params, args) + LOADER_OFF_PARAMS == LOADER_OFF_ARGS);
static_assert(__builtin_offsetof(params, psr) + LOADER_OFF_PARAMS == LOADER_OFF_PSR);
static_assert(__builtin_offsetof(params, fills) + LOADER_OFF_PARAMS == LOADER_OFF_FILLS);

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

// VBAR exists on the v7 cores with a VMSA. The ID register is read only on cores that have
// the CPUID scheme; older cores (and the protection-unit v7-R cores) take their vectors at 0.
bool has_vbar() {
  if (((read_midr() >> 16) & 0xF) != 0xF) return false;
  uint32_t mmfr0;
  asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(mmfr0));
  return (mmfr0 & 0xF) >= 3;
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

// HYP registers (HYP mode only, so only on cores with the virtualisation extension).
uint32_t read_hdcr() {
  uint32_t v;
  asm volatile("mrc p15, 4, %0, c1, c1, 1" : "=r"(v));
  return v;
}

void write_hdcr(uint32_t v) { asm volatile("mcr p15, 4, %0, c1, c1, 1" ::"r"(v) : "memory"); }

uint32_t read_hvbar() {
  uint32_t v;
  asm volatile("mrc p15, 4, %0, c12, c0, 0" : "=r"(v));
  return v;
}

// A one-to-one HYP translation with long descriptors: four 1 GiB blocks, the first device
// memory (virt's devices), the others normal write-back memory; then the HYP MMU and both
// caches on, as firmware running in HYP would leave them.
void identity_hyp_mmu_on(uint32_t table) {
  if (table & 31) refuse("hyp-mmu-table-needs-32-byte-alignment");
  auto entries = reinterpret_cast<volatile uint32_t*>(table);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t attr_index = i == 0 ? 1 : 0;
    entries[2 * i] = (i << 30) | (1u << 10) | (3u << 8) | (1u << 6) | (attr_index << 2) | 1u;
    entries[2 * i + 1] = 0;
  }
  asm volatile(
      "mcr p15, 4, %0, c10, c2, 0\n"   // HMAIR0: attribute 0 normal write-back, 1 device
      "mcr p15, 4, %1, c2, c0, 2\n"    // HTCR: T0SZ 0, walks cached, inner shareable
      "mcrr p15, 4, %2, %3, c2\n"      // HTTBR
      "mcr p15, 4, %3, c8, c7, 0\n"    // TLBIALLH
      ".inst 0xf57ff04f\n"             // dsb
      ".inst 0xf57ff06f\n"             // isb
      :: "r"(0x000004FFu), "r"(0x80803500u), "r"(table), "r"(0u) : "memory");
  uint32_t hsctlr;
  asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(hsctlr));
  hsctlr |= 1u | 4u | (1u << 12);
  asm volatile("mcr p15, 4, %0, c1, c0, 0\n.inst 0xf57ff06f" ::"r"(hsctlr) : "memory");
}

}  // namespace

extern "C" void loader_call_range(uint32_t entry, uint32_t start, uint32_t end, uint32_t r4);
extern "C" void loader_call_saving(uint32_t entry);
extern "C" uint32_t loader_call_keeps_r0_r3(uint32_t entry);
extern "C" void loader_drop_to_svc();
extern "C" uint32_t loader_hvc(uint32_t r0, uint32_t r1, uint32_t* out);
extern "C" const uint8_t loader_hyp_target[];
extern "C" const uint8_t loader_hyp_table[];

namespace {

uint32_t read_ctr() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c0, c0, 1" : "=r"(v));
  return v;
}

// CLEAN: clean_caches once per range; the debugger watches each call.
[[noreturn]] void run_clean(const params* p) {
  const uint32_t count = p->args[0];
  if (count > LOADER_MAX_RANGES) refuse("range-count");
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t* r = &p->args[1 + 3 * i];
    loader_call_range(p->entry, r[0], r[1], r[2]);
  }
  line out;
  out.text("KORVA-LOADER clean=").hex(count).field_hex("ctr", read_ctr());
  out.end();
  boot_test::semihost_exit(0);
}

uint32_t cpsr_now() {
  uint32_t v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}

// HYP_STUB: from HYP, HDCR all ones, then the image's hyp_stub_setup; then in SVC the
// set-up again (it must return at once) and the hypercalls: 2 (not served), 1 (a jump to
// loader_hyp_target, which returns), 0 (the loader's own table), and one more that the new
// table answers. Each result is a field of one KORVA-LOADER line.
[[noreturn]] void run_hyp_stub(const params* p, uint32_t own_mode) {
  if (own_mode != MODE_HYP) refuse("hyp-stub-test-needs-hyp");
  write_hdcr(0xFFFFFFFFu);
  const uint32_t hdcr_before = read_hdcr();
  loader_call_saving(p->entry);
  const uint32_t hdcr_after = read_hdcr();
  const uint32_t hvbar = read_hvbar();
  const uint32_t setup_mode = cpsr_now() & MODE_MASK;
  loader_drop_to_svc();
  const uint32_t svc_mode = cpsr_now() & MODE_MASK;
  const uint32_t svc_setup_keeps = loader_call_keeps_r0_r3(p->entry);
  uint32_t out[3];
  line report;
  report.text("KORVA-LOADER hyp-stub=1").field_hex("hdcr_before", hdcr_before);
  report.field_hex("hdcr_after", hdcr_after).field_hex("hvbar", hvbar);
  report.field_hex("setup_mode", setup_mode).field_hex("svc_mode", svc_mode);
  report.field_hex("svc_setup_keeps", svc_setup_keeps);
  uint32_t r0 = loader_hvc(2, 0x12345678u, out);
  report.field_hex("bad_r0", r0).field_hex("bad_r1", out[0]).field_hex("bad_kept", out[1]);
  report.field_hex("bad_cpsr", out[2]);
  r0 = loader_hvc(1, reinterpret_cast<uint32_t>(loader_hyp_target), out);
  report.field_hex("jump_cpsr_in", r0).field_hex("jump_hvbar", out[0]);
  report.field_hex("jump_cpsr", out[2]);
  r0 = loader_hvc(0, reinterpret_cast<uint32_t>(loader_hyp_table), out);
  report.field_hex("set_r0", r0).field_hex("set_r1", out[0]).field_hex("set_kept", out[1]);
  report.field_hex("set_cpsr", out[2]);
  r0 = loader_hvc(0, 0, out);
  report.field_hex("next_r0", r0).field_hex("next_hvbar", out[0]);
  report.field_hex("table", reinterpret_cast<uint32_t>(loader_hyp_table));
  report.end();
  boot_test::semihost_exit(0);
}

}  // namespace

extern "C" const uint8_t loader_vectors[];
extern "C" const uint8_t loader_image_end[];

extern "C" const params* loader_main(uint32_t base, uint32_t cpsr) {
  const auto* p = reinterpret_cast<const params*>(base + LOADER_OFF_PARAMS);
  if (p->magic != LOADER_MAGIC || p->version != LOADER_VERSION) refuse("no-parameter-block");
  const uint32_t mode = p->psr & MODE_MASK;
  const uint32_t own_mode = cpsr & MODE_MASK;
  if (!boot_test::mode_name(mode) || (p->psr & PSR_T)) refuse("entry-status");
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
  if (p->action == LOADER_ACTION_CLEAN) run_clean(p);
  if (p->action == LOADER_ACTION_HYP_STUB) run_hyp_stub(p, own_mode);
  if (p->action != LOADER_ACTION_ENTER) refuse("action");
  if (p->flags & LOADER_FLAG_MMU) identity_mmu_on(p->mmu_table);
  if (p->flags & LOADER_FLAG_HYP_MMU) {
    if (own_mode != MODE_HYP) refuse("hyp-mmu-needs-a-loader-started-in-hyp");
    identity_hyp_mmu_on(p->hyp_mmu_table);
  }
  if (p->flags & LOADER_FLAG_ALIGN) {
    if (mode == MODE_HYP) refuse("alignment-check-is-not-for-hyp-entry");
    write_sctlr(read_sctlr() | SCTLR_A);
    if (!(read_sctlr() & SCTLR_A)) refuse("alignment-check-not-taken");
  }
  if (p->flags & LOADER_FLAG_ANNOUNCE) {
    line out;
    out.text("KORVA-LOADER");
    out.field_hex("base", base).field("from").text(boot_test::mode_name(own_mode) ? boot_test::mode_name(own_mode) : "?");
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
