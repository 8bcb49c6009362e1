"""Boot cases of the UEFI road: the boot image started as an EFI application by the packaged
32-bit ARM UEFI firmware (virt, Cortex-A15), through -kernel with -append load options,
through the firmware's own boot of \\EFI\\BOOT\\BOOTARM.EFI from a FAT drive, and through the
built-in UEFI Shell running a startup.nsh.

The probe kernel dumps over semihosting the device tree it received in r2, the system table
and the memory map that "/chosen" names, the firmware's configuration tables, the processor-
state and memory-reservation records, and the firmware's own device tree; everything is
checked here:

- the registers: r0 = 0, r1 = 0xFFFFFFFF, r2 the tree; SVC mode, MMU and data cache off;
- the tree: a faithful copy of the firmware's (no memory reservations), "/chosen" with
  "bootargs" equal to the load options (absent when there are none), "korva,uefi-system-table"
  pointing at "IBI SYST", and the four memory-map properties matching the dumped map (48-byte
  descriptors of version 1, as this firmware reports them);
- the memory map: the kernel 0x8000 above a 2 MiB boundary, inside EfiLoaderData pages that
  cover the 32 MiB from kernel_base + 0x3000; the tree's 2 MiB and the map itself in
  EfiLoaderData; the runtime descriptors with the virtual addresses of the packing from
  0x20000000 (or their physical ones under efi=novamap), and the system table's runtime-
  services pointer converted accordingly by the firmware;
- the configuration tables: the processor-state record (entry and exit state) and the empty
  memory-reservation record published, the tree the firmware supplied among them, and the
  display record exactly when the case expects one (uefi_display.py checks it);
- the random seed: no seed table without a generator; with one, 32 fresh bytes that are not
  all zero, in EfiACPIReclaimMemory, followed by an earlier stage's seed when the shell ran
  seed_app first, whose own record the stub has zeroed (its size word left) and freed;
- PCI (root ports with virtio-blk behind them, one more on bus 0), read from the ECAM window:
  untouched without "efi=disable_early_pci_dma"; with it, bus mastering off on the root ports
  and the devices behind them stopped (their drivers disconnected), bus 0 left alone;
- the console: exactly the stub's own lines ("EFI stub: ...") that the case expects.

A case may hand the stub a tree of its own in files that "dtb=" names (BOARD_TREE, marked with
a property the firmware's tree lacks): on the FAT drive, or as the -initrd file, which the
firmware's loader file system offers as "initrd" on the -kernel road. The kernel's tree is then
checked against that tree instead. The firmware runs with its own variables (-bios), with the
shipped variable store on two pflash drives (setup mode), or with the store in which
secure_boot.py enrolled keys of our own (Secure Boot on; the image is signed with db).
UefiNoKernelCase boots that must not reach the kernel: the firmware refuses the image, or the
stub fails and returns to the UEFI Shell.

A case with watch_cleans boots under the debugger (QEMU models no caches, so a boot alone cannot
show a missing clean): every clean_caches call from the stub's entry on is recorded, and before
disable_caches the calls with caches_deferred clear must cover everything the kernel reads
that was written with the data cache on, found as the kernel finds it (the probe's dumps): the
memory map that "/chosen" names, the system table and its array of configuration tables, each
record the stub published, the earlier seed's wiped bytes, the initrd; and, as on every
UEFI hand-over, the new tree, the start-up's code that runs with the data cache off and the
kernel. The firmware loads an image at the base its PE header names when that memory is
free: the watched copy names WATCH_BASE, so the debugger knows where the code runs (the image
runs at any address; nothing else changes).
"""

import re
import shutil
import struct
import sys
import uuid
from dataclasses import dataclass, field, replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fdt_reader  # noqa: E402
import harness  # noqa: E402
import probe_image  # noqa: E402
import uefi_display  # noqa: E402
import secure_boot  # noqa: E402
import gdbremote  # noqa: E402
from image_kinds import ImageSpec, ranges_cover  # noqa: E402
from kinds import MiB, SCTLR_M, SCTLR_C, ProbeSpec, field_bits_clear, holds, probe_problems, size_check  # noqa: E402

FIRMWARE = secure_boot.FIRMWARE_CODE   # the packaged firmware, with its own variables (-bios)
# Straight to the boot options: no menu delay, no splash.
FAST = ["-boot", "menu=on,splash-time=0"]
UEFI_VIRT = dict(machine="virt", cpu="cortex-a15", memory="512M")

KERNEL_RUN_OFFSET = 0x8000
RESERVE_OFFSET = 0x3000
RESERVATION_SIZE = 32 * MiB
NEW_TREE_SIZE = 2 * MiB
RUNTIME_VIRT_BASE = 0x20000000
EXPECTED_DESCRIPTOR_SIZE = 48   # what this firmware reports (the structure itself is 40)
EXPECTED_DESCRIPTOR_VERSION = 1

EFI_LOADER_DATA = 2
EFI_CONVENTIONAL_MEMORY = 7
EFI_MEMORY_RUNTIME = 1 << 63
PAGE = 4096
PSR_MODE_SVC = 0x13
SYSTEM_TABLE_SIZE = 72          # the 32-bit EFI_SYSTEM_TABLE
ST_RUNTIME_SERVICES = 56

WATCH_BASE = 0x50000000         # free RAM of the 512 MiB machine when the image is loaded
PE_IMAGE_BASE = 0x74            # ImageBase in the image's PE optional header

