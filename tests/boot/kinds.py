"""The kinds of QEMU boot case, and the checks every case makes of the probe's report.

A case kind is a dataclass with a name and run(ctx) -> (Boot, problems); cases.py holds the
table of cases.
"""

import subprocess
import sys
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
    secure_boot: Path = None   # the Secure Boot keys and enrolled variables (secure_boot.py)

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
