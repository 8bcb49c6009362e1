#!/usr/bin/python3
"""The build's checkers, each handed a small broken input for every one of its rules: it must
fail with that rule's message, and pass the same input unbroken. A rule that is switched off, or
a checker that stops reading its input, fails here; nothing else would show it, since the build's
own inputs never break the rules.

  check-image          copies of the demo image's ELF file and binary, one field changed
  check-link           small ARM objects that need one symbol each
  check-pc-relative    small ARM objects with one relocation or section each
  check-stack          small C files compiled with the stack-usage files, and a small assembled
                       library measured from its code
  check-format-strings source trees with one unchecked call, a level header by hand, or a
                       console.h whose calls or leveled wrappers go without the check
  check-stub-cells     a build tree whose one listed UEFI object holds the cells, one of them
                       wrong
  check-record-stores  a build tree whose display object's record filler stores one wider word

usage: checkers_test.py SOURCE_DIR ARM_BUILD_DIR HOST_CXX [unittest arguments]
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = ARM = CXX = None
PYTHON = "/usr/bin/python3"


def run(*cmd, cwd=None):
    """(exit status, stdout + stderr) of a command."""
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, cwd=cwd)
    return r.returncode, r.stdout + r.stderr


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="korva-checkers-"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def again(self):
        """A fresh scratch directory, for the next case of a loop."""
        self.tearDown()
        self.setUp()

    def tool(self, name):
        return Path(SOURCE) / "tools" / name

    def assertFails(self, result, message):
        status, output = result
        self.assertNotEqual(status, 0, "the checker passed; output:\n" + output)
        self.assertRegex(output, message)

    def assertPasses(self, result):
        status, output = result
        self.assertEqual(status, 0, "the checker failed:\n" + output)
        return output

    def assemble(self, name, source):
        """An ARM object (name.S.obj is skipped by check-stack, so objects here end in .o)."""
        src = self.dir / (name + ".s")
        src.write_text(".syntax unified\n.arm\n" + source + "\n")
        obj = self.dir / (name + ".o")
        subprocess.run(["arm-none-eabi-as", "-march=armv5te", "-o", str(obj), str(src)], check=True)
        return obj

    def compile_c(self, name, source, *flags):
        src = self.dir / (name + ".c")
        src.write_text(source)
        obj = self.dir / (name + ".c.obj")
        subprocess.run(["arm-none-eabi-gcc", "-march=armv5te", "-marm", "-O1", "-ffunction-sections",
                        "-fdata-sections", "-fstack-usage", *flags, "-c", "-o", str(obj), str(src)],
                       check=True, cwd=self.dir, capture_output=True)
        return obj


# --- check-image ---------------------------------------------------------------------------------

class Elf:
    """A little-endian ELF32 file whose symbol values and sizes and relocation offsets can be
    rewritten in place."""

    def __init__(self, path):
        self.path = Path(path)
        self.data = bytearray(self.path.read_bytes())
        shoff, = struct.unpack_from("<I", self.data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", self.data, 0x2E)
        self.sections = []
        for i in range(shnum):
            name, kind, _, _, offset, size, link, _, _, entsize = struct.unpack_from(
                "<10I", self.data, shoff + i * shentsize)
            self.sections.append(dict(name=name, type=kind, offset=offset, size=size, link=link,
                                      entsize=entsize))
        names = self.sections[shstrndx]
        for sec in self.sections:
            sec["name"] = self.string(names, sec["name"])

    def string(self, table, at):
        start = table["offset"] + at
        return self.data[start:self.data.index(0, start)].decode()

    def section(self, name):
        return next(s for s in self.sections if s["name"] == name)

    def symbol_entries(self, wanted):
        symtab = next(s for s in self.sections if s["type"] == 2)
        strtab = self.sections[symtab["link"]]
        for at in range(symtab["offset"], symtab["offset"] + symtab["size"], symtab["entsize"]):
            name, = struct.unpack_from("<I", self.data, at)
            if name and self.string(strtab, name) == wanted:
                yield at

    def symbol(self, wanted):
        at = next(self.symbol_entries(wanted))
        return struct.unpack_from("<II", self.data, at + 4)

    def set_symbol(self, wanted, value=None, size=None):
        entries = list(self.symbol_entries(wanted))
        if not entries:
            raise KeyError(wanted)
        for at in entries:
            old_value, old_size = struct.unpack_from("<II", self.data, at + 4)
            struct.pack_into("<II", self.data, at + 4, old_value if value is None else value,
                             old_size if size is None else size)

    def move_relocation(self, section, rtype, new_offset):
        """Points the first relocation of type rtype in `section` at new_offset."""
        sec = self.section(section)
        for at in range(sec["offset"], sec["offset"] + sec["size"], sec["entsize"]):
            _, info = struct.unpack_from("<II", self.data, at)
            if info & 0xFF == rtype:
                struct.pack_into("<I", self.data, at, new_offset)
                return
        raise LookupError("no relocation of type %d in %s" % (rtype, section))

    def save(self):
        self.path.write_bytes(self.data)


R_ARM_ABS32 = 2


class CheckImage(Scratch):
    # What runs once startup_uefi_entry has cleaned its stretch and the data cache is off.
    AFTER_DCACHE_OFF = ("fixup_and_unpack", "disable_caches", "cpu_family_dispatch",
                        "cpu_family_table", "mmu_v4_disable", "mmu_v7_disable",
                        "mpu_split_disable", "mpu_unified_disable", "hyp_exit_vectors",
                        "hand_over_to_kernel", "hyp_mmu_off_and_jump", "request_hyp_vector_base",
                        "hyp_stub_vector_table", "hyp_stub_service", "startup_uefi_entry")

    def setUp(self):
        super().setUp()
        self.elf_path = self.dir / "image.elf"
        self.bin_path = self.dir / "image.bin"
        shutil.copy(Path(ARM) / "korva-boot.img.d/image.elf", self.elf_path)
        shutil.copy(Path(ARM) / "korva-boot.img", self.bin_path)
        self.elf = Elf(self.elf_path)

    def sym(self, name):
        return self.elf.symbol(name)[0]

    def check(self):
        self.elf.save()
        return run(PYTHON, self.tool("check-image"), self.elf_path, self.bin_path)

    def fails_with(self, message, **changes):
        for name, (value, size) in changes.items():
            self.elf.set_symbol(name, value, size)
        self.assertFails(self.check(), message)

    def test_the_demo_image_passes(self):
        self.assertEqual(self.assertPasses(self.check()), "")

    def test_absolute_address_outside_the_allowed_places(self):
        at = self.sym("fixup_and_unpack")
        self.elf.move_relocation(".rel.text", R_ARM_ABS32, at)
        self.assertFails(self.check(), r"check-image: absolute address at 0x%x in \.text \(R_ARM_ABS32" % at)

    def test_code_below_fixup_and_unpack(self):
        low = self.sym("fixup_and_unpack") - 0x20
        self.fails_with(r"check-image: unpack_payload at 0x%x lies below fixup_and_unpack" % low,
                        unpack_payload=(low, None))

    def test_entry_code_above_fixup_and_unpack(self):
        for name in ("boot_entry", "placement_check", "move_above_kernel", "startup_run_delta",
                     "got_adjust"):
            with self.subTest(routine=name):
                self.again()
                self.fails_with(r"check-image: %s should lie below fixup_and_unpack" % name,
                                **{name: (self.sym("fixup_and_unpack") + 0x40, None)})

    def test_code_run_at_the_old_place_during_a_move_ends_within_0x802_bytes(self):
        fixup = self.sym("fixup_and_unpack")
        self.elf.set_symbol("startup_move_code_end", fixup + 0x802)
        self.assertPasses(self.check())
        self.fails_with(r"self-move ends 0x803 bytes after fixup_and_unpack \(limit 0x802\)",
                        startup_move_code_end=(fixup + 0x803, None))

    def test_hyp_vector_tables_32_byte_aligned(self):
        for name in ("hyp_exit_vectors", "hyp_stub_vector_table"):
            with self.subTest(table=name):
                self.again()
                at = self.sym(name) + 4
                self.fails_with(r"check-image: %s at 0x%x is not 32-byte aligned" % (name, at),
                                **{name: (at, None)})

    def test_what_runs_with_the_data_cache_off_lies_in_the_cleaned_stretch(self):
        for name in self.AFTER_DCACHE_OFF:
            with self.subTest(routine=name):
                self.again()
                outside = self.sym("startup_uefi_stretch_end") + 0x100
                self.fails_with(r"check-image: %s runs with the data cache off but lies outside "
                                r"the stretch" % name, **{name: (outside, None)})

    def test_all_code_ends_at_startup_code_end(self):
        end = self.sym("startup_code_end")
        at, _ = self.elf.symbol("uefi_entry")
        self.elf.set_symbol("uefi_entry", size=end - at)
        self.assertPasses(self.check())
        self.fails_with(r"check-image: code ends at 0x%x, past startup_code_end \(0x%x\)" % (end + 4, end),
                        uefi_entry=(None, end + 4 - at))

    def test_all_code_within_1_mib_of_placement_check(self):
        start = self.sym("placement_check")
        at, _ = self.elf.symbol("uefi_entry")
        # startup_code_end moved along, so that only the megabyte's rule is in the way.
        self.elf.set_symbol("startup_code_end", 0xFFFFFF00)
        self.elf.set_symbol("uefi_entry", size=start + 0x100000 - at)
        self.assertPasses(self.check())
        self.fails_with(r"check-image: code ends 0x100004 bytes above placement_check",
                        uefi_entry=(None, start + 0x100004 - at))

    def test_mmu_turn_on_write_and_return_in_one_32_byte_block(self):
        write = self.sym("mmu_turn_on_write")
        self.fails_with(r"mmu_turn_on's control-register write, read-back and return are not in "
                        r"one 32-byte block", mmu_turn_on_return=((write | 31) + 1, None))

    def test_file_size_is_image_end(self):
        with open(self.bin_path, "ab") as f:
            f.write(b"\0")
        self.assertFails(self.check(), r"check-image: file size 0x%x differs from image_end"
                         % (self.sym("image_file_end") + 1))

    def test_global_offset_table_slots_address_the_image(self):
        slot = self.sym("got_base")
        data = bytearray(self.bin_path.read_bytes())
        end = self.sym("heap_window_end")
        struct.pack_into("<I", data, slot, end - 1)
        self.bin_path.write_bytes(data)
        self.assertPasses(self.check())
        struct.pack_into("<I", data, slot, end)
        self.bin_path.write_bytes(data)
        self.assertFails(self.check(), r"check-image: global-offset-table slot at 0x%x holds 0x%x, "
                         r"not an address inside the image" % (slot, end))


# --- check-link ----------------------------------------------------------------------------------

class CheckLink(Scratch):
    def check(self, *args):
        return run(self.tool("check-link"), *args)

    def needs(self, name, *symbols):
        return self.assemble(name, ".text\n" + "".join("    bl %s\n" % s for s in symbols))

    def test_allowed_symbols_pass(self):
        script = self.dir / "image.ld"
        script.write_text("SECTIONS {\n  .text : { *(.text) }\n  script_end = .;\n"
                          "  ASSERT(script_end == script_end, \"x\")\n}\n")
        obj = self.needs("ok", "__aeabi_uidiv", "__aeabi_uidivmod", "_GLOBAL_OFFSET_TABLE_",
                         "payload_start", "script_end", "defined_elsewhere")
        other = self.assemble("other", ".text\n.globl defined_elsewhere\ndefined_elsewhere:\n    bx lr")
        self.assertPasses(self.check("--script", script, "--allow", "payload_start", obj, other))

    def test_undefined_symbol(self):
        self.assertFails(self.check(self.needs("bad", "puts")), r"check-link: undefined symbol: puts")

    def test_an_allowance_is_for_its_own_symbol_only(self):
        self.assertFails(self.check("--allow", "payload_start", self.needs("bad", "payload_end")),
                         r"check-link: undefined symbol: payload_end")

    def test_script_assignments_only(self):
        script = self.dir / "image.ld"
        script.write_text("SECTIONS {\n  ASSERT(a_name == 0, \"x\")\n}\n")
        self.assertFails(self.check("--script", script, self.needs("bad", "a_name")),
                         r"check-link: undefined symbol: a_name")

    def test_run_time_helpers_beyond_the_unsigned_divide(self):
        for helper in ("__aeabi_idiv", "__aeabi_uldivmod", "__aeabi_memcpy", "__gnu_mcount_nc",
                       "__muldi3", "__aeabi_fadd", "__adddf3"):
            with self.subTest(helper=helper):
                self.assertFails(self.check(self.needs("bad", helper)),
                                 r"check-link: run-time helper not allowed: %s" % helper)


# --- check-pc-relative ---------------------------------------------------------------------------

class CheckPcRelative(Scratch):
    def check(self, *objects):
        return run(self.tool("check-pc-relative"), *objects)

    def test_pc_relative_code_and_debug_sections_pass(self):
        obj = self.assemble("ok", ".text\nf:  adr r0, cell\n    ldr r1, [r0]\n    bx lr\n"
                                  "cell: .word 1\n.section .debug_info\n    .word f\n")
        self.assertPasses(self.check(obj))

    def test_relocations_that_need_a_fix_up(self):
        # (the type as readelf names it, the name the assembler takes)
        for rtype, asm_name, section in (
                ("R_ARM_ABS32", None, ".data"), ("R_ARM_ABS32", None, ".text"),
                ("R_ARM_TARGET1", None, ".data"), ("R_ARM_GOT_BREL", "R_ARM_GOT32", ".text"),
                ("R_ARM_GOT_PREL", None, ".text"), ("R_ARM_PLT32", None, ".text"),
                ("R_ARM_TLS_LE32", None, ".text"), ("R_ARM_ABS16", None, ".data")):
            with self.subTest(relocation=rtype, section=section):
                width = ".short 0" if rtype == "R_ARM_ABS16" else ".word 0"
                obj = self.assemble("bad", "%s\n    .reloc ., %s, elsewhere\n    %s\n"
                                    % (section, asm_name or rtype, width))
                self.assertFails(self.check(obj), r"(?s)check-pc-relative: bad\.o needs relocations "
                                 r"the stub cannot have:.*'\.rel%s': %s" % (re.escape(section), rtype))

    def test_every_object_is_checked(self):
        ok = self.assemble("ok", ".text\n    bx lr\n")
        bad = self.assemble("bad", ".data\n    .word elsewhere\n")
        self.assertFails(self.check(ok, bad), r"check-pc-relative: bad\.o needs relocations")

    def test_static_constructors(self):
        for section in (".init_array", ".ctors", ".preinit_array"):
            with self.subTest(section=section):
                obj = self.assemble("bad", ".section %s, \"aw\"\n    .word 0\n" % section)
                self.assertFails(self.check(obj), r"check-pc-relative: bad\.o has static constructors")


# --- check-stack ---------------------------------------------------------------------------------

CHAIN = """
extern void sink(volatile char*);
__attribute__((noinline)) void leaf(void) { volatile char b[200]; sink(b); }
__attribute__((noinline)) void middle(void) { volatile char b[100]; sink(b); leaf(); }
void root(void) { volatile char b[40]; sink(b); middle(); }
void sink(volatile char* p) { p[0] = 1; }
"""


def frames(su):
    """{function: bytes} from a stack-usage file."""
    out = {}
    for line in Path(su).read_text().splitlines():
        where, size, _ = line.split("\t")
        out[where.rsplit(":", 1)[1]] = int(size)
    return out


# A library built elsewhere, without stack-usage files: its frames are read from its code.
MEASURED = """
.text
.globl m_root
m_root:
    push {r4, r5, lr}
    sub sp, sp, #20
    bl m_leaf
    add sp, sp, #20
    pop {r4, r5, pc}