CPU_STATE_GUID = uuid.UUID("EF79E4AA-3C3D-4989-B902-07A943E550D2").bytes_le
MEMRESERVE_GUID = uuid.UUID("888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2").bytes_le
DTB_GUID = uuid.UUID("B1B621D5-F19C-41A5-830B-D9152C69AAE0").bytes_le
SEED_GUID = uuid.UUID("1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B").bytes_le
# seed_app's note: the address and size of the earlier seed record it published.
SEED_NOTE_GUID = uuid.UUID("8646A0C8-D33F-4161-B387-03E634B6DAA3").bytes_le
EFI_ACPI_RECLAIM_MEMORY = 9
TPM_LOG_GUID = uuid.UUID("B7799CB0-ECA2-4943-9667-1FAE07B747FA").bytes_le
CPU_STATE_SIZE = MEMRESERVE_SIZE = 16
CONFIG_ENTRY_SIZE = 20          # a GUID and a 32-bit pointer

FRESH_SEED_BYTES = 32
EARLIER_SEED_BYTES = 512        # what seed_app publishes: byte i is 0x80 | (i & 0x7F)
EARLIER_SEED = bytes(0x80 | (i & 0x7F) for i in range(EARLIER_SEED_BYTES))
SEED_RECORD_LIMIT = 4 + FRESH_SEED_BYTES + 512

# The PCI functions of the PCI cases: two PCIe root ports and a virtio-blk disk as functions of
# slot 2 on bus 0, a disk behind each port (buses 1 and 2; the firmware numbers the buses in
# that order). The disks are null block devices. Config space through virt's 32-bit ECAM
# window, 1 MiB per bus. Command words as this firmware leaves them on the Shell road, measured:
# root ports I/O, memory and bus master (0x0007); devices behind them memory and bus master
# (0x0006); the legacy virtio-blk on bus 0 I/O and bus master (0x0005).
ECAM_BASE = 0x3F000000
PCI_DEVICES = [
    "-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=2.0,multifunction=on",
    "-device", "pcie-root-port,id=rp2,bus=pcie.0,chassis=2,addr=2.1",
    *[a for n in range(3) for a in ("-blockdev", "driver=null-co,node-name=nb%d,read-zeroes=on" % n)],
    "-device", "virtio-blk-pci,drive=nb0,bus=pcie.0,addr=2.2",
    "-device", "virtio-blk-pci,drive=nb1,bus=rp1",
    "-device", "virtio-blk-pci,drive=nb2,bus=rp2",
]
PCI_ROOT_PORTS = [(0, 2, 0), (0, 2, 1)]
PCI_BEHIND = [(1, 0, 0), (2, 0, 0)]
PCI_BUS0_DISK = (0, 2, 2)
PCI_COMMAND_FIRMWARE = {"root port": 0x0007, "behind": 0x0006, "bus 0": 0x0005}
PCI_COMMAND_MASTER = 0x0004


def first_word(guid):
    return struct.unpack_from("<I", guid)[0]


def ecam(bus, device, function):
    return ECAM_BASE + (bus << 20) + (device << 15) + (function << 12)


# The probe's requests, by report index.
Q_TREE, Q_SYSTAB, Q_MAP, Q_CONFIG, Q_CPU_STATE, Q_MEMRESERVE, Q_FW_TREE = range(7)
REQUESTS = [
    probe_image.dump("r2", 0, 0),
    probe_image.uefi_dump("system-table", length=SYSTEM_TABLE_SIZE),
    probe_image.uefi_dump("memory-map"),
    probe_image.uefi_dump("config-tables"),
    probe_image.uefi_dump("vendor-table", first_word(CPU_STATE_GUID), 16),
    probe_image.uefi_dump("vendor-table", first_word(MEMRESERVE_GUID), 16),
    probe_image.uefi_dump("vendor-table", first_word(DTB_GUID), 0),
]

# "/chosen" properties that the stub writes; anything else in the kernel's tree is the
# firmware's, copied unchanged.
STUB_CHOSEN = ("bootargs", "korva,uefi-system-table", "korva,uefi-mmap-start",
               "korva,uefi-mmap-size", "korva,uefi-mmap-desc-size", "korva,uefi-mmap-desc-ver",
               "korva,initrd-start", "korva,initrd-end")

# The stub's lines on a plain boot, in order.
INFO_LINES = ["Entering in SVC mode with MMU enabled", "Booting Korva Kernel...",
              "Using DTB from configuration table", "Exiting boot services..."]
# The tests' own tree, for "dtb=" files.
TREE_MARK = "korva,test-tree"
BOARD_TREE = """/dts-v1/;
/ {
	#address-cells = <2>;
	#size-cells = <2>;
	compatible = "linux,dummy-virt";
	%s = "from-file";
	memory@40000000 {
		device_type = "memory";
		reg = <0x0 0x40000000 0x0 0x20000000>;
	};
};
""" % TREE_MARK

STUB_PREFIX = "EFI stub: "
ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


def console_text(console):
    """The serial console's text without the firmware's escape sequences and carriage returns."""
    return ANSI.sub("", console).replace("\r", "")


def stub_lines(console):
    """The stub's lines of the serial console, without their prefix, in order."""
    return [line.split(STUB_PREFIX, 1)[1] for line in console_text(console).split("\n")
            if STUB_PREFIX in line]


