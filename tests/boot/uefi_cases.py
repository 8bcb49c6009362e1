"""The UEFI road's boot cases under the packaged firmware; cases.py adds them to its table.

What this firmware cannot give is covered by the host tests against the fake firmware: a
stale map key at ExitBootServices (after the PCI shutdown the key may be stale here too, but
nothing may be printed once the first ExitBootServices has been called), a refused
SetVirtualAddressMap, entry in HYP mode (the firmware hangs with virtualization=on before it
starts anything), failing allocations, a failing generator.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from kinds import MiB, ProbeSpec  # noqa: E402
from tpm_kinds import TpmUefiCase  # noqa: E402
from uefi_kinds import INFO_LINES, SeedTwiceCase, UefiCase, UefiNoKernelCase  # noqa: E402
from uefi_display import KEY_PROMPT, RAMFB_LIST, RAMFB_MODES, Display  # noqa: E402
from initrd_kinds import InitrdCase  # noqa: E402

# 1,099 bytes of load options: the stub keeps the words before the last blank that leaves it
# under 1,024 bytes (the firmware's own tree carries the whole text; the stub replaces it).
LONG_WORDS = ["w%03d-%s" % (i, "x" * 14) for i in range(55)]   # 20 bytes each with the blank
LONG = " ".join(LONG_WORDS)
LONG_CUT = " ".join(LONG_WORDS[:51])                             # 1,019 bytes

RAMFB = ["-device", "ramfb"]
AFTER_MODE_CHANGE = 40   # the band of rows holding the console's lines after a mode change
VIRTIO_GPU = ["-device", "virtio-gpu-pci"]
# The stub's lines when the tree comes from "dtb=" files.
FILE_TREE_LINES = INFO_LINES[:2] + ["Using DTB from command line"] + INFO_LINES[3:]

# Under the debugger, the hand-over's cleans (watch_cleans) on four cases that between them
# publish every record: the display record (ramfb), the TPM log, the seed with an earlier
# stage's wiped bytes, the initrd; each also the map, the processor-state and memory-
# reservation records, the system table and its array.
UEFI_CASES = [
    # -kernel: the firmware starts the image with the -append text as its load options.
    UefiCase("uefi-kernel-append", road="kernel", options="console=ttyAMA0 hello"),
    UefiCase("uefi-kernel-no-append", road="kernel", options=None),
    # 128 MiB: the firmware's allocations, the new tree and the maps close above the kernel's
    # 32 MiB; a 1 MiB probe fills more of it.
    UefiCase("uefi-kernel-128m-1m-probe", road="kernel", options="console=ttyAMA0", memory="128M",
             probe=ProbeSpec(size=MiB, fill="mixed", seed=11)),
    # A kernel of 31 MiB (with the probe's stack above it, close to the reservation's end):
    # unpacked without touching the tree, the maps or the firmware's tables.
    UefiCase("uefi-kernel-128m-31m-probe", road="kernel", options="console=ttyAMA0", memory="128M",
             probe=ProbeSpec(size=31 * MiB, fill="zero"), timeout=180),
    UefiCase("uefi-kernel-empty-append", road="kernel", options=""),
    UefiCase("uefi-kernel-quiet", road="kernel", options="quiet", lines=INFO_LINES[:1]),
    # efi=debug adds the placement's debug line, whose addresses are the probe's own.
    UefiCase("uefi-kernel-efi-debug-placement-line", road="kernel", options="efi=debug",
             lines=INFO_LINES[:2] + ["DEBUG: image addr == 0x{addr:x}, reserve_addr == 0x{reserve:x}"]
             + INFO_LINES[2:]),
    # No virtual map: every runtime region keeps its physical address, and the firmware's
    # pointers stay physical.
    UefiCase("uefi-kernel-efi-novamap", road="kernel", options="efi=novamap console=ttyAMA0",
             vamap=False),
    UefiCase("uefi-kernel-long-options-cut-at-a-blank", road="kernel", options=LONG,
             bootargs=LONG_CUT,
             lines=INFO_LINES[:1] + ["ERROR: Command line is too long: truncated to %d bytes" % len(LONG_CUT)]
             + INFO_LINES[1:]),
    # A graphics output present: the record describes ramfb's current mode, and QEMU's screen
    # shows what the framebuffer it names holds.
    UefiCase("uefi-kernel-graphics-output-present", road="kernel", options="console=ttyAMA0",
             devices=RAMFB, display=Display(800, 600)),
    # The mode list on the serial console; a key typed after its last line lets the boot go on
    # at once, in the mode it had.
    UefiCase("uefi-kernel-ramfb-video-list-key", road="kernel",
             options="console=ttyAMA0 video=efifb:list", devices=RAMFB, display=Display(800, 600),
             mode_list=RAMFB_LIST, console_input=[(KEY_PROMPT, b" ")]),
    # A mode number, a resolution (with its pixel format) and "auto" (the largest area), each
    # set before the record is filled; the last of several "video" words wins.
    UefiCase("uefi-kernel-ramfb-video-mode-number", road="kernel",
             options="console=ttyAMA0 video=efifb:mode=2", devices=RAMFB,
             display=Display(1024, 768, band_row=AFTER_MODE_CHANGE)),
    UefiCase("uefi-kernel-ramfb-video-resolution", road="kernel",
             options="video=efifb:auto console=ttyAMA0 video=efifb:640x480-bgr", devices=RAMFB,
             display=Display(640, 480, band_row=AFTER_MODE_CHANGE)),
    UefiCase("uefi-kernel-ramfb-video-auto", road="kernel", options="console=ttyAMA0 video=efifb:auto",
             devices=RAMFB,
             display=Display(*max(RAMFB_MODES, key=lambda m: m[0] * m[1]), band_row=AFTER_MODE_CHANGE)),
    # No mode matches: the error line, and the record describes the mode kept.
    UefiCase("uefi-kernel-ramfb-video-no-match", road="kernel",
             options="console=ttyAMA0 video=efifb:1024x768-rgb", devices=RAMFB,
             display=Display(800, 600, screen=False),
             lines=INFO_LINES[:2] + ["ERROR: Couldn't find requested mode"] + INFO_LINES[2:]),
    # Only Blt-only outputs (virtio-gpu): nothing is chosen, no list is printed, no record
    # stays published, and the boot goes on. Beside ramfb, ramfb is described.
    UefiCase("uefi-kernel-virtio-gpu-blt-only-no-record", road="kernel",
             options="console=ttyAMA0 video=efifb:list", devices=VIRTIO_GPU),
    UefiCase("uefi-kernel-ramfb-beside-virtio-gpu", road="kernel", options="console=ttyAMA0",
             devices=VIRTIO_GPU + RAMFB, display=Display(800, 600, screen=False), watch_cleans=True),

    # swtpm behind tpm-tis-device: the stub's copy of the TPM event log (TCG 2 format) and the
    # final-events table's later events replay to the PCRs the TPM holds after the boot.
    TpmUefiCase("uefi-kernel-tpm-event-log-replays-to-the-pcrs", road="kernel",
                options="console=ttyAMA0", watch_cleans=True),
    TpmUefiCase("uefi-kernel-no-tpm-no-log-table", road="kernel", options="console=ttyAMA0",
                tpm=False),

    # A random number generator (every case without one checks that no seed table appears):
    # the seed table of 32 fresh bytes, different on the next boot.
    SeedTwiceCase("uefi-kernel-rng-device-seed-differs-between-boots",
                  UefiCase("", road="kernel", options="console=ttyAMA0", seed_table="fresh",
                           devices=["-device", "virtio-rng-device"])),
    UefiCase("uefi-kernel-rng-pci-seed-table", road="kernel", options="console=ttyAMA0",
             seed_table="fresh", devices=["-device", "virtio-rng-pci"]),

    # The firmware's own boot of the removable-media path: no load options, no "bootargs".
    UefiCase("uefi-fat-bootarm-efi", road="fat"),

    # The UEFI Shell runs startup.nsh after its countdown; the load options begin with the
    # command's name and keep the quotes as typed.
    UefiCase("uefi-shell-startup-nsh", road="shell",
             options='console=ttyAMA0 from-shell "a b" efi=novamap', vamap=False, timeout=120),
    # A UCS-2 script: the only road on which the firmware passes characters beyond ASCII
    # (-append text reaches it byte by byte); U+00E9, U+20AC and a surrogate pair arrive as
    # their 2-, 3- and 4-byte UTF-8 forms.
    UefiCase("uefi-shell-unicode-load-options", road="shell", unicode_script=True,
             options="console=ttyAMA0 name=\u00e9\u20ac\U0001F600 end", timeout=120),
    # An earlier boot stage's seed (seed_app, run by the shell first): carried behind the fresh
    # bytes, its own record wiped and freed.
    UefiCase("uefi-shell-earlier-seed-carried-and-wiped", road="shell", apps=["seed_app"],
             options="console=ttyAMA0", seed_table="carried", devices=["-device", "virtio-rng-device"],
             timeout=120, watch_cleans=True),
    # PCI DMA: on the Shell road the firmware has bus mastering on behind the root ports (on
    # the -kernel road it leaves those devices off, so nothing would change there).
    UefiCase("uefi-shell-pci-disable-early-dma", road="shell",
             options="console=ttyAMA0 efi=disable_early_pci_dma", pci="stopped", timeout=120),
    UefiCase("uefi-shell-pci-left-alone-without-the-option", road="shell",
             options="console=ttyAMA0", pci="untouched", timeout=120),

    # An initrd offered by the firmware: for -initrd, and after the Shell's own initrd command.
    InitrdCase("uefi-kernel-initrd", road="kernel", options="console=ttyAMA0",
               initrd_size=4 * MiB + 123, seed=21, watch_cleans=True),
    # With 1 GiB the firmware's allocations go to the top of RAM; the initrd stays at or below
    # the kernel's 4 MiB unit + 512 MiB.
    InitrdCase("uefi-kernel-initrd-1g-below-its-limit", road="kernel", options="console=ttyAMA0",
               memory="1G", initrd_size=3 * MiB + 1, seed=22),
    InitrdCase("uefi-kernel-initrd-noinitrd", road="kernel", options="console=ttyAMA0 noinitrd",
               initrd_size=2 * MiB, seed=23),
    # An empty file: the firmware installs no vendor path for it, so the stub finds none.
    InitrdCase("uefi-kernel-initrd-empty", road="kernel", options="console=ttyAMA0", initrd_size=0),
    InitrdCase("uefi-shell-initrd-command", road="shell", options="console=ttyAMA0",
               initrd_size=3 * MiB + 4095, seed=24, timeout=120),
    # The Shell refuses to open an empty file ("initrd: Cannot open file"): none is offered.
    InitrdCase("uefi-shell-initrd-empty", road="shell", options="console=ttyAMA0", initrd_size=0,
               timeout=120),

    # "dtb=" files while Secure Boot is off (the shipped variable store: setup mode, no keys):
    # read from the image's volume, here the board's tree cut in two files named with both
    # separators; the kernel gets it back whole with the stub's "/chosen".
    UefiCase("uefi-shell-dtb-two-files", road="shell", variables="shipped",
             options="dtb=\\trees/a.part dtb=/trees\\b.part console=ttyAMA0", tree="file",
             tree_files=("trees/a.part", "trees/b.part"), lines=FILE_TREE_LINES, timeout=120),
    # A file that is not there ends the boot: the image returns EFI_NOT_FOUND to the shell.
    UefiNoKernelCase("uefi-shell-dtb-missing-file-returns-to-the-shell", road="shell",
                     variables="shipped", options="dtb=\\trees/missing.dtb console=ttyAMA0",
                     tree_files=("trees/a.dtb",),
                     script_after=("echo KORVA-RETURNED %lasterror%", "reset -s"),
                     lines=INFO_LINES[:2] + ["ERROR: Failed to open file: trees\\missing.dtb",
                                             "ERROR: Failed to load device tree!"],
                     console="KORVA-RETURNED 0x8000000E", timeout=120),
    # On the -kernel road the image's volume is the firmware's loader file system, whose
    # "initrd" is the -initrd file. "noinitrd": the file is a tree here, not an initrd.
    UefiCase("uefi-kernel-dtb-initrd-file-in-setup-mode", road="kernel", variables="shipped",
             options="dtb=initrd noinitrd console=ttyAMA0", tree="file", tree_initrd=True,
             lines=FILE_TREE_LINES),

    # Secure Boot on: keys of our own enrolled, the image signed with db. "dtb=" is refused,
    # and the kernel gets the firmware's tree.
    UefiCase("uefi-secure-boot-ignores-dtb", road="kernel", variables="enrolled",
             options="dtb=initrd noinitrd console=ttyAMA0", tree_initrd=True,
             lines=INFO_LINES[:2] + ["UEFI Secure Boot is enabled.", "ERROR: Ignoring DTB from command line."]
             + INFO_LINES[2:]),
    # quiet hides the information lines from the option parsing on (the processor line comes
    # before it); an error line still shows ("dtb=" refused also inside a longer word).
    UefiCase("uefi-secure-boot-quiet-shows-errors-only", road="kernel", variables="enrolled",
             options="console=ttyAMA0 quiet xdtb=board.dtb",
             lines=INFO_LINES[:1] + ["ERROR: Ignoring DTB from command line."]),
    # An unsigned image is refused; nothing of the stub runs. (The firmware names no image
    # it refused on this road; it then has nothing left to boot.)
    UefiNoKernelCase("uefi-secure-boot-unsigned-image-refused", road="kernel", variables="enrolled",
                     signed=False, options="console=ttyAMA0", lines=[],
                     console="No bootable option or device was found."),
]
