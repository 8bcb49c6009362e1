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
import gdbremote  # noqa: E402
import harness  # noqa: E402
import loader_image  # noqa: E402
import probe_image  # noqa: E402
from elf_symbols import symbols  # noqa: E402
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
        image = BuiltImage(out, symbols(str(out) + ".d/image.elf"), probe, size)
        if self.damage:
            data = bytearray(out.read_bytes())
            self.damage(data, image)
            out.write_bytes(data)
        return image


# --- what the gdbstub session watches ---------------------------------------------------------

def moved_after(load, final):
    """The point after whose hit the points at a moved image's final place are armed."""
    return "move-old" if final != load else None


def start_up_points(image, load, final, tree):
    """The points every image case watches: the self-move at the old and at the new place,
    the first enable_caches, unpack_payload (where the zero data and the global offset table
    are read back), and the device-tree library's reads of its stack guard at its running
    and at its link address."""
    s = image.sym
    zero = (final + s["zero_data_start"], s["zero_data_end"] - s["zero_data_start"])
    got = (final + s["got_base"], s["got_limit"] - s["got_base"])

    def data_at_unpack(gdb, regs):
        return {"zero": gdb.memory(*zero) if zero[1] else b"",
                "got": gdb.memory(*got) if got[1] else b""}

    # The final place of a moved image holds other code of the image as loaded until the move.
    after = moved_after(load, final)
    points = {
        "move-old": gdbremote.Point("break", load + s["move_above_kernel"]),
        "enable": gdbremote.Point("break", load + s["enable_caches"]),
        "unpack": gdbremote.Point("break", final + s["unpack_payload"], on_hit=data_at_unpack,
                                  after=after),
    }
    if final != load:
        points["move-new"] = gdbremote.Point("break", final + s["move_above_kernel"], after=after)
        points["enable-final"] = gdbremote.Point("break", final + s["enable_caches"], after=after)
    if tree:
        points["guard-running"] = gdbremote.Point("rwatch", load + s["__stack_chk_guard"])
        if load != 0:  # at its link address the two are one
            points["guard-link"] = gdbremote.Point("rwatch", s["__stack_chk_guard"])
    return points


def observed_hits(boot):
    """(first hits, hit counts) of a boot watched through gdbremote.watch_hits."""
    if isinstance(boot.observed, tuple):
        return boot.observed
    return {}, {}


