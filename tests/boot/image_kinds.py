"""Boot cases of the boot image itself: the image is built around a probe kernel with
tools/build-image and started by QEMU's -kernel loader or by the stand-in loader; the probe
reports what the kernel found at entry, and a gdbstub session watches the start-up on its way
(which placement it chose, whether it moved, where it turned the caches on, what its data
held before the unpack, and which addresses the device-tree library read its guard from).

Expected values follow from the linked image's symbols and the start-up's placement rules.
"""

import subprocess
import sys
import zlib
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import gdbremote  # noqa: E402
import harness  # noqa: E402
import loader_image  # noqa: E402
from kinds import (TOP, MiB, ProbeSpec, entry_status, field_bits_clear, holds,  # noqa: E402
                   probe_problems, size_check)

KERNEL_RUN_OFFSET = 0x8000
HEAP_WINDOW_SIZE = 0x10000
SECTION_TABLE_SIZE = 0x4000
MOVE_MARGIN = 0x900
EARLY_CACHE_SLACK = 0x100000 + SECTION_TABLE_SIZE - 8
SCTLR_M, SCTLR_C = 1 << 0, 1 << 2
HALTED = " -- System halted"
UNCOMPRESSING = "Uncompressing Korva..."


def symbols(elf):
    out = {}
    text = subprocess.run(["arm-none-eabi-nm", str(elf)], check=True, capture_output=True,
                          text=True).stdout
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3:
            out[parts[2]] = int(parts[0], 16)
    return out


@dataclass
class BuiltImage:
    path: Path
    sym: dict
    probe: object
    unpacked_size: int

    def placement(self, load, kernel):
        """(running base after the placement check, moved?) for an image loaded at `load`
        whose kernel goes to `kernel`, by the start-up's rules."""
        s = self.sym
        stack_top = load + s["startup_stack_top"]
        if kernel >= stack_top + HEAP_WINDOW_SIZE + SECTION_TABLE_SIZE:
            return load, False
        if kernel + self.unpacked_size <= load + s["fixup_and_unpack"]:
            return load, False
        copy_dest = (kernel + self.unpacked_size + MOVE_MARGIN) & ~0xFF
        copy_start = (load + s["placement_check"]) & ~31
        return copy_dest - copy_start + load, True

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
        cmd = [str(TOP / "tools/build-image")]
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

    points = {
        "move-old": gdbremote.Point("break", load + s["move_above_kernel"]),
        "enable": gdbremote.Point("break", load + s["enable_caches"]),
        "unpack": gdbremote.Point("break", final + s["unpack_payload"], on_hit=data_at_unpack),
    }
    if final != load:
        points["move-new"] = gdbremote.Point("break", final + s["move_above_kernel"])
        points["enable-final"] = gdbremote.Point("break", final + s["enable_caches"])
    if tree:
        points["guard-running"] = gdbremote.Point("rwatch", load + s["__stack_chk_guard"])
        if load != 0:  # at its link address the two are one
            points["guard-link"] = gdbremote.Point("rwatch", s["__stack_chk_guard"])
    return points


