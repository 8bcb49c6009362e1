"""Boot cases of the boot image itself: the image is built around a probe kernel with
tools/build-image and started by QEMU's -kernel loader or by the stand-in loader; the probe
reports what the kernel found at entry, and a gdbstub session watches the start-up on its way
(which placement it chose, whether it moved, where it turned the caches on, what its data
held before the unpack, and which addresses the device-tree library read its guard from).

Expected values follow from the linked image's symbols and the start-up's placement rules.
"""

import struct
import subprocess
import sys
import zlib
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "image"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "tools"))
import cpu_families as fam  # noqa: E402
import fdt_reader  # noqa: E402
import gdbremote  # noqa: E402
import harness  # noqa: E402
import loader_image  # noqa: E402
import probe_image  # noqa: E402
from elf_symbols import functions, symbols  # noqa: E402
from kinds import (TOP, CaseFailure, MiB, ProbeSpec, entry_status, field_bits_clear,  # noqa: E402
                   holds, probe_problems, size_check)

KERNEL_RUN_OFFSET = 0x8000
HEAP_WINDOW_SIZE = 0x10000
SECTION_TABLE_SIZE = 0x4000
MOVE_MARGIN = 0x900
EARLY_CACHE_SLACK = 0x100000 + SECTION_TABLE_SIZE - 8
SCTLR_M, SCTLR_C = 1 << 0, 1 << 2
HALTED = " -- System halted"
UNCOMPRESSING = "Uncompressing Korva..."


@dataclass
class BuiltImage:
    path: Path
    sym: dict
    probe: object
    unpacked_size: int
    sizes: dict = field(default_factory=dict)   # function name -> its size in bytes

    def placement(self, load, kernel, clear=()):
        """(running base after the placement check, moved?) for an image loaded at `load`
        whose kernel goes to `kernel`, by the start-up's rules; `clear`: the (start, end)
        ranges of the loader's tree and initrd, which the copy steps over."""
        s = self.sym
        stack_top = load + s["startup_stack_top"]
        if kernel >= stack_top + HEAP_WINDOW_SIZE + SECTION_TABLE_SIZE:
            return load, False
        if kernel + self.unpacked_size <= load + s["fixup_and_unpack"]:
            return load, False
        copy_dest, extent = self.move(load, kernel)
        clear = list(clear)
        for start, end in clear + clear[:1]:
            if start < end and start < copy_dest + extent and copy_dest < end:
                copy_dest = (end + 0xFF) & ~0xFF
        copy_start = (load + s["placement_check"]) & ~31
        return copy_dest - copy_start + load, True

    def move(self, load, kernel):
        """(copy_dest above the kernel, extent of the moved image with its heap window)."""
        s = self.sym
        copy_start = (load + s["placement_check"]) & ~31
        return ((kernel + self.unpacked_size + MOVE_MARGIN) & ~0xFF,
                load + s["heap_window_end"] - copy_start)

    def early_cache_threshold(self, load):
        return load + self.sym["zero_data_end"] + EARLY_CACHE_SLACK


@dataclass
class ImageSpec:
    """How a case's image is made: around which probe, with semihosting character output
    (trace), with another payload or size word, or damaged after the build."""
    probe: ProbeSpec = field(default_factory=ProbeSpec)
    trace: bool = False
    payload: object = None      # f(ctx, probe) -> path of the stream to carry instead
    size_word: object = None    # f(probe size) -> the size word to store
    damage: object = None       # f(bytearray, BuiltImage) changes the built image

    def make(self, ctx, requests=()):
        probe = self.probe.make(ctx, requests)
        out = ctx.work / "korva-boot.img"
        cmd = [str(TOP / "tools/build-image"), "--work", str(out) + ".d"]
        if self.trace:
            cmd.append("--semihosting-output")
        if self.payload:
            cmd += ["--payload", str(self.payload(ctx, probe))]
        size = probe.size
        if self.size_word:
            size = self.size_word(probe.size)
            cmd += ["--size-word", str(size)]
        cmd += [str(ctx.arm_dir), str(probe.path), str(out)]
        subprocess.run(cmd, check=True, capture_output=True)
        elf = str(out) + ".d/image.elf"
        image = BuiltImage(out, symbols(elf), probe, size,
                           {name: n for name, _, n in functions(elf)})
        if self.damage:
            data = bytearray(out.read_bytes())
            self.damage(data, image)
            out.write_bytes(data)
        return image


# --- what the gdbstub session watches ---------------------------------------------------------

def armed_when(load, final, points, at_final):
    """(points armed from the start, points armed at the jump into a moved copy): those at a
    moved image's final place wait for StartUpWatch's jump, since until then that place holds
    other code of the image as loaded (the device-tree library that the RAM-start check and
    the move's look at the loader's tree run, say). Without a move all are armed at once."""
    if final == load:
        return {**points, **at_final}, {}
    return points, at_final


def unpack_data(image):
    """on_hit for unpack_payload: where the image runs, from the hit itself, and its data from
    the global offset table to the end of the heap window."""
    s = image.sym

    def at_unpack(gdb, regs):
        base = regs[15] - s["unpack_payload"]
        return {"base": base, "data": read_memory(gdb, base + s["got_base"],
                                                  s["heap_window_end"] - s["got_base"])}
    return at_unpack


def start_up_points(image, load, final, tree):
    """The points every image case watches: the self-move at the old and at the new place,
    the first enable_caches, unpack_payload (where the zero data and the global offset table
    are read back), and the device-tree library's reads of its stack guard at its running
    and at its link address. Returns them as armed_when does."""
    s = image.sym
    points = {
        "move-old": gdbremote.Point("break", load + s["move_above_kernel"]),
        "enable": gdbremote.Point("break", load + s["enable_caches"]),
    }
    at_final = {"unpack": gdbremote.Point("break", final + s["unpack_payload"],
                                          on_hit=unpack_data(image))}
    if final != load:
        at_final["move-new"] = gdbremote.Point("break", final + s["move_above_kernel"])
        at_final["enable-final"] = gdbremote.Point("break", final + s["enable_caches"])
    if tree:
        points["guard-running"] = gdbremote.Point("rwatch", load + s["__stack_chk_guard"])
        if load != 0:  # at its link address the two are one
            points["guard-link"] = gdbremote.Point("rwatch", s["__stack_chk_guard"])
    return armed_when(load, final, points, at_final)


def observed_hits(boot):
    """(first hits, hit counts) of a boot watched through gdbremote.watch_hits."""
    if isinstance(boot.observed, tuple):
        return boot.observed[:2]
    return {}, {}


