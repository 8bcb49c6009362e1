#!/usr/bin/python3
"""`make image` as a user runs it: what it refuses (with a message, a failing exit and every
file left as it was), what it writes (the image where IMAGE says and nothing beside it, paths
with spaces and quotes, relative paths from the project's root) and the warning for a kernel
too large for the UEFI road.

usage: build_image_test.py TOP ARM_DIR WORK_DIR [unittest arguments]
"""
import hashlib
import lzma
import os
import re
import shutil
import stat
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "tools"))
from elf_symbols import symbols  # noqa: E402

TOP = ARM_DIR = WORK_DIR = None
KERNEL = b"\x00\x00\xa0\xe1" * 64 + bytes(range(256)) * 8   # a raw kernel: mov r0, r0 ...
OLD_IMAGE = b"an image from before\n"


def make_image(kernel, image, products, cwd=None, path_prefix=None):
    """Runs `make image` in the project (from `cwd`, through -C), without rebuilding the image
    side: (exit status, stdout, stderr)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "KERNEL", "IMAGE", "IMAGE_WORK")}
    if path_prefix:
        env["PATH"] = str(path_prefix) + os.pathsep + env["PATH"]
    cmd = ["make", "-C", str(TOP), "-o", "arm", "image", "ARM_BUILD=" + str(ARM_DIR),
           "IMAGE_WORK=" + str(products), "KERNEL=" + str(kernel), "IMAGE=" + str(image)]
    run = subprocess.run(cmd, cwd=cwd or WORK_DIR, env=env, capture_output=True, text=True,
                         timeout=300)
    return run.returncode, run.stdout, run.stderr


def snapshot(root):
    """Every entry under root: its kind and, for files, its contents' digest."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            st = p.lstat()
            if stat.S_ISREG(st.st_mode):
                seen[str(p.relative_to(root))] = hashlib.sha256(p.read_bytes()).hexdigest()
            elif stat.S_ISLNK(st.st_mode):
                seen[str(p.relative_to(root))] = "-> " + os.readlink(p)
            else:
                seen[str(p.relative_to(root))] = stat.filemode(st.st_mode)[0]
    return seen


def fresh(name):
    d = WORK_DIR / name
    if d.exists():
        shutil.rmtree(d)
    d.mkdir(parents=True)
    return d


def kernel_file(d, name="kernel.bin", data=KERNEL):
    p = d / name
    p.write_bytes(data)
    return p


def old_image(d, name="old.img"):
    p = d / name
    p.write_bytes(OLD_IMAGE)
    return p


# --- refusals: each row makes (kernel, image) in its own directory ---------------------------

def missing_kernel(d):
    return d / "none.bin", old_image(d)


def kernel_directory(d):
    (d / "kdir").mkdir()
    return d / "kdir", old_image(d)


def empty_kernel(d):
    return kernel_file(d, data=b""), old_image(d)


def elf_kernel(d):
    p = d / "kernel.elf"
    shutil.copy(ARM_DIR / "tests/boot/probe.elf", p)
    return p, old_image(d)


def image_is_kernel(d):
    k = kernel_file(d)
    return k, k


def image_is_kernel_by_another_path(d):
    k = kernel_file(d)
    (d / "sub").mkdir()
    return k, d / "sub" / ".." / k.name


def image_is_a_hard_link_to_kernel(d):
    k = kernel_file(d)
    os.link(k, d / "linked.img")
    return k, d / "linked.img"


def image_is_a_symbolic_link_to_kernel(d):
    k = kernel_file(d)
    os.symlink(k.name, d / "link.img")
    return k, d / "link.img"


def image_is_a_directory(d):
    (d / "out").mkdir()
    (d / "out" / "keep").write_bytes(b"keep")
    return kernel_file(d), d / "out"


def image_names_a_directory(d):
    return kernel_file(d), str(d / "newdir") + "/"


def image_directory_missing(d):
    return kernel_file(d), d / "nodir" / "x.img"


def image_is_not_a_regular_file(d):
    os.mkfifo(d / "fifo")
    return kernel_file(d), d / "fifo"


