// The probe kernel: the payload of the boot tests. It reports, in one line over semihosting,
// what it found at entry (registers, mode, system control registers, its own address, whether
// r2 is a device tree), whether its image is exactly what the build stored (CRC-32), and the
// results of the requests that a test patched into its header; then it exits through
// semihosting with a status that is 0 only when its own checks held.
//
// Entered anywhere with the MMU off; it reaches everything relative to the program counter,
// never writes into its image or below it, and runs on ARMv5TE and later cores: coprocessor
// reads happen only in modes and on cores that have them.
#include <stdint.h>

#include "common/bytes.h"
#include "common/cpu.h"
#include "common/target_io.h"
#include "probe_abi.h"
#include "uefi_regions.h"

#pragma GCC visibility push(hidden)

using boot_test::line;

namespace {

using boot_test::load_be32;
using boot_test::load_le32;
using boot_test::read_midr;
using boot_test::read_sctlr;

struct probe_entry_record {
  uint32_t r0, r1, r2, cpsr, self, size_word;
};

constexpr uint32_t MODE_MASK = 0x1F;
constexpr uint32_t MODE_USR = 0x10;
constexpr uint32_t MODE_HYP = 0x1A;
constexpr uint32_t FDT_MAGIC = 0xD00DFEED;
constexpr uint32_t FDT_HEADER_SIZE = 40;

// HYP mode only, so only on cores with the virtualisation extension.
uint32_t read_hsctlr() {
  uint32_t v;
  asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(v));
  return v;
}

uint32_t read_cpsr() {
  uint32_t v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}

class crc32 {
 public:
  crc32() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table_[n] = c;
    }
  }
  void add(const volatile uint8_t* p, uint32_t len) {
    uint32_t c = value_;
    for (uint32_t i = 0; i < len; ++i) c = table_[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    value_ = c;
  }
  void add_zeros(uint32_t len) {
    uint32_t c = value_;
    for (uint32_t i = 0; i < len; ++i) c = table_[c & 0xFF] ^ (c >> 8);
    value_ = c;
  }
  uint32_t result() const { return ~value_; }

 private:
  uint32_t table_[256];
  uint32_t value_ = 0xFFFFFFFFu;
};

struct probe_state {
  probe_entry_record entry;
  const volatile uint8_t* image;
  uint32_t mode;
  uint32_t failures;
  bool tree;            // r2 points at a device-tree header
  uint32_t tree_size;   // its totalsize
  bool hold;            // spin after the report instead of exiting
};

void check_tree(probe_state& s) {
  s.tree = false;
  s.tree_size = 0;
  uint32_t r2 = s.entry.r2;
  if (r2 & 3) return;  // a tree is 8-byte aligned; other values are not read at all
  auto p = reinterpret_cast<const volatile uint8_t*>(r2);
  if (load_be32(p) != FDT_MAGIC) return;
  s.tree_size = load_be32(p + 4);
  s.tree = s.tree_size >= FDT_HEADER_SIZE;
}

// Resolves a request's region; false when it has none (a tree-sized region without a tree).
bool region(const probe_state& s, uint32_t base, uint32_t offset, uint32_t length,
            uint32_t& start, uint32_t& size) {
  switch (base) {
    case PROBE_BASE_ABSOLUTE: start = offset; break;
    case PROBE_BASE_SELF: start = s.entry.self + offset; break;
    case PROBE_BASE_R2: start = s.entry.r2 + offset; break;
    default: return false;
  }
  size = length;
  if (size == 0 && base == PROBE_BASE_R2) {
    if (!s.tree) return false;
    size = s.tree_size;
  }
  return true;
}

void dump(uint32_t index, uint32_t start, uint32_t size) {
  constexpr uint32_t PER_LINE = 64;
  for (uint32_t done = 0; done < size; done += PER_LINE) {
    line out;
    out.text("KORVA-PROBE-DUMP q").digits(index, 1).text(" ").digits(start + done, 8).text(" ");
    auto p = reinterpret_cast<const volatile uint8_t*>(start + done);
    uint32_t n = size - done < PER_LINE ? size - done : PER_LINE;
    for (uint32_t i = 0; i < n; ++i) out.digits(p[i], 2);
    out.end();
  }
}