def start_up_problems(boot, image, load, kernel, tree, deferred=None, clear=()):
    """What the watched points show against the rules: exactly the expected move, the early
    cache decision, and the guard read only at the running image (the data before the unpack
    and the cache maintenance: StartUpWatch)."""
    problems = []
    hits = observed_hits(boot)[0]
    final, moved = image.placement(load, kernel, clear)
    if moved != ("move-old" in hits):
        problems.append("the image %s, expected %s" % ("moved" if "move-old" in hits else "did not move",
                                                       "a move" if moved else "no move"))
    if "move-new" in hits:
        problems.append("the moved copy moved again")
    if "unpack" not in hits:
        problems.append("unpack_payload was not reached at 0x%x" % (final + image.sym["unpack_payload"]))
    else:
        regs, data = hits["unpack"]
        if regs[0] != kernel:
            problems.append("unpack_payload got kernel_run_addr 0x%x, expected 0x%x" % (regs[0], kernel))
    if deferred is not None:
        if "enable" in hits and not moved:
            lr = hits["enable"][0][14]
            early = load + 0x1000 <= lr < load + image.sym["fixup_and_unpack"]
        elif "enable-final" in hits or "enable" in hits:
            key = "enable-final" if "enable-final" in hits else "enable"
            lr = hits[key][0][14]
            base = final if key == "enable-final" else load
            early = base + 0x1000 <= lr < base + image.sym["fixup_and_unpack"]
        else:
            early = None
        if early is None:
            problems.append("enable_caches was never called")
        elif early == deferred:
            problems.append("caches were turned on %s, expected %s" %
                            ("at entry" if early else "after the fix-up",
                             "after the fix-up" if deferred else "at entry"))
    if tree:
        if "guard-running" not in hits:
            problems.append("the device-tree library never read its guard in the running image")
        # Reads there once the unpack has begun are the decoder's or the kernel's, of a kernel
        # that lies over the link address (hits are in the order they came).
        order = list(hits)
        if "guard-link" in hits and ("unpack" not in hits or
                                     order.index("guard-link") < order.index("unpack")):
            problems.append("the device-tree library read its guard at the link address 0x%x"
                            % image.sym["__stack_chk_guard"])
    return problems


# --- what QEMU hides: memory handed over zeroed, and caches it does not model --------------------

BEHIND_SEED = 0x0DDBA11  # the pattern written behind the image: zero data, stack, heap window
# The stack's lower half: nothing may have used it before the unpack (the RAM-start check and
# the self-move's look at the loader's tree, its users before then, each take under 300 bytes
# from the top).
STACK_BOTTOM = 0x800
STOP_LOOP = 0xEAFFFFFE  # b . : where the halt routine waits for good


def jumps_into_copy(image):
    """Link addresses of the instructions in placement_check and move_above_kernel that write
    the pc other than by a branch or a return: the jump into the moved copy."""
    s = image.sym
    data = image.path.read_bytes()
    words = set()
    for name in ("placement_check", "move_above_kernel"):
        words.update(range(s[name], s[name] + image.sizes.get(name, 0), 4))
    out = []
    for a in sorted(words):
        w = int.from_bytes(data[a:a + 4], "little")
        if w >> 28 == 0xF or w & 0x0FFFFFFF in (0x01A0F00E, 0x012FFF1E):  # mov pc, lr; bx lr
            continue
        data_processing = (w >> 26 & 3 == 0 and w >> 12 & 15 == 15 and
                           not (w >> 23 & 3 == 2 and not w & (1 << 20)))
        bx = w & 0x0FFFFFD0 == 0x012FFF10
        load_pc = w >> 26 & 3 == 1 and w & (1 << 20) and w >> 12 & 15 == 15
        ldm_pc = w >> 25 & 7 == 4 and w & (1 << 20) and w & (1 << 15)
        if data_processing or bx or load_pc or ldm_pc:
            out.append(a)
    if not out:
        raise LookupError("placement_check and move_above_kernel have no jump into a moved copy")
    return out


def halt_stop(image):
    """Link address of the halt routine's final loop, which it reaches once its text is out."""
    s, data = image.sym, image.path.read_bytes()
    start = s["halt_with_message"]
    for a in range(start, start + image.sizes.get("halt_with_message", 0), 4):
        if int.from_bytes(data[a:a + 4], "little") == STOP_LOOP:
            return a
    raise LookupError("halt_with_message has no final loop")


def ranges_cover(ranges, lo, hi):
    """Whether the union of the ranges [a, b) covers [lo, hi)."""
    at = lo
    for a, b in sorted(ranges):
        if a > at:
            break
        at = max(at, b)
    return at >= hi


def show_ranges(ranges):
    return ", ".join("[0x%x, 0x%x)%s" % (a, b, " deferred" if d else "") for a, b, d in ranges) or "none"


class Halted(Exception):
    """The start-up reached its halt routine's final loop: the machine would wait there for
    good."""


