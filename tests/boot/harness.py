#!/usr/bin/python3
"""Runs ARM boots under qemu-system-arm and reads what the probe kernel (and the stand-in
loader) reported over semihosting.

The building blocks, for the cases here and those of later work:

  boot = run_qemu(workdir, machine="virt", cpu="cortex-a15", memory="256M", kernel=path)
  boot = run_qemu(workdir, machine="none", cpu="arm946", memory="16M",
                  devices=loader_devices(loader_bin, 0, [(probe_bin, 0x8000)]))
  boot.rc          QEMU's exit status (the probe's status), None after a time-out
  boot.report      the probe's report line as a Report (None when it printed none)
  boot.loader      the stand-in loader's KORVA-LOADER line as a dict (or None);
                   boot.loader_faults its refusals and the exceptions that reached it
  boot.console     the serial console's log; boot.semihosting the semihosting output
  boot.sent        the console input sent (console_input=...), as (seconds, text) pairs

Each boot runs in its own directory (console.log, semihosting.log and the command line are
kept there), so boots run in parallel.
"""

import json
import os
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

QEMU = "qemu-system-arm"

REPORT_PREFIX = "KORVA-PROBE "
DUMP_PREFIX = "KORVA-PROBE-DUMP "
LOADER_PREFIX = "KORVA-LOADER "

# Where each machine's RAM begins (-kernel loads its file 0x10000 above). With -kernel, a
# tree (virt's own, or a -dtb file) goes to RAM start + min(RAM / 2, 128 MiB); virt without
# -kernel puts its tree at RAM start (1 MiB), which the stand-in loader and images must avoid.
RAM_START = {
    "virt": 0x40000000,
    "vexpress-a9": 0x60000000,
    "vexpress-a15": 0x80000000,
    "realview-pb-a8": 0x70000000,
    "versatilepb": 0,
    "realview-eb": 0,
    "integratorcp": 0,
    "raspi2b": 0,
    "none": 0,
}
KERNEL_LOAD_OFFSET = 0x10000  # -kernel places the file here above RAM start
UNIX_PATH_LIMIT = 107         # bytes of a socket's path, without its terminator


class Report:
    """The probe's report: its key=value fields, plus the regions it dumped (by request
    index: (start address, bytes))."""

    def __init__(self, line, dumps=None):
        self.line = line
        self.fields = {}
        for word in line.split()[1:]:
            key, sep, value = word.partition("=")
            if sep:
                self.fields[key] = value
        self.dumps = dumps or {}

    def __contains__(self, key):
        return key in self.fields

    def __getitem__(self, key):
        return self.fields[key]

    def get(self, key, default=None):
        return self.fields.get(key, default)

    def int(self, key):
        """A numeric field (0x... hex); KeyError when absent, ValueError when it is "-"."""
        return int(self.fields[key], 0)

    @property
    def passed(self):
        return self.fields.get("status") == "pass"

    def __repr__(self):
        return "Report(%s)" % self.line


def parse_semihosting(text):
    """(Report or None, list of the loader's lines as dicts) from the semihosting output."""
    report = None
    loader = []
    dumps = {}
    for line in text.splitlines():
        if line.startswith(DUMP_PREFIX):
            _, index, address, data = (line.split() + [""])[:4]
            index = int(index[1:])
            start, buf = dumps.setdefault(index, (int(address, 16), bytearray()))
            if int(address, 16) != start + len(buf):
                raise ValueError("dump q%d not contiguous at %s" % (index, address))
            buf += bytes.fromhex(data)
        elif line.startswith(REPORT_PREFIX):
            if report is not None:
                raise ValueError("more than one probe report")
            report = line
        elif line.startswith(LOADER_PREFIX):
            loader.append(dict(w.partition("=")[::2] for w in line.split()[1:]))
    if report is not None:
        report = Report(report, {i: (s, bytes(b)) for i, (s, b) in dumps.items()})
    return report, loader


@dataclass
class Boot:
    command: list
    rc: object            # int, or None when the boot was stopped at its time-out
    seconds: float
    semihosting: str
    console: str
    stderr: str
    report: object        # Report or None
    loader_lines: list    # the stand-in loader's lines, as dicts
    workdir: Path = None
    observed: object = None  # what run_qemu's observe() returned
    sent: list = None        # (seconds after the start, text) of each console input sent
    screen: Path = None      # the screendump taken before the stop (until_text), if asked

    @property
    def loader(self):
        """The loader's announcement (where it entered the image), or None."""
        return next((l for l in self.loader_lines if "entry" in l), None)

    @property
    def loader_faults(self):
        """The loader's refusals ("error") and the exceptions that reached its vectors
        ("trap"), as their lines' dicts."""
        return [l for l in self.loader_lines if "error" in l or "trap" in l]

    @property
    def timed_out(self):
        return self.rc is None

    def describe(self):
        """Everything a failing case shows about its boot."""
        tail = lambda s, n: "\n".join(s.splitlines()[-n:])
        return "\n".join([
            "command: " + " ".join(shlex.quote(c) for c in self.command),
            "exit: %s after %.2f s" % ("time-out" if self.timed_out else self.rc, self.seconds),
            "semihosting:\n" + tail(self.semihosting, 20),
            "console (last lines):\n" + tail(self.console, 20),
            "qemu stderr:\n" + tail(self.stderr, 20),
        ])


