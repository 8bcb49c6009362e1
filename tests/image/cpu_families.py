"""The processor-family table as the start-up must hold it, written down here independently of
the code, and what each family's routines leave in the control register. Shared by the image
inspection test and the QEMU boot cases.
"""

RETURN = "return"

# (cpu_id, cpu_id_mask, enable, disable, clean), in table order: row n is ROWS[n - 1].
ROWS = [
    (0x41000000, 0xFF00F000, RETURN, RETURN, RETURN),
    (0x41007000, 0xFFF8FE00, RETURN, RETURN, RETURN),
    (0x41807200, 0xFFFFFF00, "mmu_v4_enable", "mmu_v4_disable", RETURN),
    (0x41007400, 0xFF00FF00, "mpu_unified_enable", "mpu_unified_disable", "mpu_unified_clean"),
    (0x41009400, 0xFF00FF00, "mpu_split_enable", "mpu_split_disable", "mpu_split_clean"),
    (0x41069260, 0xFF0FFFF0, "mmu_v4_enable", "mmu_v4_disable", "mmu_v5tej_clean"),
    (0x00007000, 0x0000F000, RETURN, RETURN, RETURN),
    (0x4401A100, 0xFFFFFFE0, "mmu_v4_enable", "mmu_v4_disable", "mmu_v4_clean"),
    (0x6901B110, 0xFFFFFFF0, "mmu_v4_enable", "mmu_v4_disable", "mmu_v4_clean"),
    (0x56056900, 0xFFFFFF00, "mmu_v4_enable", "mmu_v4_disable", "mmu_v4_clean"),
    (0x56158000, 0xFFFFF000, "mmu_v4_enable", "mmu_v4_disable", "mmu_v5tej_clean"),
    (0x56050000, 0xFF0F0000, "mmu_v4_enable", "mmu_v4_disable", "mmu_v5tej_clean"),
    (0x66015261, 0xFF01FFF1, "faraday526_enable", "mmu_v4_disable", "faraday526_clean"),
    (0x00020000, 0x000F0000, "mmu_v4_enable", "mmu_v4_disable", "mmu_v4_clean"),
    (0x00050000, 0x000F0000, "mmu_v4_enable", "mmu_v4_disable", "mmu_v4_clean"),
    (0x00060000, 0x000F0000, "mmu_v4_enable", "mmu_v4_disable", "mmu_v5tej_clean"),
    (0x0007B000, 0x000FF000, "mmu_v6_enable", "mmu_v4_disable", "mmu_v6_clean"),
    (0x000F0000, 0x000F0000, "mmu_v7_enable", "mmu_v7_disable", "mmu_v7_clean"),
    (0x00000000, 0x00000000, RETURN, RETURN, RETURN),
]

# Main ID values of the cores QEMU offers (as this QEMU reports them) and the row each must
# select. The ARMv4 cores (sa1100, sa1110, ti925t) cannot run the image's ARMv5TE code.
QEMU_CORES = {
    "arm926": (0x41069265, 6),
    "arm946": (0x41059461, 5),
    "arm1026": (0x4106A262, 16),
    "arm1136": (0x4117B363, 17),
    "arm1136-r2": (0x4107B362, 17),
    "arm1176": (0x410FB767, 18),
    "arm11mpcore": (0x410FB022, 18),
    "pxa250": (0x69052100, 15),
    "pxa255": (0x69052D00, 15),
    "pxa270": (0x69054110, 15),
    "pxa270-c5": (0x69054117, 15),
    "cortex-a7": (0x410FC075, 18),
    "cortex-a8": (0x410FC080, 18),
    "cortex-a9": (0x410FC090, 18),
    "cortex-a15": (0x414FC0F0, 18),
    "cortex-r5": (0x411FC153, 18),
    "sa1100": (0x4401A11B, 8),
    "sa1110": (0x6901B119, 9),
    "ti925t": (0x54029252, 14),
}


def first_match(midr, rows=ROWS):
    """The row number (from 1) that a core with this main ID selects."""
    for n, (cpu_id, mask, *_) in enumerate(rows, 1):
        if (midr ^ cpu_id) & mask == 0:
            return n
    return None


def bit(*numbers):
    return sum(1 << n for n in numbers)


# What each routine does to the control register (bits set, bits cleared), by name.
ENABLE_SCTLR = {
    "mmu_v4_enable": (bit(0, 2, 3, 4, 5, 12, 14), 0),
    "mmu_v6_enable": (bit(0, 2, 3, 4, 5, 12, 14, 22), bit(1)),
    "faraday526_enable": (bit(0, 2, 3, 12), 0),
    # With an MMU; a core without one keeps bit 0 as it was.
    "mmu_v7_enable": (bit(0, 2, 3, 4, 5, 12, 14, 22), bit(1, 28)),
    "mpu_split_enable": (bit(0, 2, 3, 5, 12), 0),
    "mpu_unified_enable": (bit(0, 2, 3), 0),
}
DISABLE_SCTLR = {
    "mmu_v4_disable": bit(0, 2, 3),
    "mmu_v7_disable": bit(0, 2),
    "mpu_split_disable": bit(0, 2, 3),
    "mpu_unified_disable": bit(0, 2, 3),
}
# Low bits of the cached sections that each MMU family's enable writes.
RAM_SECTION_ATTRS = {"mmu_v4_enable": 0x1E, "mmu_v6_enable": 0x1E, "faraday526_enable": 0x1E,
                     "mmu_v7_enable": 0x0E}


def sctlr_at_kernel(row):
    """(mask, value): the control-register bits that the row's enable and disable leave for the
    kernel, as far as they are decided by them (bit 0 of a v7 core without MMU excepted)."""
    _, _, enable, disable, _ = ROWS[row - 1]
    if enable == RETURN:
        return 0, 0
    set_bits, clear_bits = ENABLE_SCTLR[enable]
    off = DISABLE_SCTLR[disable]
    mask = set_bits | clear_bits | off
    return mask, set_bits & ~off


def section_table(kernel_run_addr, attrs, code_section):
    """The 4096 descriptors that the section map must hold for a kernel at kernel_run_addr, with
    `attrs` for the cached sections and the running code in section `code_section`."""
    table = ((kernel_run_addr & ~1) - 0x4000) & ~0x3FFF
    ram_lo = table & ~0x3FFFF
    ram_hi = ram_lo + 0x10000000          # may pass 4 GiB: the window then ends there
    out = []
    for i in range(4096):
        base = i << 20
        out.append(base | (0xC00 | attrs if ram_lo <= base < ram_hi else 0xC12))
    for s in (code_section, code_section + 1):
        if s < 4096:
            out[s] = (s << 20) | 0xC00 | attrs | 0x4
    return table, out