class StartUpWatch:
    """Watches the start-up for what a QEMU boot cannot show by itself.

    Memory: before entry the harness writes a pattern behind the image (where its zero data,
    stack and heap window go; QEMU hands that memory over zeroed), and again at the place a
    self-move lands, once the jump into the copy has shown where that is. At unpack_payload the
    image's initialised data must equal the file's, except that each global-offset-table slot
    has moved by the run-time displacement; the zero data must be zero; the stack's bottom and
    the heap window must still hold the pattern. At the jump into a moved copy the same holds
    for the stack's bottom and the heap window at the place it leaves (where the RAM-start check
    and the look for the move's destination ran), unless the copy has landed on them.

    Caches: every call of clean_caches (start, end, caches_deferred) and disable_caches is
    recorded in order. Before the jump into a moved copy, calls made after the copy must cover
    it with the places of its zero data and stack; after the unpack and before the caches go
    off, calls with caches_deferred clear must cover the kernel; on the UEFI hand-over, the
    calls before the caches go off must cover the device tree (r1, r2 at startup_uefi_entry)
    and the stretch of code that runs with the data cache off. Expected ranges come from the
    boot's own values (the jump's target, kernel_run_addr at the unpack, the entry's registers),
    not from the placement rules.

    A boot that reaches halt_with_message ends at its final loop, once its text is out. Unless
    the case expects that halt (`halt`: its message, and whether it comes before anything is
    copied or unpacked), it is a problem. With `own_unpack` the watch arms unpack_payload itself,
    at the place the boot runs from: the image as loaded, then the place the jump has shown."""

    def __init__(self, image, load, keep=(), uefi_entry=False, caches_on=False, halt=None,
                 own_unpack=False):
        self.image, self.load = image, load
        self.keep = list(keep)          # (address, length) that no pattern may cover
        self.uefi_entry = uefi_entry
        self.caches_on = caches_on      # the caches were on when the image was entered
        self.halt = halt                # (message, before anything is copied) when expected
        self.own_unpack = own_unpack
        self.stop = halt_stop(image)
        self.filled = {}                # base -> whether the pattern went behind it
        self.events = []                # every hit, in order, as watch_hits records them
        self.halted = None              # the halt routine's message, when it was reached
        self.found = []                 # problems seen on the way (at the jump)

    def behind(self, base):
        s = self.image.sym
        return base + s["zero_data_start"], s["heap_window_end"] - s["zero_data_start"]

    def pattern(self):
        return loader_image.pattern(self.behind(0)[1], BEHIND_SEED)

    def fill(self, gdb, base, keep, fresh=True):
        """The pattern behind the image at base, unless that would cover a range of `keep` or,
        when the memory must be `fresh`, anything but the zeroed RAM that QEMU hands over."""
        start, length = self.behind(base)
        clear = all(start + length <= a or a + n <= start for a, n in keep)
        if clear and not (fresh and any(read_memory(gdb, start, length))):
            gdb.write_memory(start, self.pattern())
            self.filled[base] = True
        else:
            self.filled[base] = False

    def at_halt(self, gdb, regs):
        text = gdb.memory(regs[0], 80)
        self.halted = text.split(b"\0")[0].decode("latin-1")
        base = regs[15] - self.image.sym["halt_with_message"]
        return gdbremote.Arm(base, {"halt-stop": gdbremote.Point("break", base + self.stop,
                                                                 on_hit=self.at_stop)})

    def at_stop(self, gdb, regs):
        gdb.kill()
        raise Halted()

    def untouched(self, read, base, skip=None):
        """(what, first changed offset) for the stack's bottom and the heap window of the image
        at base that no longer hold the pattern; read(lo, hi) gives the bytes at base + [lo, hi)
        (link offsets). Those that overlap `skip` (start, end) are not looked at."""
        s, pattern = self.image.sym, self.pattern()
        out = []
        for what, lo, hi in (("the bottom of the stack", s["zero_data_end"],
                              s["zero_data_end"] + STACK_BOTTOM),
                             ("the heap window", s["heap_window_start"], s["heap_window_end"])):
            if skip is not None and base + lo < skip[1] and skip[0] < base + hi:
                continue
            want = pattern[lo - s["zero_data_start"]:hi - s["zero_data_start"]]
            data = read(lo, hi)
            if data != want:
                out.append((what, next(i for i in range(hi - lo) if data[i] != want[i])))
        return out

    def points(self, at_copy=None):
        """The watch's own points, and those of `at_copy` (points at the moved copy's expected
        place, as armed_when gives them), armed at the jump into the copy."""
        s, load = self.image.sym, self.load
        at_copy = at_copy or {}
        points = {"clean-old": gdbremote.Point("break", load + s["clean_caches"], count=True),
                  "disable-old": gdbremote.Point("break", load + s["disable_caches"], count=True),
                  "halt-old": gdbremote.Point("break", load + s["halt_with_message"], on_hit=self.at_halt)}
        if self.own_unpack:
            points["unpack"] = gdbremote.Point("break", load + s["unpack_payload"],
                                               on_hit=unpack_data(self.image))
        if self.uefi_entry:
            if at_copy:
                raise ValueError("the UEFI hand-over does not move the image")
            points["uefi-entry"] = gdbremote.Point("break", load + s["startup_uefi_entry"])
            return points
        # The copy reads its lowest block last: the one that holds placement_check.
        points["copy-read"] = gdbremote.Point("rwatch", load + s["placement_check"])

        def at_jump(gdb, regs):
            gdbremote.step(gdb)
            final = gdb.registers()[15] - s["placement_check"]
            block = regs[8], 0x1000
            header = gdb.memory(regs[8], 8)
            if header[:4] == bytes.fromhex("d00dfeed"):
                block = regs[8], int.from_bytes(header[4:8], "big")
            if self.filled.get(load):
                # What the copy wrote, with a block's rounding on either side.
                copy = final + s["placement_check"] - 32, final + s["heap_window_end"] + 32
                read = lambda lo, hi: read_memory(gdb, load + lo, hi - lo)
                for what, at in self.untouched(read, load, skip=copy):
                    self.found.append("before the jump into the moved copy %s of the image as "
                                      "loaded changed, first at +0x%x" % (what, at))
            # What lay behind the old place (its zero data, stack and heap window) is free now.
            self.fill(gdb, final, self.keep + [block], fresh=False)
            more = dict(at_copy)
            if final != load:
                more["clean-new"] = gdbremote.Point("break", final + s["clean_caches"], count=True)
                more["disable-new"] = gdbremote.Point("break", final + s["disable_caches"],
                                                      count=True)
                more["halt-new"] = gdbremote.Point("break", final + s["halt_with_message"],
                                                   on_hit=self.at_halt)
                if self.own_unpack:
                    more["unpack"] = gdbremote.Point("break", final + s["unpack_payload"],
                                                     on_hit=unpack_data(self.image))
            # The old place's code has run for the last time; the copy may now run other code
            # at those addresses.
            lift = ("clean-old", "disable-old", "halt-old") + (("unpack",) if self.own_unpack else ())
            return gdbremote.Arm(final, more, lift=lift)

        for n, a in enumerate(jumps_into_copy(self.image)):
            points["move-jump-%d" % n] = gdbremote.Point("break", load + a, on_hit=at_jump)
        return points

    def observe(self, points):
        """observe() for harness.run_qemu: the pattern behind the image, then every hit. A boot
        that reaches the halt routine is ended at its final loop, with what it showed until
        then."""
        def run(gdb):
            self.fill(gdb, self.load, self.keep)
            try:
                first, counts = gdbremote.watch_hits(gdb, points, record=self.events)
            except Halted:
                first, counts = {}, {}
                for name, regs, result in self.events:
                    first.setdefault(name, (regs, result))
                    counts[name] = counts.get(name, 0) + 1
            return first, counts, self.events
        return run

    # --- the checks -----------------------------------------------------------------------

    def problems(self, boot):
        """From the hits recorded until the boot ended, however it ended."""
        problems = []
        if isinstance(boot.observed, dict) and "error" in boot.observed:
            problems.append("the debugger session ended in %s" % boot.observed["error"])
        if self.halt is None:
            if self.halted is not None:
                problems.append("the start-up halted: %r" % self.halted)
        else:
            problems += self.expected_halt_problems()
        problems += self.found
        for trap in boot.loader_faults:
            if trap.get("trap") in ("dabort", "pabort", "undef") and "lr" in trap:
                at = int(trap["lr"], 16) - (8 if trap["trap"] == "dabort" else 4)
                problems.append("the %s came from %s" % (trap["trap"], self.where(at)))
        unpack = next((e for e in self.events if e[0] == "unpack"), None)
        if unpack is not None:
            problems += self.data_problems(unpack[1], unpack[2])
        return problems + self.clean_problems(self.events)

    def expected_halt_problems(self):
        """For a boot that must halt: with its message, and where its kind of halt lies."""
        message, before_copy = self.halt
        if self.halted is None:
            return ["the start-up did not halt, expected %r" % message]
        problems = []
        if self.halted != message:
            problems.append("the start-up halted with %r, expected %r" % (self.halted, message))
        names = [name for name, _, _ in self.events]
        at = next(r for n, _, r in self.events if n.startswith("halt-") and n != "halt-stop")
        if before_copy:
            # Nothing copied, nothing unpacked: the halt comes from the image as loaded.
            copied = "copy-read" in names or any(n.startswith("move-jump") for n in names)
            if at != self.load or copied:
                problems.append("the halt came after the copy (from the image at 0x%x)" % at)
            if "unpack" in names:
                problems.append("the halt came after unpack_payload was reached")
        elif "unpack" not in names:
            problems.append("the halt came before unpack_payload was reached")
        return problems

    def where(self, addr):
        """addr as routine+offset in the image at its load address or a moved copy's place."""
        bases = [self.load] + [r for n, _, r in self.events if n.startswith("move-jump")]
        for base in reversed(bases):
            for name, size in self.image.sizes.items():
                start = base + self.image.sym[name]
                if start <= addr < start + size:
                    return "%s+0x%x (0x%x)" % (name, addr - start, addr)
        return "0x%x, outside the image's routines" % addr

    def data_problems(self, regs, found):
        s = self.image.sym
        base, data = found["base"], found["data"]
        at = lambda link: link - s["got_base"]
        problems = []
        linked = self.image.path.read_bytes()[s["got_base"]:s["image_file_end"]]
        for link in range(s["got_base"], s["image_file_end"], 4):
            want = int.from_bytes(linked[at(link):at(link) + 4], "little")
            what = "global-offset-table slot %d" % ((link - s["got_base"]) // 4)
            if link >= s["got_limit"]:
                what = "the data word at 0x%x (+0x%x behind the global offset table)" % (
                    link, link - s["got_limit"])
            else:
                want = (want + base) & 0xFFFFFFFF
            got = int.from_bytes(data[at(link):at(link) + 4], "little")
            if got != want:
                problems.append("before the unpack %s holds 0x%x, expected 0x%x" % (what, got, want))
        zero = data[at(s["zero_data_start"]):at(s["zero_data_end"])]
        if any(zero):
            nonzero = [i for i in range(0, len(zero), 4) if any(zero[i:i + 4])]
            problems.append("before the unpack the zero data holds %d nonzero words, the first at "
                            "+0x%x" % (len(nonzero), nonzero[0]))
        if self.filled.get(base):
            for what, first in self.untouched(lambda lo, hi: data[at(lo):at(hi)], base):
                problems.append("before the unpack %s changed, first at +0x%x" % (what, first))
        elif base in self.filled:
            problems.append("no pattern could go behind the image at 0x%x" % base)
        return problems

    def clean_problems(self, events):
        s, size = self.image.sym, self.image.unpacked_size
        problems = []
        cleans = []       # (start, end, deferred) since the last mark
        seen = []         # every call, in order
        after_copy = None
        unpack = None
        disabled = False
        uefi = None
        for name, regs, result in events:
            if name == "kernel":
                break             # the kernel's own code may run where the start-up was
            if name.startswith("clean-"):
                call = (regs[0], regs[1], bool(regs[4] & 1))
                seen.append(call)
                cleans.append(call)
            elif name == "copy-read":
                cleans, after_copy = [], True
            elif name.startswith("move-jump"):
                final = result
                need = (final + s["placement_check"], final + s["startup_stack_top"])
                if not after_copy:
                    problems.append("the jump into the moved copy came before the copy was made")
                elif not ranges_cover([c[:2] for c in cleans], *need):
                    problems.append("the moved copy [0x%x, 0x%x) (with its zero data and stack) was "
                                    "not cleaned before the jump into it; cleaned after the copy: %s"
                                    % (*need, show_ranges(cleans)))
                cleans = []
            elif name == "uefi-entry":
                uefi = (regs[1], regs[2], regs[15] - s["startup_uefi_entry"])
                cleans = []
            elif name == "unpack":
                unpack, cleans = regs[0], []
            elif name.startswith("disable-") and not disabled:
                disabled = True
                if unpack is None:
                    problems.append("the caches went off before the unpack")
                else:
                    done = [c[:2] for c in cleans if not c[2]]
                    if not ranges_cover(done, unpack, unpack + size):
                        problems.append("the kernel [0x%x, 0x%x) was not cleaned (caches_deferred "
                                        "clear) between the unpack and disable_caches; cleaned: %s"
                                        % (unpack, unpack + size, show_ranges(cleans)))
                if uefi is not None:
                    tree, length, base = uefi
                    done = [c[:2] for c in seen if not (self.caches_on and c[2])]
                    for what, lo, hi in (("the device tree", tree, tree + length),
                                         ("the code run with the data cache off", base + s["fixup_and_unpack"],
                                          base + s["startup_uefi_stretch_end"])):
                        if not ranges_cover(done, lo, hi):
                            problems.append("%s [0x%x, 0x%x) was not cleaned before the caches went "
                                            "off; cleaned: %s" % (what, lo, hi, show_ranges(seen)))
        if any(name == "kernel" for name, _, _ in events) and not disabled:
            problems.append("the kernel was entered before disable_caches")
        if self.uefi_entry and uefi is None:
            problems.append("startup_uefi_entry was not reached")
        if not disabled and self.halted is None:
            problems.append("disable_caches was never called")
        return problems


# --- the processor family's work, seen at the kernel's entry ------------------------------------

# The core a machine gives when the case names none.
DEFAULT_CPU = {"virt": "cortex-a15", "vexpress-a9": "cortex-a9", "versatilepb": "arm926",
               "integratorcp": "arm926"}
BELOW_KERNEL_SEED = 0x5EC7AB1E  # the stand-in loader's pattern where a table may go


def case_cpu(machine, cpu):
    return cpu or DEFAULT_CPU[machine.split(",")[0]]


def table_address(kernel):
    return ((kernel & ~1) - SECTION_TABLE_SIZE) & ~0x3FFF


def read_memory(gdb, addr, length, chunk=0x400):
    return b"".join(gdb.memory(a, min(chunk, addr + length - a))
                    for a in range(addr, addr + length, chunk))


def family_points(image, load, final, kernel, cpu, hyp):
    """Breakpoints on the slots of the core's row (enable at the old or the new place, disable at
    the final one), at the kernel's first instruction (reading the 16 KiB below it, and HVBAR in
    HYP), and, for a boot that ends in HYP, on the stub's and the exit table's slots (counted).
    Returns them as armed_when does."""
    s = image.sym
    row = fam.QEMU_CORES[cpu][1]
    slot = lambda base, offset: base + s["cpu_family_table"] + 20 * (row - 1) + offset

    def at_kernel(gdb, regs):
        data = {"below": read_memory(gdb, table_address(kernel), SECTION_TABLE_SIZE)}
        if hyp:
            data["hvbar"] = gdbremote.SystemRegisters(gdb)["VBAR_EL2"]
        return data

    points = {"kernel": gdbremote.Point("break", kernel, on_hit=at_kernel),
              "row-enable": gdbremote.Point("break", slot(load, 8))}
    at_final = {"row-disable": gdbremote.Point("break", slot(final, 12))}
    if final != load:
        at_final["row-enable-final"] = gdbremote.Point("break", slot(final, 8))
    if hyp:
        stub, exits = s["hyp_stub_vector_table"], s["hyp_exit_vectors"]
        points["stub-old"] = gdbremote.Point("break", load + stub + 0x14, count=True)
        if final != load:
            at_final["stub-new"] = gdbremote.Point("break", final + stub + 0x14, count=True)
        at_final["exit-0x14"] = gdbremote.Point("break", final + exits + 0x14, count=True)
        at_final["exit-0x08"] = gdbremote.Point("break", final + exits + 0x08, count=True)
    return armed_when(load, final, points, at_final)


def family_problems(boot, image, load, final, kernel, cpu, enable_expected=True, guard=False,
                    hyp=None):
    """The core went through its row (the dispatch reached the row's enable and disable slots),
    the control register at the kernel shows what the row's routines leave, and the 16 KiB below
    the kernel hold the section map built by build_identity_map's rule (running code at the place
    where the enable ran), or, where no table may be built, the stand-in loader's pattern
    (`guard`). `hyp`: None, or how the HYP exit must go: "0x14" from SVC through the stub, or
    "0x08" in HYP with the HYP MMU on."""
    first, counts = observed_hits(boot)
    problems = []
    row = fam.QEMU_CORES[cpu][1]
    _, _, enable, disable, _ = fam.ROWS[row - 1]
    r = boot.report
    if r is not None and r.get("midr", "-") != "-" and fam.first_match(r.int("midr")) != row:
        problems.append("MIDR %s selects row %s, not row %d of %s" %
                        (r.get("midr"), fam.first_match(r.int("midr")), row, cpu))
    base = (load if "row-enable" in first else final if "row-enable-final" in first else None)
    if enable_expected and base is None:
        problems.append("the enable slot of row %d was never run" % row)
    if not enable_expected and base is not None:
        problems.append("enable_caches ran, though the caches were on already")
    if "row-disable" not in first:
        problems.append("the disable slot of row %d was never run" % row)
    mask, value = fam.sctlr_at_kernel(row)
    if not enable_expected:
        mask, value = fam.DISABLE_SCTLR.get(disable, 0), 0
    if r is not None and r.get("sctlr", "-") != "-" and r.int("sctlr") & mask != value:
        problems.append("SCTLR %s at the kernel: bits 0x%x should be 0x%x (row %d: %s, %s)" %
                        (r.get("sctlr"), mask, value, row, enable, disable))
    if "kernel" not in first:
        problems.append("the kernel's first instruction was never reached")
        return problems
    data = first["kernel"][1]
    below = data["below"]
    attrs = fam.RAM_SECTION_ATTRS.get(enable)
    if enable == "mmu_v7_enable" and cpu.startswith("cortex-r"):
        attrs = None   # no VMSA: no table
    if attrs is not None and enable_expected and base is not None:
        section = (base + image.sym["placement_check"]) >> 20
        table, want = fam.section_table(kernel, attrs, section)
        got = struct.unpack("<4096I", below)
        wrong = [i for i in range(4096) if got[i] != want[i]]
        if wrong:
            problems.append("%d section entries differ from the rule (code in section 0x%x), "
                            "e.g. %s" % (len(wrong), section, ", ".join(
                                "[0x%03x]=0x%08x not 0x%08x" % (i, got[i], want[i]) for i in wrong[:4])))
    elif guard:
        import loader_image
        if below != loader_image.pattern(SECTION_TABLE_SIZE, BELOW_KERNEL_SEED):
            problems.append("the 16 KiB below the kernel changed, though no table may be built")
    if hyp is not None:
        exits = final + image.sym["hyp_exit_vectors"]
        if data.get("hvbar") != exits:
            problems.append("HVBAR at the kernel 0x%x, expected hyp_exit_vectors at 0x%x"
                            % (data.get("hvbar") or 0, exits))
        want = {"exit-0x14": 1 if hyp == "0x14" else 0, "exit-0x08": 1 if hyp == "0x08" else 0}
        if hyp == "0x14":
            # The stub serves the exit table's request; after a self-move the copy's stub does,
            # and the old one served only the request that moved the vector base.
            want.update({"stub-old": 1, "stub-new": 1} if final != load else {"stub-old": 1})
        else:
            want["stub-old"] = 0
        for name, n in want.items():
            if counts.get(name, 0) != n:
                problems.append("%s taken %d times, expected %d" % (name, counts.get(name, 0), n))
    return problems


# --- the kinds ------------------------------------------------------------------------------

@dataclass
class ImageKernelCase:
    """The image as QEMU's -kernel file: the probe must come up at RAM start + 0x8000."""
    name: str
    machine: str
    cpu: str = None
    memory: str = None
    image: ImageSpec = field(default_factory=ImageSpec)
    expect: dict = field(default_factory=dict)
    dtb: str = None
    tree: bool = True           # the machine passes a device tree
    watch: bool = True
    timeout: int = 120

    hyp: bool = False           # the machine enters the image in HYP

    def run(self, ctx):
        image = self.image.make(ctx)
        ram = harness.RAM_START[self.machine.split(",")[0]]
        load, kernel = ram + harness.KERNEL_LOAD_OFFSET, ram + KERNEL_RUN_OFFSET
        final, _ = image.placement(load, kernel)
        dtb = ctx.tree("given", self.dtb) if self.dtb else None
        cpu = case_cpu(self.machine, self.cpu)
        observe = None
        if self.watch:
            watch = StartUpWatch(image, load)
            points, at_copy = start_up_points(image, load, final, self.tree)
            more, more_at_copy = family_points(image, load, final, kernel, cpu, self.hyp)
            points.update(more)
            points.update(watch.points({**at_copy, **more_at_copy}))
            observe = watch.observe(points)
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                kernel=image.path, dtb=dtb, timeout=self.timeout,
                                observe=observe)
        expect = {"r0": 0, "addr": kernel, **size_check(image.probe), **self.expect}
        if self.hyp:
            expect.update({"mode": "hyp", "cpsr": entry_status(0x1DA),
                           "hsctlr": field_bits_clear("hsctlr", SCTLR_M | SCTLR_C)})
        problems = probe_problems(boot, expect)
        if self.watch:
            problems += start_up_problems(boot, image, load, kernel, self.tree)
            problems += family_problems(boot, image, load, final, kernel, cpu,
                                        hyp="0x14" if self.hyp else None)
            problems += watch.problems(boot)
        return boot, problems