.globl m_leaf
m_leaf:
    stmdb sp!, {r4, lr}
    sub sp, sp, #8
    b m_tail
m_tail:                 @ local: the branch to it has no relocation, only its target
    push {lr}
    pop {pc}
.globl m_dynamic
m_dynamic:
    push {lr}
    sub sp, sp, r0
    pop {pc}
.globl m_pointer
m_pointer:
    push {lr}
    blx r3
    pop {pc}
"""
MEASURED_CHAIN = 12 + 20 + 8 + 8 + 4  # m_root, m_leaf, m_tail: pushes and stack adjustments


class CheckStack(Scratch):
    def check(self, root, limit, *objects, edges=(), never=(), measure=()):
        args = ["--root", root, "--limit", str(limit)]
        for e in edges:
            args += ["--edge", e]
        for e in never:
            args += ["--never", e]
        for m in measure:
            args += ["--measure", m]
        return run(PYTHON, self.tool("check-stack"), *args, *objects)

    def calling(self, name, callee):
        """An object whose root has a small frame and calls `callee` of the measured library."""
        return self.compile_c(name, "extern void %s(void);\nvoid root(void) { volatile char b[16]; "
                                    "b[0] = 0; %s(); }\n" % (callee, callee))

    def chain_depth(self, obj):
        f = frames(str(obj)[:-len(".obj")] + ".su")
        return f["root"] + f["middle"] + f["leaf"] + f["sink"]

    def test_the_deepest_chain_against_the_limit(self):
        obj = self.compile_c("chain", CHAIN)
        depth = self.chain_depth(obj)
        out = self.assertPasses(self.check("root", depth, obj))
        self.assertIn("deepest stack from root: %d bytes" % depth, out)
        self.assertIn("root", out.splitlines()[1])
        self.assertFails(self.check("root", depth - 1, obj),
                         r"check-stack: %d bytes exceed the limit of %d" % (depth, depth - 1))

    def test_calls_across_objects_and_assembly_skipped(self):
        a = self.compile_c("a", "extern void far(void);\nvoid root(void) { volatile char b[64]; "
                                "b[0] = 0; far(); }\n")
        b = self.compile_c("b", "void far(void) { volatile char b[300]; b[0] = 0; }\n")
        asm = self.dir / "start.S.obj"
        shutil.copy(self.assemble("start", ".text\n    bl root\n"), asm)
        depth = sum(frames(self.dir / n)[f] for n, f in (("a.c.su", "root"), ("b.c.su", "far")))
        self.assertPasses(self.check("root", depth, a, b, asm))
        self.assertFails(self.check("root", depth - 1, a, b, asm), r"exceed the limit")

    def test_an_edge_through_a_pointer(self):
        obj = self.compile_c("edge", "void heavy(void) { volatile char b[500]; b[0] = 0; }\n"
                                     "void root(void (*cb)(void)) { volatile char b[8]; b[0] = 0; "
                                     "cb(); }\n")
        f = frames(self.dir / "edge.c.su")
        self.assertPasses(self.check("root", f["root"], obj))
        self.assertFails(self.check("root", f["root"] + f["heavy"] - 1, obj, edges=["root=heavy"]),
                         r"exceed the limit")

    def test_a_frame_of_dynamic_size(self):
        obj = self.compile_c("vla", "extern void sink(volatile char*);\n"
                                    "void root(int n) { volatile char b[n]; sink(b); }\n"
                                    "void sink(volatile char* p) { p[0] = 0; }\n")
        self.assertFails(self.check("root", 100000, obj), r"check-stack: root: frame of dynamic size")

    def test_recursion(self):
        obj = self.compile_c("rec", "extern int b(int);\n"
                                    "__attribute__((noinline)) int a(int n) { return n ? b(n - 1) + 1 : 0; }\n"
                                    "__attribute__((noinline)) int b(int n) { return n ? a(n - 1) + 2 : 0; }\n"
                                    "int root(int n) { return a(n); }\n")
        self.assertFails(self.check("root", 100000, obj), r"check-stack: recursion: a -> b -> a")

    def test_a_callee_without_a_frame_size(self):
        obj = self.compile_c("ext", "extern void outside(void);\nvoid root(void) { outside(); }\n")
        self.assertFails(self.check("root", 100000, obj),
                         r"check-stack: outside: no frame size \(called from root\)")

    def test_frames_and_calls_of_a_measured_library(self):
        obj = self.calling("root", "m_root")
        lib = self.assemble("lib", MEASURED)
        root_frame = frames(self.dir / "root.c.su")["root"]
        depth = root_frame + MEASURED_CHAIN
        out = self.assertPasses(self.check("root", depth, obj, measure=[lib]))
        self.assertIn("root %d -> m_root 32 -> m_leaf 16 -> m_tail 4" % root_frame, out)
        self.assertFails(self.check("root", depth - 1, obj, measure=[lib]),
                         r"check-stack: %d bytes exceed the limit of %d" % (depth, depth - 1))
        # Without its frames the library is no bound at all.
        self.assertFails(self.check("root", 100000, obj), r"check-stack: m_root: no frame size")

    def test_measured_functions_that_cannot_be_bounded_on_the_chain(self):
        lib = self.assemble("lib", MEASURED)
        for callee, message in (("m_dynamic", r"m_dynamic: frame of dynamic size \(.*lib\.o\)"),
                                ("m_pointer", r"m_pointer: calls through a register \(.*lib\.o\)")):
            with self.subTest(callee=callee):
                obj = self.calling("root_" + callee, callee)
                self.assertFails(self.check("root", 100000, obj, measure=[lib]), r"check-stack: " + message)

    def test_a_call_never_made(self):
        obj = self.compile_c("never", "void heavy(void) { volatile char b[500]; b[0] = 0; }\n"
                                      "void root(int n) { volatile char b[8]; b[0] = 0; "
                                      "if (n) heavy(); }\n")
        f = frames(self.dir / "never.c.su")
        self.assertFails(self.check("root", f["root"], obj), r"exceed the limit")
        self.assertPasses(self.check("root", f["root"], obj, never=["root=heavy"]))
        self.assertFails(self.check("root", f["root"], obj, never=["root=heavy", "heavy=root"]),
                         r"check-stack: --never heavy=root: no such call")

    def test_an_object_without_its_stack_usage_file(self):
        obj = self.compile_c("nosu", "void root(void) { }\n")
        (self.dir / "nosu.c.su").unlink()
        self.assertFails(self.check("root", 100000, obj), r"check-stack: no stack-usage file for .*nosu\.c\.obj")


# --- check-format-strings ------------------------------------------------------------------------

class CheckFormatStrings(Scratch):
    def tree(self, console_h=None, extra=None, headers=None):
        """A source tree like ours: include/ and uefi/ linked in; console.h replaced, every
        header of uefi/ rewritten by `headers`, or files added."""
        root = self.dir / "src"
        (root / "uefi").mkdir(parents=True)
        os.symlink(Path(SOURCE) / "include", root / "include")
        for f in (Path(SOURCE) / "uefi").iterdir():
            if headers is not None and f.suffix == ".h":
                (root / "uefi" / f.name).write_text(headers(f.read_text()))
            elif not (console_h is not None and f.name == "console.h"):
                os.symlink(f, root / "uefi" / f.name)
        if console_h is not None:
            (root / "uefi/console.h").write_text(console_h)
        for name, text in (extra or {}).items():
            (root / "uefi" / name).write_text(text)
        return root

    def check(self, root):
        return run(Path(SOURCE) / "tests/uefi/check-format-strings", root, CXX)

    def output_with_console_after(self, definitions):
        """The checker's output on a tree whose console.h is ours with `definitions` after it;
        the checker must fail."""
        root = self.tree(console_h='#pragma once\n#include "%s/uefi/console.h"\n%s'
                                   % (SOURCE, definitions))
        status, output = self.check(root)
        self.assertNotEqual(status, 0)
        return output

    def test_our_tree_passes(self):
        self.assertPasses(self.check(self.tree()))

    def test_unchecked_formatting_outside_the_formatter(self):
        for call in ("console_print_unchecked(", "format_buffer_unchecked (", "vformat_buffer("):
            with self.subTest(call=call):
                self.again()
                root = self.tree(extra={"extra.cpp": "void f() { %s\"x\"); }\n" % call})
                self.assertFails(self.check(root), r"check-format-strings: unchecked formatting "
                                 r"outside the formatter: .*extra\.cpp:1:")

    def test_unchecked_formatting_in_a_header(self):
        root = self.tree(extra={"extra.h": "inline void f() { vformat_buffer(0, 0, \"x\", 0); }\n"})
        self.assertFails(self.check(root), r"check-format-strings: unchecked formatting outside "
                                           r"the formatter: .*extra\.h:1:")

    def test_a_level_header_written_by_hand(self):
        for name in ("extra.cpp", "extra.h"):
            with self.subTest(file=name):
                self.again()
                root = self.tree(extra={name: 'void f() { console_print("\\0014WARNING: x\\n"); }\n'})
                self.assertFails(self.check(root), r"check-format-strings: a level header written "
                                                   r"by hand \(use log_error & co\.\): .*%s:1:" % name)

    def test_leveled_messages_without_the_compile_time_check(self):
        # The wrappers call the unchecked entry point: their wrong calls compile, also one whose
        # format is no literal.
        output = self.output_with_console_after(
            "#undef log_error\n#define log_error(format, ...) console_print_unchecked(format "
            "__VA_OPT__(, ) __VA_ARGS__)\n")
        self.assertIn('check-format-strings: a wrong call compiles: log_error("%lx\\n", big);', output)
        self.assertIn("check-format-strings: a wrong call compiles: log_error(text);", output)
        self.assertNotIn("a wrong call compiles: log_warning", output)

    def test_a_console_without_the_compile_time_check(self):
        root = self.tree(console_h="#pragma once\n#include <stdint.h>\n"
                                   "void console_print(const char* format, ...);\n"
                                   "void format_buffer(char* out, uint32_t size, const char* format, ...);\n")
        self.assertFails(self.check(root), r"check-format-strings: a wrong call compiles: "
                                           r"console_print\(\"%ls\\n\", text\);")

    def test_wrong_calls_refused_for_another_reason(self):
        # The formatter's own hooks renamed: wrong calls still fail, but not with its message.
        root = self.tree(headers=lambda text: text.replace("format_string_", "fmt_str_")
                         .replace("format_argument_", "fmt_arg_"))
        status, output = self.check(root)
        self.assertNotEqual(status, 0)
        self.assertIn("check-format-strings: a wrong call fails for another reason", output)
        self.assertNotIn("a correct call does not compile", output)

    def test_correct_calls_refused(self):
        output = self.output_with_console_after(
            "#define console_print(...) (console_print(__VA_ARGS__), format_argument_undeclared())\n")
        self.assertIn("check-format-strings: a correct call does not compile: console_print(", output)
        self.assertNotIn("a wrong call", output)


# --- check-stub-cells ----------------------------------------------------------------------------

CELLS = {  # cell: (C type, the value the stub loads it with)
    "stub_system_table": ("void*", "0"), "log_threshold": ("int", "7"),
    "opt_nokaslr": ("unsigned char", "1"), "efi_option_flag": ("unsigned char", "0"),
    "opt_noinitrd": ("unsigned char", "0"), "opt_nochunk": ("unsigned char", "0"),
    "opt_novamap": ("unsigned char", "0"), "opt_disable_pci_dma": ("unsigned char", "0"),
    "video_request": ("unsigned char", "{0}"), "tpm_log_record": ("void*", "0"),
}
ARRAYS = {"video_request": 20}  # cells that are byte arrays: their length


def cell(name, initialiser=None):
    """The cell's definition in initialised data, with its value or `initialiser`."""
    ctype, value = CELLS[name]
    dims = "[%d]" % ARRAYS[name] if name in ARRAYS else ""
    return '%s %s%s __attribute__((section(".data.%s"))) = %s;' % (
        ctype, name, dims, name, value if initialiser is None else initialiser)