@dataclass
class Descriptor:
    type: int
    physical: int
    virtual: int
    pages: int
    attribute: int

    @property
    def end(self):
        return self.physical + self.pages * PAGE

    @property
    def runtime(self):
        return bool(self.attribute & EFI_MEMORY_RUNTIME)


def descriptors(data, size):
    return [Descriptor(*struct.unpack_from("<I4xQQQQ", data, off))
            for off in range(0, len(data) - size + 1, size)]


def covered(map_, start, length, type_):
    """Whether descriptors of `type_` cover every page of [start, start + length); type None:
    of any type but free memory."""
    def fits(d):
        return d.type == type_ if type_ is not None else d.type != EFI_CONVENTIONAL_MEMORY
    at, end = start, start + length
    while at < end:
        d = next((d for d in map_ if fits(d) and d.physical <= at < d.end), None)
        if d is None:
            return False
        at = d.end
    return True


def packed_virtual(map_, base=RUNTIME_VIRT_BASE):
    """The virtual address of each runtime descriptor, in map order: from the base, each region
    counted from its 64 KiB boundary below; on a 2 MiB boundary when it starts on one and spans
    at least 2 MiB, else on a 64 KiB boundary."""
    out = []
    for d in map_:
        if not d.runtime:
            continue
        p64 = d.physical & ~0xFFFF
        span = d.end - p64
        align = 2 * MiB if d.physical % (2 * MiB) == 0 and span >= 2 * MiB else 0x10000
        base = (base + align - 1) & ~(align - 1)
        out.append(base + (d.physical - p64))
        base += span
    return out


@dataclass
class Found:
    """What one boot showed, parsed."""
    tree: object = None
    fw_tree: object = None
    system_table: bytes = b""
    map_start: int = 0
    map: list = field(default_factory=list)
    config: dict = field(default_factory=dict)   # GUID bytes -> table address
    cpu_state: bytes = b""
    memreserve: bytes = b""


def examine(boot, problems):
    """Parses the probe's dumps; adds a problem for each that is missing or malformed."""
    found = Found()
    r = boot.report
    if r is None:
        return None
    missing = [i for i in range(len(REQUESTS)) if i not in r.dumps]
    if missing:
        problems.append("the probe dumped no q%s (fields: %s)" % (
            ",q".join(map(str, missing)),
            " ".join("%s=%s" % kv for kv in r.fields.items() if kv[0].startswith("q"))))
        return None
    try:
        found.tree = fdt_reader.parse(r.dumps[Q_TREE][1])
        found.fw_tree = fdt_reader.parse(r.dumps[Q_FW_TREE][1])
    except fdt_reader.TreeError as e:
        problems.append("a device tree does not parse: %s" % e)
        return None
    found.system_table = r.dumps[Q_SYSTAB][1]
    found.map_start, raw_map = r.dumps[Q_MAP]
    chosen = found.tree.node("/chosen")
    size = fdt_reader.be(chosen.props["korva,uefi-mmap-desc-size"]) if chosen is not None and \
        "korva,uefi-mmap-desc-size" in chosen.props else EXPECTED_DESCRIPTOR_SIZE
    found.map = descriptors(raw_map, max(size, 40))
    config = r.dumps[Q_CONFIG][1]
    for off in range(0, len(config) - 19, 20):
        found.config[config[off:off + 16]] = struct.unpack_from("<I", config, off + 16)[0]
    found.cpu_state = r.dumps[Q_CPU_STATE][1]
    found.memreserve = r.dumps[Q_MEMRESERVE][1]
    return found


def tree_problems(boot, found, bootargs, supplied=None):
    """The kernel's tree against the supplied one (the firmware's unless given) and against
    the dumped tables."""
    problems = []
    r = boot.report
    tree, fw = found.tree, supplied or found.fw_tree
    if tree.totalsize != r.int("dt_size"):
        problems.append("tree totalsize 0x%x, probe saw 0x%x" % (tree.totalsize, r.int("dt_size")))
    if tree.reservations:
        problems.append("memory reservations left in the tree: %s" % tree.reservations)
    chosen = tree.node("/chosen")
    if chosen is None:
        return problems + ["no /chosen in the kernel's tree"]

    # A copy of the supplied tree; only the stub's "/chosen" properties differ.
    new, old = fdt_reader.flatten(tree), fdt_reader.flatten(fw)
    ours = {"/chosen:" + p for p in STUB_CHOSEN}
    for key, value in old.items():
        if key in ours:
            continue
        if key not in new:
            problems.append("%s of the supplied tree is missing" % key)
        elif new[key] != value:
            problems.append("%s changed: %r -> %r" % (key, value, new[key]))
    extra = [k for k in new if k not in old and k not in ours and k != "/chosen"]
    if extra:
        problems.append("the tree gained %s" % extra)

    props = chosen.props
    if bootargs is None:
        if "bootargs" in props:
            problems.append("bootargs %r written, but there were no load options" % props["bootargs"])
    elif props.get("bootargs") != bootargs.encode() + b"\0":
        problems.append("bootargs %r, expected %r" % (props.get("bootargs"), bootargs))

    def address(name):
        value = props.get(name)
        if value is None or len(value) != 8 or value[:4] != bytes(4):
            problems.append("%s is %r, not a 64-bit value with its upper word 0" % (name, value))
            return None
        return fdt_reader.be(value)

    def word(name):
        value = props.get(name)
        if value is None or len(value) != 4:
            problems.append("%s is %r, not a 32-bit value" % (name, value))
            return None
        return fdt_reader.be(value)

    systab = address("korva,uefi-system-table")
    if systab is not None and systab != r.dumps[Q_SYSTAB][0]:
        problems.append("the system table was dumped from 0x%x, not 0x%x" % (r.dumps[Q_SYSTAB][0], systab))
    if found.system_table[:8] != b"IBI SYST":
        problems.append("the system table's signature is %r" % found.system_table[:8])

    start, size = address("korva,uefi-mmap-start"), word("korva,uefi-mmap-size")
    desc_size, desc_ver = word("korva,uefi-mmap-desc-size"), word("korva,uefi-mmap-desc-ver")
    if start is not None and start != found.map_start:
        problems.append("the map was dumped from 0x%x, not 0x%x" % (found.map_start, start))
    if size is not None and size != len(boot.report.dumps[Q_MAP][1]):
        problems.append("map size %d, dumped %d" % (size, len(boot.report.dumps[Q_MAP][1])))
    if desc_size != EXPECTED_DESCRIPTOR_SIZE or desc_ver != EXPECTED_DESCRIPTOR_VERSION:
        problems.append("descriptor size %s version %s, the firmware's are %d and %d" % (
            desc_size, desc_ver, EXPECTED_DESCRIPTOR_SIZE, EXPECTED_DESCRIPTOR_VERSION))
    if size is not None and desc_size and (size == 0 or size % desc_size):
        problems.append("map size %d is not a whole number of %d-byte descriptors" % (size, desc_size))
    return problems


