#!/usr/bin/python3
"""Every read of the unpacked-size word, in the linked image, is made byte by byte.

The word lies directly behind the payload, at whatever address the stream's length gives it (an
odd one in the demo image). An ARMv7 core faults a word load there with the MMU off, an older
core returns a rotated word; QEMU does neither, so a boot does not show it. The three routines
that read the word run here on the host (arm_exec.py), at the link address and at a run address
elsewhere: the placement check (before the self-move), the fix-up path (again after the unpack,
for the clean) and the unpack driver. No load but a byte load may touch any of the word's four
bytes, wherever it lies, and each must see the value the build stored.

usage: size_word_reads_test.py IMAGE.elf IMAGE [unittest arguments]
"""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "tools"))
from arm_exec import Cpu, Unsupported  # noqa: E402
from elf_symbols import symbols  # noqa: E402

ELF = IMAGE = None
BASES = (0, 0x40010000)
STACK = 0x7FFF0000          # a stack of the run's own, far from the image
MIDR_A15 = 0x414FC0F0


class SizeWordReads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = Path(IMAGE).read_bytes()
        cls.sym = symbols(ELF)
        at = cls.sym["unpacked_size_word"]
        cls.size = int.from_bytes(cls.image[at:at + 4], "little")

    def cpu(self, base):
        cpu = Cpu(self.image, base, {(0, 0, 0, 0): MIDR_A15})
        cpu.r[13] = STACK
        return cpu

    def at(self, base, name):
        return base + self.sym[name]

    def assertByteReads(self, cpu, base, where):
        word = self.at(base, "unpacked_size_word")
        wide = [a for a in cpu.loads if a < word + 4 and word < a + 4]
        self.assertEqual(wide, [], "%s: word loads touch the size word at 0x%x" % (where, word))
        self.assertLessEqual({word + i for i in range(4)}, set(cpu.byte_loads),
                             "%s: not every byte of the size word was read" % where)

    def run_to(self, cpu, entry, *names, base):
        stops = {self.at(base, n) for n in names}
        try:
            why = cpu.run(entry, stop=lambda c, pc: pc in stops)
        except Unsupported as e:     # an unaligned word load among them
            self.fail("on the way to %s: %s" % (" or ".join(names), e))
        self.assertEqual(why, "stop", "never reached %s" % ", ".join(names))
        return cpu.r[15]

    def test_placement_check(self):
        for base in BASES:
            with self.subTest(base=hex(base)):
                cpu = self.cpu(base)
                cpu.r[4] = 0xF0008000       # a kernel far above: no move
                self.run_to(cpu, self.at(base, "placement_check"), "fixup_and_unpack",
                            "move_above_kernel", base=base)
                self.assertEqual(cpu.r[6], self.size)
                self.assertByteReads(cpu, base, "placement_check")

    def test_fixup_path_cleans_the_kernel_by_its_size(self):
        for base in BASES:
            with self.subTest(base=hex(base)):
                cpu = self.cpu(base)
                kernel = 0xF0008000
                cpu.r[4] = kernel               # caches on already: no enable
                self.run_to(cpu, self.at(base, "fixup_and_unpack"), "unpack_payload", base=base)
                cpu.loads.clear()
                cpu.byte_loads.clear()
                cpu.r[0] = 0                    # unpack_payload returns 0
                self.run_to(cpu, cpu.r[14], "clean_caches", base=base)
                self.assertEqual((cpu.r[0], cpu.r[1]), (kernel, kernel + self.size))
                self.assertByteReads(cpu, base, "fixup_and_unpack")

    def test_unpack_driver_passes_the_size_as_the_output_size(self):
        for base in BASES:
            with self.subTest(base=hex(base)):
                cpu = self.cpu(base)
                cpu.r[0:4] = [0xF0008000, STACK + 0x1000, STACK + 0x11000, 0xFFFFFFFF]
                self.run_to(cpu, self.at(base, "unpack_payload"), "xz_decode_buffer", base=base)
                self.assertEqual(cpu.r[2:4], [0xF0008000, self.size])
                self.assertByteReads(cpu, base, "unpack_payload")


if __name__ == "__main__":
    ELF, IMAGE = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