# Trees for the RAM-start check on virt (RAM 0x40000000..0x50000000 with 256 MiB).
def memory_tree(nodes, ac=1, sc=1, extra_root=""):
    body = "".join(nodes)
    return """/dts-v1/;
/ {
    #address-cells = <%d>;
    #size-cells = <%d>;
    %s
    %s
    chosen { };
};
""" % (ac, sc, extra_root, body)


def memory_node(name, props, device_type="memory"):
    return '%s { device_type = "%s"; %s };\n' % (name, device_type, props)


def property_length(name, length):
    """A tree damage: the first property called `name` gets the value length `length`."""
    def offsets(node):
        if name in node.offsets:
            yield node.offsets[name]
        for child in node.children.values():
            yield from offsets(child)

    def damage(blob):
        at = next(offsets(fdt_reader.parse(blob).root), None)
        if at is None:
            raise LookupError("no property %s in the tree" % name)
        struct.pack_into(">I", blob, at + 4, length)
    return damage


@dataclass
class ImageLoaderCase:
    """The image placed by QEMU's loader device at `load` and entered by the stand-in loader
    at its first byte (or, with uefi_entry, called at startup_uefi_entry as the UEFI stub
    calls it). `load` and `kernel` may be functions of the built image, so a case can put the
    image at exactly the edge it tests."""
    name: str
    machine: str
    cpu: str
    memory: str
    loader_addr: int
    load: object                # address, or f(BuiltImage) -> address
    kernel: object              # where the kernel must come up (or f(BuiltImage))
    tree: str = None            # device-tree source placed at tree_addr and passed in r2
    tree_addr: object = None    # address, or f(BuiltImage) -> address
    initrd: tuple = None        # (length, address or f(BuiltImage), 1 or 2 cells): an initrd
                                # named in the tree's /chosen; the probe checks its CRC and the
                                # tree's
    check_tree: bool = False    # the probe checks the tree's CRC
    tree_damage: object = None  # f(bytearray) damages the compiled tree: it must be refused
                                # before the device-tree library reads it
    r2: int = None              # r2 when no tree is passed
    r2_blob: bytes = None       # bytes placed at r2 (a block that is no device tree)
    mode: str = "svc"
    masks: str = "aif"
    r1: int = 0x00000F00
    image: ImageSpec = field(default_factory=ImageSpec)
    deferred: object = None     # None: not checked; True/False: caches after the fix-up?
    uefi_entry: bool = False
    mmu: int = None             # loader's identity map (uefi_entry cases)
    hyp_mmu: int = None         # loader's HYP translation table (uefi_entry cases in HYP)
    guard: bool = False         # the loader fills the 16 KiB below the kernel with a pattern
    alignment_check: bool = False  # entered with SCTLR.A set: every unaligned access faults
    requests: tuple = ()        # probe requests
    expect: dict = field(default_factory=dict)
    timeout: int = 120

    def boot_data(self, ctx, image):
        """The tree (its path and address) and the initrd (path, address, length) for a built
        image, and the probe requests that check them."""
        at = lambda v: v(image) if callable(v) else v
        tree_addr, source, initrd = at(self.tree_addr), self.tree, None
        requests = tuple(self.requests)
        if self.initrd is not None:
            length, where, cells = self.initrd
            start = at(where)
            value = (lambda v: "<0x%x>" % v) if cells == 1 else (lambda v: "<0x0 0x%x>" % v)
            chosen = "chosen { korva,initrd-start = %s; korva,initrd-end = %s; };" % (
                value(start), value(start + length))
            assert "chosen { };" in source
            source = source.replace("chosen { };", chosen)
            data = loader_image.pattern(length, 0x1D1A1D1A)
            initrd = (ctx.work / "initrd.bin", start, length)
            initrd[0].write_bytes(data)
            requests += (probe_image.region_expect("abs", start, length, zlib.crc32(data)),)
        tree_path = ctx.tree("test", source)
        if self.tree_damage is not None:
            blob = bytearray(tree_path.read_bytes())
            self.tree_damage(blob)
            tree_path.write_bytes(blob)
        elif self.initrd is not None or self.check_tree:
            requests += (probe_image.region_expect("r2", 0, 0, zlib.crc32(tree_path.read_bytes())),)
        return tree_path, tree_addr, initrd, requests

    def run(self, ctx):
        requests = tuple(self.requests)
        # The requests that check the tree and the initrd depend on where they lie, which may
        # follow from the image's layout, which the requests (in the probe's header) change by
        # a few bytes of payload: rebuild until the layout settles.
        for _ in range(4):
            image = self.image.make(ctx, requests)
            if self.tree is None:
                break
            tree_path, tree_addr, initrd, wanted = self.boot_data(ctx, image)
            if wanted == requests:
                break
            requests = wanted
        else:
            raise CaseFailure("the image's layout did not settle")
        load = self.load(image) if callable(self.load) else self.load
        kernel = self.kernel(image) if callable(self.kernel) else self.kernel
        blobs = [(image.path, load)]
        clear = []
        keep = [(self.loader_addr, ctx.loader_base.stat().st_size)]
        if self.tree is not None:
            blobs.append((tree_path, tree_addr))
            r2 = tree_addr
            keep.append((tree_addr, tree_path.stat().st_size))
            if self.tree_damage is None:
                clear.append((tree_addr, tree_addr + tree_path.stat().st_size))
            if initrd is not None:
                blobs.append((initrd[0], initrd[1]))
                clear.append((initrd[1], initrd[1] + initrd[2]))
                keep.append((initrd[1], initrd[2]))
        else:
            r2 = self.r2
            if self.r2_blob is not None:
                blob = ctx.work / "r2.bin"
                blob.write_bytes(self.r2_blob)
                blobs.append((blob, r2))
                keep.append((r2, len(self.r2_blob)))
        if self.uefi_entry:
            entry = load + image.sym["startup_uefi_entry"]
            r0, r1, r2_in = kernel, r2, tree_path.stat().st_size
            final = load
        else:
            entry, r0, r1, r2_in = load, 0, self.r1, r2
            final, _ = image.placement(load, kernel, clear)
        fills = []
        if self.guard:
            fills.append((table_address(kernel), SECTION_TABLE_SIZE, BELOW_KERNEL_SEED))
        loader = loader_image.make(ctx.loader_base, ctx.work / "loader.bin", entry, r0=r0, r1=r1,
                                   r2=r2_in, psr=loader_image.entry_psr(self.mode, self.masks),
                                   mmu_table=self.mmu, hyp_mmu_table=self.hyp_mmu, fills=fills,
                                   alignment_check=self.alignment_check)
        caches_were_on = self.uefi_entry and (self.mmu is not None or self.hyp_mmu is not None)
        watch = StartUpWatch(image, load, keep, uefi_entry=self.uefi_entry, caches_on=caches_were_on)
        points, at_copy = start_up_points(image, load, final,
                                          tree=self.tree is not None and not self.uefi_entry)
        if self.uefi_entry:
            for key in ("move-old", "enable"):
                points.pop(key, None)
        cpu = case_cpu(self.machine, self.cpu)
        hyp = None
        if self.mode == "hyp":
            hyp = "0x08" if self.uefi_entry and self.hyp_mmu is not None else "0x14"
        more, more_at_copy = family_points(image, load, final, kernel, cpu, hyp is not None)
        points.update(more)
        points.update(watch.points({**at_copy, **more_at_copy}))
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                devices=harness.loader_devices(loader, self.loader_addr, blobs),
                                timeout=self.timeout, observe=watch.observe(points))
        expect = {"r0": 0, "r1": 0xFFFFFFFF if self.uefi_entry else self.r1, "r2": r2,
                  "addr": kernel, **size_check(image.probe),
                  "sctlr": field_bits_clear("sctlr", SCTLR_M | SCTLR_C)}
        if hyp is not None:
            expect.update({"mode": "hyp", "cpsr": entry_status(0x1DA),
                           "hsctlr": field_bits_clear("hsctlr", SCTLR_M | SCTLR_C)})
        elif not self.uefi_entry:
            expect.update({"mode": "svc", "cpsr": entry_status(0x1D3)})
        if self.tree is not None:
            expect["dt"] = "1"
        expect.update(self.expect)
        problems = probe_problems(boot, expect)
        problems += family_problems(boot, image, load, final, kernel, cpu,
                                    enable_expected=not caches_were_on, guard=self.guard, hyp=hyp)
        if self.uefi_entry:
            if "unpack" not in observed_hits(boot)[0]:
                problems.append("unpack_payload was not reached")
        else:
            sound_tree = self.tree is not None and self.tree_damage is None
            problems += start_up_problems(boot, image, load, kernel,
                                          tree=sound_tree, deferred=self.deferred, clear=clear)
            if self.tree_damage is not None:
                hits = list(observed_hits(boot)[0])
                if "guard-running" in hits and ("unpack" not in hits or
                                                hits.index("guard-running") < hits.index("unpack")):
                    problems.append("the device-tree library read the damaged tree")
        return boot, problems + watch.problems(boot)