def map_problems(boot, found, vamap):
    """The kernel's place, the stub's allocations and the runtime regions, against the map."""
    problems = []
    r = boot.report
    map_ = found.map
    addr = r.int("addr")
    base = addr - KERNEL_RUN_OFFSET
    if base % (2 * MiB):
        problems.append("kernel at 0x%x: not 0x8000 above a 2 MiB boundary" % addr)
    if not covered(map_, base + RESERVE_OFFSET, RESERVATION_SIZE, EFI_LOADER_DATA):
        problems.append("[0x%x, +32 MiB) is not all EfiLoaderData" % (base + RESERVE_OFFSET))
    tree = r.int("r2")
    if tree % PAGE or not covered(map_, tree, NEW_TREE_SIZE, EFI_LOADER_DATA):
        problems.append("the tree's 2 MiB at 0x%x are not EfiLoaderData pages" % tree)
    if not covered(map_, found.map_start & ~(PAGE - 1),
                   (found.map_start & (PAGE - 1)) + len(r.dumps[Q_MAP][1]), EFI_LOADER_DATA):
        problems.append("the memory map at 0x%x is not in EfiLoaderData" % found.map_start)

    runtime = [d for d in map_ if d.runtime]
    if not runtime:
        return problems + ["the map has no runtime descriptor"]
    want = packed_virtual(map_) if vamap else [d.physical for d in runtime]
    for d, v in zip(runtime, want):
        if d.virtual != v:
            problems.append("runtime region 0x%x (%d pages): virtual 0x%x, expected 0x%x"
                            % (d.physical, d.pages, d.virtual, v))
    # The firmware converted its own pointers with the map it was given (or kept them).
    rt = struct.unpack_from("<I", found.system_table, ST_RUNTIME_SERVICES)[0]
    inside = [d for d in runtime if (d.virtual if vamap else d.physical) <= rt <
              (d.virtual if vamap else d.physical) + d.pages * PAGE]
    if not inside:
        problems.append("the runtime services at 0x%x lie in no runtime region's %s range"
                        % (rt, "virtual" if vamap else "physical"))
    return problems


def table_problems(boot, found):
    problems = []
    for name, guid in (("processor-state", CPU_STATE_GUID), ("memory-reservation", MEMRESERVE_GUID),
                       ("device-tree", DTB_GUID)):
        if guid not in found.config:
            problems.append("no %s configuration table" % name)
    if found.config.get(DTB_GUID) != boot.report.dumps[Q_FW_TREE][0]:
        problems.append("the firmware's tree was not dumped from its table")
    entry_cpsr, entry_sctlr, exit_cpsr, exit_sctlr = struct.unpack("<4I", found.cpu_state)
    # The firmware starts applications in SVC with its MMU on; it is still on at the hand-over.
    for what, psr, control in (("entry", entry_cpsr, entry_sctlr), ("exit", exit_cpsr, exit_sctlr)):
        if psr & 0x1F != PSR_MODE_SVC or not control & SCTLR_M:
            problems.append("processor-state %s: CPSR 0x%08x SCTLR 0x%08x, expected SVC with the MMU on"
                            % (what, psr, control))
    if found.memreserve != bytes(16):
        problems.append("the memory-reservation record is not empty: %s" % found.memreserve.hex())
    return problems


# Requests beyond REQUESTS, by what a case looks at.
SEED_REQUESTS = {"seed": probe_image.uefi_dump("vendor-table", first_word(SEED_GUID), SEED_RECORD_LIMIT)}
EARLIER_SEED_REQUESTS = dict(SEED_REQUESTS, earlier=probe_image.uefi_dump(
    "vendor-pointer", first_word(SEED_NOTE_GUID), 4 + EARLIER_SEED_BYTES))
