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
import subprocess
import fnmatch
import shutil
import sys
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from kinds import *  # noqa: E402,F401,F403
from image_kinds import *  # noqa: E402,F401,F403

HERE = Path(__file__).resolve().parent
TOP = HERE.parent.parent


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


# --- the boot image on the boot-loader road ------------------------------------------------------

def xz_payload(*options, cut=None):
    """A payload made by the xz tool with other options (or cut to a fraction of its size)."""
    def make(ctx, probe):
        data = subprocess.run(["xz", "--format=xz", *options, "--stdout", str(probe.path)],
                              check=True, capture_output=True).stdout
        if cut is not None:
            data = data[:int(len(data) * cut)]
        out = ctx.work / "payload.xz"
        out.write_bytes(data)
        return out
    return make


def flip_payload_byte(data, image):
    start, end = image.sym["payload_start"], image.sym["unpacked_size_word"]
    data[(start + end) // 2] ^= 0x10


BUILD = dict(fill="code")
# virt through the stand-in loader: a tree that puts RAM start at 0x44000000 (the guess of an
# image below 0x48000000 is 0x40000000, outside it), so the kernel goes to 0x44008000.
LOADED = dict(machine="virt", cpu="cortex-a15", memory="256M", loader_addr=0x41000000,
              tree_addr=0x4F000000)
RAM_44 = memory_tree([memory_node("memory@44000000", "reg = <0x44000000 0x0c000000>;")])
K44 = 0x44008000
HYP_LOADED = dict(LOADED, machine="virt,virtualization=on")
# virt with 1 GiB, a tree that says RAM is the first 256 MiB of it, so the kernel goes to its
# start and the image (loaded higher) runs outside the cached window.
FAR = dict(machine="virt", cpu="cortex-a15", memory="1G", loader_addr=0x41000000,
           tree_addr=0x4F000000, kernel=0x40008000,
           tree=memory_tree([memory_node("memory@40000000", "reg = <0x40000000 0x10000000>;")]))


def below_kernel_by(distance):
    """A load address `distance(image)` bytes below the kernel at K44."""
    return lambda image: K44 - distance(image)


# The loader's tree and initrd around the self-move: the image at 0x44010000 above a kernel
# (a 256 KiB probe) at K44 that overlaps it. The probe's stack lies 64 KiB above its end, above
# a 32 KiB initrd just past the kernel.
BOOT_DATA = dict({k: v for k, v in LOADED.items() if k != "tree_addr"}, tree=RAM_44, kernel=K44,
                 load=0x44010000, check_tree=True,
                 image=ImageSpec(ProbeSpec(size=256 * 1024, fill="mixed")))
INITRD = 0x8000
kernel_end = lambda image: K44 + image.unpacked_size
copy_dest = lambda image: image.move(0x44010000, K44)[0]
copy_end = lambda image: sum(image.move(0x44010000, K44))

stack_top = lambda image: image.sym["startup_stack_top"]
fixup = lambda image: image.sym["fixup_and_unpack"]
threshold = lambda image: image.sym["zero_data_end"] + EARLY_CACHE_SLACK
size = lambda image: image.unpacked_size

ATAGS = b"".join(w.to_bytes(4, "little") for w in (5, 0x54410001, 0, 0x1000, 0, 4, 0x54410002,
                                                   0x10000000, 0x40000000, 0, 0))

IMAGE_CASES = [
    # -kernel: the image at RAM start + 0x10000, the kernel's place 0x8000 below and, for
    # all but the smallest probe, overlapping it: exactly one self-move.
    ImageKernelCase("image-virt-a15-small-probe-no-move", **VIRT,
                    expect={"r1": 0xFFFFFFFF, "r2": 0x48000000, "dt": "1", "mode": "svc",
                            "cpsr": SVC_MASKED, "sctlr": MMU_DCACHE_OFF}),
    *[ImageKernelCase("image-virt-a15-probe-%s" % label, **VIRT,
                      image=ImageSpec(ProbeSpec(size=n, fill=fill, seed=5)),
                      expect={"r1": 0xFFFFFFFF, "r2": 0x48000000, "dt": "1", "mode": "svc",
                              "sctlr": MMU_DCACHE_OFF})
      for label, n, fill in (("64k-mixed", 64 * 1024, "mixed"), ("1m-random", MiB, "random"),
                             ("8m-code", 8 * MiB, "code"), ("32m-code", 32 * MiB, "code"))],
    # Entered in HYP, and moved: the stub's vector base follows the copy, the kernel is entered
    # in HYP through hyp_exit_vectors offset 0x14.
    ImageKernelCase("image-virt-hyp", machine="virt,virtualization=on", cpu="cortex-a15",
                    memory="256M", image=ImageSpec(ProbeSpec(size=MiB, fill="mixed")), hyp=True,
                    expect={"mode": "hyp", "r1": 0xFFFFFFFF, "r2": 0x48000000,
                            "hsctlr": field_bits_clear("hsctlr", SCTLR_M | SCTLR_C)}),
    # Also the arm926 row of the per-core table below.
    ImageKernelCase("image-versatilepb-arm926-atags", machine="versatilepb", cpu="arm926",
                    tree=False, expect={"r1": 0x183, "r2": 0x100, "dt": "0", "mode": "svc"}),
    ImageKernelCase("image-vexpress-a9-atags", machine="vexpress-a9", tree=False,
                    expect={"r1": 0x8E0, "r2": 0x60000100, "dt": "0"}),
    ImageKernelCase("image-vexpress-a9-dtb", machine="vexpress-a9", memory="128M",
                    dtb=TEST_TREE % (0x60000000, 128 * MiB),
                    expect={"r1": 0x8E0, "r2": 0x64000000, "dt": "1"}),

    # Placement edges: the image put where each rule flips.
    ImageLoaderCase("image-edge-kernel-at-stack-top-plus-0x14000-no-move", **LOADED,
                    tree=RAM_44, kernel=K44, deferred=True,
                    load=below_kernel_by(lambda i: stack_top(i) + 0x14000)),
    ImageLoaderCase("image-edge-kernel-4-below-stack-top-plus-0x14000-moves", **LOADED,
                    tree=RAM_44, kernel=K44,
                    load=below_kernel_by(lambda i: stack_top(i) + 0x14000 - 4)),
    ImageLoaderCase("image-edge-kernel-ends-at-fixup-no-move", **LOADED, tree=RAM_44,
                    kernel=K44, deferred=False, load=lambda i: K44 + size(i) - fixup(i)),
    ImageLoaderCase("image-edge-kernel-ends-4-past-fixup-moves", **LOADED, tree=RAM_44,
                    kernel=K44, load=lambda i: K44 + size(i) - fixup(i) - 4),
    ImageLoaderCase("image-edge-kernel-inside-heap-window-moves", **LOADED, tree=RAM_44,
                    kernel=K44, load=below_kernel_by(lambda i: stack_top(i) + 0x8000)),
    ImageLoaderCase("image-edge-kernel-inside-image-moves", **LOADED, tree=RAM_44, kernel=K44,
                    image=ImageSpec(ProbeSpec(size=256 * 1024, fill="mixed")),
                    load=below_kernel_by(lambda i: fixup(i) // 2)),
    # The early cache decision: at the threshold the caches go on at entry; 4 bytes below it
    # (the image must stay word aligned) they wait until after the fix-up.
    ImageLoaderCase("image-early-caches-kernel-at-threshold", **LOADED, tree=RAM_44, kernel=K44,
                    deferred=False, load=below_kernel_by(threshold)),
    ImageLoaderCase("image-early-caches-kernel-4-below-threshold-deferred", **LOADED,
                    tree=RAM_44, kernel=K44, deferred=True,
                    load=below_kernel_by(lambda i: threshold(i) - 4)),
    # At its link address (run_delta 0): the global offset table unchanged, the zero data
    # still cleared.
    ImageLoaderCase("image-at-link-address", machine="none", cpu="cortex-a8", memory="256M",
                    loader_addr=0x800000, load=0, kernel=0x01008000, tree_addr=0x4000000,
                    tree=memory_tree([memory_node("memory@1000000", "reg = <0x01000000 0x0f000000>;")])),

    # RAM start from the device tree: the image at 0x42000000 guesses 0x40000000.
    *[ImageLoaderCase("image-ram-start-%s" % label, **LOADED, load=0x42000000, kernel=k, tree=t)
      for label, k, t in (
          ("cells-1-1", 0x44008000, RAM_44),
          ("cells-2-2-rounded-up", 0x44208000, memory_tree(
              [memory_node("memory@44100000", "reg = <0x0 0x44100000 0x0 0x08000000>;")], ac=2, sc=2)),
          ("usable-memory-over-reg", 0x46008000, memory_tree(
              [memory_node("memory@40000000", "korva,usable-memory = <0x46000000 0x01000000>; "
                                              "reg = <0x40000000 0x10000000>;")])),
          ("lowest-of-several-nodes", 0x45008000, memory_tree(
              [memory_node("memory@48000000", "reg = <0x48000000 0x01000000>;"),
               memory_node("memory@45000000", "reg = <0x45000000 0x01000000>;")])),
          ("later-node-holds-the-guess", 0x40008000, memory_tree(
              [memory_node("memory@48000000", "reg = <0x48000000 0x01000000>;"),
               memory_node("memory@40000000", "reg = <0x40000000 0x10000000>;")])),
          ("node-too-short-guess-kept", 0x40008000, memory_tree(
              [memory_node("memory@44000000", "reg = <0x44000000>;")])),
          ("cells-3-guess-kept", 0x40008000, memory_tree(
              [memory_node("memory@44000000", "reg = <0x0 0x44000000 0x08000000>;")], ac=3)),
      )],
    # A block that is no device tree (an ATAG list), none at all, and a tree whose header
    # past the magic is nonsense (the probe, which reads only the magic, still calls it one).
    *[ImageLoaderCase("image-ram-start-%s-guess-kept" % label, **LOADED, load=0x42000000,
                      kernel=0x40008000, r2=r2, r2_blob=blob, expect=expect)
      for label, r2, blob, expect in (
          ("atags", 0x4F000000, ATAGS, {"dt": "0"}), ("r2-zero", 0, None, {"dt": "0"}),
          ("damaged-tree", 0x4F000000, bytes.fromhex("d00dfeed") + b"\xff" * 60, {}))],

    # A tree the device-tree library would walk for ever (its end of a property of length
    # 0xFFFFFFF4 is the property itself) or past its end (0xFFFFFFFF): refused by the
    # structure check before the library reads it; the guess stands.
    *[ImageLoaderCase("image-ram-start-damaged-reg-length-%08x-guess-kept" % length, **LOADED,
                      load=0x42000000, kernel=0x40008000, tree=RAM_44,
                      tree_damage=property_length("reg", length), timeout=30)
      for length in (0xFFFFFFF4, 0xFFFFFFFF)],

    # The loader's tree and initrd above the kernel: the copy steps over whichever lie where
    # it would go (just above the kernel's end, across the copy's end), not over those in the
    # gap it leaves above the kernel, at or past its end, or far away; both reach the kernel
    # byte for byte (the probe checks their CRCs).
    *[ImageLoaderCase("image-boot-data-%s" % label, **BOOT_DATA, tree_addr=tree_at,
                      initrd=(INITRD, initrd_at, cells) if initrd_at is not None else None)
      for label, tree_at, initrd_at, cells in (
          ("tree-in-the-gap-above-the-kernel-end", kernel_end, 0x4E000000, 1),
          ("tree-at-the-copy-destination", copy_dest, 0x4E000000, 1),
          ("tree-at-the-copy-end", copy_end, 0x4E000000, 1),
          ("tree-across-the-copy-end", lambda i: copy_end(i) - 16, None, 1),
          ("tree-and-initrd-far-away", 0x4F000000, 0x4E000000, 1),
          ("initrd-just-above-the-kernel-end", 0x4F000000, kernel_end, 1),
          ("initrd-64-bit-cells-just-above-the-kernel-end", 0x4F000000, kernel_end, 2),
          ("initrd-at-the-copy-end", 0x4F000000, copy_end, 1),
          ("initrd-across-the-copy-end", 0x4F000000, lambda i: copy_end(i) - 0x1000, 1),
          ("tree-then-initrd-in-the-way", kernel_end, lambda i: kernel_end(i) + 0x1000, 2),
          ("initrd-then-tree-in-the-way", lambda i: kernel_end(i) + INITRD + 0x800, kernel_end, 1),
      )],

    # Entry in every mode a boot loader may use: the kernel runs in SVC, IRQ and FIQ masked,
    # with the loader's r1 and r2 (r8 is banked in FIQ mode).
    *[ImageLoaderCase("image-entry-%s" % mode, **LOADED, load=0x42000000, kernel=K44,
                      tree=RAM_44, mode=mode, masks=masks, r1=0x00000183,
                      expect={"cpsr": entry_status(0xD3 | (0x100 if "a" in masks else 0))})
      for mode, masks in (("svc", "aif"), ("sys", "i"), ("irq", "a"), ("fiq", "f"), ("usr", ""))],

    # The UEFI stub's hand-over entry from a stand-in caller: the firmware's mode and masks
    # stay; r1 = all ones, the tree in r2; MMU and data cache off at the kernel.
    ImageLoaderCase("image-uefi-entry-svc-mmu-off", **LOADED, load=0x42000000, kernel=0x46008000,
                    tree=RAM_44, uefi_entry=True, masks="a",
                    expect={"mode": "svc", "cpsr": entry_status(0x113)}),
    # The firmware's MMU is on: no enable, so nothing may be written below the kernel.
    ImageLoaderCase("image-uefi-entry-svc-identity-mmu-on", **LOADED, load=0x42000000,
                    kernel=0x46008000, tree=RAM_44, uefi_entry=True, masks="if", mmu=0x4E000000,
                    guard=True,
                    expect={"mode": "svc", "cpsr": entry_status(0x1D3 & ~0x100)}),

    # HYP on the UEFI hand-over road: with the HYP MMU off the start-up installs its stub, works
    # in SVC and leaves through offset 0x14; with the firmware's HYP translation on it stays in
    # HYP and leaves through offset 0x08, turning the HYP MMU off on the way.
    ImageLoaderCase("image-uefi-entry-hyp-mmu-off", **HYP_LOADED, load=0x42000000,
                    kernel=0x46008000, tree=RAM_44, uefi_entry=True, mode="hyp"),
    ImageLoaderCase("image-uefi-entry-hyp-mmu-on", **HYP_LOADED, load=0x42000000,
                    kernel=0x46008000, tree=RAM_44, uefi_entry=True, mode="hyp",
                    hyp_mmu=0x4E000000, guard=True),

    # One boot per core QEMU offers, each through its family's row of cpu_family_table (arm926:
    # image-versatilepb-arm926-atags above). The ARMv4 cores (sa1100, sa1110, ti925t; rows 8, 9
    # and 14) cannot run the image's ARMv5TE code, and no QEMU core falls in rows 1-4, 7, 10-13
    # or 19: those rows are covered by tests/image/cache_code_test.py alone. At the kernel: the control-register bits the row's
    # enable and disable routines leave, and the 16 KiB below the kernel, every entry of the
    # section map against build_identity_map's rule, or, on the protection-unit cores, the
    # loader's pattern intact beside the protection unit's registers. integratorcp enters the
    # Cortex-A7 and -A15 in HYP. QEMU models no caches: what is seen here is the control bits,
    # the table and the path through the dispatcher, not the caches' contents.
    *[ImageKernelCase("image-core-%s" % cpu, machine="integratorcp", cpu=cpu, tree=False,
                      hyp=mode == "hyp", expect={"r1": 0x113, "r2": 0x100, "dt": "0", "mode": mode})
      for cpu, mode in (("arm1026", "svc"), ("arm1136", "svc"), ("arm1176", "svc"),
                        ("arm11mpcore", "svc"), ("pxa250", "svc"), ("pxa270", "svc"),
                        ("cortex-a7", "hyp"), ("cortex-a8", "svc"), ("cortex-a9", "svc"),
                        ("cortex-a15", "hyp"))],
    ImageLoaderCase("image-core-arm946", machine="none", cpu="arm946", memory="16M",
                    loader_addr=0, load=0x100000, kernel=0x8000, tree=TEST_TREE % (0, 16 * MiB),
                    tree_addr=0xF00000, guard=True, requests=(probe_image.mpu(probe_image.MPU_PMSAV5),),
                    expect={"q0.r7d": 0x3F, "q0.r7i": 0x3F, "q0.dc": 0x80, "q0.ic": 0x80,
                            "q0.db": 0x80, "q0.dap": 0xC000, "q0.iap": 0xC000, "q0.enabled": 0x80}),
    ImageLoaderCase("image-core-cortex-r5", machine="none", cpu="cortex-r5", memory="16M",
                    loader_addr=0, load=0x100000, kernel=0x8000, tree=TEST_TREE % (0, 16 * MiB),
                    tree_addr=0xF00000, guard=True, requests=(probe_image.mpu(probe_image.MPU_PMSAV7),),
                    expect={"q0.enabled": 0, "q0.nonzero": 0}),

    # The section map where the running code lies outside the cached window: more than 256 MiB
    # above the kernel, with its entry just below a megabyte boundary and the map builder above
    # it, and in the last megabyte, with the window in the last 256 MiB (it ends at 4 GiB).
    ImageLoaderCase("image-section-map-code-far-above-the-window", **FAR, load=0x60000000),
    ImageLoaderCase("image-section-map-code-across-a-megabyte-boundary", **FAR,
                    load=lambda i: (0x70000000 - (i.sym["placement_check"] +
                                                  i.sym["build_identity_map"]) // 2) & ~31),
    ImageLoaderCase("image-section-map-code-in-the-last-megabyte", machine="virt",
                    cpu="cortex-a15", memory="3G", loader_addr=0x41000000, tree_addr=0x4F000000,
                    tree=memory_tree([memory_node("memory@f8000000", "reg = <0xf8000000 0x08000000>;")]),
                    load=0xFFF00000, kernel=0xF8008000),

    # Alignment checking on from the entry (SCTLR.A), so that an unaligned access faults as it
    # does on an ARMv7 core with the MMU off, which QEMU does not model; the loader reports the
    # abort. The size word lies at an odd address and so does every field of the payload.
    # mmu_v4_enable keeps SCTLR.A: on the ARM926 the whole way to the kernel (the RAM-start
    # check with the device-tree library, both placement checks, the move, the unpack driver
    # and the decoder) runs with alignment checks. mmu_v7_enable clears it: on the Cortex-A15,
    # with the caches deferred, everything up to the fix-up does.
    ImageLoaderCase("image-alignment-checked-arm926-moves", machine="integratorcp", cpu="arm926",
                    memory="128M", loader_addr=0, load=0xA0000, kernel=0x8000,
                    tree=TEST_TREE % (0, 128 * MiB), tree_addr=0x4000000, alignment_check=True,
                    image=ImageSpec(ProbeSpec(size=MiB, fill="mixed", seed=9))),
    # The same without a tree: r2 at an odd address, whose first word the RAM-start check reads.
    ImageLoaderCase("image-alignment-checked-arm926-odd-r2-not-a-tree", machine="integratorcp",
                    cpu="arm926", memory="128M", loader_addr=0, load=0xA0000, kernel=0x8000,
                    r2=0x4000001, r2_blob=ATAGS, alignment_check=True, expect={"dt": "0"}),
    ImageLoaderCase("image-alignment-checked-cortex-a15-deferred-moves", **LOADED, tree=RAM_44,
                    kernel=K44, deferred=True, alignment_check=True,
                    load=below_kernel_by(lambda i: stack_top(i) + 0x8000)),

    # clean_caches on the by-line ARMv7 path: the lines each range takes (64-byte lines on the
    # Cortex-A15, 32-byte on the Cortex-A9).
    CleanRangeCase("clean-ranges-cortex-a15", ranges=[
        (0x40100000, 0x40100000, False), (0x40100001, 0x40100081, False),
        (0x7FFFFF81, 0x80000041, False), (0x40100000, 0x40101000, True)]),
    CleanRangeCase("clean-ranges-cortex-a9", machine="vexpress-a9", cpu="cortex-a9",
                   loader_addr=0x61000000, load=0x62000000, ranges=[
                       (0x60100020, 0x60100000, False), (0x6010001F, 0x60100061, False),
                       (0x7FFFFFE1, 0x80000021, False), (0x60100040, 0x60100041, False)]),
    HypStubCase("hyp-stub-hypercalls-and-hdcr"),

    # Size words the placement must refuse before the first copy: the moved image's code must
    # end inside the section map's window [RAM start, + 256 MiB) where the caches went on at
    # entry with a map (beyond it the jump into the copy takes prefetch aborts for ever), and
    # all of the moved image below 4 GiB everywhere; a kernel must end below 4 GiB. Sizes it
    # accepts reach the decoder, which halts on a size the stream does not have.
    # (1 GiB of RAM, so that what follows the copy's code past the window is RAM.)
    *[HaltCase("image-size-%s" % label, ImageSpec(trace=True, damage=stored_size(size)), message,
               memory="1G", before_unpack=message != CORRUPT)
      for label, size, message in (
          ("largest-that-fits-the-window-moves", largest_size_below(0x40010000, 0x40008000, 0x50000000), CORRUPT),
          ("one-more-leaves-the-window-halts",
           lambda i: largest_size_below(0x40010000, 0x40008000, 0x50000000)(i) + 1, SIZE_OUT_OF_RANGE),
          ("copy-16m-past-the-window-halts",
           lambda i: largest_size_below(0x40010000, 0x40008000, 0x50000000)(i) + 16 * MiB,
           SIZE_OUT_OF_RANGE),
          ("kernel-end-wraps-past-4g-halts", lambda i: 0xFFFFFFFF, SIZE_OUT_OF_RANGE),
          ("kernel-ends-at-4g-halts", lambda i: 0x100000000 - 0x40008000, SIZE_OUT_OF_RANGE))],
    # Through the stand-in loader: with 1 GiB of RAM the window, not the RAM, is the bound.
    *[SizeHaltCase("image-size-loader-%s" % label, machine="virt", cpu="cortex-a15", memory="1G",
                   loader_addr=0x41000000, tree=RAM_44, tree_addr=0x4F000000, load=0x44010000,
                   kernel=K44, size=size, message=message)
      for label, size, message in (
          ("largest-that-fits-the-window-moves", largest_size_below(0x44010000, K44, 0x54000000), CORRUPT),
          ("one-more-leaves-the-window-halts",
           lambda i: largest_size_below(0x44010000, K44, 0x54000000)(i) + 1, SIZE_OUT_OF_RANGE))],
    # Caches deferred: the map is built after the move, around the copy's own code, so a copy
    # beyond the window runs.
    SizeHaltCase("image-size-loader-deferred-copy-beyond-the-window-moves", machine="virt",
                 cpu="cortex-a15", memory="1G", loader_addr=0x41000000, tree=RAM_44,
                 tree_addr=0x4F000000, load=below_kernel_by(lambda i: threshold(i) - 4),
                 kernel=K44, size=lambda i: 0x54000000 + 16 * MiB - K44, message=CORRUPT),
    # A protection-unit core builds no map: only the end of the address space bounds the copy.
    *[SizeHaltCase("image-size-arm946-%s" % label, machine="none", cpu="arm946", memory="512M",
                   loader_addr=0, tree=TEST_TREE % (0, 16 * MiB), tree_addr=0xF00000,
                   load=0x100000, kernel=0x8000, size=size, message=message)
      for label, size, message in (
          ("copy-beyond-256m-moves", lambda i: 0x10000000 + MiB, CORRUPT),
          ("copy-wraps-past-4g-halts",
           lambda i: largest_size_below(0x100000, 0x8000, 1 << 32, "heap_window_end")(i) + 1,
           SIZE_OUT_OF_RANGE))],

    # Damaged payloads: the kernel is never entered; the halt shows the decoder's message.
    HaltCase("image-halts-on-a-flipped-payload-byte", ImageSpec(trace=True, damage=flip_payload_byte),
             "XZ-compressed data is corrupt"),
    HaltCase("image-halts-on-a-truncated-stream",
             ImageSpec(trace=True, payload=xz_payload("--check=crc32", "--arm", "--lzma2=preset=6", cut=0.5)),
             "XZ-compressed data is corrupt"),
    HaltCase("image-halts-on-a-size-word-one-too-large",
             ImageSpec(trace=True, size_word=lambda n: n + 1), "XZ-compressed data is corrupt"),
    HaltCase("image-halts-on-a-size-word-one-too-small",
             ImageSpec(trace=True, size_word=lambda n: n - 1), "XZ-compressed data is corrupt"),
    HaltCase("image-halts-on-a-payload-that-is-not-xz",
             ImageSpec(trace=True, payload=xz_payload("--format=lzma", "--lzma1=preset=0")),
             "Input is not in the XZ format (wrong magic bytes)"),
    HaltCase("image-halts-on-a-crc64-stream",
             ImageSpec(trace=True, payload=xz_payload("--check=crc64", "--lzma2=preset=0")),
             "Input was encoded with settings that are not supported by this XZ decoder"),
]

CASES += IMAGE_CASES
CASES += __import__("uefi_cases").UEFI_CASES  # the UEFI road under the packaged firmware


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
    ap.add_argument("--secure-boot-dir", type=Path, help="the keys and the enrolled variable "
                    "store (default: secure-boot in the work directory; made when missing)")
    ap.add_argument("--needing", metavar="FIXTURE", help="with --list: only the cases that "
                    "need what FIXTURE prepares (secure-boot)")
    a = ap.parse_args(argv)
    names = [c.name for c in CASES]
    assert len(set(names)) == len(names), "case names must be unique"
    if a.list:
        print("\n".join(c.name for c in CASES if a.needing is None or a.needing in getattr(c, "needs", ())))
        return 0
    if not a.run:
        ap.error("--list or --run")
    chosen = [c for c in CASES if any(fnmatch.fnmatchcase(c.name, p) for p in a.run)]
    if not chosen:
        ap.error("no case matches %s" % a.run)
    secure_boot = a.secure_boot_dir or a.work_dir / "secure-boot"
    ok = all([run_case(c, Context(a.arm_dir, a.work_dir / c.name, secure_boot)) for c in chosen])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