@dataclass
class HaltCase:
    """A damaged image: the kernel is never entered and the test build's character output
    shows the decoder's message framed by the halt routine (or, with before_unpack, a message
    of the start-up's own, before the unpack has begun). The start-up is watched on its way
    (StartUpWatch, the halt expected)."""
    name: str
    image: ImageSpec
    message: str
    machine: str = "virt"
    cpu: str = "cortex-a15"
    memory: str = "256M"
    before_unpack: bool = False
    timeout: int = 60

    def run(self, ctx):
        image = self.image.make(ctx)
        load = harness.kernel_address(self.machine)
        watch = StartUpWatch(image, load, halt=(self.message, self.before_unpack), own_unpack=True)
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                kernel=image.path, timeout=self.timeout,
                                observe=watch.observe(watch.points()))
        return boot, halt_problems(boot, self.message, self.before_unpack) + watch.problems(boot)


def halt_problems(boot, message, before_unpack=False):
    problems = []
    if boot.report is not None:
        problems.append("the kernel was entered: %s" % boot.report.line)
    want = ("" if before_unpack else UNCOMPRESSING) + "\n\n" + message + "\n\n" + HALTED
    if boot.semihosting != want:
        problems.append("the character output was %r, expected %r" % (boot.semihosting, want))
    return problems


