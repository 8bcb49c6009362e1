"""The UEFI road with a TPM: swtpm behind QEMU's tpm-tis-device, the TPM event log that the
stub hands to the kernel, and the PCRs that the TPM reports after the boot.

A case starts its own swtpm on a state directory inside its work directory and stops it on
every path (and, should the test itself be killed, swtpm dies with it). After QEMU has exited
the TPM's volatile state is saved, swtpm is started again on that state without a new
initialisation, and tpm2_pcrread reads the SHA-256 bank. Replaying the log that the stub
copied, plus the final-events table's events from after the copy (those of ExitBootServices),
must give exactly those PCR values.
"""

import ctypes
import hashlib
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass, replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import probe_image  # noqa: E402
from uefi_kinds import REQUESTS, TPM_LOG_GUID, UefiCase, first_word  # noqa: E402

FINAL_EVENTS_GUID = uuid.UUID("1E2ED096-30E2-4254-BD89-863BBEF82325").bytes_le
TPM_LOG_BUFFER_EXTRA = 12        # the record's buffer: the log's size plus 12 bytes
TPM_LOG_HEADER = 9               # log_size, final_table_bytes, log_format
LOG_FORMAT_TCG_2 = 2

# The TPM requests behind the UEFI road's own: the log record whole, the final-events table up
# to the end of its last event.
Q_TPM_LOG, Q_FINAL_EVENTS = len(REQUESTS), len(REQUESTS) + 1
TPM_REQUESTS = [
    probe_image.uefi_dump("sized-table", first_word(TPM_LOG_GUID), TPM_LOG_BUFFER_EXTRA),
    probe_image.uefi_dump("tcg2-final-events", first_word(FINAL_EVENTS_GUID)),
]

EV_NO_ACTION = 3
EV_EFI_ACTION = 0x80000007
SPEC_ID_SIGNATURE = b"Spec ID Event03\0"
STARTUP_LOCALITY = b"StartupLocality\0"
TPM_ALG_SHA256 = 0x000B
PCR_COUNT = 24
EXIT_BOOT_SERVICES = b"Exit Boot Services Invocation"


# --- the TCG event formats ------------------------------------------------------------------

class LogError(Exception):
    pass


@dataclass
class Event:
    offset: int       # from the start of the bytes it was parsed from
    size: int
    pcr: int
    type: int
    digests: dict     # algorithm id -> digest bytes
    data: bytes


def unpack(fmt, data, offset):
    if offset + struct.calcsize(fmt) > len(data):
        raise LogError("a field at offset %d runs past the end (%d bytes)" % (offset, len(data)))
    return struct.unpack_from(fmt, data, offset)


def spec_id_header(data):
    """The TCG 2 log's first event (a TCG_PCR_EVENT): its size and {algorithm: digest size}."""
    pcr, type_ = unpack("<II", data, 0)
    digest = data[8:28]
    (size,) = unpack("<I", data, 28)
    body = data[32:32 + size]
    if len(body) != size:
        raise LogError("the header event's %d data bytes run past the log" % size)
    if pcr != 0 or type_ != EV_NO_ACTION or digest != bytes(20) or body[:16] != SPEC_ID_SIGNATURE:
        raise LogError("the first event is no Spec ID Event03 header: PCR %d type %d %r"
                       % (pcr, type_, body[:16]))
    (count,) = unpack("<I", body, 24)
    sizes = {}
    for i in range(count):
        alg, digest_size = unpack("<HH", body, 28 + 4 * i)
        sizes.setdefault(alg, digest_size)
    return 32 + size, sizes


def pcr_event2(data, offset, sizes):
    """The TCG_PCR_EVENT2 at offset, with the digest sizes of the log's header."""
    pcr, type_, count = unpack("<III", data, offset)
    at = offset + 12
    digests = {}
    for _ in range(count):
        (alg,) = unpack("<H", data, at)
        if alg not in sizes:
            raise LogError("the event at %d names algorithm 0x%x, not in the header" % (offset, alg))
        digests[alg] = data[at + 2:at + 2 + sizes[alg]]
        at += 2 + sizes[alg]
    (size,) = unpack("<I", data, at)
    body = data[at + 4:at + 4 + size]
    if len(body) != size:
        raise LogError("the event at %d has %d data bytes past the end" % (offset, size))
    return Event(offset, at + 4 + size - offset, pcr, type_, digests, body)


def tcg2_log(data):
    """(digest sizes, events after the header) of a TCG 2 log that must end with its last
    event."""
    offset, sizes = spec_id_header(data)
    events = []
    while offset < len(data):
        e = pcr_event2(data, offset, sizes)
        events.append(e)
        offset += e.size
    return sizes, events


