#!/usr/bin/python3
"""The QEMU boot cases: one table, each row one test of the test runner.

  cases.py --list                                   the case names, one a line
  cases.py --run NAME... [--arm-dir D] [--work-dir W]   run cases; exit status 0 when all pass

Here the probe kernel is booted directly: through each machine's -kernel loader, and through
the stand-in boot loader, which gives the load addresses, r1/r2 and entry modes that -kernel
cannot. Every case checks the probe's report field by field; the bad-CRC case checks that a
damaged probe is reported as a failure.
"""

import argparse
import fnmatch
import shutil
import subprocess
import sys
import traceback
import zlib
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import loader_image  # noqa: E402
import probe_image  # noqa: E402

HERE = Path(__file__).resolve().parent
TOP = HERE.parent.parent
MiB = 1 << 20

SCTLR_M, SCTLR_C = 1 << 0, 1 << 2
PROBE_FAIL_CRC = 0x02


class CaseFailure(AssertionError):
    pass


@dataclass
class Context:
    arm_dir: Path
    work: Path          # this case's own directory

    @property
    def probe_base(self):
        return self.arm_dir / "tests/boot/probe.bin"

    @property
    def loader_base(self):
        return self.arm_dir / "tests/boot/loader.bin"

    def tree(self, name, source):
        """A device tree compiled from `source` with dtc."""
        dts = self.work / (name + ".dts")
        dtb = self.work / (name + ".dtb")
        dts.write_text(source)
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(dtb), str(dts)],
                       check=True)
        return dtb


# --- what every report must show, and the checks a case adds ---------------------------------

def probe_problems(boot, expect=None):
    """Every way in which the boot's report falls short: the probe must have reported, passed
    its own checks (header, CRC, requests) and exited with status 0, and each field of
    `expect` must hold. An expected value is an int (the field's number), a str (its text) or
    a function of the report that returns True when the field is right."""
    problems = []
    r = boot.report
    if boot.timed_out:
        problems.append("QEMU did not finish in time")
    for fault in boot.loader_faults:
        problems.append("the stand-in loader reports %s" % " ".join("%s=%s" % kv for kv in fault.items()))
    if r is None:
        problems.append("the probe printed no report")
        return problems
    if r.get("crc_ok") != "1":
        problems.append("the probe's CRC does not match: computed %s, stored %s"
                        % (r.get("crc"), r.get("crc_stored")))
    if not r.passed:
        problems.append("the probe reports failure (fail=%s)" % r.get("fail"))
    if boot.rc != 0:
        problems.append("QEMU exit status %s, not 0" % boot.rc)
    for key, want in (expect or {}).items():
        if callable(want):
            if not want(r):
                problems.append("%s=%s does not hold %s" % (key, r.get(key), getattr(want, "what", want)))
        elif key not in r:
            problems.append("%s missing from the report" % key)
        elif isinstance(want, int):
            try:
                got = r.int(key)
            except ValueError:
                got = None
            if got != want:
                problems.append("%s=%s, expected 0x%x" % (key, r[key], want))
        elif r[key] != want:
            problems.append("%s=%s, expected %s" % (key, r[key], want))
    return problems


def holds(what, test):
    test.what = what
    return test


def field_bits_clear(key, mask):
    return holds("bits 0x%x clear" % mask, lambda r: r.get(key, "-") != "-" and r.int(key) & mask == 0)


def entry_status(psr):
    """The CPSR's mode, T, F, I and A bits as the loader set them."""
    return holds("mode and masks 0x%03x" % psr, lambda r: r.int("cpsr") & 0x1FF == psr)


# --- probe variants -------------------------------------------------------------------------

@dataclass
class ProbeSpec:
    size: int = None            # None: as built
    fill: str = "mixed"
    seed: int = 1
    bad_crc: bool = False

    def make(self, ctx, requests=()):
        out = ctx.work / "probe.bin"
        return probe_image.make(ctx.probe_base, out, self.size, self.fill, self.seed, requests,
                                self.bad_crc)


def size_check(probe):
    return {"size": probe.size, "crc": probe.crc}


# --- boots through -kernel --------------------------------------------------------------------