# --- size words that no placement can hold ------------------------------------------------------

SIZE_OUT_OF_RANGE = "unpacked kernel size out of range"
CORRUPT = "XZ-compressed data is corrupt"


def stored_size(size):
    """An image damage: the size word replaced by size(image) (a function of the built image,
    so that it can follow from its layout)."""
    def damage(data, image):
        value = size(image)
        assert 0 <= value < 1 << 32, hex(value)
        at = image.sym["unpacked_size_word"]
        data[at:at + 4] = value.to_bytes(4, "little")
        image.unpacked_size = value
    return damage


def largest_size_below(load, kernel, limit, upto="startup_code_end"):
    """The largest size word with which the image, loaded at `load` and moved above a kernel at
    `kernel`, keeps its copy up to the symbol `upto` (its code, or "heap_window_end": all of it)
    at or below `limit`: one more moves copy_dest up by its 256-byte step."""
    def size(image):
        s = image.sym
        extent = load + s[upto] - ((load + s["placement_check"]) & ~31)
        return ((limit - extent) & ~0xFF) + 0xFF - MOVE_MARGIN - kernel
    return size


@dataclass
class SizeHaltCase:
    """The image with a size word set from its layout, entered by the stand-in loader at
    `load`; its kernel goes to `kernel`. A size the placement accepts moves the image and
    reaches the decoder, which then halts on the size that the stream does not have
    (`CORRUPT`); one it refuses halts with the start-up's own message before the copy. The
    start-up is watched on its way (StartUpWatch, the halt expected)."""
    name: str
    machine: str
    cpu: str
    memory: str
    loader_addr: int
    load: object                # address, or f(BuiltImage) -> address
    kernel: int
    size: object                # f(BuiltImage) -> the size word
    message: str
    tree: str = None
    tree_addr: int = None
    timeout: int = 60

    def run(self, ctx):
        image = ImageSpec(trace=True, damage=stored_size(self.size)).make(ctx)
        load = self.load(image) if callable(self.load) else self.load
        blobs = [(image.path, load)]
        keep = [(self.loader_addr, ctx.loader_base.stat().st_size)]
        r2 = 0
        if self.tree is not None:
            tree_path = ctx.tree("test", self.tree)
            blobs.append((tree_path, self.tree_addr))
            keep.append((self.tree_addr, tree_path.stat().st_size))
            r2 = self.tree_addr
        loader = loader_image.make(ctx.loader_base, ctx.work / "loader.bin", load, r1=0xF00, r2=r2,
                                   announce=False)
        before_unpack = self.message != CORRUPT
        watch = StartUpWatch(image, load, keep, halt=(self.message, before_unpack), own_unpack=True)
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                devices=harness.loader_devices(loader, self.loader_addr, blobs),
                                timeout=self.timeout, observe=watch.observe(watch.points()))
        return boot, halt_problems(boot, self.message, before_unpack) + watch.problems(boot)