def final_events(data, sizes):
    """The events of an EFI_TCG2_FINAL_EVENTS_TABLE."""
    version, count = unpack("<QQ", data, 0)
    offset, events = 16, []
    for _ in range(count):
        e = pcr_event2(data, offset, sizes)
        events.append(e)
        offset += e.size
    if offset != len(data):
        raise LogError("the final-events table holds %d bytes after its %d events"
                       % (len(data) - offset, count))
    return events


def replay(events, algorithm=TPM_ALG_SHA256, hash_name="sha256"):
    """The PCR values that the events extend from the reset values (0 for PCRs 0-16 and 23,
    all ones for 17-22; PCR 0 begins at the locality of a StartupLocality event)."""
    width = hashlib.new(hash_name).digest_size
    pcrs = {i: bytes([0xFF]) * width if 17 <= i <= 22 else bytes(width) for i in range(PCR_COUNT)}
    for e in events:
        if e.type == EV_NO_ACTION:
            if e.data.startswith(STARTUP_LOCALITY) and len(e.data) > len(STARTUP_LOCALITY):
                pcrs[0] = bytes(width - 1) + e.data[len(STARTUP_LOCALITY):][:1]
            continue
        if e.pcr not in pcrs or algorithm not in e.digests:
            raise LogError("event at %d: PCR %d, digests %s" % (e.offset, e.pcr, sorted(e.digests)))
        pcrs[e.pcr] = hashlib.new(hash_name, pcrs[e.pcr] + e.digests[algorithm]).digest()
    return pcrs


# --- swtpm -------------------------------------------------------------------------------------

