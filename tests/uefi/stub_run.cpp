/*
 * Runs uefi_entry as an ordinary host call and ends the run where a kernel would be started.
 * run_entry resets the stub's cells, sets up a result and a jump target, then calls the entry; the
 * C seams below fill that result while the stub runs. Each readable range is copied as it is
 * cleaned and compared with memory at the hand-over, which then jumps back into run_entry.
 * startup_clean_range and startup_uefi_entry follow pointers that are null outside run_entry, so
 * they may be reached only during a run.
 */
#include "stub_run.h"

#include <algorithm>
#include <csetjmp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "fake_firmware.h"
#include "uefi/console.h"
#include "uefi/display.h"
#include "uefi/entry.h"
#include "uefi/fdt_exit.h"
#include "uefi/options.h"
#include "uefi/placement.h"
#include "uefi/stub.h"
#include "uefi/tpm_log.h"

namespace stub_run {

cpu registers;
uint32_t kernel_size = 0x600000;

namespace {
std::jmp_buf* handover_target = nullptr;
result* current = nullptr;
int32_t got_sum = 0;
}  // namespace

void reset_stub_cells()
{
    log_threshold = 7;
    opt_nokaslr = 1;
    efi_option_flag = 0;
    opt_noinitrd = 0;
    opt_nochunk = 0;
    opt_novamap = 0;
    opt_disable_pci_dma = 0;
    runtime_virt_base = 0x20000000;
    identity_runtime_regions = 0;
    exit_boot_services_called = 0;
    cpu_state_ptr = nullptr;
    video_request = {};
    tpm_log_record = nullptr;
    stub_system_table = nullptr;
}

void reset_stub_cells(fake_uefi::firmware& fw)
{
    reset_stub_cells();
    // Must follow the reset, which sets this cell to null.
    stub_system_table = fw.system_table();
}

result run_entry()
{
    reset_stub_cells();
    got_sum = 0;
    result r;
    std::jmp_buf target;
    handover_target = &target;
    current = &r;
    fake_uefi::firmware& fw = fake_uefi::firmware::current();
    // The hand-over's longjmp comes back here with 1, so the entry is not called again and
    // r.status keeps its initial 0; handed_over tells the two endings apart.
    if (setjmp(target) == 0)
        r.status = uefi_entry(fw.image_handle(), fw.system_table());
    handover_target = nullptr;
    current = nullptr;
    r.got_balance = got_sum;
    return r;
}

}  // namespace stub_run

extern "C" {

uint32_t cpu_read_cpsr() { return stub_run::registers.cpsr; }
uint32_t cpu_read_sctlr() { return stub_run::registers.sctlr; }
uint32_t cpu_read_hsctlr() { return stub_run::registers.hsctlr; }
uint32_t cpu_read_id_mmfr0() { return stub_run::registers.id_mmfr0; }
uint32_t kernel_unpacked_size() { return stub_run::kernel_size; }

// The displacement is made up: what counts is that whatever was added is taken off again.
int32_t startup_run_delta() { return 0x1230000; }
void got_adjust(int32_t amount) { stub_run::got_sum += amount; }

// The bytes are kept where the host may read them: a range in a pool block that the fake has
// given back to the host's heap (the earlier seed, wiped and freed) is recorded without them.
void startup_clean_range(uint32_t start, uint32_t end)
{
    using namespace stub_run;
    auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(start));
    clean_call call{start, end, {}, false};
#if defined(__SANITIZE_ADDRESS__)
    if (__asan_region_is_poisoned(p, end - start) != nullptr) {
        current->cleans.push_back(call);
        return;
    }
#endif
    call.bytes.assign(p, p + (end - start));
    call.kept = true;
    current->cleans.push_back(call);
}

void startup_uefi_entry(uint32_t kernel_run_addr, uint32_t tree, uint32_t tree_size)
{
    using namespace stub_run;
    // Each clean is compared on its own: if a range is cleaned, rewritten and cleaned again, index
    // 0 is still listed although the second clean covered the new bytes.
    for (size_t i = 0; i < current->cleans.size(); ++i) {
        const clean_call& c = current->cleans[i];
        if (!c.kept)
            continue;
        const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(c.start));
        if (!std::equal(c.bytes.begin(), c.bytes.end(), p))
            current->written_after_clean.push_back(i);
    }
    current->handed_over = true;
    current->kernel_run_addr = kernel_run_addr;
    current->tree = tree;
    current->tree_size = tree_size;
    current->got_balance = got_sum;
    // The jump runs no destructors, so no object that needs one may be alive in this function
    // here.
    std::longjmp(*handover_target, 1);
}
}