extern "C" uint32_t probe_enter_svc();


// One request's fields, " q<index>.<name>=<value>", or nothing in the dump pass.
class request_fields {
 public:
  request_fields(line* report, uint32_t index) : report_(report), index_(index) {}
  void text(const char* name, const char* value) {
    if (begin(name)) report_->text(value);
  }
  void hex(const char* name, uint32_t value) {
    if (begin(name)) report_->hex(value);
  }
  void range(const char* name, uint32_t start, uint32_t size) {
    if (begin(name)) report_->hex(start).text(",").hex(size);
  }

 private:
  bool begin(const char* name) {
    if (!report_) return false;
    report_->text(" q").digits(index_, 1).text(".").text(name).text("=");
    return true;
  }
  line* report_;
  uint32_t index_;
};

// ARM946-style protection unit (only on such cores: the request checks the main ID first).
#define PMSAV5_REGION(n)                                                          \
  case n:                                                                         \
    asm volatile("mrc p15, 0, %0, c6, c" #n ", 0\n\tmrc p15, 0, %1, c6, c" #n ", 1" \
                 : "=r"(d), "=r"(i));                                             \
    break;

void pmsav5_region(uint32_t n, uint32_t& d, uint32_t& i) {
  d = i = 0;
  switch (n) {
    PMSAV5_REGION(0) PMSAV5_REGION(1) PMSAV5_REGION(2) PMSAV5_REGION(3)
    PMSAV5_REGION(4) PMSAV5_REGION(5) PMSAV5_REGION(6) PMSAV5_REGION(7)
    default: break;
  }
}

void report_pmsav5(request_fields& out) {
  uint32_t dc, ic, db, dap, iap, d, i, enabled = 0;
  asm volatile("mrc p15, 0, %0, c2, c0, 0\n\tmrc p15, 0, %1, c2, c0, 1\n\t"
               "mrc p15, 0, %2, c3, c0, 0\n\tmrc p15, 0, %3, c5, c0, 0\n\t"
               "mrc p15, 0, %4, c5, c0, 1"
               : "=r"(dc), "=r"(ic), "=r"(db), "=r"(dap), "=r"(iap));
  for (uint32_t n = 0; n < 8; ++n) {
    pmsav5_region(n, d, i);
    if ((d | i) & 1) enabled |= 1u << n;
    if (n == 7) {
      out.hex("r7d", d);
      out.hex("r7i", i);
    }
  }
  out.hex("dc", dc);
  out.hex("ic", ic);
  out.hex("db", db);
  out.hex("dap", dap);
  out.hex("iap", iap);
  out.hex("enabled", enabled);
}

// v7-R protection unit: region number, then its base, size/enable and access registers.
void report_pmsav7(request_fields& out) {
  uint32_t mpuir;
  asm volatile("mrc p15, 0, %0, c0, c0, 4" : "=r"(mpuir));
  const uint32_t regions = mpuir >> 8 & 0xFF;
  uint32_t enabled = 0, nonzero = 0;
  for (uint32_t n = 0; n < regions && n < 32; ++n) {
    uint32_t base, size, access;
    asm volatile("mcr p15, 0, %3, c6, c2, 0\n\t.inst 0xf57ff06f\n\t"
                 "mrc p15, 0, %0, c6, c1, 0\n\tmrc p15, 0, %1, c6, c1, 2\n\t"
                 "mrc p15, 0, %2, c6, c1, 4"
                 : "=r"(base), "=r"(size), "=r"(access) : "r"(n));
    if (size & 1) enabled |= 1u << n;
    if (base | size | access) ++nonzero;
  }
  out.hex("regions", regions);
  out.hex("enabled", enabled);
  out.hex("nonzero", nonzero);
}