# --- clean_caches over chosen ranges, and the HYP stub's hypercalls ------------------------------

def loader_symbols(ctx):
    return symbols(ctx.arm_dir / "tests/boot/loader.elf")


def instruction_in(image, routine, match, value):
    """Address (link) of the first instruction w in `routine` with w & match == value."""
    s = image.sym
    data = image.path.read_bytes()
    nxt = min(a for a in s.values() if a > s[routine])
    for a in range(s[routine], nxt, 4):
        if int.from_bytes(data[a:a + 4], "little") & match == value:
            return a
    raise LookupError("no such instruction in %s" % routine)


@dataclass
class CleanRangeCase:
    """The stand-in loader calls the image's clean_caches once per range (start, end, deferred)
    on a core of the by-line ARMv7 family, from SVC mode. A debugger collects r0 at every
    clean-by-line operation (DCCIMVAC) inside mmu_v7_clean and counts the instruction-cache
    invalidations; the lines must be exactly those from the start's line to the line of end - 1
    (none for an empty range or while caches_deferred is set, when the invalidation and the
    barriers still run), and r4-r8, sp and the mode must come back as they were. QEMU models no
    caches: these operations do nothing here, so their addresses are what is checked."""
    name: str
    ranges: list
    machine: str = "virt"
    cpu: str = "cortex-a15"
    memory: str = "256M"
    loader_addr: int = 0x41000000
    load: int = 0x42000000
    timeout: int = 60

    def run(self, ctx):
        image = ImageSpec().make(ctx)
        s = image.sym
        ls = loader_symbols(ctx)
        line_op = self.load + instruction_in(image, "mmu_v7_clean", 0x0FFF0FFF, 0x0E070F3E)
        icache_op = self.load + instruction_in(image, "mmu_v7_clean", 0x0FFF0FFF, 0x0E070F15)
        args = [len(self.ranges)]
        for start, end, deferred in self.ranges:
            args += [start, end, KERNEL_RUN_OFFSET | (1 if deferred else 0) | 0x40000000]
        loader = loader_image.make(ctx.loader_base, ctx.work / "loader.bin",
                                   self.load + s["clean_caches"],
                                   action=loader_image.ACTION_CLEAN, args=args)
        with_cpsr = lambda gdb, regs: gdbremote.cpsr(gdb)
        points = {"entry": gdbremote.Point("break", self.load + s["clean_caches"], on_hit=with_cpsr,
                                           count=True),
                  "line": gdbremote.Point("break", line_op, count=True),
                  "icache": gdbremote.Point("break", icache_op, count=True),
                  "returned": gdbremote.Point("break", self.loader_addr + ls["loader_call_returned"],
                                              on_hit=with_cpsr, count=True)}
        events = []

        def observe(gdb):
            # Every hit in order, with the registers (and the CPSR at the call and return).
            return gdbremote.watch_hits(gdb, points, record=events)

        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                devices=harness.loader_devices(loader, self.loader_addr,
                                                               [(image.path, self.load)]),
                                timeout=self.timeout, observe=observe)
        problems = []
        if boot.rc != 0:
            problems.append("QEMU exit status %s, not 0" % boot.rc)
        report = next((l for l in boot.loader_lines if "clean" in l), None)
        if report is None:
            problems.append("the loader did not report")
            return boot, problems
        line = 4 << ((int(report["ctr"], 16) >> 16) & 0xF)
        calls = []
        for name, regs, extra in events:
            if name == "entry":
                calls.append({"in": regs, "cpsr_in": extra, "lines": [], "icache": 0})
            elif not calls:
                problems.append("%s before the first call" % name)
            elif name == "line":
                calls[-1]["lines"].append(regs[0])
            elif name == "icache":
                calls[-1]["icache"] += 1
            else:
                calls[-1].update({"out": regs, "cpsr_out": extra})
        if len(calls) != len(self.ranges):
            problems.append("%d calls seen, %d made" % (len(calls), len(self.ranges)))
        for (start, end, deferred), call in zip(self.ranges, calls):
            what = "range [0x%x, 0x%x)%s" % (start, end, " deferred" if deferred else "")
            want = []
            if not deferred and end > start:
                want = list(range(start & -line, ((end - 1) & -line) + 1, line))
            if call["lines"] != want:
                problems.append("%s: lines %s, expected %s" % (what, [hex(a) for a in call["lines"]],
                                                                [hex(a) for a in want]))
            if call["icache"] != 1:
                problems.append("%s: %d instruction-cache invalidations" % (what, call["icache"]))
            if (call["in"][0], call["in"][1]) != (start, end):
                problems.append("%s: called with r0, r1 = 0x%x, 0x%x" % (what, *call["in"][:2]))
            if "out" not in call:
                problems.append("%s: the call never came back" % what)
                continue
            kept = [n for n in (4, 5, 6, 7, 8, 13) if call["out"][n] != call["in"][n]]
            if kept:
                problems.append("%s: r%s changed" % (what, ", r".join(map(str, kept))))
            if call["cpsr_out"] & 0x1FF != call["cpsr_in"] & 0x1FF:
                problems.append("%s: mode or masks changed (0x%x -> 0x%x)" %
                                (what, call["cpsr_in"], call["cpsr_out"]))
        return boot, problems