REFUSALS = [
    (missing_kernel, "no kernel file {kernel}"),
    (kernel_directory, "{kernel} is a directory, not a kernel file"),
    (empty_kernel, "{kernel} is empty"),
    (elf_kernel, "{kernel} is an ELF file; the image needs the kernel as a raw binary "
                 "(arm-none-eabi-objcopy -O binary {kernel} {d}/kernel.bin makes one)"),
    (image_is_kernel, "the image {image} would overwrite the kernel file {kernel}"),
    (image_is_kernel_by_another_path, "the image {image} would overwrite the kernel file {kernel}"),
    (image_is_a_hard_link_to_kernel, "the image {image} would overwrite the kernel file {kernel}"),
    (image_is_a_symbolic_link_to_kernel,
     "the image {image} would overwrite the kernel file {kernel}"),
    (image_is_a_directory, "{image} is a directory; give the image file's name"),
    (image_names_a_directory, "{image} names a directory; give the image file's name"),
    (image_directory_missing, "no directory {d}/nodir for the image {image}"),
    (image_is_not_a_regular_file, "{image} exists and is not a regular file"),
]


class Refusals(unittest.TestCase):
    def test_each_bad_input_is_refused_and_nothing_is_written(self):
        for setup, message in REFUSALS:
            with self.subTest(setup.__name__):
                d = fresh("refusals/" + setup.__name__)
                products = d / "products"
                kernel, image = setup(d)
                before = snapshot(d)
                rc, out, err = make_image(kernel, image, products)
                self.assertNotEqual(rc, 0, out + err)
                self.assertIn("build-image: " + message.format(kernel=kernel, image=image, d=d),
                              err.splitlines())
                self.assertNotIn("usage:", err)
                self.assertEqual(snapshot(d), before)

    def test_a_failure_late_in_the_build_leaves_the_old_image(self):
        # objcopy writes the image's bytes beside the image and then fails.
        d = fresh("refusals/late")
        fake = d / "bin"
        fake.mkdir()
        tool = fake / "arm-none-eabi-objcopy"
        tool.write_text('#!/bin/sh\nfor a; do last=$a; done\necho partial > "$last"\nexit 1\n')
        tool.chmod(0o755)
        (d / "out").mkdir()
        image = old_image(d / "out")
        rc, out, err = make_image(kernel_file(d), image, d / "products", path_prefix=fake)
        self.assertNotEqual(rc, 0, out + err)
        self.assertEqual(sorted(os.listdir(d / "out")), ["old.img"])
        self.assertEqual(image.read_bytes(), OLD_IMAGE)


# --- what is written ---------------------------------------------------------------------------

