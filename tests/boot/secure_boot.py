#!/usr/bin/python3
"""Secure Boot for the UEFI boot cases: keys of our own, and a copy of the firmware's variable
store with them enrolled.

  secure_boot.py prepare --arm-dir D --out DIR

makes, in DIR and from nothing but the Debian tools (openssl, sbsigntool) and the packaged
firmware: a self-signed PK, KEK and db (RSA 2048), their signature lists, the authenticated
variable writes (KEK signed by PK, db by KEK, PK by itself), the enrolment program with those
writes in its bundle, and "enrolled-vars.fd": the shipped variable store after one boot of the
enrolment program, which sets db and KEK, then PK, while the firmware is in setup mode. The
next boot from that store has SecureBoot = 1 and SetupMode = 0. The enrolment program reports
each SetVariable status, and SetupMode afterwards, over semihosting; any failure fails the
preparation. A store made from the same inputs is kept (one enrolment per build directory).

The cases sign their image with sign(), and boot with firmware_drives(), which starts the
firmware from two pflash drives: its code read-only, and the enrolled store as a snapshot
(each boot's own writes are thrown away).
"""

import argparse
import hashlib
import shutil
import struct
import subprocess
import sys
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

FIRMWARE_CODE = Path("/usr/share/AAVMF/AAVMF32_CODE.fd")
FIRMWARE_VARS = Path("/usr/share/AAVMF/AAVMF32_VARS.fd")

EFI_GLOBAL_VARIABLE = uuid.UUID("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")
EFI_IMAGE_SECURITY_DATABASE = uuid.UUID("D719B2CB-3D3A-4596-A3BC-DAD00E67656F")
# Owner of the signature-list entries: the tests' own.
KEY_OWNER = "6b6f7276-612d-7465-7374-2d6b65797300"
ATTRIBUTES = "NON_VOLATILE,BOOTSERVICE_ACCESS,RUNTIME_ACCESS,TIME_BASED_AUTHENTICATED_WRITE_ACCESS"
ATTRIBUTE_BITS = 0x27

# In the order the enrolment writes them: PK last, which ends setup mode.
KEYS = (("db", "KEK", EFI_IMAGE_SECURITY_DATABASE), ("KEK", "PK", EFI_GLOBAL_VARIABLE),
        ("PK", "PK", EFI_GLOBAL_VARIABLE))

BUNDLE_ROOM_MARK = b"KORVA-ENROL-ROOM"
BUNDLE_ROOM = 0x8000
BUNDLE_MAGIC = b"KVAR"
NAME_BYTES = 64
ENROL_PREFIX = "KORVA-ENROL"
ENROLLED_VARS = "enrolled-vars.fd"
STAMP = "enrolled-vars.inputs"


def run(*cmd, cwd=None):
    subprocess.run([str(c) for c in cmd], check=True, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_keys(out):
    """A self-signed certificate and key for each of PK, KEK and db, and the signed writes."""
    for name, _, _ in KEYS:
        run("openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
            "-days", "36500", "-subj", "/CN=Korva test %s/" % name,
            "-keyout", out / (name + ".key"), "-out", out / (name + ".crt"))
        run("openssl", "x509", "-in", out / (name + ".crt"), "-outform", "DER",
            "-out", out / (name + ".der"))
        run("sbsiglist", "--owner", KEY_OWNER, "--type", "x509", "--output",
            out / (name + ".esl"), out / (name + ".der"))
    for name, signer, guid in KEYS:
        run("sbvarsign", "--attr", ATTRIBUTES, "--guid", str(guid), "--key", out / (signer + ".key"),
            "--cert", out / (signer + ".crt"), "--output", out / (name + ".auth"), name,
            out / (name + ".esl"))


def bundle(out):
    """The enrolment program's bundle: every signed write, in order."""
    data = BUNDLE_MAGIC + struct.pack("<I", len(KEYS))
    for name, _, guid in KEYS:
        payload = (out / (name + ".auth")).read_bytes()
        encoded = name.encode("utf-16-le")
        data += encoded + bytes(NAME_BYTES - len(encoded))
        data += guid.bytes_le + struct.pack("<II", ATTRIBUTE_BITS, len(payload)) + payload
        data += bytes(-len(data) % 4)
    return data


def enrolment_program(arm_dir, out):
    program = bytearray((Path(arm_dir) / "tests/boot/enrol.bin").read_bytes())
    at = program.find(BUNDLE_ROOM_MARK)
    data = bundle(out)
    if at < 0 or len(data) > BUNDLE_ROOM:
        raise RuntimeError("the enrolment program has no room for a bundle of %d bytes" % len(data))
    program[at:at + len(data)] = data
    path = out / "enrol.efi"
    path.write_bytes(program)
    return path


def firmware_drives(vars_file, snapshot=True):
    """QEMU arguments that start the firmware from its code and the given variable store."""
    snapshot = ",snapshot=on" if snapshot else ""
    return ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=%s" % FIRMWARE_CODE,
            "-drive", "if=pflash,format=raw,unit=1,file=%s%s" % (vars_file, snapshot)]


