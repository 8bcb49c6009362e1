// The random seed against the fake firmware's generator: the record published for the kernel,
// an earlier record taken over (and wiped before it is freed) or left alone, the fall-back to
// the default algorithm, and every failure with its warnings, the new record wiped before it
// is freed and the earlier one kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stub_run.h"
#include "uefi/console.h"
#include "uefi/fake_firmware.h"
#include "uefi/fake_protocols.h"
#include "uefi/random_seed.h"
#include "uefi/stub.h"

namespace {

using fake_uefi::addr;
using fake_uefi::fake_rng;
using fake_uefi::firmware;
using fake_uefi::ptr;

// Byte i of an earlier seed: never 0, so a wiped byte shows.
uint8_t earlier_byte(uint32_t i)
{
    // Gives 0x80 to 0xFF and repeats every 128 bytes: index 127 is 0xFF, index 128 is 0x80 again.
    // The fresh bytes in the seed table test are 1 to 32, so carried and fresh bytes cannot be
    // confused.
    return static_cast<uint8_t>(0x80 | (i & 0x7F));
}

// An earlier boot stage's record, in the firmware's pool, published under the seed GUID.
seed_table* publish_earlier(firmware& fw, uint32_t seed_size)
{
    // The block is a 4-byte size word followed by the seed, with no padding; a record of 0 bytes
    // is therefore still a 4-byte block. It counts in pool_block_count() like the stub's own
    // allocations.
    auto* table = static_cast<seed_table*>(fw.firmware_pool(4 + seed_size, EfiACPIReclaimMemory));
    table->seed_size = seed_size;
    for (uint32_t i = 0; i < seed_size; ++i)
        seed_bytes(table)[i] = earlier_byte(i);
    fw.set_config_table(seed_table_guid, table);
    return table;
}

EFI_STATUS run_seed_step(firmware& fw, seed_step_ranges* written = nullptr)
{
    // Binds the stub to this row's firmware before the step runs. A test that needs to change a
    // cell after the reset has to make both calls itself.
    stub_run::reset_stub_cells(fw);
    return install_seed_table(written);
}

constexpr const char* ALLOC_WARNING = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
constexpr const char* SEED_WARNING = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
constexpr const char* RETAIN_WARNING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// One scenario and its outcome. The same row serves the success and the failure checks, with
// seed_size choosing between them.
struct seed_row {
    const char* what;
    // An empty optional means that no record is published, which differs from a published record
    // of 0 bytes: only the latter brings the retain warning when the step fails.
    std::optional<uint32_t> earlier;          // seed_size of an earlier record
    bool raw_supported;
    std::function<void(firmware&)> faults;
    EFI_STATUS status;
    // On success this is the 32 fresh bytes plus whatever was carried over, so 512 earlier bytes
    // give 544.
    uint32_t seed_size;                       // of the new record; 0: none published
    // The test compares the first entry with ALLOC_WARNING by pointer, so rows have to name that
    // constant and not repeat its text as a literal.
    std::vector<const char*> lines;           // the console, in order
};

TEST(SeedTable, PublishesTakesOverOrKeepsAndWipesWhatItFrees)
{
    const auto none = [](firmware&) {};
    // The sizes probe both ends of the accepted range: 1 and 512 are carried over, 0 and 513 are
    // not. The retain warning depends only on a record being there, so it also appears for 0 and
    // 513. With the raw algorithm refused, GetRNG call 1 is the refusal and call 2 the default
    // algorithm, which is why that row's fault sits on call 2.
    const seed_row rows[] = {
        {"no earlier record", std::nullopt, true, none, EFI_SUCCESS, 32, {}},
        {"earlier record of 512 bytes: taken over whole", 512, true, none, EFI_SUCCESS, 544, {}},
        {"earlier record of 513 bytes: left alone", 513, true, none, EFI_SUCCESS, 32, {}},
        {"earlier record of 0 bytes: left alone", 0, true, none, EFI_SUCCESS, 32, {}},
        {"earlier record of 1 byte", 1, true, none, EFI_SUCCESS, 33, {}},
        {"raw algorithm unsupported: the default one", std::nullopt, false, none, EFI_SUCCESS, 32, {}},
        {"raw algorithm unsupported, earlier record taken over", 100, false, none, EFI_SUCCESS, 132, {}},
        {"pool exhausted", std::nullopt, true,
         [](firmware& fw) { fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, 0, {ALLOC_WARNING}},
        {"pool exhausted, earlier record kept", 512, true,
         [](firmware& fw) { fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, 0, {ALLOC_WARNING, RETAIN_WARNING}},
        {"generator fails", std::nullopt, true,
         [](firmware& fw) { fw.fail("RNG.GetRNG", 1, EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR, 0, {SEED_WARNING}},
        {"generator fails, earlier record kept", 512, true,
         [](firmware& fw) { fw.fail("RNG.GetRNG", 1, EFI_NOT_READY); },
         EFI_NOT_READY, 0, {SEED_WARNING, RETAIN_WARNING}},
        {"generator fails, an earlier record too large to take is still named", 513, true,
         [](firmware& fw) { fw.fail("RNG.GetRNG", 1, EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR, 0, {SEED_WARNING, RETAIN_WARNING}},
        {"raw unsupported and the default algorithm fails", 0, false,
         [](firmware& fw) { fw.fail("RNG.GetRNG", 2, EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR, 0, {SEED_WARNING, RETAIN_WARNING}},
        {"installation fails: the record with the carried bytes wiped", 512, true,
         [](firmware& fw) { fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, 0, {SEED_WARNING, RETAIN_WARNING}},
        {"installation fails without an earlier record", std::nullopt, true,
         [](firmware& fw) { fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, 0, {SEED_WARNING}},
    };
    for (const seed_row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        // The generator counts up from 1, so fresh byte i is 1 + i and none of the 32 is zero. A
        // wiped byte cannot pass for a generated one.
        fake_rng rng(fw, x.raw_supported, 1);
        seed_table* earlier = x.earlier ? publish_earlier(fw, *x.earlier) : nullptr;
        const uint32_t earlier_size = x.earlier.value_or(0);
        // States the rule of acceptance separately from the code under test; the sizes and
        // contents expected below all derive from it.
        const bool taken = earlier_size != 0 && earlier_size <= 512;  // carried over
        x.faults(fw);
        // Starts zeroed, so the ranges that a failed or partial step must leave empty can be
        // checked as 0.
        seed_step_ranges written{};

        EXPECT_EQ(run_seed_step(fw, &written), x.status);
        std::string want;
        for (const char* l : x.lines)
            want += l;
        EXPECT_EQ(fw.conout_utf8(), want);

        // The fresh bytes from the raw algorithm, or after its refusal from the default one.
        const auto gets = fw.calls_of("RNG.GetRNG");
        // The record is allocated before the generator is asked, so a failed allocation must leave
        // no GetRNG call at all.
        if (!x.lines.empty() && x.lines[0] == ALLOC_WARNING) {
            EXPECT_TRUE(gets.empty());
        } else {
            ASSERT_EQ(gets.size(), x.raw_supported ? 1u : 2u);
            ASSERT_NE(gets[0].args[1], 0u);
            // The log keeps the pointer and not the GUID, and it is followed after the step has
            // returned. The algorithm passed therefore has to outlive the call.
            EXPECT_TRUE(fake_uefi::same_guid(*ptr<const EFI_GUID>(gets[0].args[1]), EFI_RNG_ALGORITHM_RAW));
            if (!x.raw_supported)
                EXPECT_EQ(gets[1].args[1], 0u) << "the retry names no algorithm";
            for (const auto& g : gets)
                EXPECT_EQ(g.args[2], 32u);
        }

        const auto allocations = fw.calls_of("AllocatePool");
        // publish_earlier() uses firmware_pool(), which adds no AllocatePool entry, so entry 0 is
        // the stub's own request. Its last argument is read as the address of the block handed
        // out; after a failed request there is none to look at.
        void* record = allocations.empty() || allocations[0].status != EFI_SUCCESS
                           ? nullptr : ptr<void>(allocations[0].args.back());
        if (record != nullptr) {
            // Memory of this type is not given up at ExitBootServices as boot-services data is, so
            // the kernel can still read the seed.
            EXPECT_EQ(allocations[0].args[0], static_cast<uint64_t>(EfiACPIReclaimMemory));
            // Checked on failing rows too, where no published record shows the size: with 512
            // earlier bytes the request is 4 + 32 + 512 = 548.
            EXPECT_EQ(allocations[0].args[1], 4u + 32u + (taken ? earlier_size : 0u));
        }

        if (x.seed_size != 0) {
            // Published: exactly 4 + seed_size bytes, the fresh bytes first, then the earlier ones.
            auto* table = static_cast<seed_table*>(fw.config_table(seed_table_guid));
            ASSERT_EQ(table, record);
            // Asserted before the search below, so that find_if() is sure to find the block and
            // the result can be dereferenced.
            ASSERT_TRUE(fw.holds_pool(table));
            const auto blocks = fw.pool_blocks();
            const auto block = std::find_if(blocks.begin(), blocks.end(),
                                            [&](const auto& b) { return b.address == table; });
            ASSERT_EQ(block->size, 4 + x.seed_size);
            EXPECT_EQ(block->type, EfiACPIReclaimMemory);
            ASSERT_EQ(table->seed_size, x.seed_size);
            for (uint32_t i = 0; i < 32; ++i)
                EXPECT_EQ(seed_bytes(table)[i], static_cast<uint8_t>(1 + i)) << i;
            // Seed byte 32 is byte 0 of the earlier record, 0x80, and the rest follow in order.
            // Only rows that carried something over enter this loop.
            for (uint32_t i = 32; i < x.seed_size; ++i)
                ASSERT_EQ(seed_bytes(table)[i], earlier_byte(i - 32)) << i;
            // The range covers the size word as well as the seed, hence 4 + seed_size.
            EXPECT_EQ(written.record, addr(table));
            EXPECT_EQ(written.record_size, 4 + x.seed_size);
        } else {
            // Without an earlier record the pointer is null, and the comparison then shows that
            // nothing was published.
            EXPECT_EQ(fw.config_table(seed_table_guid), earlier) << "an earlier record stays published";
            EXPECT_EQ(written.record_size, 0u);
            if (record != nullptr) {
                // The new record, carried bytes and all, zeroed before it went back.
                const auto* f = fw.freed_block(record);
                ASSERT_NE(f, nullptr);
                EXPECT_TRUE(std::all_of(f->contents.begin(), f->contents.end(), [](uint8_t b) { return b == 0; }));
                // Each failing row prints at least one line, so at(0) has an entry to return.
                EXPECT_LT(f->call, fw.call_indices("ConOut.OutputString").at(0)) << "freed before the warning";
            }
        }

        if (earlier != nullptr && taken && x.seed_size != 0) {
            // Taken over: its bytes zeroed (its size word left) before it was freed, after the
            // new record was published.
            EXPECT_FALSE(fw.holds_pool(earlier));
            const auto* f = fw.freed_block(earlier);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(f->contents.size(), 4u + earlier_size);
            uint32_t size_word;
            // Copied out because the saved contents are plain bytes with no promise of alignment
            // for a uint32_t.
            std::memcpy(&size_word, f->contents.data(), 4);
            EXPECT_EQ(size_word, earlier_size);
            EXPECT_TRUE(std::all_of(f->contents.begin() + 4, f->contents.end(), [](uint8_t b) { return b == 0; }));
            // Until the new record is installed the earlier one is still the published one.
            // Freeing it sooner would leave the table pointing at freed memory if the installation
            // failed.
            EXPECT_GT(f->call, fw.call_indices("InstallConfigurationTable").at(0));
            // The wiped range starts after the size word, so for 512 bytes it runs from offset 4
            // to 516.
            EXPECT_EQ(written.wiped, addr(earlier) + 4);
            EXPECT_EQ(written.wiped_size, earlier_size);
        } else if (earlier != nullptr) {
            // Left alone: still allocated, every byte as it was.
            EXPECT_TRUE(fw.holds_pool(earlier));
            // Reached for records of 0 or 513 bytes and also after a failure with an acceptable
            // size: carrying bytes into a new record must not disturb the source.
            EXPECT_EQ(earlier->seed_size, earlier_size);
            for (uint32_t i = 0; i < earlier_size; ++i)
                ASSERT_EQ(seed_bytes(earlier)[i], earlier_byte(i)) << i;
            EXPECT_EQ(written.wiped_size, 0u);
        }
        // Nothing else stays: the published record and the earlier one, where they stay.
        size_t expected_blocks = (x.seed_size != 0 ? 1 : 0) + (earlier != nullptr && fw.holds_pool(earlier) ? 1 : 0);
        EXPECT_EQ(fw.pool_block_count(), expected_blocks);
    }
}

TEST(SeedTable, NoGeneratorDoesNothingSilently)
{
    firmware fw;
    seed_table* earlier = publish_earlier(fw, 16);
    EXPECT_EQ(run_seed_step(fw), EFI_NOT_FOUND);
    // The generator is looked up first, so without one the step neither searches for an earlier
    // record nor allocates.
    EXPECT_EQ(fw.call_names(), std::vector<std::string>{"LocateProtocol"});
    EXPECT_EQ(fw.conout_utf8(), "");
    EXPECT_EQ(fw.config_table(seed_table_guid), earlier);
    EXPECT_EQ(fw.pool_block_count(), 1u);
}

TEST(SeedTable, WarningsFollowTheLevelFilter)
{
    firmware fw;
    fake_rng rng(fw);
    publish_earlier(fw, 8);
    fw.fail("RNG.GetRNG", 1, EFI_DEVICE_ERROR);
    // run_seed_step() would reset the cells itself and leave no point at which to set
    // log_threshold between the reset and the step.
    stub_run::reset_stub_cells(fw);
    // At this threshold neither the seed warning nor the retain warning is printed, while the
    // status is still returned.
    log_threshold = 4;  // "quiet"
    EXPECT_EQ(install_seed_table(), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.conout_utf8(), "");
}

TEST(RngReadBytes, DefaultAlgorithmAndStatuses)
{
    struct row {
        const char* what;
        bool generator;
        std::function<void(firmware&)> faults;
        EFI_STATUS status;
    };
    const row rows[] = {
        {"bytes from the default algorithm", true, [](firmware&) {}, EFI_SUCCESS},
        {"no generator: LocateProtocol's status", false, [](firmware&) {}, EFI_NOT_FOUND},
        {"a failing generator: its status", true,
         [](firmware& fw) { fw.fail("RNG.GetRNG", 1, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware fw;
        // Optional so that the generator exists only in the rows that want one; emplace() builds
        // it in place for this row's firmware.
        std::optional<fake_rng> rng;
        if (x.generator)
            rng.emplace(fw, false, 0x40);  // the raw algorithm refused: it must not be asked
        x.faults(fw);
        stub_run::reset_stub_cells(fw);
        uint8_t buffer[20] = {};
        EXPECT_EQ(rng_read_bytes(sizeof buffer, buffer), x.status);
        const auto gets = fw.calls_of("RNG.GetRNG");
        // One call even when the generator fails: unlike the seed step after a refused raw
        // algorithm, this function has nothing to fall back to.
        ASSERT_EQ(gets.size(), x.generator ? 1u : 0u);
        if (x.generator) {
            EXPECT_EQ(gets[0].args[1], 0u);
            EXPECT_EQ(gets[0].args[2], sizeof buffer);
            // The generator writes straight into the caller's buffer, which fits with no pool
            // block being left at the end.
            EXPECT_EQ(gets[0].args[3], addr(buffer));
        }
        // The bytes run from 0x40 to 0x53. After a failure nothing is claimed about the buffer, so
        // its contents are not checked.
        if (x.status == EFI_SUCCESS)
            for (uint32_t i = 0; i < sizeof buffer; ++i)
                EXPECT_EQ(buffer[i], 0x40 + i);
        EXPECT_EQ(fw.pool_block_count(), 0u);
    }
}

}  // namespace