class Writes(unittest.TestCase):
    def assert_image_of(self, image, kernel_data, products):
        """The image holds the kernel: its payload (found through the ELF file kept in the
        products) unpacks to it, and its size word follows."""
        sym = symbols(str(products / "image.elf"))
        data = image.read_bytes()
        start, size_at = sym["payload_start"], sym["unpacked_size_word"]
        self.assertEqual(lzma.decompress(data[start:size_at], format=lzma.FORMAT_XZ), kernel_data)
        self.assertEqual(int.from_bytes(data[size_at:size_at + 4], "little"), len(kernel_data))
        self.assertEqual(sorted(p.name for p in products.iterdir()),
                         ["image.elf", "image.map", "payload.S", "payload.o", "payload.xz"])

    def test_paths_with_spaces_and_quotes(self):
        d = fresh("writes/spaces")
        kdir, out = d / "a kernel's dir", d / "out dir"
        kdir.mkdir()
        out.mkdir()
        kernel = kernel_file(kdir, "the kernel.bin")
        image = old_image(out, "my image.img")
        products = d / "products dir"
        rc, stdout, err = make_image(kernel, image, products)
        self.assertEqual(rc, 0, stdout + err)
        self.assertIn(f"{image}: boot image around {kernel}", stdout)
        self.assertEqual(err, "")
        self.assertEqual(sorted(os.listdir(out)), ["my image.img"])
        self.assertEqual(sorted(os.listdir(kdir)), ["the kernel.bin"])
        self.assertEqual(kernel.read_bytes(), KERNEL)
        self.assert_image_of(image, KERNEL, products)

    def test_relative_paths_count_from_the_project_root(self):
        d = fresh("writes/relative")
        kernel = kernel_file(d)
        elsewhere = d / "elsewhere"
        elsewhere.mkdir()
        rel = Path(os.path.relpath(d, TOP))
        rc, out, err = make_image(rel / "kernel.bin", rel / "new.img", d / "products",
                                  cwd=elsewhere)
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual(sorted(os.listdir(d)), ["elsewhere", "kernel.bin", "new.img", "products"])
        self.assert_image_of(d / "new.img", KERNEL, d / "products")
        self.assertEqual(kernel.read_bytes(), KERNEL)

    def test_an_image_reached_through_a_symbolic_link_is_written_at_its_target(self):
        d = fresh("writes/link")
        target = old_image(d, "target.img")
        os.symlink(target.name, d / "link.img")
        rc, out, err = make_image(kernel_file(d), d / "link.img", d / "products")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(os.readlink(d / "link.img"), "target.img")
        self.assert_image_of(target, KERNEL, d / "products")

    def test_a_given_payload_takes_any_file_for_the_size(self):
        """With --payload (the benchmarks' road) the kernel file only gives the size word: an
        ELF file there is no kernel to refuse."""
        d = fresh("writes/payload")
        kernel = d / "library.so"
        shutil.copy(ARM_DIR / "tests/boot/probe.elf", kernel)
        payload = d / "payload.xz"
        payload.write_bytes(lzma.compress(kernel.read_bytes(), format=lzma.FORMAT_XZ,
                                          check=lzma.CHECK_CRC32))
        image, products = d / "bench.img", d / "products"
        run = subprocess.run([str(TOP / "tools/build-image"), "--work", str(products), "--payload",
                              str(payload), str(ARM_DIR), str(kernel), str(image)],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assert_image_of(image, kernel.read_bytes(), products)


# --- the UEFI road's limit ---------------------------------------------------------------------

def uefi_kernel_room():
    """KERNEL_ROOM as uefi/placement.h computes it from its constants and the shared ones."""
    names = {}
    for name, value in re.findall(r"^#define (\w+)\s+(0x[0-9A-Fa-f]+|\d+)\b",
                                  (TOP / "include/korva/constants.h").read_text(), re.M):
        names[name] = int(value, 0)
    text = (TOP / "uefi/placement.h").read_text()
    for name, expr in re.findall(r"constexpr uint32_t (\w+) =\s*([^;]+);", text):
        names[name] = eval(re.sub(r"//.*", "", expr), {}, dict(names))
    return names["KERNEL_ROOM"]


class LargeKernel(unittest.TestCase):
    def test_the_uefi_limit_is_the_stubs(self):
        self.assertEqual(uefi_kernel_room(), 32 * 1024 * 1024 - 20 * 1024)

    def test_a_kernel_beyond_the_uefi_room_is_built_with_a_warning(self):
        room = uefi_kernel_room()
        for size, warned in ((room, False), (room + 1, True)):
            with self.subTest(size=size):
                d = fresh(f"large/{size}")
                kernel = kernel_file(d, data=KERNEL + bytes(size - len(KERNEL)))
                rc, out, err = make_image(kernel, d / "big.img", d / "products")
                self.assertEqual(rc, 0, out + err)
                self.assertTrue((d / "big.img").is_file())
                if warned:
                    self.assertIn(f"build-image: warning: the kernel is {size} bytes, more than "
                                  f"the {room} (32 MiB - 20 KiB) the UEFI stub reserves for it: "
                                  "the UEFI road will refuse this image", err)
                else:
                    self.assertEqual(err, "")
                shutil.rmtree(d)


if __name__ == "__main__":
    TOP, ARM_DIR, WORK_DIR = (Path(a).resolve() for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