# Slot 2's three functions in one dump, and the first function behind each root port.
PCI_REQUESTS = {"slot2": probe_image.dump("abs", ecam(0, 2, 0), ecam(0, 2, 2) + 64 - ecam(0, 2, 0)),
                "bus1": probe_image.dump("abs", ecam(1, 0, 0), 64),
                "bus2": probe_image.dump("abs", ecam(2, 0, 0), 64)}


def seed_problems(boot, found, seed, dumps):
    """The seed table against what the case gives the firmware: no table without a generator;
    else 32 fresh bytes (not all zero) and, with seed_app's earlier seed, its bytes behind them
    and its own record zeroed. Stores the fresh bytes as boot.fresh_seed."""
    boot.fresh_seed = None
    if seed is None:
        return ["a seed table at 0x%x without a generator" % found.config[SEED_GUID]] \
            if SEED_GUID in found.config else []
    problems = []
    start, record = dumps["seed"]
    if found.config.get(SEED_GUID) != start:
        problems.append("the seed table was dumped from 0x%x, not from its entry" % start)
    size = struct.unpack_from("<I", record)[0]
    want = FRESH_SEED_BYTES + (EARLIER_SEED_BYTES if seed == "carried" else 0)
    if size != want:
        return problems + ["seed_size %d, expected %d" % (size, want)]
    fresh = record[4:4 + FRESH_SEED_BYTES]
    boot.fresh_seed = fresh
    if fresh == bytes(FRESH_SEED_BYTES):
        problems.append("the fresh seed bytes are all zero")
    if not covered(found.map, start & ~(PAGE - 1), (start & (PAGE - 1)) + 4 + size, EFI_ACPI_RECLAIM_MEMORY):
        problems.append("the seed table at 0x%x is not in EfiACPIReclaimMemory" % start)
    if seed == "carried":
        if record[4 + FRESH_SEED_BYTES:4 + size] != EARLIER_SEED:
            problems.append("the earlier seed is not behind the fresh bytes: %s..." % record[36:68].hex())
        earlier_at, earlier = dumps["earlier"]
        if earlier_at == start:
            problems.append("the earlier record is the published one")
        if earlier[:4] != struct.pack("<I", EARLIER_SEED_BYTES) or earlier[4:] != bytes(EARLIER_SEED_BYTES):
            problems.append("the earlier record at 0x%x was not wiped (its size word kept): %s, "
                            "%d seed bytes not 0" % (earlier_at, earlier[:4].hex(),
                                                     sum(1 for b in earlier[4:] if b)))
    return problems


def pci_problems(pci, dumps):
    """The Command words of the PCI case's functions after the boot."""
    def command(bdf):
        bus, device, function = bdf
        for start, data in dumps.values():
            at = ecam(bus, device, function) - start
            if 0 <= at and at + 64 <= len(data):
                vendor, _, word = struct.unpack_from("<HHH", data, at)
                return None if vendor == 0xFFFF else word
        return None

    stopped = pci == "stopped"
    want = PCI_COMMAND_FIRMWARE
    expected = [(bdf, "root port", want["root port"] & ~PCI_COMMAND_MASTER if stopped else want["root port"])
                for bdf in PCI_ROOT_PORTS]
    # A device behind a root port is stopped by its driver when it is disconnected: the driver
    # gives back the decoding and bus mastering it enabled.
    expected += [(bdf, "behind", 0 if stopped else want["behind"]) for bdf in PCI_BEHIND]
    expected.append((PCI_BUS0_DISK, "bus 0", want["bus 0"]))
    problems = []
    for bdf, what, word in expected:
        got = command(bdf)
        if got is None:
            problems.append("no PCI function at %02x:%02x.%x" % bdf)
        elif got != word:
            problems.append("%s %02x:%02x.%x: Command 0x%04x, expected 0x%04x" % ((what,) + bdf + (got, word)))
    return problems


# --- the hand-over's cleans, watched by the debugger ------------------------------------------

def watched_copy(ctx, image):
    """A copy of the image that names WATCH_BASE as the base it prefers."""
    data = bytearray(Path(image).read_bytes())
    if struct.unpack_from("<I", data, PE_IMAGE_BASE)[0] != 0:
        raise ValueError("the image's ImageBase is not where the watch expects it")
    struct.pack_into("<I", data, PE_IMAGE_BASE, WATCH_BASE)
    out = ctx.work / "korva-boot-watched.efi"
    out.write_bytes(data)
    return out


def clean_watch(sym):
    """observe() for harness.run_qemu: every hit of the stub's entry, clean_caches,
    startup_uefi_entry and disable_caches in the image at WATCH_BASE, in order, as
    (name, registers)."""
    at = lambda name: WATCH_BASE + sym[name]
    points = {"uefi-entry": gdbremote.Point("break", at("uefi_entry")),
              "clean": gdbremote.Point("break", at("clean_caches"), count=True),
              "startup": gdbremote.Point("break", at("startup_uefi_entry")),
              "disable": gdbremote.Point("break", at("disable_caches"), count=True)}

    def run(gdb):
        events = []
        gdbremote.watch_hits(gdb, points, record=events)
        return [(name, regs) for name, regs, _ in events]
    return run


