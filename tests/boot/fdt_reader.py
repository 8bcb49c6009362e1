"""Reads a flattened device tree (a .dtb image) into nodes and properties, checking its
structure on the way: the boot tests compare the tree a kernel received with the one it was
made from. Standard library only.

  tree = parse(blob)
  tree.reservations            [(address, size), ...] of the memory-reservation block
  tree.root.children["chosen"].props["bootargs"]    the value's bytes
  tree.node("/chosen")         a node by path (None when missing)
  node.offsets["reg"]          where in the blob the property's token lies
  flatten(tree)                {"/path": None, "/path:property": bytes, ...}
"""

import struct
from dataclasses import dataclass, field

MAGIC = 0xD00DFEED
BEGIN_NODE, END_NODE, PROP, NOP, END = 1, 2, 3, 4, 9
HEADER_SIZE = 40


class TreeError(ValueError):
    pass


@dataclass
class Node:
    name: str
    props: dict = field(default_factory=dict)      # name -> bytes, in tree order
    children: dict = field(default_factory=dict)   # name -> Node, in tree order
    offsets: dict = field(default_factory=dict)    # property name -> offset of its token


@dataclass
class Tree:
    totalsize: int
    version: int
    last_comp_version: int
    boot_cpuid: int
    reservations: list
    root: Node

    def node(self, path):
        n = self.root
        for part in [p for p in path.split("/") if p]:
            n = n.children.get(part)
            if n is None:
                return None
        return n


def _string(blob, start, end):
    stop = blob.find(b"\0", start, end)
    if stop < 0:
        raise TreeError("unterminated string at 0x%x" % start)
    return blob[start:stop].decode("latin-1")


def parse(blob):
    blob = bytes(blob)
    if len(blob) < HEADER_SIZE:
        raise TreeError("shorter than a header (%d bytes)" % len(blob))
    (magic, total, off_struct, off_strings, off_rsv, version, last_comp, boot_cpuid,
     size_strings, size_struct) = struct.unpack_from(">10I", blob, 0)
    if magic != MAGIC:
        raise TreeError("bad magic 0x%08x" % magic)
    if total > len(blob):
        raise TreeError("totalsize 0x%x beyond the 0x%x bytes given" % (total, len(blob)))
    if version < 17 or last_comp > 17:
        raise TreeError("version %d (last compatible %d) not read here" % (version, last_comp))
    for name, off, size in (("structure", off_struct, size_struct),
                            ("strings", off_strings, size_strings)):
        if off < HEADER_SIZE or off + size > total:
            raise TreeError("%s block [0x%x, +0x%x) outside the tree" % (name, off, size))
    if off_rsv < HEADER_SIZE or off_rsv % 8:
        raise TreeError("memory-reservation block at 0x%x" % off_rsv)

    reservations = []
    at = off_rsv
    while True:
        if at + 16 > total:
            raise TreeError("memory-reservation block runs past the tree")
        address, size = struct.unpack_from(">QQ", blob, at)
        at += 16
        if address == 0 and size == 0:
            break
        reservations.append((address, size))

    end = off_struct + size_struct
    strings_end = off_strings + size_strings
    stack = []
    root = None
    at = off_struct
    while True:
        if at + 4 > end:
            raise TreeError("structure block ends without an end token")
        token, = struct.unpack_from(">I", blob, at)
        at += 4
        if token == BEGIN_NODE:
            name = _string(blob, at, end)
            at = (at + len(name) + 1 + 3) & ~3
            node = Node(name)
            if stack:
                if name in stack[-1].children:
                    raise TreeError("two nodes named %r" % name)
                stack[-1].children[name] = node
            elif root is not None:
                raise TreeError("a second root node")
            else:
                root = node
            stack.append(node)
        elif token == END_NODE:
            if not stack:
                raise TreeError("end of a node that was never begun")
            stack.pop()
        elif token == PROP:
            if not stack:
                raise TreeError("property outside every node")
            length, name_off = struct.unpack_from(">II", blob, at)
            at += 8
            if at + length > end:
                raise TreeError("property value runs past the structure block")
            if off_strings + name_off >= strings_end:
                raise TreeError("property name offset 0x%x outside the strings" % name_off)
            name = _string(blob, off_strings + name_off, strings_end)
            if name in stack[-1].props:
                raise TreeError("property %r twice in node %r" % (name, stack[-1].name))
            stack[-1].props[name] = blob[at:at + length]
            stack[-1].offsets[name] = at - 12
            at = (at + length + 3) & ~3
        elif token == NOP:
            pass
        elif token == END:
            break
        else:
            raise TreeError("unknown token 0x%x at 0x%x" % (token, at - 4))
    if stack or root is None:
        raise TreeError("nodes left open at the end token")
    return Tree(total, version, last_comp, boot_cpuid, reservations, root)


def flatten(tree):
    """Every node as {"/path": None} and every property as {"/path:name": value}."""
    out = {}

    def walk(node, path):
        out[path] = None
        for name, value in node.props.items():
            out["%s:%s" % (path, name)] = value
        for child in node.children.values():
            walk(child, (path.rstrip("/") + "/" + child.name))

    walk(tree.root, "/")
    return out


def be(value):
    """A big-endian property value as a number (4 or 8 bytes)."""
    if len(value) not in (4, 8):
        raise TreeError("a number of %d bytes" % len(value))
    return int.from_bytes(value, "big")
