#!/usr/bin/python3
"""Makes probe kernels from the built probe: pads it to a chosen size, patches its request list,
and stamps its size and CRC-32 (the word at 0x0C taken as zero), the values the probe checks
itself against when it runs.

  probe_image.py stamp PROBE.bin
  probe_image.py make PROBE.bin OUT.bin [--size N] [--fill mixed|zero|random|code] [--seed S]
                 [--bad-crc] [--request KIND:ARG,...]...

The header layout and request numbers are those of probe/probe_abi.h.
"""

import argparse
import random
import struct
import sys
import zlib
from dataclasses import dataclass, field
from pathlib import Path

OFF_MAGIC = 0x04
OFF_SIZE = 0x08
OFF_CRC = 0x0C
OFF_VERSION = 0x10
OFF_REQUESTS = 0x20
HEADER_SIZE = 0x100
MAGIC = 0x4252504B
VERSION = 1
SIZE_LIMIT = 0x10000000
STACK_GAP = 0x10000  # stack top above the image's end: memory the probe writes
MAX_REQUESTS = 10

REQ_REGION_CRC = 1
REQ_REGION_EXPECT = 2
REQ_DUMP = 3
REQ_ENTER_SVC = 4
REQ_MPU = 5
REQ_HOLD = 6
MPU_PMSAV5, MPU_PMSAV7 = 1, 2
REQ_UEFI_DUMP = 0x40
REQ_UEFI_CRC = 0x41

UEFI_SELECTORS = {"system-table": 1, "memory-map": 2, "config-tables": 3, "vendor-table": 4,
                  "framebuffer": 5, "sized-table": 6, "tcg2-final-events": 7, "initrd": 8}

BASES = {"abs": 0, "self": 1, "r2": 2}


@dataclass(frozen=True)
class Request:
    """One entry of the probe's request list; its report fields are q<index>.*."""
    kind: int
    args: tuple = ()

    def words(self):
        return [self.kind | len(self.args) << 16, *[a & 0xFFFFFFFF for a in self.args]]


def region_crc(base, offset, length):
    """Report the CRC-32 of [base + offset, +length) as q.crc (base: abs, self or r2)."""
    return Request(REQ_REGION_CRC, (BASES[base], offset, length))


def region_expect(base, offset, length, crc):
    """As region_crc, and the probe fails (q.ok=0) unless the CRC-32 equals crc."""
    return Request(REQ_REGION_EXPECT, (BASES[base], offset, length, crc))


def dump(base, offset, length):
    """Dump the region as KORVA-PROBE-DUMP lines (length 0 with base r2: the whole tree)."""
    return Request(REQ_DUMP, (BASES[base], offset, length))


def enter_svc():
    """Make the semihosting call 0x17 when in user mode; q.cpsr is the CPSR afterwards."""
    return Request(REQ_ENTER_SVC)


def mpu(kind):
    """Report the protection unit's registers (kind MPU_PMSAV5 or MPU_PMSAV7); only on a core
    with a protection unit of that kind, else q.err=core and the probe fails."""
    return Request(REQ_MPU, (kind,))


def hold():
    """Spin after the report instead of exiting (q.hold=1): the host stops the machine."""
    return Request(REQ_HOLD)


def uefi_dump(what, param=0, length=0, offset=None):
    """Dump a region found through the tree at r2 that the UEFI stub built: "system-table"
    (length bytes), "memory-map" (whole), "config-tables" (the whole array), "vendor-table"
    (length bytes of the table whose GUID's first word is param; length 0: a device tree),
    "framebuffer" (up to length bytes from offset into the framebuffer that the display
    record, the table whose GUID's first word is param, describes), "sized-table" (that
    table's first word plus length bytes) or "tcg2-final-events" (that table up to the end of
    its last TCG event)."""
    args = (UEFI_SELECTORS[what], param, length) + (() if offset is None else (offset,))
    return Request(REQ_UEFI_DUMP, args)


def uefi_crc(what, param=0, length=0):
    """Report q.region and the CRC-32 (q.crc) of a region found as for uefi_dump; "initrd" is
    the range that "/chosen" gives the initrd. A region not found fails the probe."""
    return Request(REQ_UEFI_CRC, (UEFI_SELECTORS[what], param, length))


def crc_of(image):
    """The CRC-32 that the probe computes over its image: the CRC word taken as zero."""
    return zlib.crc32(bytes(image[:OFF_CRC]) + b"\0\0\0\0" + bytes(image[OFF_CRC + 4:]))


def check_base(image):
    magic, size, _, version = struct.unpack_from("<IIII", image, OFF_MAGIC)
    if magic != MAGIC or version != VERSION:
        raise ValueError("not a probe kernel of header version %d" % VERSION)
    if size > len(image):
        raise ValueError("probe's size word 0x%x beyond its file (0x%x bytes)" % (size, len(image)))
    return size


