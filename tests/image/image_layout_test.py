#!/usr/bin/python3
"""Inspection of a built boot image: header words, extension table, PE/COFF headers, payload
and size word, global offset table; and acceptance by a real PE/COFF client (sbsign/sbverify).

Expected values come from the linked image (its symbols) and the layout rules, not from any
one image's figures.
usage: image_layout_test.py IMAGE.elf IMAGE KERNEL [unittest arguments]
"""
import lzma
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import pefile

sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "tools"))
from elf_symbols import symbols  # noqa: E402

ELF = IMAGE = KERNEL = None

KERNEL_RUN_OFFSET = 0x8000
HEAP_WINDOW_SIZE = 0x10000
STARTUP_STACK_SIZE = 0x1000


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(IMAGE, "rb") as f:
            cls.data = f.read()
        with open(KERNEL, "rb") as f:
            cls.kernel = f.read()
        cls.sym = symbols(ELF)

    def word(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]


class BootHeader(Image):
    def test_start_words_are_mz_and_do_nothing(self):
        self.assertEqual(self.data[:2], b"MZ")
        # eor r5, r5, #imm twice, then six moves of r0 to itself.
        self.assertEqual(self.word(0), 0xE2255A4D)
        self.assertEqual(self.word(4), 0xE2255A4D)
        for i in range(2, 8):
            self.assertEqual(self.word(4 * i), 0xE1A00000)

    def test_entry_branch_lands_on_boot_entry(self):
        insn = self.word(0x20)
        self.assertEqual(insn >> 24, 0xEA, "an unconditional branch")
        offset = insn & 0xFFFFFF
        if offset & 0x800000:
            offset -= 1 << 24
        self.assertEqual(0x20 + 8 + 4 * offset, self.sym["boot_entry"])
        self.assertEqual(self.sym["boot_entry"], 0x1000)

    def test_header_fields(self):
        self.assertEqual(self.word(0x24), 0x016F2818)
        self.assertEqual(self.word(0x28), 0)
        self.assertEqual(self.word(0x2C), len(self.data), "image_end is the file size")
        self.assertEqual(self.word(0x2C), self.sym["zero_data_start"])
        self.assertEqual(self.data[0x30:0x34], bytes([1, 2, 3, 4]))
        self.assertEqual(self.word(0x34), 0x45454545)
        self.assertEqual(self.word(0x38), self.sym["boot_image_ext_table"])
        self.assertEqual(self.word(0x3C), 0x40)

    def test_extension_table(self):
        t = self.word(0x38)
        self.assertEqual(t % 4, 0)
        self.assertEqual(self.word(t), 6)
        self.assertEqual(self.data[t + 4:t + 8], b"KLSZ")
        self.assertEqual(self.word(t + 8), self.sym["unpacked_size_word"])
        self.assertEqual(self.word(t + 12), 0x38F78)
        self.assertEqual(self.word(t + 16), KERNEL_RUN_OFFSET)
        self.assertEqual(self.word(t + 20), HEAP_WINDOW_SIZE)
        self.assertEqual(self.word(t + 24), 0, "end of list")

    def test_no_operations_and_zero_fill_after_the_headers(self):
        self.assertEqual(self.word(0x138), 0xE320F000)
        self.assertEqual(self.word(0x13C), 0xE320F000)
        self.assertEqual(self.data[0x140:0x1000], bytes(0x1000 - 0x140))


