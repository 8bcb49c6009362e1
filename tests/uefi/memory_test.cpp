// Memory map, page and configuration-table services against the fake firmware.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "uefi/boot_steps.h"
#include "uefi/efi/tables.h"
#include "uefi/console.h"
#include "uefi/fake_firmware.h"
#include "uefi/memory.h"

namespace {

using fake_uefi::firmware;
using fake_uefi::memory_region;
using fake_uefi::page_block;

// Runs the memory routines against a fake firmware and checks three things: the status returned,
// the arguments each firmware service was given, and what is still allocated afterwards. The
// routines take no firmware argument, so a test has to construct its `firmware` before it calls
// them. A test then shapes the memory map or injects a failure, makes the call and reads the
// fake's call log and its page and pool lists. A new `firmware` is built for each table row, since
// allocations change the map that later calls see. The map helpers feed the `fetch_memory_map`
// tests, and `fit_cases` feeds the first-fit search.
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

// A map of `count` descriptors: the arena, then one-page reserved entries above 4 GiB.
std::vector<memory_region> map_of(const firmware& fw, uint32_t count)
{
    // The arena comes first and is the only conventional memory here. The reserved entries just
    // pad the map to the wanted length. The loop starts at 1 because the arena already counts as
    // one, so a count of 125 gives 124 reserved pages.
    std::vector<memory_region> regions{{EfiConventionalMemory, fw.arena_base(), fw.arena_size() / 4096}};
    for (uint32_t i = 1; i < count; ++i)
        regions.push_back({EfiReservedMemoryType, 0x400000000ull + i * 4096ull, 1});
    return regions;
}

// Everything one fetch hands back. `map` is a pool buffer that the test owns after success and has
// to free; it stays null unless the fetch stores something.
struct fetched {
    EFI_STATUS status;
    EFI_MEMORY_DESCRIPTOR* map = nullptr;
    uint32_t size = 0, descriptor_size = 0, version = 0, key = 0, allocated = 0;
};

fetched fetch(bool with_optional_cells = true)
{
    fetched f{};
    // A recognisable value, so that a write to either optional cell shows, as does the lack of
    // one.
    f.version = 0xBAD;
    f.key = 0xBAD;
    // The request holds only pointers into `f`, so the results are in place before `f` is returned
    // by value. Null stands for an optional cell that the caller does not want.
    memory_map_request r{&f.map, &f.size, &f.descriptor_size, with_optional_cells ? &f.version : nullptr,
                         with_optional_cells ? &f.key : nullptr, &f.allocated};
    f.status = fetch_memory_map(&r);
    return f;
}

// ---------------------------------------------------------------------------------------------
// fetch_memory_map

TEST(FetchMemoryMap, GrowthRounds)
{
    struct row {
        const char* name;
        uint32_t descriptors;
        uint32_t descriptor_size;
        bool leaves_size_zero;
        // The last entry is also the size of the buffer that the caller receives.
        std::vector<uint64_t> rounds;  // buffer sizes asked for, in order
    };
    // A round is accepted when at least eight whole descriptors still fit behind the map.
    // Otherwise the next buffer is the larger of the old buffer and the reported size, plus eight
    // strides. With 24 descriptors of 40 bytes, 1280 - 960 = 320 bytes, exactly eight. With 25,
    // 280 bytes hold seven, so the next is 1280 + 320 = 1600. With 125, the map needs 5000, so
    // 5320. If the stride is still 0, the eight spare slots add nothing: 5000 is asked for, fits
    // with no spare, and only then does the known stride give 5320.
    const row rows[] = {
        {"24 descriptors leave exactly 8 spare", 24, 40, false, {1280}},
        {"25 leave 7: one more round, from the larger buffer", 25, 40, false, {1280, 1600}},
        {"exactly 1280 bytes", 32, 40, false, {1280, 1600}},
        {"5000 bytes needed", 125, 40, false, {1280, 5320}},
        {"48-byte stride", 125, 48, false, {1280, 6384}},
        {"48-byte stride, 20 descriptors: 320 bytes spare", 20, 48, false, {1280, 1664}},
        {"descriptor size left 0 when too small", 125, 40, true, {1280, 5000, 5320}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        firmware fw;
        fw.set_memory_map(map_of(fw, r.descriptors));
        fw.set_descriptor_size(r.descriptor_size);
        fw.set_too_small_leaves_descriptor_size(r.leaves_size_zero);
        const fetched f = fetch();
        ASSERT_EQ(f.status, EFI_SUCCESS);
        EXPECT_EQ(fw.arg_of_calls("AllocatePool", 1), r.rounds);
        EXPECT_EQ(f.size, r.descriptors * r.descriptor_size);
        EXPECT_EQ(f.descriptor_size, r.descriptor_size);
        EXPECT_EQ(f.allocated, r.rounds.back());
        // The division rounds down, so a partial slot does not count: 320 spare bytes at a 48-byte
        // stride are six slots, not eight.
        EXPECT_GE((f.allocated - f.size) / f.descriptor_size, MEMORY_MAP_SPARE_SLOTS);
        EXPECT_EQ(f.version, EFI_MEMORY_DESCRIPTOR_VERSION);
        // The key has to belong to the map as it is now, so nothing may be allocated or freed
        // between the fetch and this comparison.
        EXPECT_EQ(f.key, fw.map_key());
        // One buffer is left, the caller's, and it holds the map.
        ASSERT_EQ(fw.pool_block_count(), 1u);
        EXPECT_EQ(fw.pool_blocks()[0].address, f.map);
        EXPECT_EQ(fw.pool_blocks()[0].size, f.allocated);
        EXPECT_EQ(fw.pool_blocks()[0].type, EfiLoaderData);
        const auto expected = fw.memory_map();
        ASSERT_EQ(expected.size(), r.descriptors);
        // Entries are stepped by the reported descriptor size. Indexing `f.map[i]` would step by
        // the size of the struct and read the wrong bytes in rows where the firmware's stride is
        // larger.
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(
                reinterpret_cast<const uint8_t*>(f.map) + i * f.descriptor_size);
            EXPECT_EQ(d->PhysicalStart, expected[i].PhysicalStart);
            EXPECT_EQ(d->Type, expected[i].Type);
        }
        EXPECT_EQ(fw.boot_services()->FreePool(f.map), EFI_SUCCESS);
    }
}

// Each pool allocation adds descriptors, the fetch's own buffer included; a round that grew
// from the reported size alone would again leave fewer than eight spare, for ever.
TEST(FetchMemoryMap, AMapThatGrowsOnEveryAllocation)
{
    // All three values are below the eight slots added per round, so the buffer outruns the map.
    // At 7 the margin widens by just one slot a round, which takes several rounds; a growth of
    // eight would never leave enough spare.
    for (uint32_t growth : {1u, 3u, 7u}) {
        SCOPED_TRACE(growth);
        firmware fw;
        fw.set_memory_map(map_of(fw, 30));
        fw.set_map_growth(growth);
        fw.fail("AllocatePool", 20, EFI_OUT_OF_RESOURCES);  // a stub that never stops fails here
        const fetched f = fetch();
        ASSERT_EQ(f.status, EFI_SUCCESS);
        EXPECT_GE((f.allocated - f.size) / f.descriptor_size, MEMORY_MAP_SPARE_SLOTS);
        // The fake's map is read after the fetch, so equality shows that the returned map already
        // includes what the final buffer's own allocation added.
        EXPECT_EQ(f.size, fw.memory_map().size() * fw.descriptor_size());
        EXPECT_EQ(fw.pool_block_count(), 1u);
        fw.boot_services()->FreePool(f.map);
    }
}

TEST(FetchMemoryMap, OptionalCellsAreLeftAlone)
{
    firmware fw;
    const fetched f = fetch(false);
    ASSERT_EQ(f.status, EFI_SUCCESS);
    EXPECT_EQ(f.version, 0xBADu);
    EXPECT_EQ(f.key, 0xBADu);
    fw.boot_services()->FreePool(f.map);
}

TEST(FetchMemoryMap, FailuresLeaveNothingAllocated)
{
    // One injected failure: the nth call of `service` answers `status`, which the fetch has to
    // return unchanged.
    struct row {
        const char* name;
        const char* service;
        unsigned nth;
        EFI_STATUS status;
    };
    const row rows[] = {
        {"first pool", "AllocatePool", 1, EFI_OUT_OF_RESOURCES},
        {"second pool", "AllocatePool", 2, EFI_OUT_OF_RESOURCES},
        {"map refused at once", "GetMemoryMap", 1, EFI_INVALID_PARAMETER},
        {"map refused in the second round", "GetMemoryMap", 2, EFI_DEVICE_ERROR},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        firmware fw;
        fw.set_memory_map(map_of(fw, 125));  // needs a second round
        fw.fail(r.service, r.nth, r.status);
        const fetched f = fetch();
        EXPECT_EQ(f.status, r.status);
        // In the second-round rows a first buffer had already been allocated, so a zero count
        // shows that it was released as well.
        EXPECT_EQ(fw.pool_block_count(), 0u);
        // The cell must not be left pointing at a buffer that has been freed.
        EXPECT_EQ(f.map, nullptr);
        // Only a refusal of the very first map call is checked for this. By the second round the
        // firmware has already reported a stride through the too-small answer.
        if (std::string(r.service) == "GetMemoryMap" && r.nth == 1)
            EXPECT_EQ(f.descriptor_size, 0u);  // the firmware left it as the stub set it
    }
}

// ---------------------------------------------------------------------------------------------
// alloc_pages_below and free_pages_span

TEST(PagesBelow, PageCountsAndLimits)
{
    // `limit` is the address the firmware should be given, which can be lower than `max`; `status`
    // assumes that the arena lies below that limit.
    struct row {
        uint32_t size;
        uint32_t max;
        std::optional<uint64_t> pages;  // none: no firmware call
        uint64_t limit;
        EFI_STATUS status;
    };
    // The limit is the last byte of the last whole page that ends at or below `max`: add one,
    // round down to 4096, subtract one. So 0x40000FFF stays as it is, while 0x40000FFE becomes
    // 0x3FFFFFFF. For 0xFFE the rounding gives 0, so no page exists and no call is made. Page
    // counts round up in 64 bits: 0xFFFFF001 + 4095 is 0x100000000, or 1048576 pages, where 32-bit
    // arithmetic would give 0.
    const row rows[] = {
        {1, 0xFFFFFFFF, 1, 0xFFFFFFFF, EFI_SUCCESS},
        {4096, 0xFFFFFFFF, 1, 0xFFFFFFFF, EFI_SUCCESS},
        {4097, 0xFFFFFFFF, 2, 0xFFFFFFFF, EFI_SUCCESS},
        {0x200000, 0xFFFFFFFF, 512, 0xFFFFFFFF, EFI_SUCCESS},
        {0xFFFFF001, 0xFFFFFFFF, 1048576, 0xFFFFFFFF, EFI_OUT_OF_RESOURCES},  // never wraps to 0
        {0xFFFFFFFF, 0xFFFFFFFF, 1048576, 0xFFFFFFFF, EFI_OUT_OF_RESOURCES},
        {1, 0x40000000, 1, 0x3FFFFFFF, EFI_OUT_OF_RESOURCES},
        {1, 0x40000FFF, 1, 0x40000FFF, EFI_OUT_OF_RESOURCES},
        {1, 0x40000FFE, 1, 0x3FFFFFFF, EFI_OUT_OF_RESOURCES},
        {1, 0xFFF, 1, 0xFFF, EFI_OUT_OF_RESOURCES},
        // A max below which no whole page lies is no request at all (not a request without limit).
        {1, 0xFFE, std::nullopt, 0, EFI_OUT_OF_RESOURCES},
        {1, 0, std::nullopt, 0, EFI_OUT_OF_RESOURCES},
        // A size of 0 is refused before the firmware is asked.
        {0, 0xFFFFFFFF, std::nullopt, 0, EFI_INVALID_PARAMETER},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " below " + std::to_string(r.max));
        firmware fw;
        fw.set_memory_map({{EfiConventionalMemory, fw.arena_base(), fw.arena_size() / 4096}});
        uint32_t address = 0xA5A5A5A5;
        // The arena's address is known only at run time. If its end lies above the limit, a row
        // marked as a success is expected to run out of resources instead.
        const bool arena_below_limit = fw.arena_base() + fw.arena_size() - 1 <= r.limit;
        const EFI_STATUS expected =
            r.status == EFI_SUCCESS && !arena_below_limit ? EFI_OUT_OF_RESOURCES : r.status;
        EXPECT_EQ(alloc_pages_below(r.size, &address, r.max), expected);
        const auto calls = fw.calls_of("AllocatePages");
        if (!r.pages) {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(address, 0xA5A5A5A5u);
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[0], AllocateMaxAddress);
        EXPECT_EQ(calls[0].args[1], EfiLoaderData);
        EXPECT_EQ(calls[0].args[2], *r.pages);
        EXPECT_EQ(calls[0].args[3], r.limit);
        if (expected == EFI_SUCCESS) {
            EXPECT_EQ(fw.allocated_pages(), (std::vector<page_block>{{address, *r.pages, EfiLoaderData}}));
            // The returned address is used as a real pointer and the requested bytes are written,
            // which works only if the pages have memory behind them.
            std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 0, r.size);
        } else {
            EXPECT_EQ(address, 0xA5A5A5A5u);
        }
    }
}