def clean_problems(events, need):
    """need: (what, start, length) that the cleans before the first disable_caches must cover;
    a length of None is a range whose size the case could not learn."""
    if not isinstance(events, list):
        return ["the debugger session ended in %s" % (events or {}).get("error")]
    names = [name for name, _ in events]
    if "uefi-entry" not in names:
        return ["the firmware did not start the image at 0x%x, the base it names: nothing was "
                "watched (hits: %s)" % (WATCH_BASE, names)]
    cleans = []
    for name, regs in events[names.index("uefi-entry"):]:
        if name == "clean" and not regs[4] & 1:
            cleans.append((regs[0], regs[1]))
        elif name == "disable":
            break
    else:
        return ["disable_caches was never called"]
    shown = ", ".join("[0x%x, 0x%x)" % c for c in cleans) or "none"
    problems = []
    for what, start, length in need:
        if length is None:
            problems.append("%s at 0x%x: its size is not known to the case" % (what, start))
        elif not ranges_cover(cleans, start, start + length):
            problems.append("%s [0x%x, +0x%x) was not cleaned before the caches went off; "
                            "cleaned: %s" % (what, start, length, shown))
    return problems


def console_problems(boot, lines):
    got = stub_lines(boot.console)
    if got != lines:
        return ["the stub printed %r, expected %r" % (got, lines)]
    return []