bool is_pmsav5_core(uint32_t midr) { return (midr & 0xFF00FF00) == 0x41009400; }

bool is_pmsav7_core(uint32_t midr) {
  if ((midr >> 16 & 0xF) != 0xF) return false;
  uint32_t mmfr0;
  asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(mmfr0));
  return (mmfr0 & 0xF) == 0 && (mmfr0 >> 4 & 0xF) >= 3;
}

// Runs the request list. Called twice: first with no report, when only the dumps run (their
// lines must come out before the report line is begun), then with the report, when every other
// request runs and each writes its fields.
void run_requests(probe_state& s, line* report) {
  const bool dump_pass = report == nullptr;
  const volatile uint8_t* list = s.image + PROBE_OFF_REQUESTS;
  const uint32_t words = (PROBE_HEADER_SIZE - PROBE_OFF_REQUESTS) / 4;
  uint32_t at = 0;
  for (uint32_t index = 0; at < words; ++index) {
    request_fields out(report, index);
    const uint32_t head = load_le32(list + at * 4);
    const uint32_t kind = head & 0xFFFF;
    const uint32_t count = head >> 16;
    if (kind == PROBE_REQ_END) return;
    if (index == PROBE_MAX_REQUESTS || count > 4 || at + 1 + count > words) {
      out.text("err", "list");
      s.failures |= PROBE_FAIL_REQUEST;
      return;
    }
    uint32_t arg[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < count; ++i) arg[i] = load_le32(list + (at + 1 + i) * 4);
    at += 1 + count;
    if (dump_pass && kind != PROBE_REQ_DUMP && kind != PROBE_REQ_UEFI_DUMP) continue;

    uint32_t start = 0, size = 0;
    switch (kind) {
      case PROBE_REQ_REGION_CRC:
      case PROBE_REQ_REGION_EXPECT:
      case PROBE_REQ_UEFI_CRC: {
        const uint32_t wanted = kind == PROBE_REQ_REGION_EXPECT ? 4 : 3;
        if (count != wanted ||
            !(kind == PROBE_REQ_UEFI_CRC
                  ? probe_uefi::region(s.entry.r2, arg[0], arg[1], arg[2], 0, start, size)
                  : region(s, arg[0], arg[1], arg[2], start, size))) {
          out.text("err", "region");
          s.failures |= PROBE_FAIL_REQUEST;
          break;
        }
        crc32 crc;
        crc.add(reinterpret_cast<const volatile uint8_t*>(start), size);
        out.range("region", start, size);
        out.hex("crc", crc.result());
        if (kind == PROBE_REQ_REGION_EXPECT) {
          const bool ok = crc.result() == arg[3];
          out.text("ok", ok ? "1" : "0");
          if (!ok) s.failures |= PROBE_FAIL_REQUEST;
        }
        break;
      }
      case PROBE_REQ_DUMP:
      case PROBE_REQ_UEFI_DUMP:
        // Dumps in the dump pass; the report pass names the region.
        if (!(kind == PROBE_REQ_DUMP
                  ? count == 3 && region(s, arg[0], arg[1], arg[2], start, size)
                  : (count == 3 || count == 4) &&
                        probe_uefi::region(s.entry.r2, arg[0], arg[1], arg[2], arg[3], start, size))) {
          out.text("err", "region");
          s.failures |= PROBE_FAIL_REQUEST;
        } else if (dump_pass) {
          dump(index, start, size);
        } else {
          out.range("dump", start, size);
        }
        break;
      case PROBE_REQ_ENTER_SVC: {
        const uint32_t cpsr = s.mode == MODE_USR ? probe_enter_svc() : read_cpsr();
        s.mode = cpsr & MODE_MASK;
        out.hex("cpsr", cpsr);
        break;
      }
      case PROBE_REQ_MPU: {
        const uint32_t midr = s.mode == MODE_USR ? 0 : read_midr();
        if (count != 1 || s.mode == MODE_USR) {
          out.text("err", "mode");
          s.failures |= PROBE_FAIL_REQUEST;
        } else if (arg[0] == PROBE_MPU_PMSAV5 && is_pmsav5_core(midr)) {
          report_pmsav5(out);
        } else if (arg[0] == PROBE_MPU_PMSAV7 && is_pmsav7_core(midr)) {
          report_pmsav7(out);
        } else {
          out.text("err", "core");
          s.failures |= PROBE_FAIL_REQUEST;
        }
        break;
      }
      case PROBE_REQ_HOLD:
        s.hold = true;
        out.text("hold", "1");
        break;
      default:
        out.text("err", "unknown");
        s.failures |= PROBE_FAIL_REQUEST;
        break;
    }
  }
}

}  // namespace