TEST(PagesBelow, TheAllocationEndsAtOrBelowMax)
{
    firmware fw;
    // The limit falls 100 bytes into the arena's sixth page, so only five whole pages are usable.
    // The two pages asked for take the highest of them, the fourth and fifth, and start at base +
    // 3 * 4096.
    const uint32_t max = static_cast<uint32_t>(fw.arena_base() + 5 * 4096 + 100);
    uint32_t address = 0;
    ASSERT_EQ(alloc_pages_below(8192, &address, max), EFI_SUCCESS);
    EXPECT_EQ(address, fw.arena_base() + 3 * 4096);
    EXPECT_LE(address + 8192 - 1u, max);
    free_pages_span(8192, address);
    EXPECT_EQ(fw.allocated_page_count(), 0u);
}

TEST(PagesBelow, FreeSpanPageCounts)
{
    firmware fw;
    uint32_t address = 0;
    // One byte over three pages takes a fourth, and the frees below return all four in pieces of
    // 1, 2 and 1.
    ASSERT_EQ(alloc_pages_below(3 * 4096 + 1, &address, 0xFFFFFFFF), EFI_SUCCESS);
    // The log is emptied so that the check after the zero-sized free does not see the allocation.
    fw.clear_calls();
    free_pages_span(0, address);
    EXPECT_TRUE(fw.calls().empty());
    free_pages_span(1, address);                // 1 page
    free_pages_span(8192, address + 4096);      // 2 pages
    free_pages_span(1, address + 3 * 4096);     // the last
    const auto frees = fw.calls_of("FreePages");
    ASSERT_EQ(frees.size(), 3u);
    EXPECT_EQ(frees[0].args, (std::vector<uint64_t>{address, 1}));
    EXPECT_EQ(frees[1].args, (std::vector<uint64_t>{address + 4096ull, 2}));
    EXPECT_EQ(fw.allocated_page_count(), 0u);

    uint32_t big = 0;
    ASSERT_EQ(alloc_pages_below(3 * 4096, &big, 0xFFFFFFFF), EFI_SUCCESS);
    // The span is counted by rounding up, as in the allocation: 8193 bytes touch three pages, so
    // all of the block goes back.
    free_pages_span(8193, big);  // 3 pages
    EXPECT_EQ(fw.calls_of("FreePages").back().args[1], 3u);
    EXPECT_EQ(fw.allocated_page_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// alloc_first_fit_above

struct fit_case {
    const char* name;
    std::vector<memory_region> map;
    uint32_t size;
    uint32_t align;
    uint32_t min;
    std::optional<uint64_t> expected;   // none: EFI_NOT_FOUND
    std::vector<uint64_t> attempts;     // addresses tried with AllocateAddress, in order
};

std::vector<fit_case> fit_cases()
{
    // Takes bytes, while the third field of a `memory_region` is a page count. So `conv(x, 4096)`
    // is a single page, but a bare `{type, x, 4096}` is 16 MiB. A size that is not a multiple of
    // 4096 would lose its remainder.
    const auto conv = [](uint64_t start, uint64_t bytes) {
        return memory_region{EfiConventionalMemory, start, bytes / 4096};
    };
    // The candidate in a descriptor is the larger of its start and `min`, rounded up to the
    // alignment, and it has to fit before the descriptor's end and below 4 GiB. Thus 0x10001234
    // becomes 0x10002000. In "alignment pushes past the end", 0x10001000 rounds to 0x10200000,
    // leaving one page before the end at 0x10201000, so the next descriptor is used. At
    // 0xFFF00000, 1 MiB ends exactly at 4 GiB and is accepted; one byte more is not.
    return {
        {"map order, not address order", {conv(0x80000000, 16 * MiB), conv(0x10000000, 16 * MiB)},
         1 * MiB, 4096, 0, 0x80000000, {0x80000000}},
        {"min inside a descriptor", {conv(0x10000000, 16 * MiB)}, 1 * MiB, 4096, 0x10001234, 0x10002000, {0x10002000}},
        {"min above every descriptor", {conv(0x10000000, 16 * MiB)}, 1 * MiB, 4096, 0x20000000, std::nullopt, {}},
        {"alignment 0 is 4 KiB", {conv(0x10000000, 16 * MiB)}, 4096, 0, 0x10000010, 0x10001000, {0x10001000}},
        {"alignment 16 is 4 KiB", {conv(0x10000000, 16 * MiB)}, 4096, 16, 0x10000010, 0x10001000, {0x10001000}},
        {"alignment 2 MiB", {conv(0x10001000, 8 * MiB)}, 4 * MiB, 2 * MiB, 0, 0x10200000, {0x10200000}},
        {"alignment pushes past the end",
         {conv(0x10001000, 2 * MiB), conv(0x30000000, 4 * MiB)}, 1 * MiB, 2 * MiB, 0, 0x30000000, {0x30000000}},
        {"above 4 GiB is skipped", {conv(0x100000000, 64 * MiB), conv(0x20000000, 4 * MiB)},
         1 * MiB, 4096, 0, 0x20000000, {0x20000000}},
        {"ending exactly at 4 GiB", {conv(0xFFF00000, 2 * MiB)}, 1 * MiB, 4096, 0, 0xFFF00000, {0xFFF00000}},
        {"ending past 4 GiB", {conv(0xFFF00000, 2 * MiB)}, 1 * MiB + 1, 4096, 0, std::nullopt, {}},
        {"other types never", {{EfiLoaderData, 0x10000000, 4096}, {EfiBootServicesData, 0x20000000, 4096},
                               {EfiRuntimeServicesData, 0x30000000, 4096}, conv(0x40000000, 4096)},
         8192, 4096, 0, std::nullopt, {}},
        {"too few pages", {conv(0x10000000, 1 * MiB), conv(0x20000000, 2 * MiB)}, 2 * MiB, 4096, 0, 0x20000000,
         {0x20000000}},
        {"a size in the last page below 4 GiB", {conv(0x1000, 4 * GiB - 8192)}, 0xFFFFF001, 4096, 0, std::nullopt, {}},
        {"34 MiB for the kernel", {conv(0x40000000, 256 * MiB)}, 0x2200000, 0x1000, 0, 0x40000000, {0x40000000}},
    };
}

TEST(FirstFit, TablesOfMapsAtBothStrides)
{
    for (uint32_t stride : {40u, 48u}) {
        for (const fit_case& c : fit_cases()) {
            SCOPED_TRACE(std::string(c.name) + ", stride " + std::to_string(stride));
            firmware fw;
            fw.set_memory_map(c.map);
            fw.set_descriptor_size(stride);
            // The maps name fixed addresses rather than the arena's, so the result is only
            // compared and never written through.
            uint32_t address = 0xA5A5A5A5;
            const EFI_STATUS status = alloc_first_fit_above(c.size, c.align, &address, c.min);
            std::vector<uint64_t> attempts;
            for (const auto& call : fw.calls_of("AllocatePages")) {
                EXPECT_EQ(call.args[0], AllocateAddress);
                EXPECT_EQ(call.args[1], EfiLoaderData);
                // Widened before rounding, since 0xFFFFF001 + 4095 does not fit in 32 bits.
                EXPECT_EQ(call.args[2], (static_cast<uint64_t>(c.size) + 4095) / 4096);
                attempts.push_back(call.args[3]);
            }
            // Comparing the whole list also shows that a descriptor which cannot fit the request
            // is skipped without asking the firmware.
            EXPECT_EQ(attempts, c.attempts);
            if (c.expected) {
                EXPECT_EQ(status, EFI_SUCCESS);
                EXPECT_EQ(address, *c.expected);
                EXPECT_EQ(fw.allocated_page_count(), (static_cast<uint64_t>(c.size) + 4095) / 4096);
            } else {
                EXPECT_EQ(status, EFI_NOT_FOUND);
                EXPECT_EQ(address, 0xA5A5A5A5u);
                EXPECT_EQ(fw.allocated_page_count(), 0u);
            }
            EXPECT_EQ(fw.pool_block_count(), 0u);  // the private map is freed
        }
    }
}

TEST(FirstFit, ARefusalMovesOnToTheNextDescriptor)
{
    firmware fw;
    fw.set_memory_map({{EfiConventionalMemory, 0x10000000, 4096}, {EfiConventionalMemory, 0x20000000, 4096}});
    // The map says the first block is free, yet the firmware refuses it. The search has to treat
    // the map as a hint and go on.
    fw.fail("AllocatePages", 1, EFI_NOT_FOUND);
    uint32_t address = 0;
    EXPECT_EQ(alloc_first_fit_above(4096, 4096, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, 0x20000000u);
    EXPECT_EQ(fw.calls_of("AllocatePages").size(), 2u);
}

TEST(FirstFit, AllRefusedGivesNotFoundAndFailuresPassOn)
{
    {
        firmware fw;
        fw.set_memory_map({{EfiConventionalMemory, 0x10000000, 4096}, {EfiConventionalMemory, 0x20000000, 4096}});
        fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES, 0);
        uint32_t address = 0;
        // The firmware's own refusal status is not passed on: once every descriptor has been
        // tried, the answer is that nothing was found. A failed map fetch, in the next block, does
        // keep its status.
        EXPECT_EQ(alloc_first_fit_above(4096, 4096, &address, 0), EFI_NOT_FOUND);
        EXPECT_EQ(fw.pool_block_count(), 0u);
    }
    {
        firmware fw;
        fw.fail("GetMemoryMap", 1, EFI_DEVICE_ERROR);
        uint32_t address = 0;
        EXPECT_EQ(alloc_first_fit_above(4096, 4096, &address, 0), EFI_DEVICE_ERROR);
        EXPECT_EQ(fw.calls_of("AllocatePages").size(), 0u);
        EXPECT_EQ(fw.pool_block_count(), 0u);
    }
    {
        firmware fw;
        uint32_t address = 0;
        EXPECT_EQ(alloc_first_fit_above(0, 4096, &address, 0), EFI_INVALID_PARAMETER);
        // A size of 0 is refused before even the map is fetched.
        EXPECT_EQ(fw.calls_made(), 0u);
    }
}

TEST(FirstFit, TakesMemoryAlreadyHandedOutIntoAccount)
{
    firmware fw;
    uint32_t first = 0;
    ASSERT_EQ(alloc_first_fit_above(4 * MiB, 4096, &first, 0), EFI_SUCCESS);
    EXPECT_EQ(first, fw.arena_base());
    uint32_t second = 0;
    // The search reads a new map on each call, so the first 4 MiB are no longer free. The next
    // address is base + 4 MiB, which meets the 2 MiB alignment only because the arena's base does.
    ASSERT_EQ(alloc_first_fit_above(4 * MiB, 2 * MiB, &second, 0), EFI_SUCCESS);
    EXPECT_EQ(second, fw.arena_base() + 4 * MiB);
}

// ---------------------------------------------------------------------------------------------
// find_config_table

TEST(ConfigTable, FirstEntryWithTheGuid)
{
    firmware fw;
    EXPECT_EQ(find_config_table(EFI_DTB_TABLE_GUID), nullptr);  // no entries at all
    int first = 1;
    int second = 2;
    int other = 3;
    // Two entries under one GUID, as a firmware might list them.
    std::vector<EFI_CONFIGURATION_TABLE> table = {{seed_table_guid, &other},
                                                  {EFI_DTB_TABLE_GUID, &first},
                                                  {EFI_DTB_TABLE_GUID, &second}};
    // The system table borrows the vector's storage, so the vector must not be resized while
    // lookups run.
    fw.system_table()->ConfigurationTable = table.data();
    fw.system_table()->NumberOfTableEntries = 3;
    EXPECT_EQ(find_config_table(EFI_DTB_TABLE_GUID), &first);
    EXPECT_EQ(find_config_table(seed_table_guid), &other);
    EXPECT_EQ(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID), nullptr);
    EFI_GUID almost = EFI_DTB_TABLE_GUID;
    // Changes one bit in the GUID's last byte, which a comparison that stopped short of all 16
    // bytes would miss.
    almost.Data4[7] ^= 1;
    EXPECT_EQ(find_config_table(almost), nullptr);
    // The entry count alone bounds the search; the table pointer and its contents are still in
    // place.
    fw.system_table()->NumberOfTableEntries = 0;
    EXPECT_EQ(find_config_table(EFI_DTB_TABLE_GUID), nullptr);
}

// ---------------------------------------------------------------------------------------------
// relocate_image

TEST(RelocateImage, ArgumentChecksAllocateNothing)
{
    // The arguments are the image's address cell, its size, the size to allocate, the preferred
    // address, the alignment and the minimum address. The last call is refused because 11 bytes of
    // image cannot fit in an allocation of 10.
    firmware fw;
    uint32_t image = 0x1000;
    EXPECT_EQ(relocate_image(nullptr, 10, 10, 0, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(relocate_image(&image, 0, 10, 0, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(relocate_image(&image, 10, 0, 0, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(relocate_image(&image, 11, 10, 0, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls_made(), 0u);
    EXPECT_EQ(image, 0x1000u);
}

TEST(RelocateImage, ToThePreferredAddressOrTheFirstFit)
{
    firmware fw;
    std::vector<uint8_t> old_image(5000);
    for (size_t i = 0; i < old_image.size(); ++i)
        old_image[i] = static_cast<uint8_t>(i * 7);
    // The image cell is 32 bits wide, so the test depends on the vector's address fitting in it.
    const uint32_t old_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(old_image.data()));

    uint32_t image = old_address;
    const uint32_t preferred = static_cast<uint32_t>(fw.arena_base() + 8 * MiB);
    ASSERT_EQ(relocate_image(&image, 5000, 3 * 4096, preferred, 4096, 0), EFI_SUCCESS);
    EXPECT_EQ(image, preferred);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(static_cast<uintptr_t>(image)), old_image.data(), 5000), 0);
    // The allocation follows the second size, three pages, although the 5000 bytes copied would
    // fit in two.
    EXPECT_EQ(fw.allocated_pages(), (std::vector<page_block>{{preferred, 3, EfiLoaderData}}));

    // The preferred place is taken now: the first fit above min, aligned.
    image = old_address;
    // One byte above 1 MiB into the arena, which the 2 MiB alignment rounds up to base + 2 MiB,
    // well below the pages already taken at 8 MiB.
    const uint32_t min = static_cast<uint32_t>(fw.arena_base() + 1 * MiB + 1);
    ASSERT_EQ(relocate_image(&image, 5000, 3 * 4096, preferred, 2 * MiB, min), EFI_SUCCESS);
    EXPECT_EQ(image, fw.arena_base() + 2 * MiB);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(static_cast<uintptr_t>(image)), old_image.data(), 5000), 0);
    // Falling back from the preferred address is not reported on the console; only a complete
    // failure is, as the next test shows.
    EXPECT_TRUE(fw.conout_chunks().empty());
}

TEST(RelocateImage, NoRoomAnywhere)
{
    firmware fw;
    // A global, so it is given a known value before the console text is compared.
    log_threshold = 7;
    uint32_t image = 0x1234000;
    // With a minimum of 0xFFFFF000 only the last page below 4 GiB could serve, and the map has
    // none free there. The image address is just a number: nothing is read from it, because the
    // copy comes after a successful allocation.
    EXPECT_EQ(relocate_image(&image, 10, 4096, 0x10000000, 4096, 0xFFFFF000), EFI_NOT_FOUND);
    EXPECT_EQ(image, 0x1234000u);
    EXPECT_EQ(fw.conout_utf8(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
    EXPECT_EQ(fw.allocated_page_count(), 0u);
    EXPECT_EQ(fw.pool_block_count(), 0u);
}

}  // namespace
