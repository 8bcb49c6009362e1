"""The display record of the UEFI road under the packaged firmware: what the probe dumps of the
record and of the framebuffer it describes, checked against the mode that QEMU's output offers
and against QEMU's own screen.

QEMU's outputs under this firmware (measured):
- `-device ramfb`: three modes, 640x480, 800x600 (current at the start) and 1024x768, each
  PixelBlueGreenRedReserved8BitPerColor with as many pixels per scan line as the width; the
  framebuffer (room for the largest mode) stays where it is when the mode changes. The
  firmware's console splitter offers a second graphics output that mirrors it, without the
  console-out device.
- `-device virtio-gpu-pci`: two outputs (the device's, on the console-out device, and the
  splitter's), 37 modes from 640x480 to 8192x4320, all PixelBltOnly: no framebuffer.

A case with a record dumps it (request q7); one that looks at the screen also dumps a band of
framebuffer rows through the middle of the screen (q8) and holds after its report (q9), so that
QEMU's screen is saved (QMP screendump) before the machine is stopped; each pixel of the band
is then read through the record's colour fields and compared with the screen.
"""

import re
import struct
import sys
import uuid
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import probe_image  # noqa: E402

DISPLAY_GUID = uuid.UUID("E03FC20A-85DC-406E-B90E-4AB502371D95").bytes_le
RECORD_SIZE = 64
EFI_RUNTIME_SERVICES_DATA = 6
PAGE = 4096

# The firmware's ramfb modes, all PixelBlueGreenRedReserved8BitPerColor.
RAMFB_MODES = [(640, 480), (800, 600), (1024, 768)]
RAMFB_CURRENT = 1
PIXEL_BGR = 1
BAND_ROWS = 32

# The mode list for the ramfb output, as "video=efifb:list" prints it, up to the key prompt.
RAMFB_LIST = (["Available graphics modes are 0-%d" % (len(RAMFB_MODES) - 1),
               "  * = current mode", "  - = unusable mode"]
              + ["Mode %3u %c : Resolution %ux%u-bgr" % (i, "*" if i == RAMFB_CURRENT else " ", w, h)
                 for i, (w, h) in enumerate(RAMFB_MODES)]
              + ["", "Press any key to continue (or wait 10 seconds)"])
KEY_PROMPT = RAMFB_LIST[-1]

Q_DISPLAY, Q_BAND, Q_HOLD = 7, 8, 9


def guid_word(guid):
    return struct.unpack_from("<I", guid)[0]


@dataclass
class Display:
    """What the display record must describe: the final mode of the ramfb output, in
    PixelBlueGreenRedReserved8BitPerColor with `width` pixels per scan line. With `screen`,
    the framebuffer it names is compared with what QEMU shows, over BAND_ROWS rows from
    `band_row`: by default the middle of the screen, where the firmware's logo stays while the
    mode does; after a mode change the screen is cleared and only the console's later lines
    (from about row 46) show."""
    width: int
    height: int
    screen: bool = True
    band_row: int = None

    def requests(self):
        reqs = [probe_image.uefi_dump("vendor-table", guid_word(DISPLAY_GUID), RECORD_SIZE)]
        if self.screen:
            scanline = self.width * 4
            first = self.height // 2 - BAND_ROWS // 2 if self.band_row is None else self.band_row
            reqs += [probe_image.uefi_dump("framebuffer", guid_word(DISPLAY_GUID),
                                           BAND_ROWS * scanline, first * scanline),
                     probe_image.hold()]
        return reqs

    def expected_record(self, framebuffer):
        """The record's 64 bytes for this mode and the framebuffer's address."""
        scanline = self.width * 4 & 0xFFFF
        rec = bytearray(RECORD_SIZE)
        rec[0x0F] = 0x70
        struct.pack_into("<HHHII", rec, 0x12, self.width, self.height, 32,
                         framebuffer & 0xFFFFFFFF, scanline * self.height)
        struct.pack_into("<H", rec, 0x24, scanline)
        rec[0x26:0x2E] = bytes([8, 16, 8, 8, 8, 0, 8, 24])   # red, green, blue, reserved
        struct.pack_into("<H", rec, 0x32, 1)
        struct.pack_into("<II", rec, 0x36, 1 | (2 if framebuffer >> 32 else 0), framebuffer >> 32)
        return bytes(rec)