extern "C" const uint8_t probe_header[];
extern "C" const uint8_t probe_image_end[];

extern "C" [[noreturn]] void probe_main(const probe_entry_record* entry) {
  probe_state s{};
  s.entry = *entry;
  s.image = reinterpret_cast<const volatile uint8_t*>(entry->self);
  s.mode = entry->cpsr & MODE_MASK;
  const bool privileged = s.mode != MODE_USR;

  // Everything of the entry state first: nothing below may change a system register.
  uint32_t sctlr = 0, hsctlr = 0, midr = 0;
  if (privileged) {
    sctlr = read_sctlr();
    midr = read_midr();
  }
  if (s.mode == MODE_HYP) hsctlr = read_hsctlr();

  const uint32_t linked_size = static_cast<uint32_t>(probe_image_end - probe_header);
  const uint32_t size = s.entry.size_word;
  const bool header_ok = load_le32(s.image + PROBE_OFF_MAGIC) == PROBE_MAGIC &&
                         load_le32(s.image + PROBE_OFF_VERSION) == PROBE_VERSION &&
                         size >= linked_size && size < PROBE_SIZE_LIMIT && (size & 3) == 0;
  if (!header_ok) s.failures |= PROBE_FAIL_HEADER;

  const uint32_t crc_stored = load_le32(s.image + PROBE_OFF_CRC);
  uint32_t crc_found = 0;
  if (header_ok) {
    crc32 crc;
    crc.add(s.image, PROBE_OFF_CRC);
    crc.add_zeros(4);
    crc.add(s.image + PROBE_OFF_CRC + 4, size - PROBE_OFF_CRC - 4);
    crc_found = crc.result();
    if (crc_found != crc_stored) s.failures |= PROBE_FAIL_CRC;
  }

  check_tree(s);

  run_requests(s, nullptr);

  line report;
  report.text("KORVA-PROBE v=1");
  report.field_hex("r0", s.entry.r0).field_hex("r1", s.entry.r1).field_hex("r2", s.entry.r2);
  report.field_hex("cpsr", s.entry.cpsr).field("mode").text(boot_test::mode_name(s.mode) ? boot_test::mode_name(s.mode) : "unknown");
  if (privileged) {
    report.field_hex("sctlr", sctlr).field_hex("midr", midr);
  } else {
    report.field("sctlr").text("-").field("midr").text("-");
  }
  if (s.mode == MODE_HYP) {
    report.field_hex("hsctlr", hsctlr);
  } else {
    report.field("hsctlr").text("-");
  }
  report.field_hex("addr", s.entry.self).field_hex("size", size);
  report.field_hex("crc", crc_found).field_hex("crc_stored", crc_stored);
  report.field("crc_ok").text(header_ok && crc_found == crc_stored ? "1" : "0");
  report.field("dt").text(s.tree ? "1" : "0");
  if (s.tree) report.field_hex("dt_size", s.tree_size);

  run_requests(s, &report);

  report.field_hex("fail", s.failures).field("status").text(s.failures ? "fail" : "pass");
  report.end();
  if (s.hold)
    for (;;) asm volatile("" ::: "memory");  // until the host stops the machine
  boot_test::semihost_exit(s.failures);
}