def padding(length, fill, seed):
    """Padding bytes: zero, random (seeded), code (compressible ARM-like words, with branch-
    and-link instructions for the branch converter) or mixed (64 KiB runs of random and code
    alternating, so a compressed payload holds both packed and stored stretches)."""
    rng = random.Random(seed)
    if fill == "zero":
        return bytes(length)
    if fill == "random":
        return rng.randbytes(length)
    if fill not in ("code", "mixed"):
        raise ValueError("unknown fill %r" % fill)

    def code_block(n):
        # Words drawn from a small set of instruction shapes, repeated with variations:
        # compresses well but is not a plain run.
        words = []
        for _ in range(n // 4):
            shape = rng.randrange(4)
            if shape == 0:
                words.append(0xEB000000 | rng.randrange(1 << 24))  # bl
            elif shape == 1:
                words.append(0xE5900000 | rng.randrange(16) << 12 | rng.randrange(16) << 16 | rng.randrange(64) * 4)
            elif shape == 2:
                words.append(0xE1A00000 | rng.randrange(16) << 12 | rng.randrange(16))  # mov
            else:
                words.append(0xE3500000 | rng.randrange(256))  # cmp
        return struct.pack("<%dI" % len(words), *words)

    out = bytearray()
    motif = code_block(4096)
    run = 0
    while len(out) < length:
        if fill == "mixed" and run % 2:
            out += rng.randbytes(0x10000)
        else:
            block = bytearray()
            while len(block) < 0x10000:
                piece = bytearray(motif)
                struct.pack_into("<I", piece, rng.randrange(1024) * 4, rng.getrandbits(32))
                block += piece
            out += block
        run += 1
    return bytes(out[:length])


@dataclass
class Probe:
    path: Path
    size: int
    crc: int           # the CRC the probe will compute (what a correct image holds)
    crc_stored: int    # the CRC word in the file (differs with bad_crc)
    requests: list = field(default_factory=list)


def make(base, out, size=None, fill="mixed", seed=1, requests=(), bad_crc=False):
    """Writes a probe kernel of `size` bytes (default: the built size) to `out`."""
    image = bytearray(Path(base).read_bytes())
    linked = check_base(image)
    image = image[:linked]
    size = linked if size is None else size
    if size < linked or size % 4 or size >= SIZE_LIMIT:
        raise ValueError("probe size 0x%x: must be a multiple of 4 in [0x%x, 0x%x)"
                         % (size, linked, SIZE_LIMIT))
    image += padding(size - linked, fill, seed)

    words = [w for r in requests for w in r.words()]
    if len(requests) > MAX_REQUESTS or (len(words) + 1) * 4 > HEADER_SIZE - OFF_REQUESTS:
        raise ValueError("request list too long")
    image[OFF_REQUESTS:HEADER_SIZE] = bytes(HEADER_SIZE - OFF_REQUESTS)
    struct.pack_into("<%dI" % len(words), image, OFF_REQUESTS, *words)
    struct.pack_into("<I", image, OFF_SIZE, size)
    crc = crc_of(image)
    stored = crc ^ 0x00010000 if bad_crc else crc
    struct.pack_into("<I", image, OFF_CRC, stored)
    Path(out).write_bytes(image)
    return Probe(Path(out), size, crc, stored, list(requests))


def parse_request(text):
    kind, _, rest = text.partition(":")
    args = [a for a in rest.split(",") if a]
    table = {"region-crc": region_crc, "region-expect": region_expect, "dump": dump,
             "enter-svc": enter_svc, "uefi-dump": uefi_dump, "hold": hold, "uefi-crc": uefi_crc}
    if kind not in table:
        raise argparse.ArgumentTypeError("unknown request %r" % kind)
    return table[kind](*([args[0]] + [int(a, 0) for a in args[1:]] if args else []))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    st = sub.add_parser("stamp", help="stamp the built probe's CRC in place")
    st.add_argument("probe")
    mk = sub.add_parser("make", help="write a padded probe with requests")
    mk.add_argument("base")
    mk.add_argument("out")
    mk.add_argument("--size", type=lambda s: int(s, 0))
    mk.add_argument("--fill", default="mixed", choices=["mixed", "zero", "random", "code"])
    mk.add_argument("--seed", type=int, default=1)
    mk.add_argument("--bad-crc", action="store_true")
    mk.add_argument("--request", type=parse_request, action="append", default=[])
    a = ap.parse_args(argv)
    if a.command == "stamp":
        p = make(a.probe, a.probe, fill="zero")
    else:
        p = make(a.base, a.out, a.size, a.fill, a.seed, a.request, a.bad_crc)
    print("%s: size 0x%x crc 0x%08x" % (p.path, p.size, p.crc_stored))


if __name__ == "__main__":
    main(sys.argv[1:])
