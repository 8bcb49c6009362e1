#!/usr/bin/python3
"""The string and memory routines, as compiled for the image, access memory one byte at a
time: the only loads and stores are LDRB/STRB (besides saving registers on their own stack
frame), and no routine calls itself (a byte loop turned into a call of memcpy or memset would).
memmove hands its downward copies to memcpy, its only call.

usage: string_bytes_test.py STRING_OBJECT
"""
import re
import subprocess
import sys
import unittest

OBJECT = None
ROUTINES = ["strlen", "strnlen", "memset", "memcpy", "memmove", "memcmp", "memchr", "strcmp",
            "strchr", "strrchr"]
ALLOWED_CALLS = {"memmove": {"memcpy"}}
MEMORY = re.compile(r"^(ldr|str|ldm|stm|push|pop|ldrd|strd|ldrh|strh|ldrsb|ldrsh|swp|ldrex|strex)")


def disassembly():
    text = subprocess.run(["arm-none-eabi-objdump", "-d", "-r", "--no-show-raw-insn", OBJECT],
                          check=True, capture_output=True, text=True).stdout
    routines, current = {}, None
    for line in text.splitlines():
        m = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if m:
            current = m.group(1)
            routines[current] = []
            continue
        if current is None:
            continue
        m = re.match(r"^\s+[0-9a-f]+:\s+(\S+)\s*(.*)$", line)
        if m:
            routines[current].append((m.group(1), m.group(2)))
        m = re.match(r"^\s+[0-9a-f]+: R_ARM_(CALL|JUMP24)\s+(\S+)", line)
        if m:
            routines[current].append(("reloc", m.group(2)))
    return routines


class ByteAccess(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.code = disassembly()

    def test_every_routine_is_there(self):
        for name in ROUTINES:
            self.assertIn(name, self.code)

    def test_only_byte_loads_and_stores(self):
        for name in ROUTINES:
            for mnemonic, operands in self.code[name]:
                if mnemonic == "reloc" or not MEMORY.match(mnemonic):
                    continue
                if re.match(r"^(ldrb|strb)", mnemonic):
                    continue
                # Saving and restoring registers on the routine's own frame.
                if re.match(r"^(push|pop)", mnemonic) or (re.match(r"^(ldm|stm)", mnemonic) and operands.startswith("sp")):
                    continue
                self.fail(f"{name}: {mnemonic} {operands}")

    def test_no_routine_calls_itself_or_another(self):
        for name in ROUTINES:
            calls = {target for kind, target in self.code[name] if kind == "reloc"}
            self.assertNotIn(name, calls, f"{name} calls itself")
            self.assertLessEqual(calls, ALLOWED_CALLS.get(name, set()), name)


if __name__ == "__main__":
    OBJECT = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