@dataclass
class UefiCase:
    """The image started by the firmware. road: "kernel" (-kernel, with `options` as -append
    when not None), "fat" (\\EFI\\BOOT\\BOOTARM.EFI on a FAT drive; no load options) or
    "shell" (startup.nsh, LF line ends, runs the image as korva.efi with `options`; the shell
    passes the whole command as the load options; `apps`, test programs built beside the probe,
    run before it, one a line). `lines` are the stub's console lines, in order; each may name
    {addr} and {reserve}, filled from the probe's address."""
    name: str
    road: str
    options: str = None
    lines: list = field(default_factory=lambda: list(INFO_LINES))
    vamap: bool = True
    bootargs: object = "options"    # "options": from the road and options; else a str or None
    probe: ProbeSpec = field(default_factory=ProbeSpec)
    memory: str = UEFI_VIRT["memory"]
    devices: list = field(default_factory=list)   # further QEMU arguments
    unicode_script: bool = False                   # startup.nsh in UCS-2
    apps: list = field(default_factory=list)       # test programs the shell runs first
    seed_table: str = None  # None: no generator; "fresh"; "carried": seed_app's seed behind
    pci: str = None         # None: no PCI functions added; "untouched" or "stopped"
    timeout: int = 60
    display: object = None        # a uefi_display.Display the record must describe; None: no record
    mode_list: list = None        # the mode list's lines expected after the Booting line
    console_input: list = field(default_factory=list)  # (text, keys): typed once the console shows text
    tree: str = "firmware"          # the tree the kernel gets: "firmware", or "file" (BOARD_TREE)
    tree_files: tuple = ()          # FAT-drive paths holding BOARD_TREE, cut in as many pieces
    tree_initrd: bool = False       # BOARD_TREE as the -initrd file
    variables: str = "firmware"     # "firmware" (-bios), "shipped" or "enrolled" (see above)
    signed: bool = True             # with "enrolled": the image signed with db
    script_after: tuple = ()        # startup.nsh lines after the image's command
    watch_cleans: bool = False      # under the debugger: the hand-over's cleans (see above)

    SHELL_NAME = "korva.efi"

    @property
    def needs(self):
        return ("secure-boot",) if self.variables == "enrolled" else ()

    def board_tree(self, ctx):
        return ctx.tree("board", BOARD_TREE)

    def image_file(self, ctx, image):
        if self.watch_cleans:
            if self.variables == "enrolled":
                raise ValueError("a watched copy is not signed")
            return watched_copy(ctx, image)
        if self.variables != "enrolled" or not self.signed:
            return image
        secure_boot.enrolled_store(ctx.arm_dir, ctx.secure_boot)
        return secure_boot.sign(ctx.secure_boot, image, ctx.work / "korva-boot-signed.efi")

    def expected_bootargs(self):
        if self.bootargs != "options":
            return self.bootargs
        if self.road == "shell":
            return self.SHELL_NAME + (" " + self.options if self.options else "")
        if self.road == "fat":
            return None
        words = ([self.options] if self.options else []) + (
            ["initrd=initrd"] if self.initrd_file_offered() else [])
        return " ".join(words) or None

    # Hooks of the kinds built on this one: the probe's requests (REQUESTS first, so their
    # indices hold), the -initrd file and UEFI Shell commands of the case's own, and its checks.
    def requests(self):
        """The probe's requests; the first len(REQUESTS) are the ones examined here, then the
        display's (at fixed indices), then the seed's and PCI's dumps."""
        return (REQUESTS + (self.display.requests() if self.display is not None else [])
                + list(self.extra_requests().values()))

    def initrd_file(self, ctx):
        """The file that QEMU's -initrd hands the firmware on the -kernel road (None: none)."""
        return self.board_tree(ctx) if self.tree_initrd else None

    def initrd_file_offered(self):
        """Whether the firmware's loader file system offers an -initrd file of some bytes
        (-kernel road); the firmware then adds its own word for it to the -append text."""
        return self.road == "kernel" and self.tree_initrd

    def shell_prelude(self, ctx, esp):
        """Shell commands (whole lines) that run before the image, with files put in esp."""
        return ""

    def case_problems(self, boot, found):
        return []

    def app_command(self, ctx, esp, app):
        """A test program built beside the probe, put in esp: its shell command line."""
        shutil.copy(ctx.arm_dir / "tests/boot" / (app + ".bin"), esp / (app + ".efi"))
        return app + ".efi\n"

    def boot(self, ctx, built, until_console=None):
        """Boots the built image (an image_kinds.BuiltImage) as the case's road wants it."""
        image = self.image_file(ctx, built.path)
        extra = list(FAST) + list(self.devices) + (PCI_DEVICES if self.pci else [])
        kernel = append = initrd = None
        if self.road == "kernel":
            kernel, append, initrd = image, self.options, self.initrd_file(ctx)
        else:
            esp = ctx.work / "esp"
            if esp.exists():
                shutil.rmtree(esp)
            if self.road == "fat":
                (esp / "EFI/BOOT").mkdir(parents=True)
                shutil.copy(image, esp / "EFI/BOOT/BOOTARM.EFI")
            elif self.road == "shell":
                esp.mkdir(parents=True)
                shutil.copy(image, esp / self.SHELL_NAME)
                command = "".join(self.app_command(ctx, esp, app) for app in self.apps)
                command += self.shell_prelude(ctx, esp) + "\n".join(
                    [self.SHELL_NAME + (" " + self.options if self.options else "")]
                    + list(self.script_after)) + "\n"
                # The shell reads a script as ASCII, or as UCS-2 after a byte-order mark.
                script = (b"\xff\xfe" + command.encode("utf-16-le") if self.unicode_script
                          else command.encode("ascii"))
                (esp / "startup.nsh").write_bytes(script)
            else:
                raise ValueError("unknown road %r" % self.road)
            data = self.board_tree(ctx).read_bytes() if self.tree_files else b""
            n = len(self.tree_files)
            for i, path in enumerate(self.tree_files):
                (esp / path).parent.mkdir(parents=True, exist_ok=True)
                (esp / path).write_bytes(data[len(data) * i // n:len(data) * (i + 1) // n])
            extra += ["-drive", "file=fat:%s,format=raw,if=virtio,readonly=on" % esp]
        bios = FIRMWARE
        if self.variables == "shipped":
            bios, extra = None, extra + secure_boot.firmware_drives(secure_boot.FIRMWARE_VARS)
        elif self.variables == "enrolled":
            store = secure_boot.enrolled_store(ctx.arm_dir, ctx.secure_boot)
            bios, extra = None, extra + secure_boot.firmware_drives(store)
        machine = dict(UEFI_VIRT, memory=self.memory)
        # A probe that holds after its report is stopped once it has reported, after QEMU's
        # screen has been saved; its status is then the one it would have exited with.
        holds = self.display is not None and self.display.screen
        observe = None
        if self.watch_cleans:
            if holds or self.console_input or until_console:
                raise ValueError("a watched boot runs to its end by itself")
            observe = clean_watch(built.sym)
        boot = harness.run_qemu(ctx.work, **machine, kernel=kernel, append=append, initrd=initrd,
                                bios=bios, extra=extra, timeout=self.timeout,
                                console_input=self.console_input, until_console=until_console,
                                until_text=" status=" if holds else None, screendump=holds,
                                observe=observe)
        if holds and boot.rc is None and boot.report is not None and boot.screen is not None:
            boot.rc = boot.report.int("fail")
        return boot

    def input_problems(self, boot):
        """Every input typed, and the boot over before a 10-second wait would end (8 s leaves a
        loaded machine room for the rest of the boot)."""
        if len(boot.sent) != len(self.console_input):
            return ["typed %d of the %d console inputs" % (len(boot.sent), len(self.console_input))]
        if boot.sent and boot.seconds - boot.sent[-1][0] > 8:
            return ["the boot went on %.1f s after the last key" % (boot.seconds - boot.sent[-1][0])]
        return []

    def extra_requests(self):
        """The seed's and PCI's dumps, by name."""
        extra = {}
        if self.seed_table:
            extra.update(EARLIER_SEED_REQUESTS if self.seed_table == "carried" else SEED_REQUESTS)
        if self.pci:
            extra.update(PCI_REQUESTS)
        return extra

    def extra_dumps(self, boot):
        """The dumps of extra_requests by name, wherever requests() put them (None: missing)."""
        requests = self.requests()
        dumps = {}
        for key, request in self.extra_requests().items():
            index = requests.index(request) if request in requests else None
            dumps[key] = boot.report.dumps.get(index)
        return dumps

    def seed_pci_problems(self, boot, found):
        """The seed table (none without a generator) and the PCI functions' Command words, from
        the dumps of extra_requests wherever requests() put them."""
        dumps = self.extra_dumps(boot)
        missing = [key for key, dump in dumps.items() if dump is None]
        if missing:
            return ["the probe dumped no %s" % ", ".join(missing)]
        problems = seed_problems(boot, found, self.seed_table, dumps)
        if self.pci:
            problems += pci_problems(self.pci, {k: dumps[k] for k in PCI_REQUESTS})
        return problems

    def tpm_record_size(self, boot):
        """The TPM log record's byte size, for a case that dumps it."""
        return None

    def kernel_reads(self, boot, found, image):
        """(what, start, length) of everything the kernel reads that was written with the data
        cache on, found as the kernel finds it: through "/chosen" and the configuration tables."""
        dumps = boot.report.dumps
        out = [("the memory map", found.map_start, len(dumps[Q_MAP][1])),
               ("the system table", dumps[Q_SYSTAB][0], SYSTEM_TABLE_SIZE),
               ("the configuration tables", dumps[Q_CONFIG][0], len(dumps[Q_CONFIG][1]))]
        display = uefi_display.DISPLAY_GUID, uefi_display.RECORD_SIZE
        for what, guid, size in (("the processor-state record", CPU_STATE_GUID, CPU_STATE_SIZE),
                                 ("the memory-reservation record", MEMRESERVE_GUID, MEMRESERVE_SIZE),
                                 ("the display record", *display),
                                 ("the seed record", SEED_GUID, None),
                                 ("the TPM log record", TPM_LOG_GUID, self.tpm_record_size(boot))):
            if guid in found.config:
                out.append([what, found.config[guid], size])
        extra = self.extra_dumps(boot)
        for entry in out:
            if entry[0] == "the seed record" and extra.get("seed"):
                entry[2] = 4 + struct.unpack_from("<I", extra["seed"][1])[0]
        if extra.get("earlier"):
            out.append(("the earlier seed's wiped bytes", extra["earlier"][0] + 4, EARLIER_SEED_BYTES))
        props = found.tree.node("/chosen").props
        if "korva,initrd-start" in props and "korva,initrd-end" in props:
            start = fdt_reader.be(props["korva,initrd-start"])
            out.append(("the initrd", start, fdt_reader.be(props["korva,initrd-end"]) - start))
        # What every UEFI hand-over cleans: the new tree, the code run with the data cache off,
        # the kernel.
        s, r = image.sym, boot.report
        out += [("the new device tree", r.int("r2"), found.tree.totalsize),
                ("the code run with the data cache off", WATCH_BASE + s["fixup_and_unpack"],
                 s["startup_uefi_stretch_end"] - s["fixup_and_unpack"]),
                ("the kernel", r.int("addr"), image.unpacked_size)]
        return [tuple(e) for e in out]

    def run(self, ctx):
        image = ImageSpec(self.probe).make(ctx, self.requests())
        boot = self.boot(ctx, image)
        # The dumps are parsed; what a failure shows of the output is the rest.
        boot.semihosting = "\n".join(l for l in boot.semihosting.splitlines()
                                     if not l.startswith(harness.DUMP_PREFIX))
        expect = {"r0": 0, "r1": 0xFFFFFFFF, "dt": "1", "mode": "svc", "hsctlr": "-",
                  "sctlr": field_bits_clear("sctlr", SCTLR_M | SCTLR_C),
                  "addr": holds("0x8000 above a 2 MiB boundary",
                                lambda r: r.int("addr") % (2 * MiB) == KERNEL_RUN_OFFSET),
                  **size_check(image.probe)}
        problems = probe_problems(boot, expect)
        if boot.report is not None:
            addr = boot.report.int("addr")
            lines = [l.format(addr=addr, reserve=addr - KERNEL_RUN_OFFSET + RESERVE_OFFSET)
                     for l in self.lines]
        else:
            lines = self.lines
        problems += console_problems(boot, lines)
        if self.mode_list is not None:
            problems += uefi_display.list_problems(console_text(boot.console), self.mode_list)
        problems += self.input_problems(boot)
        found = examine(boot, problems)
        if found is not None:
            supplied = fdt_reader.parse(self.board_tree(ctx).read_bytes()) if self.tree == "file" else None
            problems += tree_problems(boot, found, self.expected_bootargs(), supplied)
            problems += map_problems(boot, found, self.vamap)
            problems += table_problems(boot, found)
            problems += uefi_display.record_problems(
                self.display, boot, found, lambda start, length, type_: covered(found.map, start, length, type_))
            problems += self.seed_pci_problems(boot, found)
            problems += self.case_problems(boot, found)
            if self.watch_cleans:
                problems += clean_problems(boot.observed, self.kernel_reads(boot, found, image))
        elif self.watch_cleans:
            problems += clean_problems(boot.observed, [])
        return boot, problems


@dataclass
class UefiNoKernelCase(UefiCase):
    """The image started by the firmware, which must not reach the kernel: the firmware refuses
    it, or the stub fails and returns to the UEFI Shell. The console must show `console` (the
    boot is stopped there: a firmware that refused the image waits for good), and the stub's
    lines must be exactly `lines`."""
    console: str = None

    def run(self, ctx):
        image = ImageSpec(self.probe).make(ctx, REQUESTS)
        boot = self.boot(ctx, image, until_console=self.console)
        problems = []
        if boot.report is not None:
            problems.append("the kernel was entered: %s" % boot.report.line)
        if self.console not in console_text(boot.console):
            problems.append("the console never showed %r" % self.console)
        problems += console_problems(boot, self.lines)
        return boot, problems


@dataclass
class SeedTwiceCase:
    """One UEFI case booted twice: each boot passes on its own, and the fresh seed bytes of the
    two differ."""
    name: str
    case: UefiCase

    def run(self, ctx):
        seeds, problems = [], []
        for n in (1, 2):
            sub = replace(ctx, work=ctx.work / ("boot%d" % n))
            sub.work.mkdir(parents=True)
            boot, found = self.case.run(sub)
            problems += ["boot %d: %s" % (n, p) for p in found]
            seeds.append(getattr(boot, "fresh_seed", None))
        if None not in seeds and seeds[0] == seeds[1]:
            problems.append("both boots got the same fresh seed %s" % seeds[0].hex())
        return boot, problems