def die_with_parent():
    """In the child before exec: swtpm gets SIGKILL when the test process goes away."""
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Swtpm:
    """One TPM 2.0 emulator for one boot: a state directory of its own under `work`, the QEMU
    arguments that attach it, and the PCRs read from its state after QEMU has exited. Use it as
    a context manager: every swtpm it started is stopped when the block ends."""

    def __init__(self, work):
        self.work = Path(work)
        self.state = Path(tempfile.mkdtemp(prefix="swtpm-", dir=self.work))
        # The sockets beside the state, unless their paths would be too long for a socket.
        sockets = harness.socket_path(self.state, "tpm.sock.ctrl").parent
        self.sock_dir = sockets if sockets != self.state else None
        self.sock = sockets / "ctrl.sock"          # the first swtpm's control channel (QEMU's)
        self.tpm_sock = sockets / "tpm.sock"       # the second's commands; control at .ctrl
        self.procs = []
        self.log = self.state / "swtpm.log"

    def __enter__(self):
        self.start(["--ctrl", "type=unixio,path=%s" % self.sock])
        self.wait_for(self.sock)
        return self

    def wait_for(self, sock):
        """Until the swtpm started last listens on `sock`."""
        deadline = time.monotonic() + 10
        while not sock.exists():
            if self.procs[-1].poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("swtpm did not come up: %s" % self.log_text())
            time.sleep(0.02)

    def __exit__(self, *exc):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.sock_dir is not None:
            shutil.rmtree(self.sock_dir, ignore_errors=True)
        return False

    def start(self, channels, flags=()):
        cmd = ["swtpm", "socket", "--tpm2", "--tpmstate", "dir=%s" % self.state,
               "--log", "file=%s,level=1" % self.log, *channels, *flags]
        self.procs.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, preexec_fn=die_with_parent))

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def qemu_args(self):
        return ["-chardev", "socket,id=chrtpm,path=%s" % self.sock,
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    @staticmethod
    def ioctl(channel, *args):
        subprocess.run(["swtpm_ioctl", *channel, *args], check=True, timeout=10,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def stop(self, proc, channel):
        self.ioctl(channel, "-s")
        proc.wait(10)

    def pcrs_after_boot(self):
        """The SHA-256 PCRs of the state the boot left: the volatile state saved, the first
        swtpm stopped, a second started on the state without initialisation, its PCRs read."""
        unix = ["--unix", str(self.sock)]
        self.ioctl(unix, "-v")
        self.stop(self.procs[0], unix)
        ctrl = Path(str(self.tpm_sock) + ".ctrl")   # where the swtpm TCTI looks for it
        self.start(["--server", "type=unixio,path=%s" % self.tpm_sock,
                    "--ctrl", "type=unixio,path=%s" % ctrl], ["--flags", "not-need-init"])
        self.wait_for(ctrl)
        read = subprocess.run(["tpm2_pcrread", "-T", "swtpm:path=%s" % self.tpm_sock, "sha256:all"],
                              timeout=20, capture_output=True, text=True)
        self.stop(self.procs[1], ["--unix", str(ctrl)])
        if read.returncode != 0:
            raise RuntimeError("tpm2_pcrread failed: %s" % read.stderr)
        out = read.stdout
        pcrs = {}
        for line in out.splitlines():   # "    7 : 0x65CA...", "    10: 0x0000..."
            index, sep, value = line.partition(":")
            if sep and index.strip().isdigit():
                pcrs[int(index)] = bytes.fromhex(value.strip().removeprefix("0x"))
        return pcrs


# --- the cases ---------------------------------------------------------------------------------

@dataclass
class TpmUefiCase(UefiCase):
    """A UEFI boot with swtpm attached (tpm=True) or without a TPM. With one, the probe dumps the
    stub's TPM log record and the firmware's final-events table, and the PCRs are read after the
    boot; without, no log record may be published."""
    tpm: bool = True

    def requests(self):
        return REQUESTS + (TPM_REQUESTS if self.tpm else [])

    def tpm_record_size(self, boot):
        dump = boot.report.dumps.get(Q_TPM_LOG) if self.tpm else None
        return len(dump[1]) if dump else None

    def boot(self, ctx, built, until_console=None):
        if not self.tpm:
            return UefiCase.boot(self, ctx, built, until_console)
        with Swtpm(ctx.work) as tpm:
            boot = UefiCase.boot(replace(self, devices=self.devices + tpm.qemu_args()), ctx, built,
                                 until_console)
            boot.pcrs = None
            if boot.rc is not None:
                boot.pcrs = tpm.pcrs_after_boot()
            boot.swtpm_log = tpm.log_text()
        return boot

    def case_problems(self, boot, found):
        if not self.tpm:
            published = TPM_LOG_GUID in found.config
            return ["a TPM log table was published without a TPM"] if published else []
        try:
            return self.log_problems(boot)
        except LogError as e:
            return ["the TPM log does not parse: %s" % e]

    def run(self, ctx):
        boot, problems = UefiCase.run(self, ctx)
        if problems and getattr(boot, "swtpm_log", ""):
            print("swtpm log:\n" + boot.swtpm_log)
        return boot, problems

    def log_problems(self, boot):
        problems = []
        dumps = boot.report.dumps
        if Q_TPM_LOG not in dumps or Q_FINAL_EVENTS not in dumps:
            return ["the probe found no TPM log table or no final-events table"]
        record = dumps[Q_TPM_LOG][1]
        log_size, final_table_bytes, log_format = struct.unpack_from("<IIB", record)
        if len(record) != log_size + TPM_LOG_BUFFER_EXTRA:
            problems.append("the record holds %d bytes for a log of %d" % (len(record), log_size))
        if log_format != LOG_FORMAT_TCG_2:
            problems.append("log format %d, not the TCG 2 format" % log_format)
        if record[TPM_LOG_HEADER + log_size:] != bytes(3):
            problems.append("the record's last bytes are %s, not zero" % record[-3:].hex())
        # From the "Spec ID Event03" header to the end of the firmware's last event: every
        # event whole, nothing after the last.
        sizes, events = tcg2_log(record[TPM_LOG_HEADER:TPM_LOG_HEADER + log_size])
        if not events:
            problems.append("the log holds no event after its header")

        # The final-events table: what it held at the copy is in the log; the rest came later.
        table = final_events(dumps[Q_FINAL_EVENTS][1], sizes)
        ends = [0]
        for e in table:
            ends.append(ends[-1] + e.size)
        if final_table_bytes not in ends:
            problems.append("final_table_bytes %d is not an event boundary of the final-events "
                            "table (%s)" % (final_table_bytes, ends))
            return problems
        later = table[ends.index(final_table_bytes):]
        if not any(e.type == EV_EFI_ACTION and e.data.startswith(EXIT_BOOT_SERVICES) for e in later):
            problems.append("no %r event after the copy: %s"
                            % (EXIT_BOOT_SERVICES.decode(), [(e.pcr, e.data[:40]) for e in later]))

        expected = replay(events + later)
        if sorted(boot.pcrs or {}) != list(range(PCR_COUNT)):
            return problems + ["tpm2_pcrread gave PCRs %s" % sorted(boot.pcrs or {})]
        for i in range(PCR_COUNT):
            if boot.pcrs[i] != expected[i]:
                problems.append("PCR %d: the TPM holds %s, the log replays to %s"
                                % (i, boot.pcrs[i].hex(), expected[i].hex()))
        print("TPM log: %d bytes, %d events; final-events table: %d events, %d after the copy"
              % (log_size, len(events), len(table), len(later)))
        return problems