def read_ppm(path):
    """(width, height, RGB bytes) of a binary PPM with 8-bit samples."""
    data = Path(path).read_bytes()
    fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if fields is None or int(fields.group(3)) != 255:
        raise ValueError("not an 8-bit binary PPM")
    return int(fields.group(1)), int(fields.group(2)), data[fields.end():]


def field_value(pixel, bits, shift):
    return pixel >> shift & ((1 << bits) - 1)


def screen_problems(boot, record):
    """The band of framebuffer rows that the probe dumped, read through the record, against
    QEMU's screen of the same moment."""
    if boot.screen is None:
        return ["no screendump was taken"]
    width, height, rgb = read_ppm(boot.screen)
    w, h, _, _, _, _, scanline = struct.unpack_from("<HHHIIIH", record, 0x12)
    red_bits, red_shift, green_bits, green_shift, blue_bits, blue_shift = record[0x26:0x2C]
    if (width, height) != (w, h):
        return ["QEMU shows %dx%d, the record says %dx%d" % (width, height, w, h)]
    start, band = boot.report.dumps[Q_BAND]
    framebuffer = struct.unpack_from("<I", record, 0x18)[0]
    first_row, rest = divmod(start - framebuffer, scanline)
    if rest or len(band) % scanline:
        return ["the band at 0x%x (%d bytes) is not made of whole rows" % (start, len(band))]
    problems, lit = [], set()
    for row in range(len(band) // scanline):
        for x in range(w):
            pixel = struct.unpack_from("<I", band, row * scanline + x * 4)[0]
            ours = (field_value(pixel, red_bits, red_shift), field_value(pixel, green_bits, green_shift),
                    field_value(pixel, blue_bits, blue_shift))
            at = ((first_row + row) * width + x) * 3
            shown = tuple(rgb[at:at + 3])
            lit.add(shown)
            if ours != shown and len(problems) < 5:
                problems.append("pixel (%d, %d): the framebuffer holds %s, QEMU shows %s"
                                % (x, first_row + row, ours, shown))
    if len(lit) < 2:
        problems.append("the band shows a single colour %s: nothing to compare" % lit)
    return problems


def record_problems(display, boot, found, map_covered):
    """The record against the mode and the memory map; map_covered(start, length, type) tells
    whether descriptors of a type cover a range, and None as the type means any but free."""
    problems = []
    address = found.config.get(DISPLAY_GUID)
    if display is None:
        if address is not None:
            problems.append("a display record is published at 0x%x" % address)
        return problems
    if address is None:
        return ["no display record among the configuration tables"]
    if Q_DISPLAY not in boot.report.dumps or (display.screen and Q_BAND not in boot.report.dumps):
        return ["the probe dumped no display record or framebuffer band"]
    start, record = boot.report.dumps[Q_DISPLAY]
    if start != address:
        problems.append("the record was dumped from 0x%x, not 0x%x" % (start, address))
    if not map_covered(address, RECORD_SIZE, EFI_RUNTIME_SERVICES_DATA):
        problems.append("the record at 0x%x is not in EfiRuntimeServicesData" % address)
    framebuffer = struct.unpack_from("<I", record, 0x18)[0] | struct.unpack_from("<I", record, 0x3A)[0] << 32
    want = display.expected_record(framebuffer)
    if record != want:
        problems.append("the record is %s, expected %s" % (record.hex(), want.hex()))
    bytes_ = struct.unpack_from("<I", record, 0x1C)[0]
    if framebuffer == 0 or framebuffer % PAGE or not map_covered(framebuffer, bytes_, None):
        problems.append("the framebuffer [0x%x, +0x%x) is not memory the firmware keeps"
                        % (framebuffer, bytes_))
    if display.screen and not problems:
        problems += screen_problems(boot, record)
    return problems


def list_problems(text, lines):
    """The mode list's lines right after the entry's "Booting" line in the serial console's
    text (without its escape sequences and carriage returns)."""
    anchor = "EFI stub: Booting Korva Kernel...\n"
    at = text.find(anchor)
    if at < 0:
        return ["no \"Booting\" line on the console"]
    got = text[at + len(anchor):].split("\n")[:len(lines)]
    if got != lines:
        return ["the console shows %r after the Booting line, expected the mode list %r" % (got, lines)]
    return []
