#!/usr/bin/python3
"""Makes copies of the built stand-in boot loader with their parameter block filled in: where
to enter the image, r0/r1/r2, the entry status (mode and masks) and up to four memory patterns
to fill first. The layout is that of loader/loader_abi.h.

  loader_image.py LOADER.bin OUT.bin --entry ADDR [--r0 V] [--r1 V] [--r2 V] [--mode svc]
                  [--fill ADDR,LEN,SEED]... [--quiet]
"""

import argparse
import struct
import sys
from pathlib import Path

OFF_PARAMS = 0x20
PARAMS_END = 0xC0
MAGIC = 0x52444C4B
VERSION = 1
MAX_FILLS = 4
FLAG_ANNOUNCE = 0x1
FLAG_MMU = 0x2
FLAG_HYP_MMU = 0x4
FLAG_ALIGN = 0x8
OFF_MMU_TABLE = 0x74
MAX_ARGS = 16
ACTION_ENTER, ACTION_CLEAN, ACTION_HYP_STUB = 0, 1, 2
HYP_MARK = 0x7AB1E5
EXIT_PARAMS = 0x70
EXIT_TRAP = 0x71

MODES = {"usr": 0x10, "fiq": 0x11, "irq": 0x12, "svc": 0x13, "abt": 0x17, "hyp": 0x1A,
         "und": 0x1B, "sys": 0x1F}
PSR_F, PSR_I, PSR_A = 0x40, 0x80, 0x100


def entry_psr(mode, masks="aif"):
    """Entry status for a mode name with the masks named by the letters of `masks`."""
    psr = MODES[mode]
    for letter, bit in (("a", PSR_A), ("i", PSR_I), ("f", PSR_F)):
        if letter in masks:
            psr |= bit
    return psr


def pattern(length, seed):
    """The bytes a fill writes: xorshift32 words from the seed, little-endian."""
    x = seed
    words = []
    for _ in range(length // 4):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        words.append(x)
    return struct.pack("<%dI" % len(words), *words)


def make(base, out, entry, r0=0, r1=0, r2=0, psr=None, fills=(), announce=True, mmu_table=None,
         hyp_mmu_table=None, action=ACTION_ENTER, args=(), alignment_check=False):
    """Writes a loader that enters `entry` with r0, r1, r2 and status `psr` (default SVC with
    A, I, F masked) after writing each fill (address, length, seed); with mmu_table, after
    turning on an identity-mapped MMU (its table at that address) and the caches; with
    hyp_mmu_table, the same for HYP mode (long descriptors); with alignment_check, with
    SCTLR.A set. Another `action` (with its `args`) calls into the image instead of entering
    it (loader_abi.h)."""
    image = bytearray(Path(base).read_bytes())
    if len(fills) > MAX_FILLS:
        raise ValueError("at most %d fills" % MAX_FILLS)
    if len(args) > MAX_ARGS:
        raise ValueError("at most %d arguments" % MAX_ARGS)
    for address, length, seed in fills:
        if (address | length) & 3 or not seed:
            raise ValueError("fill needs word-aligned address and length and a nonzero seed")
    psr = entry_psr("svc") if psr is None else psr
    flags = ((FLAG_ANNOUNCE if announce else 0) | (FLAG_MMU if mmu_table is not None else 0) |
             (FLAG_HYP_MMU if hyp_mmu_table is not None else 0) |
             (FLAG_ALIGN if alignment_check else 0))
    words = [MAGIC, VERSION, entry, r0, r1, r2, psr, flags, len(fills)]
    for f in fills:
        words += list(f)
    words += [0, 0, 0] * (MAX_FILLS - len(fills))
    words += [mmu_table or 0, action, hyp_mmu_table or 0] + list(args)
    block = struct.pack("<%dI" % len(words), *[w & 0xFFFFFFFF for w in words])
    if any(image[OFF_PARAMS:PARAMS_END]):
        raise ValueError("%s: parameter block already filled in" % base)
    image[OFF_PARAMS:OFF_PARAMS + len(block)] = block
    Path(out).write_bytes(image)
    return Path(out)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    num = lambda s: int(s, 0)
    ap.add_argument("base")
    ap.add_argument("out")
    ap.add_argument("--entry", type=num, required=True)
    ap.add_argument("--r0", type=num, default=0)
    ap.add_argument("--r1", type=num, default=0)
    ap.add_argument("--r2", type=num, default=0)
    ap.add_argument("--mode", default="svc", choices=sorted(MODES))
    ap.add_argument("--masks", default="aif", help="letters of the masked exceptions (a, i, f)")
    ap.add_argument("--fill", action="append", default=[],
                    type=lambda s: tuple(int(v, 0) for v in s.split(",")))
    ap.add_argument("--quiet", action="store_true", help="no KORVA-LOADER line")
    a = ap.parse_args(argv)
    make(a.base, a.out, a.entry, a.r0, a.r1, a.r2, entry_psr(a.mode, a.masks), a.fill, not a.quiet)


if __name__ == "__main__":
    main(sys.argv[1:])
