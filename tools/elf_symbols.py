"""The symbols of a linked ARM ELF file (the boot image, the test programs), read with
binutils' readelf. Used by tools/check-image and the image and boot tests.

symbols(elf)    {name: address} of every defined symbol that has a name, the assembler's
                mapping symbols ($a, $d) and the file and section entries aside
functions(elf)  [(name, address, size)] of the function symbols, in symbol-table order
                (static functions of the same name in several files each have their entry)
"""
import subprocess

_SKIPPED_TYPES = {"FILE", "SECTION"}


def _entries(elf):
    """(name, address, size, type) of every named, defined entry of the symbol table."""
    text = subprocess.run(["arm-none-eabi-readelf", "-sW", str(elf)], check=True,
                          capture_output=True, text=True).stdout
    for line in text.splitlines():
        # Num: Value Size Type Bind Vis Ndx Name
        parts = line.split()
        if len(parts) < 8 or not parts[0].endswith(":") or not parts[0][:-1].isdigit():
            continue
        name, kind, index = parts[7], parts[3], parts[6]
        if name.startswith("$") or kind in _SKIPPED_TYPES or index == "UND":
            continue
        yield name, int(parts[1], 16), int(parts[2], 0), kind


def symbols(elf):
    return {name: address for name, address, _, _ in _entries(elf)}


def functions(elf):
    return [(name, address, size) for name, address, size, kind in _entries(elf)
            if kind == "FUNC"]
