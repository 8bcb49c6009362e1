#!/usr/bin/python3
"""Inspection of the start-up's cache, MMU and HYP-stub code in the linked image.

QEMU models no caches: a missing clean, invalidate or barrier passes every boot test. These
tests are what guard the sequences. They read cpu_family_table from the image by its symbol
and compare it row by row with the table written down in cpu_families.py; they run the real
machine code of the dispatcher and of each family's routines on the host (arm_exec.py, with a
coprocessor model supplied here) and compare the coprocessor operations, barriers and stores
in program order, and the registers each entry point changes, with what the routines must do.

usage: cache_code_test.py IMAGE.elf IMAGE [unittest arguments]
"""
import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "tools"))
import arm_exec  # noqa: E402
from arm_exec import RETURN_ADDRESS, Cpu, cp_ops  # noqa: E402
import cpu_families as fam  # noqa: E402
from elf_symbols import functions, symbols  # noqa: E402

ELF = IMAGE = None

MIDR, CTR, MPIDR = (0, 0, 0, 0), (0, 0, 0, 1), (0, 0, 0, 5)
ID_PFR1, ID_MMFR0, ID_MMFR1 = (0, 0, 1, 1), (0, 0, 1, 4), (0, 0, 1, 5)
SCTLR, TTBCR = (0, 1, 0, 0), (0, 2, 0, 2)
HSCTLR, HDCR, HVBAR = (4, 1, 0, 0), (4, 1, 1, 1), (4, 12, 0, 0)
ICC_HSRE, ICH_HCR = (4, 12, 9, 5), (4, 12, 11, 0)

A15 = dict(midr=0x414FC0F0, mmfr0=0x10201105, mmfr1=0x20000000, ctr=0x8444C004)
R5 = dict(midr=0x411FC153, mmfr0=0x00210030, mmfr1=0x00000000, ctr=0x8003C003)
KERNEL = 0x40008000
BASE = 0x40010000          # where the image runs in most runs here


class ImageCode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = Path(IMAGE).read_bytes()
        cls.sym = symbols(ELF)
        cls.size = {name: size for name, _, size in functions(ELF)}
        cls.by_address = {}
        for n, a in cls.sym.items():
            if n in cls.size:
                cls.by_address.setdefault(a, n)

    def word(self, addr):
        return struct.unpack_from("<I", self.image, addr)[0]

    def cpu(self, base=BASE, sctlr=0x00C50078, core=A15, mode=0x13, cp=None, test_clean=None):
        regs = {MIDR: core["midr"], CTR: core["ctr"], ID_MMFR0: core["mmfr0"],
                ID_MMFR1: core["mmfr1"], SCTLR: sctlr, TTBCR: 0}
        regs.update(cp or {})
        return Cpu(self.image, base, regs, mode=mode, test_clean=test_clean)

    def run_routine(self, name, cpu, base=BASE, **regs):
        for r, v in regs.items():
            cpu.r[int(r[1:])] = v
        cpu.r[9] = cpu.r[9] if "r9" in regs else cpu.cp[MIDR]   # as the dispatcher leaves it
        before = list(cpu.r)
        why = cpu.run(base + self.sym[name])
        self.assertEqual(why, "return", "%s did not return to its caller" % name)
        return before

    def ops_with_values(self, cpu):
        return [(op, e[2] if len(e) > 2 else None) for op, e in zip(cp_ops(cpu.events), cpu.events)]

    def assertOps(self, cpu, expected):
        """expected: list of "w c..,c..,n" / "r ..." / "isb" strings, or (string, value) pairs
        whose value the write must carry."""
        got = self.ops_with_values(cpu)
        self.assertEqual([g[0] for g in got], [e if isinstance(e, str) else e[0] for e in expected],
                         "coprocessor operations in program order")
        for i, (g, e) in enumerate(zip(got, expected)):
            if not isinstance(e, str):
                self.assertEqual(g[1], e[1] & 0xFFFFFFFF,
                                 "operation %d (%s): value 0x%x, expected 0x%x" % (i, e[0], g[1], e[1]))


# --- the table ------------------------------------------------------------------------------