def start_up_problems(boot, image, load, kernel, tree, deferred=None):
    """What the watched points show against the rules: exactly the expected move, the GOT
    fixed by the run-time displacement, the zero data cleared before the unpack, the early
    cache decision, and the guard read only at the running image."""
    problems = []
    hits = boot.observed or {}
    final, moved = image.placement(load, kernel)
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
        if "guard-link" in hits:
            problems.append("the device-tree library read its guard at the link address 0x%x"
                            % image.sym["__stack_chk_guard"])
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

    def run(self, ctx):
        image = self.image.make(ctx)
        ram = harness.RAM_START[self.machine.split(",")[0]]
        load, kernel = ram + harness.KERNEL_LOAD_OFFSET, ram + KERNEL_RUN_OFFSET
        final, _ = image.placement(load, kernel)
        dtb = ctx.tree("given", self.dtb) if self.dtb else None
        observe = None
        if self.watch:
            points = start_up_points(image, load, final, self.tree)
            observe = lambda gdb: gdbremote.first_hits(gdb, points)
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                kernel=image.path, dtb=dtb, timeout=self.timeout,
                                observe=observe)
        expect = {"r0": 0, "addr": kernel, **size_check(image.probe), **self.expect}
        problems = probe_problems(boot, expect)
        if self.watch:
            problems += start_up_problems(boot, image, load, kernel, self.tree)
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
    tree_addr: int = None
    r2: int = None              # r2 when no tree is passed
    r2_blob: bytes = None       # bytes placed at r2 (a block that is no device tree)
    mode: str = "svc"
    masks: str = "aif"
    r1: int = 0x00000F00
    image: ImageSpec = field(default_factory=ImageSpec)
    deferred: object = None     # None: not checked; True/False: caches after the fix-up?
    uefi_entry: bool = False
    mmu: int = None             # loader's identity map (uefi_entry cases)
    expect: dict = field(default_factory=dict)
    timeout: int = 120

    def run(self, ctx):
        image = self.image.make(ctx)
        load = self.load(image) if callable(self.load) else self.load
        kernel = self.kernel(image) if callable(self.kernel) else self.kernel
        blobs = [(image.path, load)]
        tree_path = None
        if self.tree is not None:
            tree_path = ctx.tree("test", self.tree)
            blobs.append((tree_path, self.tree_addr))
            r2 = self.tree_addr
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
            final, _ = image.placement(load, kernel)
        loader = loader_image.make(ctx.loader_base, ctx.work / "loader.bin", entry, r0=r0, r1=r1,
                                   r2=r2_in, psr=loader_image.entry_psr(self.mode, self.masks),
                                   mmu_table=self.mmu)
        points = start_up_points(image, load, final,
                                 tree=self.tree is not None and not self.uefi_entry)
        if self.uefi_entry:
            for key in ("move-old", "enable"):
                points.pop(key, None)
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                devices=harness.loader_devices(loader, self.loader_addr, blobs),
                                timeout=self.timeout,
                                observe=lambda gdb: gdbremote.first_hits(gdb, points))
        expect = {"r0": 0, "r1": 0xFFFFFFFF if self.uefi_entry else self.r1, "r2": r2,
                  "addr": kernel, **size_check(image.probe),
                  "sctlr": field_bits_clear("sctlr", SCTLR_M | SCTLR_C)}
        if not self.uefi_entry:
            expect.update({"mode": "svc", "cpsr": entry_status(0x1D3 | (0x100 if self.mode == "hyp" else 0))
                           if self.mode != "hyp" else entry_status(0x1DA)})
        if self.tree is not None:
            expect["dt"] = "1"
        expect.update(self.expect)
        problems = probe_problems(boot, expect)
        if self.uefi_entry:
            hits = boot.observed or {}
            if "unpack" not in hits:
                problems.append("unpack_payload was not reached")
            elif any(hits["unpack"][1]["zero"]):
                problems.append("the zero data is not all zero before the unpack")
        else:
            problems += start_up_problems(boot, image, load, kernel,
                                          tree=self.tree is not None, deferred=self.deferred)
        return boot, problems


@dataclass
class HaltCase:
    """A damaged image: the kernel is never entered and the test build's character output
    shows the decoder's message framed by the halt routine."""
    name: str
    image: ImageSpec
    message: str
    machine: str = "virt"
    cpu: str = "cortex-a15"
    memory: str = "256M"
    timeout: int = 60

    def run(self, ctx):
        image = self.image.make(ctx)
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                kernel=image.path, timeout=self.timeout,
                                until_text=HALTED)
        problems = []
        if boot.report is not None:
            problems.append("the kernel was entered: %s" % boot.report.line)
        want = UNCOMPRESSING + "\n\n" + self.message + "\n\n" + HALTED
        if boot.semihosting != want:
            problems.append("the character output was %r, expected %r" % (boot.semihosting, want))
        return boot, problems