def start_up_problems(boot, image, load, kernel, tree, deferred=None, clear=()):
    """What the watched points show against the rules: exactly the expected move, the GOT
    fixed by the run-time displacement, the zero data cleared before the unpack, the early
    cache decision, and the guard read only at the running image."""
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
        if any(data["zero"]):
            problems.append("the zero data is not all zero before the unpack")
        s = image.sym
        if data["got"]:
            linked = image.path.read_bytes()[s["got_base"]:s["got_limit"]]
            for i in range(0, len(linked), 4):
                want = (int.from_bytes(linked[i:i + 4], "little") + final) & 0xFFFFFFFF
                got = int.from_bytes(data["got"][i:i + 4], "little")
                if got != want:
                    problems.append("GOT slot %d holds 0x%x, expected 0x%x" % (i // 4, got, want))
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
    HYP), and, for a boot that ends in HYP, on the stub's and the exit table's slots (counted)."""
    s = image.sym
    row = fam.QEMU_CORES[cpu][1]
    slot = lambda base, offset: base + s["cpu_family_table"] + 20 * (row - 1) + offset

    def at_kernel(gdb, regs):
        data = {"below": read_memory(gdb, table_address(kernel), SECTION_TABLE_SIZE)}
        if hyp:
            data["hvbar"] = gdbremote.SystemRegisters(gdb)["VBAR_EL2"]
        return data

    after = moved_after(load, final)
    points = {"kernel": gdbremote.Point("break", kernel, on_hit=at_kernel),
              "row-enable": gdbremote.Point("break", slot(load, 8)),
              "row-disable": gdbremote.Point("break", slot(final, 12), after=after)}
    if final != load:
        points["row-enable-final"] = gdbremote.Point("break", slot(final, 8), after=after)
    if hyp:
        stub, exits = s["hyp_stub_vector_table"], s["hyp_exit_vectors"]
        points["stub-old"] = gdbremote.Point("break", load + stub + 0x14, count=True)
        if final != load:
            points["stub-new"] = gdbremote.Point("break", final + stub + 0x14, count=True,
                                                 after=after)
        points["exit-0x14"] = gdbremote.Point("break", final + exits + 0x14, count=True,
                                              after=after)
        points["exit-0x08"] = gdbremote.Point("break", final + exits + 0x08, count=True,
                                              after=after)
    return points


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
            points = start_up_points(image, load, final, self.tree)
            points.update(family_points(image, load, final, kernel, cpu, self.hyp))
            observe = lambda gdb: gdbremote.watch_hits(gdb, points)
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
    def damage(blob):
        off_struct, off_strings = struct.unpack_from(">II", blob, 8)
        pos = off_struct
        while True:
            token = struct.unpack_from(">I", blob, pos)[0]
            if token == 1:
                end = blob.index(b"\0", pos + 4)
                pos = (end + 4) & ~3
            elif token == 3:
                size, nameoff = struct.unpack_from(">II", blob, pos + 4)
                start = off_strings + nameoff
                if blob[start:blob.index(b"\0", start)] == name.encode():
                    struct.pack_into(">I", blob, pos + 4, length)
                    return
                pos = (pos + 12 + size + 3) & ~3
            elif token in (2, 4):
                pos += 4
            else:
                raise LookupError("no property %s in the tree" % name)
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
        if self.tree is not None:
            blobs.append((tree_path, tree_addr))
            r2 = tree_addr
            if self.tree_damage is None:
                clear.append((tree_addr, tree_addr + tree_path.stat().st_size))
            if initrd is not None:
                blobs.append((initrd[0], initrd[1]))
                clear.append((initrd[1], initrd[1] + initrd[2]))
        else:
            r2 = self.r2
            if self.r2_blob is not None:
                blob = ctx.work / "r2.bin"
                blob.write_bytes(self.r2_blob)
                blobs.append((blob, r2))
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
                                   mmu_table=self.mmu, hyp_mmu_table=self.hyp_mmu, fills=fills)
        points = start_up_points(image, load, final,
                                 tree=self.tree is not None and not self.uefi_entry)
        if self.uefi_entry:
            for key in ("move-old", "enable"):
                points.pop(key, None)
        cpu = case_cpu(self.machine, self.cpu)
        hyp = None
        if self.mode == "hyp":
            hyp = "0x08" if self.uefi_entry and self.hyp_mmu is not None else "0x14"
        points.update(family_points(image, load, final, kernel, cpu, hyp is not None))
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                devices=harness.loader_devices(loader, self.loader_addr, blobs),
                                timeout=self.timeout,
                                observe=lambda gdb: gdbremote.watch_hits(gdb, points))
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
        caches_were_on = self.uefi_entry and (self.mmu is not None or self.hyp_mmu is not None)
        problems += family_problems(boot, image, load, final, kernel, cpu,
                                    enable_expected=not caches_were_on, guard=self.guard, hyp=hyp)
        if self.uefi_entry:
            hits = observed_hits(boot)[0]
            if "unpack" not in hits:
                problems.append("unpack_payload was not reached")
            elif any(hits["unpack"][1]["zero"]):
                problems.append("the zero data is not all zero before the unpack")
        else:
            sound_tree = self.tree is not None and self.tree_damage is None
            problems += start_up_problems(boot, image, load, kernel,
                                          tree=sound_tree, deferred=self.deferred, clear=clear)
            if self.tree_damage is not None:
                hits = list(observed_hits(boot)[0])
                if "guard-running" in hits and ("unpack" not in hits or
                                                hits.index("guard-running") < hits.index("unpack")):
                    problems.append("the device-tree library read the damaged tree")
        return boot, problems


@dataclass
class HaltCase:
    """A damaged image: the kernel is never entered and the test build's character output
    shows the decoder's message framed by the halt routine (or, with before_unpack, a message
    of the start-up's own, before the unpack has begun)."""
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
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                kernel=image.path, timeout=self.timeout,
                                until_text=HALTED)
        return boot, halt_problems(boot, self.message, self.before_unpack)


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
    (`CORRUPT`); one it refuses halts with the start-up's own message before the copy."""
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
        r2 = 0
        if self.tree is not None:
            blobs.append((ctx.tree("test", self.tree), self.tree_addr))
            r2 = self.tree_addr
        loader = loader_image.make(ctx.loader_base, ctx.work / "loader.bin", load, r1=0xF00, r2=r2,
                                   announce=False)
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                devices=harness.loader_devices(loader, self.loader_addr, blobs),
                                timeout=self.timeout, until_text=HALTED)
        return boot, halt_problems(boot, self.message, before_unpack=self.message != CORRUPT)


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
