/* insn_count: a QEMU TCG plugin that counts executed guest instructions exactly, one inline
 * add per instruction (so a block left early is not over-counted), optionally between two
 * addresses and split by address ranges.
 *
 *   -plugin insn_count.so,out=FILE[,start=ADDR][,stop=ADDR][,range=NAME:LO:HI]...
 *
 * Without start the count begins with the first instruction; without stop it ends when the
 * program exits. start: counting begins at the first execution of the instruction at ADDR.
 * stop: at the first execution of the instruction at ADDR (not counted) the figures are
 * written and QEMU ends at once with status 0. Each range [LO, HI) gets its own count;
 * instructions outside every range count as "other". FILE gets one line "total N" and one
 * line per range, then "other N". One vCPU only: the counters are shared, not per vCPU.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The few declarations of QEMU's plugin API (version 1, QEMU 7.2) that this plugin uses. */
typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn* insn,
                                                enum qemu_plugin_op op, void* ptr, uint64_t imm);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn* insn,
                                            qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb,
                                    void* userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

#define MAX_RANGES 64

static struct {
    char name[32];
    uint64_t lo, hi;
} ranges[MAX_RANGES];
static unsigned range_count;
/* One counter per range, then "other". The figures are the differences to the snapshot
 * taken at start. */
static uint64_t counts[MAX_RANGES + 1];
static uint64_t at_start[MAX_RANGES + 1];
static int have_start, have_stop, started;
static uint64_t start_addr, stop_addr;
static const char* out_path;

static void write_figures(void)
{
    FILE* f = fopen(out_path, "w");
    if (f == NULL) {
        perror(out_path);
        return;
    }
    uint64_t total = 0;
    for (unsigned i = 0; i <= range_count; ++i)
        total += counts[i] - at_start[i];
    fprintf(f, "total %llu\n", (unsigned long long)total);
    for (unsigned i = 0; i <= range_count; ++i)
        fprintf(f, "%s %llu\n", i < range_count ? ranges[i].name : "other",
                (unsigned long long)(counts[i] - at_start[i]));
    fclose(f);
}

static void on_start(unsigned int vcpu, void* data)
{
    (void)vcpu, (void)data;
    if (!started) {
        started = 1;
        memcpy(at_start, counts, sizeof counts);
    }
}

static void on_stop(unsigned int vcpu, void* data)
{
    (void)vcpu, (void)data;
    if (have_start && !started)
        return;
    write_figures();
    _exit(0);  /* from inside the vCPU: nothing of QEMU's own shutdown is wanted */
}

static void on_exit_cb(qemu_plugin_id_t id, void* data)
{
    (void)id, (void)data;
    if (!have_start || started)
        write_figures();
}

static void on_translation(qemu_plugin_id_t id, struct qemu_plugin_tb* tb)
{
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; ++i) {
        struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
        const uint64_t pc = qemu_plugin_insn_vaddr(insn);
        /* Both snapshots are taken in the same place relative to the inline add, so their
         * difference counts from the start instruction up to the stop instruction exactly. */
        if (have_start && pc == start_addr)
            qemu_plugin_register_vcpu_insn_exec_cb(insn, on_start, QEMU_PLUGIN_CB_NO_REGS, NULL);
        if (have_stop && pc == stop_addr)
            qemu_plugin_register_vcpu_insn_exec_cb(insn, on_stop, QEMU_PLUGIN_CB_NO_REGS, NULL);
        unsigned r = 0;
        while (r < range_count && !(pc >= ranges[r].lo && pc < ranges[r].hi))
            ++r;
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &counts[r], 1);
    }
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const qemu_info_t* info,
                                                               int argc, char** argv)
{
    (void)info;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        if (strncmp(a, "out=", 4) == 0) {
            out_path = a + 4;
        } else if (strncmp(a, "start=", 6) == 0) {
            have_start = 1;
            start_addr = strtoull(a + 6, NULL, 0);
        } else if (strncmp(a, "stop=", 5) == 0) {
            have_stop = 1;
            stop_addr = strtoull(a + 5, NULL, 0);
        } else if (strncmp(a, "range=", 6) == 0 && range_count < MAX_RANGES) {
            long long lo, hi;
            if (sscanf(a + 6, "%31[^:]:%lli:%lli", ranges[range_count].name, &lo, &hi) != 3) {
                fprintf(stderr, "insn_count: bad range %s\n", a + 6);
                return -1;
            }
            ranges[range_count].lo = lo;
            ranges[range_count].hi = hi;
            ++range_count;
        } else {
            fprintf(stderr, "insn_count: unknown argument %s\n", a);
            return -1;
        }
    }
    if (out_path == NULL) {
        fprintf(stderr, "insn_count: out=FILE is needed\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translation);
    qemu_plugin_register_atexit_cb(id, on_exit_cb, NULL);
    return 0;
}