def inputs_digest(arm_dir):
    h = hashlib.sha256()
    for f in (Path(arm_dir) / "tests/boot/enrol.bin", Path(__file__).resolve()):
        h.update(f.read_bytes())
    for f in (FIRMWARE_CODE, FIRMWARE_VARS):   # 64 MiB each: their size and time stand for them
        st = f.stat()
        h.update(b"%d %d" % (st.st_size, st.st_mtime_ns))
    return h.hexdigest()


def prepare(arm_dir, out):
    """Keys, signed writes and the enrolled store in `out`; kept when the inputs are the same."""
    out = Path(out)
    digest = inputs_digest(arm_dir)
    stamp = out / STAMP
    if stamp.exists() and stamp.read_text() == digest and (out / ENROLLED_VARS).exists():
        return 0
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    make_keys(out)
    program = enrolment_program(arm_dir, out)

    # The shipped store is blank until the firmware's first boot formats it; that boot runs
    # the enrolment program, which finds the firmware in setup mode.
    store = out / "enrolling-vars.fd"
    subprocess.run(["cp", "--sparse=always", str(FIRMWARE_VARS), str(store)], check=True)
    boot = harness.run_qemu(out / "enrol-boot", machine="virt", cpu="cortex-a15", memory="512M",
                            kernel=program, extra=["-boot", "menu=on,splash-time=0"]
                            + firmware_drives(store, snapshot=False), timeout=120)
    lines = [l for l in boot.semihosting.splitlines() if l.startswith(ENROL_PREFIX)]
    fields = [dict(w.partition("=")[::2] for w in l.split()[1:]) for l in lines]
    writes = [f for f in fields if "var" in f]
    setup = [f for f in fields if "setup-mode" in f]
    problems = []
    if boot.rc != 0:
        problems.append("the enrolment boot ended with %s" % ("a time-out" if boot.timed_out else boot.rc))
    if [int(f["status"], 0) for f in writes] != [0] * len(KEYS):
        problems.append("SetVariable answered %s" % [f.get("status") for f in writes])
    if len(setup) != 1 or int(setup[0]["status"], 0) != 0 or int(setup[0]["setup-mode"], 0) != 0:
        problems.append("after PK the firmware reports %s, not SetupMode 0" % setup)
    if problems:
        print("secure_boot: enrolment failed:\n  - " + "\n  - ".join(problems))
        print(boot.describe())
        return 1
    store.rename(out / ENROLLED_VARS)
    stamp.write_text(digest)
    print("secure_boot: %s enrolled (%s)" % (out / ENROLLED_VARS, ", ".join(n for n, _, _ in KEYS)))
    return 0


def enrolled_store(arm_dir, out):
    """The enrolled store in `out`, prepared first when it is missing or stale."""
    if prepare(arm_dir, out) != 0:
        raise RuntimeError("the Secure Boot preparation in %s failed" % out)
    return Path(out) / ENROLLED_VARS


def sign(keys, image, signed):
    """The image signed with the db key."""
    run("sbsign", "--key", Path(keys) / "db.key", "--cert", Path(keys) / "db.crt",
        "--output", signed, image)
    return signed


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("prepare")
    p.add_argument("--arm-dir", type=Path, required=True)
    p.add_argument("--out", type=Path, required=True)
    a = ap.parse_args(argv)
    try:
        status = prepare(a.arm_dir, a.out)
        if status == 0:
            print("secure_boot: %s is ready" % (a.out / ENROLLED_VARS))
        return status
    except subprocess.CalledProcessError as e:
        print("secure_boot: %s failed: %s" % (" ".join(map(str, e.cmd)), (e.stderr or b"").decode()))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