@dataclass
class KernelCase:
    """The probe as QEMU's -kernel file."""
    name: str
    machine: str
    cpu: str = None
    memory: str = None
    expect: dict = field(default_factory=dict)
    probe: ProbeSpec = field(default_factory=ProbeSpec)
    dtb: str = None             # device-tree source to pass with -dtb
    timeout: int = 60

    def run(self, ctx):
        probe = self.probe.make(ctx)
        dtb = ctx.tree("given", self.dtb) if self.dtb else None
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                kernel=probe.path, dtb=dtb, timeout=self.timeout)
        expect = {"r0": 0, "addr": harness.kernel_address(self.machine), **size_check(probe),
                  **self.expect}
        return boot, probe_problems(boot, expect)


# --- boots through the stand-in loader ----------------------------------------------------------

GUARD_SEED = 0x4B4F5256  # the pattern below the probe

TEST_TREE = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    model = "korva boot test";
    memory@0 { device_type = "memory"; reg = <0x%x 0x%x>; };
    chosen { bootargs = "probe"; };
};
"""


@dataclass
class LoaderCase:
    """The probe placed by QEMU's loader device and entered by the stand-in loader.

    r2 is "tree" (a test tree placed at tree_addr), "pattern" (the guard pattern below the
    probe: a block that is no device tree) or a number. The 16 KiB below the probe are filled
    with a pattern by the loader and checked by the probe; in user mode the probe also makes
    the semihosting call 0x17, which the loader answers."""
    name: str
    machine: str
    cpu: str
    memory: str
    loader_addr: int
    probe_addr: int
    mode: str = "svc"
    masks: str = "aif"
    r1: int = 0x12345678
    r2: object = "tree"
    tree_addr: int = None
    expect: dict = field(default_factory=dict)
    probe: ProbeSpec = field(default_factory=ProbeSpec)
    timeout: int = 60

    def run(self, ctx):
        guard = (self.probe_addr - 0x4000, 0x4000, GUARD_SEED)
        guard_crc = zlib.crc32(loader_image.pattern(guard[1], guard[2]))
        requests = [probe_image.region_expect("self", -0x4000, 0x4000, guard_crc),
                    probe_image.enter_svc()]
        probe = self.probe.make(ctx, requests)
        blobs = [(probe.path, self.probe_addr)]
        expect = {"r0": 0, "r1": self.r1, "addr": self.probe_addr, **size_check(probe),
                  "mode": self.mode, "cpsr": entry_status(loader_image.entry_psr(self.mode, self.masks)),
                  "q0.crc": guard_crc, "q0.ok": "1",
                  "q1.cpsr": holds("SVC after the call 0x17" if self.mode == "usr" else "unchanged",
                                   lambda r: r.int("q1.cpsr") & 0x1F == (0x13 if self.mode == "usr" else loader_image.MODES[self.mode]))}
        if self.r2 == "tree":
            ram = harness.RAM_START[self.machine.split(",")[0]]
            dtb = ctx.tree("test", TEST_TREE % (ram, 16 * MiB))
            blobs.append((dtb, self.tree_addr))
            r2 = self.tree_addr
            expect.update({"dt": "1", "dt_size": dtb.stat().st_size})
        elif self.r2 == "pattern":
            r2 = guard[0]
            expect["dt"] = "0"
        else:
            r2 = self.r2
            expect["dt"] = "0"
        expect["r2"] = r2
        loader = loader_image.make(ctx.loader_base, ctx.work / "loader.bin", self.probe_addr,
                                   r0=0, r1=self.r1, r2=r2,
                                   psr=loader_image.entry_psr(self.mode, self.masks),
                                   fills=[guard])
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory,
                                devices=harness.loader_devices(loader, self.loader_addr, blobs),
                                timeout=self.timeout)
        problems = probe_problems(boot, expect)
        # The cores on virt have VBAR; the others take their vectors at 0, where the loader
        # either is or puts a jump table.
        vectors = ("vbar" if self.machine.startswith("virt") else
                   "low" if self.loader_addr == 0 else "copied-low")
        if boot.loader is None:
            problems.append("the stand-in loader printed nothing")
        elif boot.loader.get("vectors") != vectors:
            problems.append("loader vectors=%s, expected %s" % (boot.loader.get("vectors"), vectors))
        return boot, problems


# --- the damaged probe ---------------------------------------------------------------------------

@dataclass
class DamagedProbeCase:
    """A probe whose stored CRC is wrong: the case passes when the checks above report the
    failure and QEMU's status carries the probe's CRC bit."""
    name: str
    machine: str = "virt"
    cpu: str = "cortex-a15"
    memory: str = "256M"

    def run(self, ctx):
        probe = ProbeSpec(size=64 * 1024, bad_crc=True).make(ctx)
        boot = harness.run_qemu(ctx.work, self.machine, self.cpu, self.memory, kernel=probe.path)
        seen = probe_problems(boot)
        problems = []
        if boot.report is None:
            problems.append("the probe printed no report")
        else:
            if not any("CRC" in p for p in seen):
                problems.append("the wrong CRC went unreported: %s" % seen)
            if boot.report.get("status") != "fail" or boot.report.int("fail") != PROBE_FAIL_CRC:
                problems.append("the probe should fail with its CRC bit alone")
            if boot.report.int("crc") != probe.crc or boot.report.int("crc_stored") != probe.crc_stored:
                problems.append("computed/stored CRC not as made")
        if boot.rc != PROBE_FAIL_CRC:
            problems.append("QEMU exit status %s, expected %d" % (boot.rc, PROBE_FAIL_CRC))
        return boot, problems


# --- the table ----------------------------------------------------------------------------------

VIRT = dict(machine="virt", cpu="cortex-a15", memory="256M")
SVC_MASKED = entry_status(0x1D3)
MMU_DCACHE_OFF = field_bits_clear("sctlr", SCTLR_M | SCTLR_C)

CASES = [
    # -kernel: QEMU's own loaders, each with its r1/r2 convention.
    KernelCase("virt-a15", **VIRT,
               expect={"r1": 0xFFFFFFFF, "r2": 0x48000000, "dt": "1", "mode": "svc",
                       "cpsr": SVC_MASKED, "sctlr": MMU_DCACHE_OFF, "hsctlr": "-"}),
    KernelCase("virt-a15-probe-1m-random", **VIRT, probe=ProbeSpec(size=MiB + 4, fill="random", seed=7),
               expect={"r2": 0x48000000, "dt": "1"}),
    KernelCase("virt-a15-probe-32m-mixed", **VIRT, probe=ProbeSpec(size=32 * MiB, fill="mixed", seed=3),
               expect={"r2": 0x48000000, "dt": "1"}, timeout=120),
    KernelCase("virt-hyp", machine="virt,virtualization=on", cpu="cortex-a15", memory="256M",
               expect={"r1": 0xFFFFFFFF, "r2": 0x48000000, "dt": "1", "mode": "hyp",
                       "hsctlr": field_bits_clear("hsctlr", SCTLR_M | SCTLR_C)}),
    KernelCase("versatilepb-arm926", machine="versatilepb", cpu="arm926",
               expect={"r1": 0x183, "r2": 0x100, "dt": "0", "mode": "svc",
                       "midr": holds("an ARM926", lambda r: r.int("midr") & 0xFFF0 == 0x9260),
                       "sctlr": MMU_DCACHE_OFF}),
    KernelCase("vexpress-a9", machine="vexpress-a9",
               expect={"r1": 0x8E0, "r2": 0x60000100, "dt": "0", "mode": "svc",
                       "midr": holds("a Cortex-A9", lambda r: r.int("midr") & 0xFFF0 == 0xC090)}),
    KernelCase("vexpress-a9-dtb", machine="vexpress-a9", memory="128M",
               dtb=TEST_TREE % (0x60000000, 128 * MiB),
               expect={"r1": 0x8E0, "r2": 0x64000000, "dt": "1"}),
    # Every core the boot tests use runs the probe (integratorcp offers them all; the v7-A
    # cores start there in HYP).
    *[KernelCase("integratorcp-%s" % cpu, machine="integratorcp", cpu=cpu,
                 expect={"r1": 0x113, "r2": 0x100, "dt": "0", "mode": mode,
                         "midr": holds("part 0x%x" % part, lambda r, part=part: r.int("midr") & 0xFFF0 == part)})
      for cpu, part, mode in (("arm926", 0x9260, "svc"), ("arm946", 0x9460, "svc"),
                              ("arm1026", 0xA260, "svc"), ("arm1136", 0xB360, "svc"),
                              ("arm1176", 0xB760, "svc"), ("arm11mpcore", 0xB020, "svc"),
                              ("pxa250", 0x2100, "svc"), ("pxa270", 0x4110, "svc"),
                              ("cortex-a7", 0xC070, "hyp"), ("cortex-a8", 0xC080, "svc"),
                              ("cortex-a9", 0xC090, "svc"), ("cortex-a15", 0xC0F0, "hyp"),
                              ("cortex-r5", 0xC150, "svc"))],

    # The stand-in loader: protection-unit cores on a machine with nothing but RAM at 0, the
    # loader's vectors at 0; the probe at RAM start + 0x8000, where the boot image puts kernels.
    *[LoaderCase("none-arm946-%s" % mode, machine="none", cpu="arm946", memory="16M",
                 loader_addr=0, probe_addr=0x8000, mode=mode, masks=masks, tree_addr=0xF00000)
      for mode, masks in (("svc", "aif"), ("usr", ""), ("sys", "i"), ("irq", "if"), ("fiq", "f"))],
    LoaderCase("none-arm946-odd-address-not-a-tree", machine="none", cpu="arm946", memory="16M",
               loader_addr=0, probe_addr=0x123454, r1=0xFFFFFFFF, r2="pattern"),
    LoaderCase("none-arm946-unaligned-r2", machine="none", cpu="arm946", memory="16M",
               loader_addr=0, probe_addr=0x8000, r2=0xF00002),
    # Not at 0 and no VBAR: the loader copies a jump table to 0 for its vectors.
    LoaderCase("none-arm946-loader-high-usr", machine="none", cpu="arm946", memory="16M",
               loader_addr=0x200000, probe_addr=0x8000, mode="usr", masks="", tree_addr=0xF00000),
    # ARMv6 and XScale: CP15 but no CPUID scheme; vectors at 0.
    *[LoaderCase("integratorcp-%s-loader-usr" % cpu, machine="integratorcp", cpu=cpu,
                 memory="128M", loader_addr=0, probe_addr=0x8000, mode="usr", masks="",
                 tree_addr=0x4000000)
      for cpu in ("arm1136", "pxa270")],
    LoaderCase("none-cortex-r5-svc", machine="none", cpu="cortex-r5", memory="16M",
               loader_addr=0, probe_addr=0x8000, tree_addr=0xF00000,
               expect={"hsctlr": "-", "midr": holds("a Cortex-R5", lambda r: r.int("midr") & 0xFFF0 == 0xC150)}),
    # virt: the loader's vectors through VBAR, above the tree QEMU puts at RAM start.
    *[LoaderCase("virt-a15-loader-%s" % mode, **VIRT, loader_addr=0x41000000,
                 probe_addr=0x40208000, mode=mode, masks=masks, tree_addr=0x4F000000)
      for mode, masks in (("svc", "aif"), ("usr", ""), ("fiq", "if"))],
    # Started in HYP, the loader enters HYP itself or any lower mode.
    *[LoaderCase("virt-hyp-loader-%s" % mode, machine="virt,virtualization=on", cpu="cortex-a15",
                 memory="256M", loader_addr=0x41000000, probe_addr=0x40208000, mode=mode,
                 masks="aif" if mode != "usr" else "", tree_addr=0x4F000000,
                 expect={"hsctlr": field_bits_clear("hsctlr", SCTLR_M | SCTLR_C)} if mode == "hyp" else {})
      for mode in ("hyp", "svc", "usr")],

    DamagedProbeCase("virt-a15-wrong-stored-crc-is-reported"),
]


def run_case(case, ctx):
    if ctx.work.exists():
        shutil.rmtree(ctx.work)
    ctx.work.mkdir(parents=True)
    try:
        boot, problems = case.run(ctx)
    except Exception:
        print("%s: FAILED with an exception" % case.name)
        traceback.print_exc()
        return False
    if problems:
        print("%s: FAILED" % case.name)
        for p in problems:
            print("  - " + p)
        print(boot.describe())
        print("kept: %s" % ctx.work)
        return False
    print("%s: passed (%.2f s)" % (case.name, boot.seconds))
    if boot.report:
        print(boot.report.line)
    shutil.rmtree(ctx.work)  # the padded probes are large
    return True


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--run", nargs="+", metavar="NAME", help="case names or patterns")
    ap.add_argument("--arm-dir", type=Path, default=TOP / "build/arm")
    ap.add_argument("--work-dir", type=Path, default=TOP / "build/boot-work")
    a = ap.parse_args(argv)
    names = [c.name for c in CASES]
    assert len(set(names)) == len(names), "case names must be unique"
    if a.list:
        print("\n".join(names))
        return 0
    if not a.run:
        ap.error("--list or --run")
    chosen = [c for c in CASES if any(fnmatch.fnmatchcase(c.name, p) for p in a.run)]
    if not chosen:
        ap.error("no case matches %s" % a.run)
    ok = all([run_case(c, Context(a.arm_dir, a.work_dir / c.name)) for c in chosen])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
