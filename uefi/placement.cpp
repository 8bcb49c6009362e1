// Processor checks, the processor-state record, and the kernel's place in memory.

#include "placement.h"

#include "console.h"
#include "cpu_regs.h"
#include "korva/string.h"
#include "memory.h"
#include "stub.h"

#ifndef KORVA_HOST
#include "korva/byte_order.h"
#include "korva/unpack.h"
#endif

extern "C" {

#ifndef KORVA_HOST
uint32_t kernel_unpacked_size()
{
    return load_le32(unpacked_size_word);
}
#endif

EFI_GUID STUB_CELL(cpu_state_table_guid) = efi_guid("EF79E4AA-3C3D-4989-B902-07A943E550D2");
cpu_state_record* STUB_CELL(cpu_state_ptr) = nullptr;

EFI_STATUS check_cpu_mode_and_lpae()
{
    EFI_BOOT_SERVICES* bs = boot_services();
    const uint32_t cpsr = cpu_read_cpsr();
    const bool hyp = (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP;
    const uint32_t control = cpu_read_mode_sctlr(cpsr);
    log_info("Entering in %s mode with MMU %sabled\n", hyp ? "HYP" : "SVC",
             (control & 1) != 0 ? "en" : "dis");

    void* block = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_state_record), &block);
    if (efi_error(status)) {
        log_error("allocate_pool() failed\n");
        return status;
    }
    // The exit fields are written only at the hand-over; until then they read as 0, not as
    // whatever the pool held.
    cpu_state_ptr = static_cast<cpu_state_record*>(block);
    memset(cpu_state_ptr, 0, sizeof(cpu_state_record));
    cpu_state_ptr->entry_cpsr = cpsr;
    cpu_state_ptr->entry_sctlr = control;

    status = bs->InstallConfigurationTable(&cpu_state_table_guid, cpu_state_ptr);
    if (efi_error(status)) {
        log_error("install_configuration_table() failed\n");
        bs->FreePool(cpu_state_ptr);
        cpu_state_ptr = nullptr;
        return status;
    }

    // Long descriptors exist where the VMSA field is 5, 6 or 7.
    const uint32_t vmsa = cpu_read_id_mmfr0() & 0xF;
    if (vmsa < 5 || vmsa > 7) {
        log_error("This LPAE kernel is not supported by your CPU\n");
        (void)bs->InstallConfigurationTable(&cpu_state_table_guid, nullptr);
        bs->FreePool(cpu_state_ptr);
        cpu_state_ptr = nullptr;
        return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
}

void record_exit_cpu_state()
{
    const uint32_t cpsr = cpu_read_cpsr();
    cpu_state_ptr->exit_cpsr = cpsr;
    cpu_state_ptr->exit_sctlr = cpu_read_mode_sctlr(cpsr);
}

EFI_STATUS place_kernel_image(uint32_t* kernel_run_addr, uint32_t* reserve_addr,
                              uint32_t* reserve_size)
{
    // The start-up unpacks without a placement check of its own on this road: a kernel that
    // does not fit the reservation would run on over memory the stub does not own.
    const uint32_t size = kernel_unpacked_size();
    if (size > KERNEL_ROOM) {
        log_error("The kernel needs %lu bytes, more than the %lu reserved for it.\n", size,
                  KERNEL_ROOM);
        return EFI_OUT_OF_RESOURCES;
    }

    uint32_t block = 0;
    const EFI_STATUS status = alloc_first_fit_above(KERNEL_SEARCH_SIZE, EFI_PAGE_SIZE, &block, 0);
    if (efi_error(status)) {
        log_error("Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    // kernel_base on a 2 MiB boundary: down when the block starts at most 12 KiB past one (the
    // reservation, 12 KiB above kernel_base, then still starts inside the block), else up.
    const uint32_t offset = block & (KERNEL_BASE_ALIGN - 1);
    uint32_t kernel_base = block - offset;
    if (offset > KERNEL_RESERVE_OFFSET) {
        kernel_base += KERNEL_BASE_ALIGN;
        log_info("Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", block,
                 kernel_base);
    }
    const uint32_t reserve = kernel_base + KERNEL_RESERVE_OFFSET;

    // Give back what lies outside the 32 MiB: together always 2 MiB, the tail never empty.
    EFI_BOOT_SERVICES* bs = boot_services();
    if (reserve > block)
        (void)bs->FreePages(block, (reserve - block) / EFI_PAGE_SIZE);
    const uint32_t tail = reserve + KERNEL_RESERVATION_SIZE;
    (void)bs->FreePages(tail, (block + KERNEL_SEARCH_SIZE - tail) / EFI_PAGE_SIZE);

    *reserve_addr = reserve;
    *reserve_size = KERNEL_RESERVATION_SIZE;
    *kernel_run_addr = kernel_base + KERNEL_RUN_OFFSET;
    log_debug("image addr == 0x%lx, reserve_addr == 0x%lx\n", *kernel_run_addr, reserve);
    return EFI_SUCCESS;
}
}