class CheckStubCells(Scratch):
    OBJECT_DIR = "uefi/CMakeFiles/korva_uefi.dir"

    def build_tree(self, changes=None, leave_out=(), listed=True):
        """A build tree with one UEFI object that defines the cells, each in initialised data
        unless `changes` gives it another definition, and the list of the image's objects
        (naming it, unless not `listed`)."""
        (self.dir / self.OBJECT_DIR).mkdir(parents=True, exist_ok=True)
        lines = [(changes or {}).get(name, cell(name)) for name in CELLS if name not in leave_out]
        obj = self.compile_c("cells", "\n".join(lines) + "\n")
        placed = self.dir / self.OBJECT_DIR / "cells.c.obj"
        shutil.move(obj, placed)
        other = self.dir / "startup/CMakeFiles/korva_startup.dir/entry.S.obj"
        listing = "%s\n" % other + ("%s\n" % placed if listed else "")
        (self.dir / "image-objects.txt").write_text(listing)
        return self.dir

    def check(self, tree):
        return run(Path(SOURCE) / "tests/uefi/check-stub-cells", tree)

    def test_cells_in_initialised_data_with_their_values_pass(self):
        self.assertPasses(self.check(self.build_tree()))

    def test_a_cell_in_zero_data(self):
        tree = self.build_tree({"opt_novamap": "unsigned char opt_novamap = 0;"})
        self.assertFails(self.check(tree), r"check-stub-cells: opt_novamap is not in initialised data")

    def test_a_missing_cell(self):
        self.assertFails(self.check(self.build_tree(leave_out=("efi_option_flag",))),
                         r"check-stub-cells: efi_option_flag is not in initialised data")

    def test_a_wrong_load_value(self):
        # The whole cell is compared, past the first group of objdump's line as well.
        for name, wrong, shown in (("log_threshold", "8", "08000000"), ("opt_nokaslr", "0", "00"),
                                   ("video_request", "{[13] = 1}", "00" * 13 + "01" + "00" * 6)):
            with self.subTest(cell=name):
                self.again()
                tree = self.build_tree({name: cell(name, wrong)})
                self.assertFails(self.check(tree), r"check-stub-cells: %s loads as %s" % (name, shown))

    def test_only_the_objects_the_image_links_are_read(self):
        # A stale object of a source that has left the stub, with a cell wrong, lies in the build
        # tree beside the listed one: it is not read.
        tree = self.build_tree()
        stale = self.compile_c("stale", cell("log_threshold", "8") + "\n")
        shutil.move(stale, tree / self.OBJECT_DIR / "stale.c.obj")
        self.assertPasses(self.check(tree))

    def test_no_uefi_objects(self):
        self.assertFails(self.check(self.build_tree(listed=False)),
                         r"check-stub-cells: no UEFI objects in .*image-objects\.txt")