@dataclass
class HypStubCase:
    """The stand-in loader, started in HYP, sets HDCR to all ones and calls the image's
    hyp_stub_setup (at its load address + the symbol), drops to SVC, calls the set-up again
    (which must return at once with r0-r3 kept) and makes the hypercalls: 2 (answered
    0x0BADCA11, HVBAR unchanged), 1 (a jump that runs in HYP and returns after the call),
    0 with an aligned table of its own (r0 = 0, back in SVC, every other register kept), and
    one more, which that table answers."""
    name: str
    machine: str = "virt,virtualization=on"
    cpu: str = "cortex-a15"
    memory: str = "256M"
    loader_addr: int = 0x41000000
    load: int = 0x42000000
    timeout: int = 60

    def run(self, ctx):
        image = ImageSpec().make(ctx)
        s = image.sym
        stub = self.load + s["hyp_stub_vector_table"]
        loader = loader_image.make(ctx.loader_base, ctx.work / "loader.bin",
                                   self.load + s["hyp_stub_setup"], psr=loader_image.entry_psr("hyp"),
                                   action=loader_image.ACTION_HYP_STUB, args=[stub])
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                devices=harness.loader_devices(loader, self.loader_addr,
                                                               [(image.path, self.load)]),
                                timeout=self.timeout)
        problems = []
        r = next((l for l in boot.loader_lines if "hyp-stub" in l), None)
        if boot.rc != 0 or r is None:
            return boot, ["the loader's HYP-stub run did not finish (exit %s)" % boot.rc]
        v = {k: int(x, 16) for k, x in r.items() if x.startswith("0x")}
        table = v["table"]
        want = {"hdcr_before": 0xFFFFFFFF, "hdcr_after": 0x1F, "hvbar": stub, "setup_mode": 0x1A,
                "svc_mode": 0x13, "svc_setup_keeps": 1,
                "bad_r0": 0x0BADCA11, "bad_r1": 0x12345678, "bad_kept": 1, "jump_hvbar": stub,
                "set_r0": 0, "set_r1": table, "set_kept": 1,
                "next_r0": loader_image.HYP_MARK, "next_hvbar": table}
        for key, value in want.items():
            if v.get(key) != value:
                problems.append("%s=%s, expected 0x%x" % (key, r.get(key), value))
        for key in ("bad_cpsr", "jump_cpsr", "set_cpsr"):
            if v.get(key, 0) & 0x1FF != 0x1D3:
                problems.append("%s=%s: not back in SVC with A, I, F masked" % (key, r.get(key)))
        if v.get("jump_cpsr_in", 0) & 0x1F != 0x1A:
            problems.append("the jump's target ran with CPSR %s, not in HYP" % r.get("jump_cpsr_in"))
        return boot, problems
