"""Boot cases of the UEFI road with an initrd: the firmware offers it on the initrd's vendor
media device path, for `-initrd FILE` on the -kernel road and after the UEFI Shell's own
`initrd FILE` command. Besides the checks of every UEFI case:

- loaded: "/chosen" names the initrd with "korva,initrd-start" and "korva,initrd-end" (64-bit
  values, upper word 0); the probe's CRC-32 of that range equals the file's; the range starts
  on a page, lies in EfiLoaderData pages of the firmware's map, ends at or below the initrd's
  highest address (the kernel's 4 MiB unit + 512 MiB), and meets neither the kernel's
  reservation, nor the tree's 2 MiB, nor the memory map; the console shows the stub's line;
- not loaded ("noinitrd", or a file of 0 bytes, for which this firmware installs no vendor
  path at all): no initrd property in "/chosen" and no initrd line, without any error line.

On the -kernel road the firmware adds " initrd=initrd" to the load options when it offers a
file: the case's "bootargs" say so.
"""

import random
import shutil
import sys
import zlib
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fdt_reader  # noqa: E402
import probe_image  # noqa: E402
from uefi_kinds import (EFI_LOADER_DATA, INFO_LINES, KERNEL_RUN_OFFSET, NEW_TREE_SIZE, PAGE,  # noqa: E402
                        Q_MAP, REQUESTS, RESERVATION_SIZE, RESERVE_OFFSET, UefiCase, covered)

INITRD_WINDOW = 0x20000000     # above the kernel's 4 MiB unit
LOADED_LINE = "Loaded initrd from KORVA_EFI_INITRD_MEDIA_GUID device path"
Q_INITRD = len(REQUESTS)
INITRD_PROPS = ("korva,initrd-start", "korva,initrd-end")


def initrd_limit(kernel_addr):
    """The highest address an initrd may reach for a kernel at kernel_addr (saturating)."""
    unit = kernel_addr & ~0x3FFFFF
    return 0xFFFFFFFF if unit > 0xFFFFFFFF - INITRD_WINDOW else unit + INITRD_WINDOW


def overlaps(a, a_len, b, b_len):
    return a < b + b_len and b < a + a_len


@dataclass
class InitrdCase(UefiCase):
    """A UefiCase (road "kernel" or "shell") whose firmware offers an initrd of `initrd_size`
    random bytes (seeded). It is expected in "/chosen" unless it is empty or the load options
    say "noinitrd"."""
    initrd_size: int = 0
    seed: int = 1
    lines: list = field(default=None)

    FILE = "initrd.img"

    def __post_init__(self):
        if self.road not in ("kernel", "shell"):
            raise ValueError("an initrd reaches the firmware through -initrd or the Shell only")
        if self.lines is None:
            self.lines = (INFO_LINES[:3] + [LOADED_LINE] + INFO_LINES[3:] if self.loaded
                          else list(INFO_LINES))

    @property
    def loaded(self):
        return self.initrd_size > 0 and "noinitrd" not in (self.options or "").split()

    def contents(self):
        return random.Random(self.seed).randbytes(self.initrd_size)

    def initrd_file(self, ctx):
        path = ctx.work / self.FILE
        if not path.exists():
            path.write_bytes(self.contents())
        return path

    def initrd_file_offered(self):
        return self.road == "kernel" and self.initrd_size > 0

    def requests(self):
        return REQUESTS + ([probe_image.uefi_crc("initrd")] if self.loaded else [])

    def shell_prelude(self, ctx, esp):
        shutil.copy(self.initrd_file(ctx), esp / self.FILE)
        return "initrd %s\n" % self.FILE

    def case_problems(self, boot, found):
        props = found.tree.node("/chosen").props
        present = [p for p in INITRD_PROPS if p in props]
        if not self.loaded:
            return ["%s written, but no initrd was to be loaded" % present] if present else []
        if len(present) != 2:
            return ["/chosen holds %s of the initrd's two properties" % present]
        values = [props[p] for p in INITRD_PROPS]
        if any(len(v) != 8 or v[:4] != bytes(4) for v in values):
            return ["the initrd's properties are %r, not 64-bit values with their upper word 0" % values]
        start, end = (fdt_reader.be(v) for v in values)

        problems = []
        r = boot.report
        if end - start != self.initrd_size:
            problems.append("the initrd's range [0x%x, 0x%x) holds %d bytes, the file %d"
                            % (start, end, end - start, self.initrd_size))
        if r.get("q%d.region" % Q_INITRD) != "0x%08x,0x%08x" % (start, end - start):
            problems.append("the probe read the initrd at %s, not at 0x%x" % (r.get("q%d.region" % Q_INITRD), start))
        crc = zlib.crc32(self.contents())
        if r.get("q%d.crc" % Q_INITRD) != "0x%08x" % crc:
            problems.append("the initrd's CRC-32 is %s, the file's 0x%08x" % (r.get("q%d.crc" % Q_INITRD), crc))

        pages = (end - start + PAGE - 1) // PAGE * PAGE
        if start % PAGE or not covered(found.map, start, pages, EFI_LOADER_DATA):
            problems.append("the initrd's pages at 0x%x are not EfiLoaderData pages" % start)
        kernel = r.int("addr")
        limit = initrd_limit(kernel)
        if start + pages - 1 > limit:
            problems.append("the initrd's pages end at 0x%x, beyond its highest address 0x%x"
                            % (start + pages, limit))
        base = kernel - KERNEL_RUN_OFFSET
        for what, at, length in (("the kernel's reservation", base + RESERVE_OFFSET, RESERVATION_SIZE),
                                 ("the tree", r.int("r2"), NEW_TREE_SIZE),
                                 ("the memory map", found.map_start, len(r.dumps[Q_MAP][1]))):
            if overlaps(start, pages, at, length):
                problems.append("the initrd [0x%x, +0x%x) meets %s [0x%x, +0x%x)"
                                % (start, pages, what, at, length))
        return problems
