"""A small client of the GDB remote protocol, enough to watch a boot under QEMU's gdbstub:
breakpoints, read/access watchpoints, continue, registers and memory.

QEMU is started with `-S -chardev socket,path=SOCK,server=on,wait=off,id=gdb0 -gdb chardev:gdb0`
and the client connects to SOCK.
"""
import socket
import time


class GdbRemote:
    def __init__(self, path, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.sock.settimeout(timeout)
        self.deadline = time.monotonic() + timeout   # for the whole session
        self.buf = b""

    def close(self):
        self.sock.close()

    def kill(self):
        """Ends QEMU (a machine that has halted for good)."""
        body = b"k"
        self.sock.sendall(b"$k#%02x" % (sum(body) & 0xFF))

    def _read_byte(self):
        while not self.buf:
            if time.monotonic() > self.deadline:
                raise TimeoutError("gdbstub session ran past its time")
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("gdbstub closed the connection")
            self.buf += chunk
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    def _packet(self):
        while self._read_byte() != b"$":
            pass
        data = b""
        while True:
            b = self._read_byte()
            if b == b"#":
                break
            data += b
        self._read_byte()
        self._read_byte()
        try:
            self.sock.sendall(b"+")
        except (BrokenPipeError, ConnectionResetError):
            pass  # QEMU exits right after its exit report
        return data.decode("latin-1")

    def request(self, command, reply=True):
        body = command.encode("latin-1")
        checksum = sum(body) & 0xFF
        self.sock.sendall(b"$" + body + b"#" + f"{checksum:02x}".encode())
        while self._read_byte() != b"+":
            pass
        return self._packet() if reply else None

    def _ok(self, command):
        answer = self.request(command)
        if answer != "OK":
            raise RuntimeError(f"{command}: {answer!r}")

    def breakpoint(self, addr):
        self._ok(f"Z0,{addr:x},4")

    def remove_breakpoint(self, addr):
        self._ok(f"z0,{addr:x},4")

    def read_watch(self, addr, length=4):
        self._ok(f"Z3,{addr:x},{length:x}")

    def access_watch(self, addr, length=4):
        self._ok(f"Z4,{addr:x},{length:x}")

    def cont(self):
        """Runs until the next stop. Returns ('stop', reply) or ('exit', code)."""
        answer = self.request("c")
        while answer.startswith("O"):  # console output packets
            answer = self._packet()
        if answer.startswith("W"):
            return "exit", int(answer[1:3], 16)
        return "stop", answer

    def registers(self):
        """r0-r15 as a list."""
        raw = bytes.fromhex(self.request("g"))
        return [int.from_bytes(raw[4 * i:4 * i + 4], "little") for i in range(16)]

    def memory(self, addr, length):
        return bytes.fromhex(self.request(f"m{addr:x},{length:x}"))

    def write_memory(self, addr, data, chunk=0x600):
        """Writes `data` at addr, in packets that QEMU's gdbstub takes whole."""
        for at in range(0, len(data), chunk):
            part = data[at:at + chunk]
            self._ok(f"M{addr + at:x},{len(part):x}:{part.hex()}")

    def remove(self, kind, addr, length=4):
        self._ok(f"z{'0' if kind == 'break' else '3' if kind == 'rwatch' else '4'},{addr:x},{length:x}")


class Point:
    """A place to watch during a boot: a breakpoint ("break" at an instruction's address) or a
    watchpoint ("rwatch", "awatch" over `length` bytes). `on_hit(gdb, registers)`, when given,
    runs at the first hit and its result is kept with the hit; a result of the form Arm(...)
    also arms further points: at places the boot has only now shown, or that other code
    occupied until now (an image's final place before the jump into its self-moved copy). A
    point with `count` (breakpoints only) stays armed for the whole boot and every hit is
    counted."""

    def __init__(self, kind, addr, length=4, on_hit=None, count=False):
        if count and kind != "break":
            raise ValueError("only breakpoints are counted")
        self.kind, self.addr, self.length, self.on_hit, self.count = kind, addr, length, on_hit, count


class Arm:
    """What an on_hit may return: its result, {name: Point} to arm from here on, and the names
    of points to lift (say, those of code that no longer runs where they are)."""

    def __init__(self, result, points, lift=()):
        self.result, self.points, self.lift = result, points, lift


def _arm(gdb, p):
    if p.kind == "break":
        gdb.breakpoint(p.addr)
    elif p.kind == "rwatch":
        gdb.read_watch(p.addr, p.length)
    else:
        gdb.access_watch(p.addr, p.length)


def watch_hits(gdb, points, record=None):
    """Runs the boot to its end with every point armed. A point without `count` is lifted at its
    first hit; a counted one stays, and the run steps past each of its hits with the
    breakpoints at that address lifted for the one instruction. Returns (first, counts):
    {name: (registers r0-r15, on_hit's result)} of the first hit of each point that was hit,
    and {name: number of hits}. With `record` (a list), every hit is appended to it in order as
    (name, registers, on_hit's result for that hit)."""
    armed = dict(points)
    for p in armed.values():
        _arm(gdb, p)
    first, counts = {}, {}
    while True:
        kind, reply = gdb.cont()
        if kind == "exit":
            return first, counts
        regs = gdb.registers()
        watched = None
        for part in reply.split(";"):
            key, _, value = part.partition(":")
            if key.endswith("watch"):
                watched = int(value, 16)
        if watched is not None:
            hit = [n for n, p in armed.items() if p.kind != "break" and p.addr <= watched < p.addr + p.length][:1]
        else:
            hit = [n for n, p in armed.items() if p.kind == "break" and p.addr == regs[15]]
        if not hit:
            raise RuntimeError("stopped for no armed point: %r at pc 0x%x" % (reply, regs[15]))
        here = [n for n, p in armed.items() if p.kind == "break" and p.addr == regs[15]]
        for name in hit:
            p = armed[name]
            counts[name] = counts.get(name, 0) + 1
            if name not in first or record is not None:
                result = p.on_hit(gdb, regs) if p.on_hit else None
                if isinstance(result, Arm):
                    for old in result.lift:
                        q = armed.pop(old, None)
                        if q is not None:
                            gdb.remove(q.kind, q.addr, q.length)
                    for new, q in result.points.items():
                        if new in armed:
                            raise ValueError("point %s is armed already" % new)
                        armed[new] = q
                        _arm(gdb, q)
                    result = result.result
                if record is not None:
                    record.append((name, regs, result))
                first.setdefault(name, (regs, result))
            if not p.count:
                if p.kind != "break":
                    gdb.remove(p.kind, p.addr, p.length)
                del armed[name]
        if watched is None:
            for _ in here:
                gdb.remove_breakpoint(regs[15])
            again = [n for n in here if n in armed]
            if again:
                kind, _ = step(gdb)
                if kind == "exit":
                    return first, counts
                for _ in again:
                    gdb.breakpoint(regs[15])


def first_hits(gdb, points):
    """Runs the boot to its end with every point armed; each point is removed at its first
    hit. Returns {name: (registers r0-r15, on_hit's result)} for the points that were hit."""
    return watch_hits(gdb, points)[0]


def cpsr(gdb):
    """The CPSR (register 25 of QEMU's ARM core description)."""
    return int.from_bytes(bytes.fromhex(gdb.request("p19")), "little")


def step(gdb):
    """Executes one instruction. Returns ('stop', reply) or ('exit', code)."""
    answer = gdb.request("s")
    while answer.startswith("O"):
        answer = gdb._packet()
    if answer.startswith("W"):
        return "exit", int(answer[1:3], 16)
    return "stop", answer


class SystemRegisters:
    """QEMU's gdbstub offers the coprocessor registers as a target description of their own
    (org.qemu.gdb.arm.sys.regs); read one by the name QEMU gives it ("SCTLR", "VBAR_EL2"...).
    The value is the register as the current security state sees it."""

    def __init__(self, gdb):
        self.gdb = gdb
        self.numbers = {}
        target = self.xfer("target.xml")
        import re
        for name in re.findall(r'include href="([^"]+)"', target):
            if "system" in name:
                for reg, num in re.findall(r'<reg name="([^"]+)" bitsize="32" regnum="(\d+)"',
                                           self.xfer(name)):
                    self.numbers.setdefault(reg, int(num))

    def xfer(self, name):
        out, offset = "", 0
        while True:
            answer = self.gdb.request("qXfer:features:read:%s:%x,%x" % (name, offset, 0x800))
            out += answer[1:]
            offset += len(answer) - 1
            if answer[:1] == "l":
                return out

    def __getitem__(self, name):
        raw = self.gdb.request("p%x" % self.numbers[name])
        return int.from_bytes(bytes.fromhex(raw), "little")
