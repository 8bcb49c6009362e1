"""The benchmarks' payload: the largest shared library of a Debian armel package (fetched with
apt-get download and unpacked with dpkg-deb, never installed), at least 8 MiB of A32 code,
compressed the way the image build compresses a kernel."""
import os
import subprocess
import sys

PACKAGE = "libavcodec59:armel"
XZ_ARGS = ["--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9e"]


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def fetch_debs(work, packages):
    """The .deb files of `packages` in `work`, downloaded unless already there."""
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)  # apt-get download runs as _apt
    names = [p.split(":")[0] for p in packages]
    have = [f for f in os.listdir(work) if f.endswith(".deb")]
    missing = [p for p, n in zip(packages, names) if not any(f.startswith(n + "_") for f in have)]
    if missing:
        sh("apt-get", "download", "-q", *missing, cwd=work)
    debs = sorted(f for f in os.listdir(work) if f.endswith(".deb"))
    return [os.path.join(work, next(f for f in debs if f.startswith(n + "_"))) for n in names]


def largest_arm_library(root):
    best = None
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            if ".so" not in name or os.path.islink(path):
                continue
            with open(path, "rb") as f:
                head = f.read(20)
            # ELF, 32-bit, little-endian, machine 40 (ARM)
            if head[:4] == b"\x7fELF" and head[4] == 1 and head[5] == 1 and head[18] == 40:
                size = os.path.getsize(path)
                if best is None or size > best[1]:
                    best = (path, size)
    return best


def prepare(work):
    """Returns (library, size, payload): the library, its size and its .xz stream."""
    (deb,) = fetch_debs(work, [PACKAGE])
    extract = os.path.join(work, "extract")
    if not os.path.isdir(extract):
        sh("dpkg-deb", "-x", deb, extract)
    found = largest_arm_library(extract)
    if found is None or found[1] < 8 << 20:
        sys.exit(f"bench: no ARM library of 8 MiB or more in {os.path.basename(deb)}")
    library, size = found

    payload = os.path.join(work, "payload.xz")
    if not os.path.exists(payload) or os.path.getmtime(payload) < os.path.getmtime(library):
        print(f"bench: compressing {os.path.basename(library)} ({size} bytes)", flush=True)
        with open(payload + ".tmp", "wb") as out:
            sh("xz", *XZ_ARGS, "-c", library, stdout=out)
        os.replace(payload + ".tmp", payload)
    return library, size, payload


def describe(library, size, payload):
    return (f"payload: {os.path.basename(library)} from {PACKAGE}, {size} bytes, "
            f"{os.path.getsize(payload)} compressed ({' '.join(XZ_ARGS)})")