def loader_devices(loader, loader_addr, blobs=()):
    """-device arguments that start `loader` (a patched copy) at loader_addr on CPU 0 and
    place each (file, address) of blobs as raw bytes."""
    args = ["-device", "loader,file=%s,addr=0x%x,cpu-num=0" % (loader, loader_addr)]
    for path, addr in blobs:
        args += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (path, addr)]
    return args


def qemu_command(workdir, machine, cpu=None, memory=None, kernel=None, dtb=None, append=None,
                 initrd=None, bios=None, devices=(), extra=(), console_socket=None):
    """The QEMU command line of a boot whose console and semihosting logs go to workdir (the
    console to a socket that QEMU waits on instead, when console_socket is given)."""
    workdir = Path(workdir)
    cmd = [QEMU, "-M", machine]
    if cpu:
        cmd += ["-cpu", cpu]
    if memory:
        cmd += ["-m", str(memory)]
    for option, value in (("-kernel", kernel), ("-dtb", dtb), ("-append", append),
                          ("-initrd", initrd), ("-bios", bios)):
        if value is not None:
            cmd += [option, str(value)]
    serial = (["-chardev", "socket,id=con0,path=%s,server=on,wait=on" % console_socket,
               "-serial", "chardev:con0"] if console_socket is not None
              else ["-serial", "file:%s" % (workdir / "console.log")])
    cmd += ["-display", "none", "-monitor", "none", "-nic", "none", *serial,
            "-chardev", "file,id=sh0,path=%s" % (workdir / "semihosting.log"),
            "-semihosting-config", "enable=on,target=native,chardev=sh0",
            # Boards with a sound device print noise without a back end of their own.
            "-audiodev", "none,id=snd0", "-global", "pl041.audiodev=snd0"]
    return cmd + list(devices) + list(extra)


def socket_path(workdir, name):
    """A socket's path in workdir, or in a short temporary directory when that path would be
    too long for a socket (the caller removes a directory other than workdir)."""
    path = Path(workdir) / name
    if len(str(path)) > UNIX_PATH_LIMIT:
        path = Path(tempfile.mkdtemp(prefix="korva-")) / name
    if path.exists():
        path.unlink()
    return path


