"""Runs short stretches of the linked image's A32 code on the host, instruction by instruction,
and records every coprocessor access, barrier and store in program order.

Only the instructions that the start-up's routines use are known (data processing, single
word and byte and multiple loads and stores, branches, MRS, MRC/MCR on CP15, ISB/DSB, HVC,
ERET); any other stops the run with an error, so a routine that grows an instruction this model
does not know fails its test rather than passing unseen. A word access must be word aligned:
an unaligned one stops the run, as it faults on an ARMv7 core with the MMU off. The
coprocessor is a table of register values (a write is read back) supplied by each test; QEMU's
own model plays no part.
"""

import struct

RETURN_ADDRESS = 0xFFFFFFF0   # where lr points: reaching it ends the run
MASK = 0xFFFFFFFF

CONDITIONS = ["eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le",
              "al"]


class Unsupported(Exception):
    pass


def ror(v, n):
    n &= 31
    return ((v >> n) | (v << (32 - n))) & MASK if n else v


class Cpu:
    """Registers r0-r15, the flags and the mode field; cp: {(opc1, crn, crm, opc2): value}."""

    def __init__(self, image, base, cp=None, mode=0x13, test_clean=None):
        self.image = image            # bytes of the linked image (link address 0)
        self.base = base              # where it runs
        self.r = [0xA0000000 + 0x1111 * n for n in range(16)]
        self.r[14] = RETURN_ADDRESS
        self.n = self.z = self.c = self.v = False
        self.mode = mode
        self.cp = dict(cp or {})
        self.test_clean = iter(test_clean or ())   # Z flag answers of c7, c14, 3 reads
        self.events = []              # ("mcr"|"mrc", (opc1, crn, crm, opc2), value), ("isb",)...
        self.stores = []              # (index into events at the time, address, value)
        self.written = {}             # word address -> value
        self.loads = []               # addresses of every data load of a word
        self.byte_loads = []          # addresses of every data load of a byte
        self.cp_masks = {}            # coordinates -> the bits a write keeps (the rest read 0)
        self.steps = 0

    # --- memory -----------------------------------------------------------------------------

    def in_image(self, addr):
        return self.base <= addr < self.base + len(self.image)

    def fetch(self, addr):
        if not self.in_image(addr) or addr & 3:
            raise Unsupported("instruction fetch at 0x%08x, outside the image" % addr)
        return struct.unpack_from("<I", self.image, addr - self.base)[0]

    def word(self, addr):
        """The word at an aligned addr as memory holds it now: written, the image's, or 0."""
        if addr in self.written:
            return self.written[addr]
        if self.in_image(addr):
            return struct.unpack_from("<I", self.image, addr - self.base)[0]
        return 0

    def load(self, addr):
        if addr & 3:
            raise Unsupported("unaligned load at 0x%08x" % addr)
        self.loads.append(addr)
        return self.word(addr)

    def load_byte(self, addr):
        self.byte_loads.append(addr)
        return self.word(addr & ~3) >> 8 * (addr & 3) & 0xFF

    def store_byte(self, addr, value):
        shift = 8 * (addr & 3)
        self.stores.append((len(self.events), addr, value & 0xFF))
        self.written[addr & ~3] = self.word(addr & ~3) & ~(0xFF << shift) | (value & 0xFF) << shift

    def store(self, addr, value):
        if addr & 3:
            raise Unsupported("unaligned store at 0x%08x" % addr)
        self.stores.append((len(self.events), addr, value))
        self.written[addr] = value

    # --- flags and operands -----------------------------------------------------------------

    def passed(self, cond):
        n, z, c, v = self.n, self.z, self.c, self.v
        return [z, not z, c, not c, n, not n, v, not v, c and not z, not c or z, n == v, n != v,
                not z and n == v, z or n != v, True][cond]

    def reg(self, n, pc):
        return (pc + 8) & MASK if n == 15 else self.r[n]

    def shifter(self, w, pc):
        """(operand 2, shifter carry) of a data-processing instruction."""
        if w & (1 << 25):
            rot = (w >> 8 & 15) * 2
            value = ror(w & 0xFF, rot)
            return value, (value >> 31 == 1) if rot else self.c
        rm = self.reg(w & 15, pc)
        kind = w >> 5 & 3
        if w & (1 << 4):
            if w & (1 << 7):
                raise Unsupported("not a data-processing instruction: 0x%08x" % w)
            amount = self.r[w >> 8 & 15] & 0xFF
            if amount == 0:
                return rm, self.c
        else:
            amount = w >> 7 & 31
            if amount == 0:
                if kind == 0:
                    return rm, self.c
                if kind == 3:   # RRX
                    return (rm >> 1) | (int(self.c) << 31), bool(rm & 1)
                amount = 32
        if kind == 0:
            if amount >= 33:
                return 0, False
            return (rm << amount) & MASK, bool((rm << amount) >> 32 & 1)
        if kind == 1:
            if amount >= 33:
                return 0, False
            return rm >> amount if amount < 32 else 0, bool(rm >> (amount - 1) & 1)
        if kind == 2:
            if amount >= 32:
                return (MASK if rm >> 31 else 0), bool(rm >> 31)
            signed = rm - (1 << 32) if rm >> 31 else rm
            return (signed >> amount) & MASK, bool(signed >> (amount - 1) & 1)
        value = ror(rm, amount)
        return value, bool(value >> 31)

    # --- execution --------------------------------------------------------------------------

    def run(self, entry, limit=200000, stop=None):
        """Runs from `entry` until pc reaches RETURN_ADDRESS (or `stop(cpu, pc)` says so, or an
        ERET/HVC is met). Returns the reason: "return", "stop", "eret", "hvc"."""
        pc = entry
        while True:
            if pc == RETURN_ADDRESS:
                self.r[15] = pc
                return "return"
            if stop and stop(self, pc):
                self.r[15] = pc
                return "stop"
            self.steps += 1
            if self.steps > limit:
                raise Unsupported("no return after %d instructions" % limit)
            w = self.fetch(pc)
            nxt = self.execute(w, pc)
            if isinstance(nxt, str):
                self.r[15] = pc
                return nxt
            pc = (pc + 4) if nxt is None else nxt

    def execute(self, w, pc):
        cond = w >> 28
        if cond == 0xF:
            if w == 0xF57FF06F:
                self.events.append(("isb",))
                return None
            if w & 0xFFFFFFF0 == 0xF57FF040:
                self.events.append(("dsb",))
                return None
            raise Unsupported("unconditional instruction 0x%08x at 0x%08x" % (w, pc))
        if not self.passed(cond):
            return None
        if w & 0x0FFFFFF0 == 0x012FFF10:                         # BX
            target = self.r[w & 15]
            if target & 1:
                raise Unsupported("BX to Thumb code at 0x%08x" % pc)
            return target
        if w & 0x0FFFFFFF == 0x0160006E:                         # ERET
            self.events.append(("eret",))
            return "eret"
        if w & 0x0FF000F0 == 0x01400070:                         # HVC
            self.events.append(("hvc", (w >> 4 & 0xFFF0) | (w & 0xF)))
            return "hvc"
        if w & 0x0FF0FFF0 == 0x0160F000 and (w >> 16 & 15) == 15:  # MSR SPSR_fsxc, Rm
            self.spsr = self.r[w & 15]
            self.events.append(("msr spsr", self.spsr))
            return None
        if w & 0x0FBF0FFF == 0x010F0000:                         # MRS
            if w & (1 << 22):
                if not hasattr(self, "spsr"):
                    raise Unsupported("MRS of an SPSR never written at 0x%08x" % pc)
                self.r[w >> 12 & 15] = self.spsr
                return None
            self.r[w >> 12 & 15] = (int(self.n) << 31 | int(self.z) << 30 | int(self.c) << 29 |
                                    int(self.v) << 28 | 0xC0 | self.mode)
            return None
        top = w >> 25 & 7
        if top in (0, 1):
            return self.data_processing(w, pc)
        if top in (2, 3):
            return self.load_store(w, pc)
        if top == 4:
            return self.load_store_multiple(w, pc)
        if top == 5:
            offset = w & 0xFFFFFF
            if offset & 0x800000:
                offset -= 1 << 24
            if w & (1 << 24):
                self.r[14] = (pc + 4) & MASK
            return (pc + 8 + 4 * offset) & MASK
        if w & 0x0F000010 == 0x0E000010 and (w >> 8 & 15) == 15:  # MRC / MCR
            coords = (w >> 21 & 7, w >> 16 & 15, w & 15, w >> 5 & 7)
            rt = w >> 12 & 15
            if w & (1 << 20):
                if coords == (0, 7, 14, 3):
                    z = next(self.test_clean)
                    self.events.append(("mrc", coords, z))
                    if rt != 15:
                        raise Unsupported("test-clean read into a register at 0x%08x" % pc)
                    self.n, self.z, self.c, self.v = False, z, False, False
                    return None
                if coords not in self.cp:
                    raise Unsupported("read of a coprocessor register the test does not "
                                      "model: %s at 0x%08x" % (name(coords), pc))
                value = self.cp[coords]
                self.events.append(("mrc", coords, value))
                if rt == 15:
                    self.n, self.z, self.c, self.v = (bool(value >> 31 & 1), bool(value >> 30 & 1),
                                                      bool(value >> 29 & 1), bool(value >> 28 & 1))
                else:
                    self.r[rt] = value
            else:
                value = self.reg(rt, pc)
                self.events.append(("mcr", coords, value))
                self.cp[coords] = value & self.cp_masks.get(coords, MASK)
            return None
        raise Unsupported("instruction 0x%08x at 0x%08x" % (w, pc))

    def data_processing(self, w, pc):
        if not w & (1 << 25) and w & 0x90 == 0x90:
            raise Unsupported("multiply or extra load/store 0x%08x at 0x%08x" % (w, pc))
        op = w >> 21 & 15
        s = bool(w & (1 << 20))
        rn = self.reg(w >> 16 & 15, pc)
        rd = w >> 12 & 15
        if op in (8, 9, 10, 11) and not s:
            raise Unsupported("miscellaneous instruction 0x%08x at 0x%08x" % (w, pc))
        op2, carry = self.shifter(w, pc)
        c_in = int(self.c)

        def add(a, b, c):
            total = a + b + c
            result = total & MASK
            overflow = ((a ^ result) & (b ^ result)) >> 31 & 1
            return result, total > MASK, bool(overflow)

        arith = None
        if op == 0:
            result = rn & op2
        elif op == 1:
            result = rn ^ op2
        elif op == 2:
            arith = add(rn, ~op2 & MASK, 1)
        elif op == 3:
            arith = add(op2, ~rn & MASK, 1)
        elif op == 4:
            arith = add(rn, op2, 0)
        elif op == 5:
            arith = add(rn, op2, c_in)
        elif op == 6:
            arith = add(rn, ~op2 & MASK, c_in)
        elif op == 7:
            arith = add(op2, ~rn & MASK, c_in)
        elif op == 8:
            result = rn & op2
        elif op == 9:
            result = rn ^ op2
        elif op == 10:
            arith = add(rn, ~op2 & MASK, 1)
        elif op == 11:
            arith = add(rn, op2, 0)
        elif op == 12:
            result = rn | op2
        elif op == 13:
            result = op2
        elif op == 14:
            result = rn & ~op2 & MASK
        else:
            result = ~op2 & MASK
        if arith:
            result, carry, overflow = arith
        if s:
            if rd == 15 and op not in (8, 9, 10, 11):
                raise Unsupported("flag-setting write of pc at 0x%08x" % pc)
            self.n, self.z, self.c = bool(result >> 31), result == 0, carry
            if arith:
                self.v = overflow
        if op in (8, 9, 10, 11):
            return None
        if rd == 15:
            return result
        self.r[rd] = result
        return None

    def load_store(self, w, pc):
        if w & (1 << 25) and w & (1 << 4):
            raise Unsupported("media instruction 0x%08x at 0x%08x" % (w, pc))
        p, u, b, wb, l = (bool(w & (1 << k)) for k in (24, 23, 22, 21, 20))
        rn = w >> 16 & 15
        rt = w >> 12 & 15
        if w & (1 << 25):
            offset, _ = self.shifter(w & ~(1 << 25) & ~(1 << 4), pc)
        else:
            offset = w & 0xFFF
        base = self.reg(rn, pc)
        addr = (base + offset if u else base - offset) & MASK
        at = addr if p else base
        if l:
            value = self.load_byte(at) if b else self.load(at)
        elif b:
            self.store_byte(at, self.reg(rt, pc))
        else:
            self.store(at, self.reg(rt, pc))
        if not p or wb:
            self.r[rn] = addr
        if l:
            if rt == 15:
                return value
            self.r[rt] = value
        return None

    def load_store_multiple(self, w, pc):
        p, u, s, wb, l = (bool(w & (1 << k)) for k in (24, 23, 22, 21, 20))
        if s:
            raise Unsupported("LDM/STM with user registers at 0x%08x" % pc)
        rn = w >> 16 & 15
        regs = [i for i in range(16) if w & (1 << i)]
        base = self.r[rn]
        count = len(regs)
        start = base if u else base - 4 * count
        if p == u:
            start += 4
        addr = start & MASK
        nxt = None
        for i in regs:
            if l:
                value = self.load(addr)
                if i == 15:
                    nxt = value
                else:
                    self.r[i] = value
            else:
                self.store(addr, self.reg(i, pc))
            addr = (addr + 4) & MASK
        if wb:
            self.r[rn] = (base + 4 * count if u else base - 4 * count) & MASK
        return nxt


def name(coords):
    opc1, crn, crm, opc2 = coords
    return "p15,%d,c%d,c%d,%d" % (opc1, crn, crm, opc2)


def cp_ops(events):
    """The coprocessor accesses and barriers as short strings, in program order: "w c7,c10,4",
    "r c1,c0,0", "isb", "dsb" (opc1 shown only when it is not 0)."""
    out = []
    for e in events:
        if e[0] in ("mcr", "mrc"):
            opc1, crn, crm, opc2 = e[1]
            where = ("%d:" % opc1 if opc1 else "") + "c%d,c%d,%d" % (crn, crm, opc2)
            out.append(("w " if e[0] == "mcr" else "r ") + where)
        else:
            out.append(e[0])
    return out