class FamilyTable(ImageCode):
    def slot(self, addr):
        w = self.word(addr)
        if w == 0xE1A0F00E:
            return fam.RETURN
        self.assertEqual(w >> 24, 0xEA, "slot at 0x%x is neither mov pc, lr nor a branch" % addr)
        offset = w & 0xFFFFFF
        if offset & 0x800000:
            offset -= 1 << 24
        target = addr + 8 + 4 * offset
        self.assertIn(target, self.by_address, "slot at 0x%x branches to 0x%x, no routine" % (addr, target))
        return self.by_address[target]

    def test_rows_are_the_families_in_order(self):
        table = self.sym["cpu_family_table"]
        self.assertEqual(table % 4, 0)
        self.assertEqual(self.sym["cpu_family_table_end"] - table, 20 * len(fam.ROWS))
        for n, want in enumerate(fam.ROWS, 1):
            row = table + 20 * (n - 1)
            got = (self.word(row), self.word(row + 4), self.slot(row + 8), self.slot(row + 12),
                   self.slot(row + 16))
            self.assertEqual(got, want, "row %d" % n)

    def test_layout_order(self):
        s = self.sym
        enable = ["enable_caches", "build_identity_map", "mmu_turn_on", "mmu_v4_enable",
                  "mmu_v6_enable", "faraday526_enable", "mmu_v7_enable", "mpu_split_enable",
                  "mpu_unified_enable"]
        disable = ["disable_caches", "mmu_v4_disable", "mmu_v7_disable", "mpu_split_disable",
                   "mpu_unified_disable"]
        clean = ["clean_caches", "mpu_split_clean", "mpu_unified_clean", "mmu_v4_clean",
                 "mmu_v5tej_clean", "faraday526_clean", "mmu_v6_clean", "mmu_v7_clean"]
        dispatch = s["cpu_family_dispatch"]
        self.assertTrue(all(s[n] < dispatch for n in enable), "enable routines before the dispatch")
        self.assertEqual(s["cpu_family_table"], dispatch + self.size["cpu_family_dispatch"],
                         "the table follows the dispatcher directly")
        end = s["cpu_family_table_end"]
        self.assertEqual(s["disable_caches"], end)
        self.assertTrue(all(end <= s[n] < s["clean_caches"] for n in disable))
        self.assertTrue(all(s["clean_caches"] <= s[n] for n in clean))

    def test_mmu_turn_on_write_read_back_and_return_share_one_32_byte_block(self):
        start = self.sym["mmu_turn_on"]
        words = [self.word(start + 4 * i) for i in range(self.size["mmu_turn_on"] // 4)]
        write = start + 4 * words.index(0xEE010F10)      # mcr p15, 0, r0, c1, c0, 0
        read = start + 4 * words.index(0xEE110F10)       # mrc p15, 0, r0, c1, c0, 0
        ret = start + 4 * words.index(0xE04EF020)        # sub pc, lr, r0, lsr #32
        self.assertEqual(read, write + 4)
        self.assertEqual(ret, read + 4)
        self.assertEqual(write // 32, ret // 32)


class FirstMatch(ImageCode):
    # (label, main ID, row): the QEMU cores and values on either side of the masks.
    CASES = [(name, midr, row) for name, (midr, row) in fam.QEMU_CORES.items()] + [
        ("ARM6 part 0x061", 0x41560610, 1),
        ("ARM part 0x0xx in any architecture", 0x410F0000, 1),
        ("ARM7 0x710", 0x41007100, 2),
        ("ARM7 0x71F, architecture 7", 0x410771F0, 2),
        ("ARM7 0x710, architecture 8: past row 2's mask", 0x41087100, 7),
        ("ARM7 0x710, variant 1", 0x41107100, 7),
        ("ARM 0x720, variant 0: not row 3", 0x41007200, 7),
        ("ARM720T", 0x41807200, 3),
        ("ARM720T revision 15", 0x4180720F, 3),
        ("ARM740T", 0x41807400, 4),
        ("ARM940T", 0x41029400, 5),
        ("ARM926, variant 1", 0x41169265, 6),
        ("ARM926 in architecture 5: not row 6", 0x41059265, 15),
        ("part 0x7xx of another implementer", 0x44017000, 7),
        ("ARM 0x770, variant 8", 0x41807700, 7),
        ("architecture 0xF, part 0x7xx: row 7 first", 0x410F7000, 7),
        ("SA-110", 0x4401A102, 8),
        ("StrongARM part 0xA11, revision 15", 0x4401A11F, 8),
        ("StrongARM part 0xA12: no row of architecture 1", 0x4401A120, 19),
        ("SA-1110 part 0xB12: none", 0x6901B120, 19),
        ("0x69x of implementer 0x56", 0x56056901, 10),
        ("0x6Ax of implementer 0x56", 0x56056A00, 12),
        ("implementer 0x56, variant 1, part 0x8xx", 0x56158C11, 11),
        ("implementer 0x56, variant 0, part 0x8xx", 0x56058000, 12),
        ("implementer 0x56, architecture 5, variant A", 0x56A50000, 12),
        ("implementer 0x56, architecture 6", 0x56060000, 16),
        ("FA526", 0x66015261, 13),
        ("FA526, architecture 3, revision 3", 0x66035263, 13),
        ("FA526 in architecture 2", 0x66025261, 14),
        ("FA526 revision 0", 0x66015260, 19),
        ("architecture 4", 0x41041000, 19),
        ("architecture 7, part 0xAxx", 0x4107A000, 19),
        ("architecture 0xF alone", 0x000F0000, 18),
        ("all ones", 0xFFFFFFFF, 18),
        ("zero", 0x00000000, 19),
    ]

    def test_expectations_agree_with_the_written_table(self):
        for label, midr, row in self.CASES:
            self.assertEqual(fam.first_match(midr), row, label)

    def test_the_dispatcher_runs_the_first_matching_row_for_every_entry_point(self):
        table = self.sym["cpu_family_table"]
        end = self.sym["cpu_family_table_end"]
        for label, midr, row in self.CASES:
            for entry, offset in (("enable_caches", 8), ("disable_caches", 12),
                                  ("clean_caches", 16)):
                with self.subTest(core=label, entry=entry):
                    cpu = self.cpu(core=dict(A15, midr=midr))
                    why = cpu.run(BASE + self.sym[entry],
                                  stop=lambda c, pc: BASE + table <= pc < BASE + end)
                    self.assertEqual(why, "stop")
                    at = cpu.r[15] - BASE - table
                    self.assertEqual((at // 20 + 1, at % 20), (row, offset))
                    self.assertEqual(cp_ops(cpu.events), ["r c0,c0,0"], "only MIDR is read")


# --- the section map --------------------------------------------------------------------------

class SectionMap(ImageCode):
    def build(self, kernel, attrs, base):
        cpu = self.cpu(base=base)
        self.run_routine("build_identity_map", cpu, base=base, r4=kernel, r6=attrs)
        return cpu

    def check(self, kernel, attrs, base):
        cpu = self.build(kernel, attrs, base)
        section = (base + self.sym["placement_check"]) >> 20
        table, want = fam.section_table(kernel, attrs, section)
        self.assertEqual(cpu.r[3], table, "r3 = the table's address")
        self.assertEqual(cpu.events, [], "no coprocessor access")
        addrs = [a for _, a, _ in cpu.stores]
        self.assertEqual(addrs[:4096], [table + 4 * i for i in range(4096)], "entries in ascending order")
        tail = [table + 4 * s for s in (section, section + 1) if s < 4096]
        self.assertEqual(addrs[4096:], tail, "then the code's sections, nothing else")
        got = [cpu.written[table + 4 * i] for i in range(4096)]
        for i in range(4096):
            if got[i] != want[i]:
                self.fail("entry 0x%03x = 0x%08x, expected 0x%08x" % (i, got[i], want[i]))
        return got, section

    def test_kernel_32k_above_a_256m_boundary(self):
        b = 0x40000000
        # The code 4 KiB above the first megabyte.
        base = 0x101000 - self.sym["placement_check"]
        got, section = self.check(b + 0x8000, 0x1E, base)
        self.assertEqual(section, 1)
        self.assertEqual(self.build(b + 0x8000, 0x1E, base).r[3], b + 0x4000)
        self.assertEqual(got[b >> 20] & 0xFFF, 0xC1E)
        self.assertEqual(got[(b >> 20) + 255] & 0xFFF, 0xC1E)
        self.assertEqual(got[(b >> 20) + 256] & 0xFFF, 0xC12)
        self.assertEqual(got[0], 0xC12)
        self.assertEqual((got[1], got[2]), (0x00100C1E, 0x00200C1E))

    def test_armv7_attributes(self):
        got, _ = self.check(KERNEL, 0x0E, 0x60000000)
        self.assertEqual(got[0x400] & 0xFFF, 0xC0E)
        self.assertEqual((got[0x600], got[0x601]), (0x60000C0E, 0x60100C0E))
        self.assertEqual(got[0x602], 0x60200C12)

    def test_code_section_is_placement_checks_even_when_the_map_builder_lies_a_megabyte_above(self):
        # An image whose entry lies just below a megabyte boundary and the map builder above it.
        base = 0x70000000 - (self.sym["placement_check"] + self.sym["build_identity_map"]) // 2
        base &= ~31
        self.assertLess(base + self.sym["placement_check"], 0x70000000)
        self.assertGreaterEqual(base + self.sym["build_identity_map"], 0x70000000)
        got, section = self.check(KERNEL, 0x0E, base)
        self.assertEqual(section, 0x6FF)
        self.assertEqual((got[0x6FF] & 0xFFF, got[0x700] & 0xFFF), (0xC0E, 0xC0E))

    def test_code_in_the_last_megabyte_writes_nothing_past_the_table(self):
        base = 0xFFF00000 - self.sym["placement_check"] + 0x1000
        got, section = self.check(KERNEL, 0x1E, base)
        self.assertEqual(section, 4095)
        self.assertEqual(got[4095], 0xFFF00C1E)

    def test_window_in_the_last_256m_ends_at_4g(self):
        got, _ = self.check(0xF8008000, 0x0E, 0x40010000)
        self.assertEqual(got[0xF80] & 0xFFF, 0xC0E)
        self.assertEqual(got[0xFFF] & 0xFFF, 0xC0E)
        self.assertEqual([g & 0xFFF for g in got[:0x80]], [0xC12] * 0x80)


# --- the routines' coprocessor operations in program order ------------------------------------

TABLE = (KERNEL - 0x4000) & ~0x3FFF
S0 = 0x00C50078          # a control register with bit 5 set


class EnableRoutines(ImageCode):
    def enable(self, name, **kw):
        cpu = self.cpu(**kw)
        self.run_routine(name, cpu, r4=KERNEL)
        return cpu

    def assertTableFirst(self, cpu, attrs):
        first_op = min(i for i, _, _ in cpu.stores) if cpu.stores else None
        self.assertEqual(first_op, 0, "the table is written before any coprocessor operation")
        self.assertTrue(all(i == 0 for i, _, _ in cpu.stores))
        _, want = fam.section_table(KERNEL, attrs, (BASE + self.sym["placement_check"]) >> 20)
        self.assertEqual([cpu.written[TABLE + 4 * i] for i in range(4096)], want)

    def test_mmu_v4_enable(self):
        cpu = self.enable("mmu_v4_enable", sctlr=0x00050078)
        self.assertTableFirst(cpu, 0x1E)
        self.assertOps(cpu, [("w c7,c10,4", 0), ("w c8,c7,0", 0), "r c1,c0,0",
                             ("w c2,c0,0", TABLE), ("w c3,c0,0", 0xFFFFFFFF),
                             ("w c1,c0,0", 0x00050078 | fam.bit(0, 2, 3, 4, 5, 12, 14)),
                             "r c1,c0,0", "w c8,c7,0"])

    def test_mmu_v6_enable(self):
        cpu = self.enable("mmu_v6_enable", sctlr=0x0005007A)
        first = (0x0005007A & ~2) | 1 << 22
        self.assertOps(cpu, ["r c1,c0,0", ("w c1,c0,0", first), ("w c7,c10,4", 0), ("w c8,c7,0", 0),
                             "r c1,c0,0", ("w c2,c0,0", TABLE), ("w c3,c0,0", 0xFFFFFFFF),
                             ("w c1,c0,0", first | fam.bit(0, 2, 3, 4, 5, 12, 14)),
                             "r c1,c0,0", "w c8,c7,0"])
        self.assertEqual([i for i, _, _ in cpu.stores], [2] * len(cpu.stores),
                         "the table after the first control-register write")

    def test_faraday526_enable(self):
        cpu = self.enable("faraday526_enable", sctlr=0x00000078)
        self.assertTableFirst(cpu, 0x1E)
        self.assertOps(cpu, ["w c7,c7,0", "w c7,c10,4", "w c8,c7,0", "r c1,c0,0",
                             ("w c2,c0,0", TABLE), ("w c3,c0,0", 0xFFFFFFFF),
                             ("w c1,c0,0", 0x78 | fam.bit(0, 2, 3, 12)), "r c1,c0,0", "w c8,c7,0"])

    def v7_control(self, sctlr, mmu):
        value = (sctlr & ~(1 << 28) & ~2) | fam.bit(2, 3, 4, 5, 12, 14, 22)
        return value | 1 if mmu else value

    def test_mmu_v7_enable_with_an_mmu(self):
        cpu = self.enable("mmu_v7_enable", sctlr=S0 | 1 << 28 | 2, cp={TTBCR: 0x800000B7})
        self.assertEqual([i for i, _, _ in cpu.stores], [2] * len(cpu.stores),
                         "the table after reading ID_MMFR0, before the barrier")
        self.assertOps(cpu, ["r c1,c0,0", "r c0,c1,4", ("w c7,c10,4", 0), "w c8,c7,0",
                             "r c1,c0,0", "r c2,c0,2", ("w c2,c0,0", TABLE),
                             ("w c3,c0,0", 0xFFFFFFFD), ("w c2,c0,2", 0x000000A0),
                             "w c7,c5,4", ("w c1,c0,0", self.v7_control(S0 | 1 << 28 | 2, True)),
                             "r c1,c0,0", ("w c7,c5,4", 0)])

    def test_mmu_v7_enable_sets_the_barrier_enable_first(self):
        cpu = self.enable("mmu_v7_enable", sctlr=S0 & ~0x20)
        self.assertEqual(cp_ops(cpu.events)[:4], ["r c1,c0,0", "w c1,c0,0", "isb", "r c0,c1,4"])
        self.assertEqual(cpu.events[1][2], S0)

    def test_mmu_v7_enable_without_an_mmu_touches_no_translation_register(self):
        for sctlr in (S0, S0 | 1):
            cpu = self.enable("mmu_v7_enable", sctlr=sctlr, core=R5)
            self.assertEqual(cpu.stores, [], "no table")
            self.assertOps(cpu, ["r c1,c0,0", "r c0,c1,4", ("w c7,c10,4", 0), "r c1,c0,0",
                                 "w c7,c5,4", ("w c1,c0,0", self.v7_control(sctlr, False)),
                                 "r c1,c0,0", ("w c7,c5,4", 0)])

    def test_mpu_split_enable(self):
        cpu = self.enable("mpu_split_enable", sctlr=0x78)
        self.assertEqual(cpu.stores, [])
        self.assertOps(cpu, [("w c6,c7,0", 0x3F), ("w c6,c7,1", 0x3F), ("w c2,c0,0", 0x80),
                             ("w c2,c0,1", 0x80), ("w c3,c0,0", 0x80), ("w c5,c0,1", 0xC000),
                             ("w c5,c0,0", 0xC000), ("w c7,c10,4", 0), ("w c7,c5,0", 0),
                             ("w c7,c6,0", 0), "r c1,c0,0", ("w c1,c0,0", 0x78 | 0x2D | 0x1000),
                             "w c7,c5,0", "w c7,c6,0"])

    def test_mpu_unified_enable(self):
        cpu = self.enable("mpu_unified_enable", sctlr=0x70)
        self.assertEqual(cpu.stores, [])
        self.assertOps(cpu, [("w c6,c7,0", 0x3F), ("w c2,c0,0", 0x80), ("w c3,c0,0", 0x80),
                             ("w c5,c0,0", 0xC000), ("w c7,c0,0", 0), "r c1,c0,0",
                             ("w c1,c0,0", 0x7D), ("w c7,c0,0", 0)])


class DisableRoutines(ImageCode):
    EXPECTED = {
        "mmu_v4_disable": (0xD, ["w c7,c7,0", "w c8,c7,0"]),
        "mmu_v7_disable": (0x5, ["w c8,c7,0", "w c7,c5,6", "w c7,c10,4", "w c7,c5,4"]),
        "mpu_split_disable": (0xD, ["w c7,c10,4", "w c7,c6,0", "w c7,c5,0"]),
        "mpu_unified_disable": (0xD, ["w c7,c0,0"]),
    }

    def test_control_bits_then_invalidation_with_value_0_whatever_caches_deferred(self):
        sctlr = 0x00C5507F       # MMU, caches, write buffer and instruction cache on
        for name, (bits, ops) in self.EXPECTED.items():
            for r4 in (KERNEL, KERNEL | 1):
                with self.subTest(routine=name, r4=r4):
                    cpu = self.cpu(sctlr=sctlr)
                    self.run_routine(name, cpu, r4=r4)
                    self.assertOps(cpu, ["r c1,c0,0", ("w c1,c0,0", sctlr & ~bits)] +
                                   [(op, 0) for op in ops])
                    self.assertTrue(cpu.cp[SCTLR] & 1 << 12, "the instruction cache stays on")


class CleanRoutines(ImageCode):
    def clean(self, name, r4=KERNEL, r0=0x40001000, r11=0x40002000, **kw):
        cpu = self.cpu(**kw)
        self.run_routine(name, cpu, r0=r0, r11=r11, r4=r4)
        return cpu

    def test_whole_cache_families_do_nothing_while_caches_are_deferred(self):
        for name in ("mpu_split_clean", "mpu_unified_clean", "mmu_v4_clean", "mmu_v5tej_clean",
                     "faraday526_clean"):
            with self.subTest(routine=name):
                cpu = self.clean(name, r4=KERNEL | 1)
                self.assertEqual(cpu.events, [])
                self.assertEqual(cpu.loads, [])

    def test_mpu_split_clean_by_index(self):
        cpu = self.clean("mpu_split_clean")
        ops = self.ops_with_values(cpu)
        values = [v for op, v in ops[:512]]
        self.assertEqual([op for op, _ in ops], ["w c7,c14,2"] * 512 + ["w c7,c5,0", "w c7,c10,4"])
        self.assertEqual(values, [(i << 26) | (s << 5) for s in range(7, -1, -1)
                                  for i in range(63, -1, -1)])

    def test_mpu_unified_clean(self):
        self.assertOps(self.clean("mpu_unified_clean"), [("w c7,c0,0", 0)])

    def test_mmu_v4_clean_evicts_by_reading(self):
        code = BASE + self.sym["mmu_v4_clean"]
        same = dict(A15, midr=0x4401A102, ctr=0x4401A102)
        for core, size, step in ((same, 0x10000, 32),
                                 (dict(same, ctr=(5 << 18) | (1 << 14) | (2 << 12)), 0xC000, 32),
                                 (dict(same, ctr=(3 << 18) | (1 << 12)), 0x2000, 16)):
            with self.subTest(ctr=hex(core["ctr"])):
                cpu = self.clean("mmu_v4_clean", core=core)
                self.assertOps(cpu, ["r c0,c0,1", "w c7,c5,0", "w c7,c6,0", "w c7,c10,4"])
                start = cpu.loads[0]
                self.assertEqual(start % 64, 0)
                self.assertTrue(code & ~63 <= start < code + self.size["mmu_v4_clean"])
                self.assertEqual(cpu.loads, list(range(start, start + size, step)))
                first_invalidate = cp_ops(cpu.events).index("w c7,c5,0")
                self.assertEqual(first_invalidate, 1, "the reads come before the invalidation")

    def test_mmu_v5tej_clean_repeats_until_clean(self):
        cpu = self.clean("mmu_v5tej_clean", test_clean=[False, False, True])
        self.assertOps(cpu, ["r c7,c14,3"] * 3 + ["w c7,c5,0", "w c7,c10,4"])

    def test_faraday526_clean(self):
        self.assertOps(self.clean("faraday526_clean"),
                       [("w c7,c14,0", 0), ("w c7,c5,0", 0), ("w c7,c10,4", 0)])

    def test_mmu_v6_clean_skips_only_its_data_operations_while_deferred(self):
        self.assertOps(self.clean("mmu_v6_clean"), [("w c7,c14,0", 0), ("w c7,c5,0", 0),
                                                    ("w c7,c15,0", 0), ("w c7,c10,4", 0)])
        self.assertOps(self.clean("mmu_v6_clean", r4=KERNEL | 1),
                       [("w c7,c5,0", 0), ("w c7,c10,4", 0)])

    TAIL = ["w c7,c10,4", "w c7,c5,0", "w c7,c10,4", "w c7,c5,4"]

    def test_mmu_v7_clean_whole_cache_and_deferred(self):
        self.assertOps(self.clean("mmu_v7_clean", core=dict(A15, mmfr1=0x00030000)),
                       ["r c1,c0,0", "r c0,c1,5", ("w c7,c14,0", 0)] + self.TAIL)
        self.assertOps(self.clean("mmu_v7_clean", r4=KERNEL | 1), ["r c1,c0,0"] + self.TAIL)
        cpu = self.clean("mmu_v7_clean", r4=KERNEL | 1, sctlr=S0 & ~0x20)
        self.assertOps(cpu, ["r c1,c0,0", ("w c1,c0,0", S0), "isb"] + self.TAIL)

    RANGES = [  # (start, end, line, lines cleaned)
        (0x40001000, 0x40001000, 64, []),
        (0x40002000, 0x40001000, 64, []),
        (0x40001000, 0x40001100, 64, [0x40001000, 0x40001040, 0x40001080, 0x400010C0]),
        (0x40001001, 0x40001081, 64, [0x40001000, 0x40001040, 0x40001080]),
        (0x4000103F, 0x40001040, 64, [0x40001000]),
        (0x7FFFFF81, 0x80000041, 64, [0x7FFFFF80, 0x7FFFFFC0, 0x80000000, 0x80000040]),
        (0xFFFFFF81, 0xFFFFFFFF, 64, [0xFFFFFF80, 0xFFFFFFC0]),
        (0x40001001, 0x40001041, 32, [0x40001000, 0x40001020, 0x40001040]),
    ]

    def test_mmu_v7_clean_by_line(self):
        for start, end, line, lines in self.RANGES:
            with self.subTest(start=hex(start), end=hex(end), line=line):
                ctr = 0x84008004 | {64: 4, 32: 3}[line] << 16
                cpu = self.clean("mmu_v7_clean", r0=start, r11=end, core=dict(A15, ctr=ctr))
                self.assertOps(cpu, ["r c1,c0,0", "r c0,c1,5", "r c0,c0,1"] +
                               [("w c7,c14,1", a) for a in lines] + self.TAIL)


# --- the UEFI stub's clean -----------------------------------------------------------------------

class StubClean(ImageCode):
    """startup_clean_range: clean_caches under the procedure call standard, for the UEFI stub's
    hand-over (which host tests against the fake firmware watch range by range)."""
    SP = 0x4FF00000

    def call(self, start, end, r4):
        cpu = self.cpu(core=dict(A15, ctr=0x84448004))    # 64-byte lines
        cpu.r[0:2] = [start, end]
        cpu.r[4], cpu.r[13] = r4, self.SP
        before = list(cpu.r)
        self.assertEqual(cpu.run(BASE + self.sym["startup_clean_range"]), "return")
        return cpu, before

    def test_the_range_is_cleaned_by_line_whatever_r4_held(self):
        # caches_deferred is the start-up's own state: a caller's r4 with bit 0 set must not
        # make the clean skip its data-cache work.
        for r4 in (0, 1, KERNEL | 1, 0xFFFFFFFF):
            with self.subTest(r4=hex(r4)):
                cpu, _ = self.call(0x5C545010, 0x5C5450C1, r4)
                ops = self.ops_with_values(cpu)
                self.assertEqual(ops[0][0], "r c0,c0,0", "the family dispatch first")
                self.assertEqual([v for op, v in ops if op == "w c7,c14,1"],
                                 [0x5C545000, 0x5C545040, 0x5C545080, 0x5C5450C0])
                self.assertEqual([op for op, _ in ops[-4:]], CleanRoutines.TAIL)

    def test_registers_and_stack_as_the_procedure_call_standard_wants(self):
        cpu, before = self.call(0x40001000, 0x40001100, KERNEL | 1)
        changed = {i for i in range(15) if cpu.r[i] != before[i]}
        self.assertLessEqual(changed, {0, 1, 2, 3, 12, 14}, "only the caller-saved registers change")
        self.assertEqual(cpu.r[15], RETURN_ADDRESS)
        pushed = sorted(a for _, a, _ in cpu.stores)
        self.assertEqual(pushed, list(range(self.SP - 24, self.SP, 4)),
                         "six words pushed below sp, an 8-byte aligned frame, nothing else written")


# --- what each entry point changes ------------------------------------------------------------

class RegisterContracts(ImageCode):
    # A main ID for every row; the v7 row once with and once without an MMU.
    ROW_MIDR = [0x41560610, 0x41007100, 0x41807200, 0x41807400, 0x41059461, 0x41069265,
                0x41807700, 0x4401A102, 0x6901B119, 0x56056901, 0x56158C11, 0x56A50000,
                0x66015261, 0x54029252, 0x69052100, 0x4106A262, 0x4107B362, 0x410FC0F0,
                0x41041000]
    ALLOWED = {"enable_caches": {0, 1, 2, 3, 6, 9, 10, 11, 12},
               "disable_caches": {0, 1, 2, 3, 9, 12},
               "clean_caches": {0, 1, 2, 3, 9, 10, 11, 12}}
    KEPT = {4, 5, 7, 8, 13}

    def cores(self):
        for n, midr in enumerate(self.ROW_MIDR, 1):
            self.assertEqual(fam.first_match(midr), n)
            yield n, dict(A15, midr=midr, ctr=midr)
        yield 18, R5

    def test_entry_points_change_only_their_registers(self):
        for row, core in self.cores():
            for entry, allowed in self.ALLOWED.items():
                for r4 in ((KERNEL,) if entry == "enable_caches" else (KERNEL, KERNEL | 1)):
                    with self.subTest(row=row, midr=hex(core["midr"]), entry=entry, r4=hex(r4)):
                        cpu = self.cpu(core=core, test_clean=[True])
                        before = self.run_routine(entry, cpu, r0=0x40001004, r1=0x40002004, r4=r4,
                                                  r9=0)
                        changed = {i for i in range(15) if cpu.r[i] != before[i]}
                        changed.discard(14)   # the caller's bl wrote it
                        self.assertLessEqual(changed, allowed)
                        self.assertFalse(changed & self.KEPT)
                        if fam.ROWS[row - 1][{"enable_caches": 2, "disable_caches": 3,
                                              "clean_caches": 4}[entry]] == fam.RETURN:
                            want = {1, 2, 3, 9, 12} | ({11} if entry == "clean_caches" else set())
                            self.assertEqual(changed, want, "a return row changes only these")
                            self.assertEqual(cpu.events, [("mrc", MIDR, core["midr"])])

    def test_enable_caches_tells_the_self_move_where_its_section_map_is(self):
        # r10 comes back as ram_lo when a section map was built, untouched otherwise: the self-
        # move bounds its copy by that map's window (and by nothing else without one).
        no_map = 1
        for row, core in self.cores():
            enable = fam.ROWS[row - 1][2]
            builds = fam.RAM_SECTION_ATTRS.get(enable) is not None and core is not R5
            with self.subTest(row=row, midr=hex(core["midr"])):
                cpu = self.cpu(core=core)
                self.run_routine("enable_caches", cpu, r4=KERNEL, r10=no_map)
                self.assertEqual(cpu.r[10], ((KERNEL - 0x4000) & ~0x3FFFF) if builds else no_map)

    def test_hyp_routines(self):
        for name, mode, regs, allowed in (
                ("hyp_stub_setup", 0x13, {}, {4}),
                ("hyp_stub_setup", 0x1A, {}, {4, 7}),
                ("request_hyp_vector_base", 0x13, {"r0": 0x40002000}, {0, 1})):
            with self.subTest(routine=name, mode=hex(mode)):
                cpu = self.cpu(mode=mode, cp=HypStub.CP)
                for r, v in regs.items():
                    cpu.r[int(r[1:])] = v
                before = list(cpu.r)
                why = cpu.run(BASE + self.sym[name])
                self.assertIn(why, ("return", "hvc"))
                if why == "hvc":    # the stub answers with r0 = 0
                    cpu.r[0] = 0
                    self.assertEqual(cpu.run(cpu.r[15] + 4), "return")
                changed = {i for i in range(15) if cpu.r[i] != before[i]} - {14}
                self.assertLessEqual(changed, allowed)


# --- the HYP-mode stub --------------------------------------------------------------------------

class HypStub(ImageCode):
    CP = {MIDR: 0x414FC0F0, MPIDR: 0x80000000, ID_PFR1: 0x10001131, HDCR: 0xFFFFFFFF,
          ICC_HSRE: 0x00000000, SCTLR: 0x00D80198}

    def setup(self, mode=0x1A, masks=None, cp=None):
        regs = dict(self.CP)
        regs.update(cp or {})
        cpu = self.cpu(mode=mode, cp=regs)
        cpu.cp_masks.update(masks or {})
        before = self.run_routine("hyp_stub_setup", cpu, r9=0)
        return cpu, before

    def test_outside_hyp_returns_at_once(self):
        cpu, before = self.setup(mode=0x13)
        self.assertEqual(cpu.events, [])
        self.assertEqual(cpu.r[:4], before[:4])

    def expected_start(self):
        return [("w 4:c12,c0,0", BASE + self.sym["hyp_stub_vector_table"]), ("w 4:c1,c1,0", 0),
                ("w 4:c1,c1,2", 0), ("w 4:c1,c1,3", 0), ("w 4:c1,c0,0", 0), "r 4:c1,c1,1",
                ("w 4:c1,c1,1", 0x1F), "r c1,c0,0",
                ("w c1,c0,0", (0x00D80198 | 0x20) & ~(0x180 | 0x180000)),
                "r c0,c0,0", ("w 4:c0,c0,0", 0x414FC0F0), "r c0,c0,5", ("w 4:c0,c0,5", 0x80000000),
                "r c0,c1,1"]

    def test_in_hyp_with_the_gic_system_registers(self):
        cpu, before = self.setup()
        self.assertOps(cpu, self.expected_start() + [
            "r 4:c12,c9,5", ("w 4:c12,c9,5", 9), "isb", "r 4:c12,c9,5", ("w 4:c12,c11,0", 0)])
        self.assertEqual(cpu.r[:4], before[:4])
        self.assertEqual(cpu.r[5:7] + cpu.r[8:14], before[5:7] + before[8:14])

    def test_gic_enable_that_does_not_take_leaves_ich_hcr_and_r7(self):
        cpu, before = self.setup(masks={ICC_HSRE: ~1 & 0xFFFFFFFF})
        self.assertOps(cpu, self.expected_start() + [
            "r 4:c12,c9,5", ("w 4:c12,c9,5", 9), "isb", "r 4:c12,c9,5"])
        self.assertEqual(cpu.r[7], before[7])

    def test_without_the_gic_system_registers(self):
        cpu, _ = self.setup(cp={ID_PFR1: 0x00001131})
        self.assertOps(cpu, self.expected_start())

    def test_hdcr_keeps_only_its_low_five_bits(self):
        for hdcr in (0xFFFFFFFF, 0x000000E6, 0x12345678):
            cpu, _ = self.setup(cp={HDCR: hdcr})
            self.assertEqual(cpu.cp[HDCR], hdcr & 0x1F)

    def service(self, r0, r1):
        cpu = self.cpu(mode=0x1A)
        cpu.r[0], cpu.r[1] = r0, r1
        before = list(cpu.r)
        why = cpu.run(BASE + self.sym["hyp_stub_service"])
        return cpu, before, why

    def test_hypercalls(self):
        cpu, before, why = self.service(0, 0x40002000)
        self.assertEqual(why, "eret")
        self.assertOps(cpu, [("w 4:c12,c0,0", 0x40002000), "eret"])
        self.assertEqual(cpu.r[:15], [0] + before[1:15])
        cpu, before, why = self.service(1, RETURN_ADDRESS)
        self.assertEqual((why, cpu.events), ("return", []), "a jump, in HYP, with no return")
        self.assertEqual(cpu.r[1:15], before[1:15])
        for number in (2, 3, 0xFFFFFFFF):
            cpu, before, why = self.service(number, 0x40002000)
            self.assertEqual(why, "eret")
            self.assertEqual(cp_ops(cpu.events), ["eret"], "HVBAR unchanged")
            self.assertEqual(cpu.r[:15], [0x0BADCA11] + before[1:15])

    def test_vector_tables(self):
        def targets(table):
            out = []
            for i in range(8):
                w = self.word(table + 4 * i)
                self.assertEqual(w >> 24, 0xEA)
                off = w & 0xFFFFFF
                off -= (1 << 24) if off & 0x800000 else 0
                out.append(table + 4 * i + 8 + 4 * off)
            return out
        stub = self.sym["hyp_stub_vector_table"]
        exit_ = self.sym["hyp_exit_vectors"]
        self.assertEqual((stub % 32, exit_ % 32), (0, 0))
        self.assertEqual(targets(stub), [stub + 4 * i if i != 5 else self.sym["hyp_stub_service"]
                                         for i in range(8)])
        self.assertEqual(self.sym["HYP_STUB_BAD_CALL"], stub + 32)
        self.assertEqual(self.word(stub + 32), 0x0BADCA11)
        self.assertEqual(targets(exit_), [exit_ + 4 * i if i not in (2, 5) else
                                          self.sym["hyp_mmu_off_and_jump" if i == 2 else
                                                   "hand_over_to_kernel"] for i in range(8)])

    def test_hyp_mmu_off_and_jump(self):
        cpu = self.cpu(mode=0x1A, cp={HSCTLR: 0x30C5187D})
        cpu.r[4] = KERNEL
        why = cpu.run(BASE + self.sym["hyp_mmu_off_and_jump"], stop=lambda c, pc: pc == KERNEL)
        self.assertEqual(why, "stop")
        self.assertOps(cpu, ["r 4:c1,c0,0", ("w 4:c1,c0,0", 0x30C5187D & ~5), "isb"])
        self.assertEqual(cpu.r[0:3], [0, cpu.r[7], cpu.r[8]])

    def test_uefi_entry_in_hyp_on_the_firmware_translation(self):
        # HYP MMU on: exceptions in ARM state, the exit table installed, and the barrier enable
        # set, since the cache routines' CP15 barriers then run in HYP mode.
        cpu = self.cpu(mode=0x1A, cp={HSCTLR: 0x40C5085D | 1})
        cpu.r[0:3] = [KERNEL, 0x48000000, 0x1000]
        end = BASE + self.sym["fixup_and_unpack"]
        self.assertEqual(cpu.run(BASE + self.sym["startup_uefi_entry"], stop=lambda c, pc: pc == end), "stop")
        writes = [e[2] for op, e in zip(cp_ops(cpu.events), cpu.events) if op == "w 4:c1,c0,0"]
        self.assertEqual(len(writes), 1)
        self.assertEqual(writes[0] & (1 << 30), 0, "exceptions in ARM state")
        self.assertEqual(writes[0] & (1 << 5), 1 << 5, "CP15 barriers enabled in HYP")
        self.assertEqual(writes[0] & ~((1 << 30) | (1 << 5)), (0x40C5085D | 1) & ~((1 << 30) | (1 << 5)))
        vbar = [e[2] for op, e in zip(cp_ops(cpu.events), cpu.events) if op == "w 4:c12,c0,0"]
        self.assertEqual(vbar, [BASE + self.sym["hyp_exit_vectors"]])
        ops = cp_ops(cpu.events)
        at = ops.index("w 4:c12,c0,0")
        self.assertLess(ops.index("w 4:c1,c0,0"), at)
        self.assertEqual(ops[at + 1], "isb", "an instruction barrier right after HSCTLR and HVBAR")
        self.assertEqual(cpu.r[4] & 1, 0, "caches_deferred stays clear")
        self.assertEqual(cpu.r[7], 0xFFFFFFFF)

    def test_requests(self):
        for name, number in (("request_hyp_vector_base", 0), ("request_hyp_jump", 1)):
            cpu = self.cpu()
            cpu.r[0] = 0x40002000
            self.assertEqual(cpu.run(BASE + self.sym[name]), "hvc")
            self.assertEqual(cpu.events, [("hvc", 0)])
            self.assertEqual(cpu.r[:2], [number, 0x40002000])


if __name__ == "__main__":
    ELF, IMAGE = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