class PeHeader(Image):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pe = pefile.PE(data=cls.data)

    def test_file_header(self):
        fh = self.pe.FILE_HEADER
        self.assertEqual(self.pe.NT_HEADERS.Signature, 0x4550)
        self.assertEqual(fh.Machine, 0x01C2)
        self.assertEqual(fh.NumberOfSections, 2)
        self.assertEqual(fh.TimeDateStamp, 0)
        self.assertEqual(fh.PointerToSymbolTable, 0)
        self.assertEqual(fh.NumberOfSymbols, 0)
        self.assertEqual(fh.SizeOfOptionalHeader, 0x90)
        self.assertEqual(fh.Characteristics, 0x0306)
        self.assertFalse(fh.Characteristics & 0x0001, "relocations must not be marked stripped")

    def test_optional_header(self):
        oh = self.pe.OPTIONAL_HEADER
        text, data = self.pe.sections
        self.assertEqual(oh.Magic, 0x010B)
        self.assertEqual((oh.MajorLinkerVersion, oh.MinorLinkerVersion), (2, 20))
        self.assertEqual(oh.SizeOfCode, text.Misc_VirtualSize)
        self.assertEqual(oh.SizeOfInitializedData, data.Misc_VirtualSize)
        self.assertEqual(oh.SizeOfUninitializedData, 0)
        self.assertEqual(oh.AddressOfEntryPoint, self.sym["uefi_entry"])
        self.assertEqual(oh.AddressOfEntryPoint % 4, 0, "entered in ARM state")
        self.assertEqual(oh.BaseOfCode, 0x1000)
        self.assertEqual(oh.BaseOfData, data.VirtualAddress)
        self.assertEqual(oh.ImageBase, 0)
        self.assertEqual(oh.SectionAlignment, 0x1000)
        self.assertEqual(oh.FileAlignment, 0x200)
        self.assertEqual((oh.MajorOperatingSystemVersion, oh.MinorOperatingSystemVersion), (0, 0))
        self.assertEqual((oh.MajorImageVersion, oh.MinorImageVersion), (1, 0))
        self.assertEqual((oh.MajorSubsystemVersion, oh.MinorSubsystemVersion), (0, 0))
        self.assertEqual(oh.SizeOfHeaders, 0x1000)
        self.assertEqual(oh.CheckSum, 0)
        self.assertEqual(oh.Subsystem, 10)
        self.assertEqual(oh.DllCharacteristics, 0)
        for field in ("SizeOfStackReserve", "SizeOfStackCommit", "SizeOfHeapReserve",
                      "SizeOfHeapCommit", "LoaderFlags"):
            self.assertEqual(getattr(oh, field), 0, field)
        self.assertEqual(oh.NumberOfRvaAndSizes, 6)
        for d in oh.DATA_DIRECTORY:
            self.assertEqual((d.VirtualAddress, d.Size), (0, 0), d.name)

    def test_sections_run_in_place(self):
        text, data = self.pe.sections
        self.assertEqual(text.Name.rstrip(b"\0"), b".text")
        self.assertEqual(data.Name.rstrip(b"\0"), b".data")
        for s in (text, data):
            self.assertEqual(s.PointerToRawData, s.VirtualAddress)
            self.assertEqual(s.VirtualAddress % 0x1000, 0)
            self.assertEqual(s.SizeOfRawData % 0x200, 0)
            self.assertEqual((s.PointerToRelocations, s.PointerToLinenumbers), (0, 0))
            self.assertEqual((s.NumberOfRelocations, s.NumberOfLinenumbers), (0, 0))
        self.assertEqual(text.Characteristics, 0x60000020)
        self.assertEqual(data.Characteristics, 0xC0000040)
        self.assertEqual(text.VirtualAddress, 0x1000)
        self.assertEqual(text.Misc_VirtualSize, text.SizeOfRawData)
        self.assertEqual(text.VirtualAddress + text.SizeOfRawData, data.VirtualAddress)
        self.assertEqual(data.PointerToRawData + data.SizeOfRawData, len(self.data))
        self.assertEqual(data.VirtualAddress, self.sym["got_base"])

    def test_image_size_covers_zero_data_stack_and_heap_window(self):
        oh = self.pe.OPTIONAL_HEADER
        _, data = self.pe.sections
        heap_end = self.sym["zero_data_end"] + STARTUP_STACK_SIZE + HEAP_WINDOW_SIZE
        self.assertEqual(data.VirtualAddress + data.Misc_VirtualSize, heap_end)
        self.assertEqual(oh.SizeOfImage % oh.SectionAlignment, 0)
        self.assertGreaterEqual(oh.SizeOfImage, heap_end)
        self.assertLess(oh.SizeOfImage - heap_end, oh.SectionAlignment)

    def test_accepted_by_sbsign_and_sbverify(self):
        with tempfile.TemporaryDirectory() as d:
            key, cert, signed = (os.path.join(d, n) for n in ("k.key", "k.crt", "signed.efi"))
            subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-subj", "/CN=korva-boot test/", "-days", "1", "-keyout", key,
                            "-out", cert], check=True, capture_output=True)
            subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", signed, IMAGE],
                           check=True, capture_output=True)
            r = subprocess.run(["sbverify", "--cert", cert, signed], capture_output=True,
                               text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class Payload(Image):
    def test_size_word_place_and_value(self):
        at = self.sym["unpacked_size_word"]
        self.assertEqual(self.sym["payload_end"], at + 4)
        self.assertEqual(self.word(at) if at % 4 == 0 else
                         int.from_bytes(self.data[at:at + 4], "little"), len(self.kernel))

    def test_payload_decodes_to_exactly_the_kernel(self):
        start, end = self.sym["payload_start"], self.sym["unpacked_size_word"]
        stream = self.data[start:end]
        self.assertEqual(stream[:6], b"\xfd7zXZ\x00")
        self.assertEqual(stream[7] & 0x0F, 1, "check CRC32")
        d = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        out = d.decompress(stream)
        self.assertTrue(d.eof)
        self.assertEqual(d.unused_data, b"", "the stream ends where the size word begins")
        self.assertEqual(out, self.kernel)

    def test_payload_follows_the_read_only_data_and_zero_fill_follows_it(self):
        _, data_start = self.sym["payload_end"], self.sym["got_base"]
        self.assertEqual(self.data[self.sym["payload_end"]:data_start],
                         bytes(data_start - self.sym["payload_end"]))

    def test_global_offset_table_slots_address_the_image(self):
        heap_end = self.sym["zero_data_end"] + STARTUP_STACK_SIZE + HEAP_WINDOW_SIZE
        for slot in range(self.sym["got_base"], self.sym["got_limit"], 4):
            self.assertLess(self.word(slot), heap_end, f"slot at 0x{slot:x}")


if __name__ == "__main__":
    ELF, IMAGE, KERNEL = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