class ConsoleLine:
    """The serial console on a socket: everything QEMU writes is kept, and each input of
    `inputs` ((text, bytes) pairs, in order) is sent once the console shows its text (counted
    from where the previous input's text was found)."""

    def __init__(self, path, inputs, start):
        self.data = b""
        self.pending = [(t.encode() if isinstance(t, str) else t, b) for t, b in inputs]
        self.sent = []
        self.start = start
        self.searched = 0
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:  # QEMU creates the socket, then waits for this connection
            try:
                self.sock.connect(str(path))
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() - start > 10:
                    raise
                time.sleep(0.02)
        self.sock.setblocking(False)

    def poll(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.data += chunk
        except BlockingIOError:
            pass
        while self.pending:
            text, keys = self.pending[0]
            at = self.data.find(text, self.searched)
            if at < 0:
                break
            self.searched = at + len(text)
            self.sock.sendall(keys)
            self.sent.append((time.monotonic() - self.start, keys.decode(errors="replace")))
            self.pending.pop(0)

    def close(self):
        self.sock.close()


def qmp_screendump(path, out, timeout=10):
    """Asks QEMU's QMP socket at `path` for a screendump into `out` (a PPM file)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(str(path))
        stream = sock.makefile("rw")

        def answer():
            while True:
                reply = json.loads(stream.readline())
                if "return" in reply or "error" in reply:
                    return reply

        json.loads(stream.readline())  # the greeting
        for command in ({"execute": "qmp_capabilities"}, {"execute": "stop"},
                        {"execute": "screendump", "arguments": {"filename": str(out)}}):
            stream.write(json.dumps(command) + "\n")
            stream.flush()
            reply = answer()
            if "error" in reply:
                raise RuntimeError("QMP %s: %s" % (command["execute"], reply["error"]))


def run_qemu(workdir, machine, cpu=None, memory=None, kernel=None, dtb=None, append=None,
             initrd=None, bios=None, devices=(), extra=(), timeout=60, observe=None,
             until_text=None, until_console=None, console_input=None, screendump=False):
    """Boots once and returns a Boot. `machine` may carry options ("virt,virtualization=on");
    devices and extra are further QEMU arguments. The serial console goes to a file, the
    semihosting output to another, nothing to a display, no monitor and no network.

    With `observe`, QEMU starts halted with its gdbstub on a socket in workdir and
    observe(gdb) drives the boot through a gdbremote.GdbRemote (breakpoints, watchpoints,
    continue) until QEMU exits; whatever it returns is kept as boot.observed. With
    `until_text`, the boot is stopped once that text has appeared in the semihosting output
    (for a machine that halts for good); its rc is then None, like a time-out's, and with
    `screendump` QEMU's screen is saved first (boot.screen, screen.ppm in workdir). With
    `until_console`, the same for a text of the serial console (firmware that waits for good
    after it has refused to boot).

    With `console_input` ((text, bytes) pairs), the serial console is a socket: each input is
    typed once the console shows its text (boot.sent says when)."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    semihosting = workdir / "semihosting.log"
    console = workdir / "console.log"
    for f in (semihosting, console):
        if f.exists():
            f.unlink()
    screen = workdir / "screen.ppm"
    if screen.exists():
        screen.unlink()
    # A socket's path holds at most 107 bytes: a deep work directory gets a short one.
    sockets = {}
    for name, wanted in (("gdb.sock", observe is not None), ("console.sock", bool(console_input)),
                         ("qmp.sock", screendump)):
        if wanted:
            sockets[name] = socket_path(workdir, name)
    cmd = qemu_command(workdir, machine, cpu, memory, kernel, dtb, append, initrd, bios,
                       devices, extra, console_socket=sockets.get("console.sock"))
    if observe is not None:
        cmd += ["-S", "-chardev", "socket,path=%s,server=on,wait=off,id=gdb0" % sockets["gdb.sock"],
                "-gdb", "chardev:gdb0"]
    if screendump:
        cmd += ["-qmp", "unix:%s,server=on,wait=off" % sockets["qmp.sock"]]
    (workdir / "command").write_text(" ".join(shlex.quote(c) for c in cmd) + "\n")

    start = time.monotonic()
    observed = None
    line = None
    if until_text is not None or until_console is not None or console_input:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            if console_input:
                line = ConsoleLine(sockets["console.sock"], console_input, start)
            while time.monotonic() - start < timeout and proc.poll() is None:
                if line is not None:
                    line.poll()
                if until_text is not None and semihosting.exists() and \
                        until_text in semihosting.read_text(errors="replace"):
                    time.sleep(0.1)
                    if screendump:
                        qmp_screendump(sockets["qmp.sock"], screen)
                    break
                if until_console is not None:
                    shown = line.data.decode(errors="replace") if line is not None else \
                        (console.read_text(errors="replace") if console.exists() else "")
                    if until_console in shown:
                        time.sleep(0.1)
                        break
                time.sleep(0.02)
        finally:
            exited = proc.poll() is not None
            if not exited:
                proc.kill()
            proc.wait()
            if line is not None:
                line.poll()
                line.close()
                console.write_bytes(line.data)
        rc, stderr = (proc.returncode if exited else None), proc.stdout.read()
    elif observe is None:
        try:
            done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=timeout)
            rc, stderr = done.returncode, done.stdout
        except subprocess.TimeoutExpired as e:
            rc, stderr = None, e.stdout or b""
    else:
        import gdbremote
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            gdb = gdbremote.GdbRemote(str(sockets["gdb.sock"]), timeout=timeout)
            try:
                observed = observe(gdb)
            finally:
                gdb.close()
            rc = proc.wait(timeout=timeout)
        except Exception as e:  # a boot that runs wild stops here, whatever it hit
            observed = {"error": repr(e)}
            proc.kill()
            proc.wait()
            rc = None
        stderr = proc.stdout.read()
    seconds = time.monotonic() - start
    for sock in sockets.values():
        if sock.parent != workdir:
            shutil.rmtree(sock.parent, ignore_errors=True)

    read = lambda f: f.read_text(errors="replace") if f.exists() else ""
    sh_text = read(semihosting)
    report, loader = parse_semihosting(sh_text)
    boot = Boot(cmd, rc, seconds, sh_text, read(console), stderr.decode(errors="replace"),
                report, loader, workdir)
    boot.observed = observed
    boot.sent = line.sent if line is not None else []
    boot.screen = screen if screen.exists() else None
    return boot


def kernel_address(machine):
    """Where -kernel puts the file on this machine."""
    return RAM_START[machine.split(",")[0]] + KERNEL_LOAD_OFFSET


if __name__ == "__main__":
    import argparse
    import sys
    ap = argparse.ArgumentParser(description="boot a kernel file with -kernel and print "
                                 "the probe's report")
    ap.add_argument("kernel")
    ap.add_argument("--machine", default="virt")
    ap.add_argument("--cpu", default="cortex-a15")
    ap.add_argument("--memory", default="256M")
    ap.add_argument("--work-dir", default=os.environ.get("TMPDIR", "/tmp") + "/korva-boot")
    a = ap.parse_args()
    b = run_qemu(a.work_dir, a.machine, a.cpu, a.memory, kernel=a.kernel)
    print(b.report.line if b.report else b.describe())
    sys.exit(0 if b.report and b.report.passed else 1)