# --- check-record-stores -------------------------------------------------------------------------

class CheckRecordStores(Scratch):
    def build_tree(self, body=None, name="fill_display_info", stores=40, listed="display.cpp"):
        """A build tree whose display object (listed as the image links it) holds `name` with
        `stores` byte stores to the record in r0, then `body`."""
        code = ".text\n.globl %s\n%s:\n    push {r4, lr}\n    str r1, [sp, #-4]!\n" % (name, name)
        code += "".join("    strb r1, [r0, #%d]\n" % i for i in range(stores))
        code += (body or "") + "\n    add sp, sp, #4\n    pop {r4, pc}\n"
        obj = self.assemble("display", code)
        placed = self.dir / "uefi/CMakeFiles/korva_uefi.dir" / (listed + ".obj")
        placed.parent.mkdir(parents=True)
        shutil.move(obj, placed)
        (self.dir / "image-objects.txt").write_text("%s\n" % placed)
        return self.dir

    def check(self, tree):
        return run(Path(SOURCE) / "tests/uefi/check-record-stores", tree)

    def test_byte_stores_and_the_stack_pass(self):
        out = self.assertPasses(self.check(self.build_tree()))
        self.assertIn("with 40 byte stores and nothing wider", out)

    def test_a_wider_store_to_the_record(self):
        # (the store, its mnemonic as objdump shows it)
        for store, shown in (("str r1, [r0, #1]", "str"), ("strh r1, [r0, #2]", "strh"),
                             ("strd r2, [r0, #8]", "strd"), ("stmia r0, {r1, r2}", "stm"),
                             ("stmdb r0!, {r1}", "stmdb")):
            with self.subTest(store=store):
                self.again()
                self.assertFails(self.check(self.build_tree("    " + store)),
                                 r"(?s)check-record-stores: fill_display_info writes more than a byte "
                                 r"at a time:.*\t%s\tr" % shown)

    def test_too_few_byte_stores(self):
        self.assertFails(self.check(self.build_tree(stores=39)),
                         r"check-record-stores: only 39 byte stores: is this the record's filler\?")

    def test_the_filler_missing(self):
        self.assertFails(self.check(self.build_tree(name="fill_other")),
                         r"check-record-stores: fill_display_info not found")

    def test_no_display_object_among_the_image_objects(self):
        self.assertFails(self.check(self.build_tree(listed="console.cpp")),
                         r"check-record-stores: no display object in .*image-objects\.txt")


if __name__ == "__main__":
    SOURCE, ARM, CXX = (str(Path(a).resolve()) if i < 2 else a for i, a in enumerate(sys.argv[1:4]))
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
