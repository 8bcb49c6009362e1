// The TPM event log step against the fake firmware's TCG2: which log is taken, the size of its
// copy, the final-events count, the published record, the failures, and the answers that the
// stub refuses. The logs are built in the TCG layouts by fake_uefi::tcg.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "stub_run.h"
#include "uefi/fake_firmware.h"
#include "uefi/fake_protocols.h"
#include "uefi/stub.h"
#include "uefi/tpm_log.h"

namespace {

using fake_uefi::addr;
using fake_uefi::fake_tcg2;
using fake_uefi::firmware;
namespace tcg = fake_uefi::tcg;

constexpr EFI_TCG2_EVENT_LOG_FORMAT TCG_1_2 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
constexpr EFI_TCG2_EVENT_LOG_FORMAT TCG_2 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
constexpr uint32_t EV_POST_CODE = 1, EV_SEPARATOR = 4, EV_EFI_ACTION = 0x80000007;

// Compared with the whole console output, so an extra line or a second print fails a test just as
// silence does.
const char message[] = "EFI stub: ERROR: Unable to allocate memory for event log\r\n";

std::vector<uint8_t> bytes(size_t n, uint8_t fill)
{
    // Parentheses matter: with braces the two values would be taken as a list of elements, not as
    // a count and a fill.
    return std::vector<uint8_t>(n, fill);
}

// The header of the worked example: SHA-1 (20 bytes) and SHA-256 (32).
std::vector<uint8_t> two_bank_header()
{
    return tcg::spec_id_event({{tcg::TPM_ALG_SHA1, 20}, {tcg::TPM_ALG_SHA256, 32}});
}

// An event of the two banks: 12 + 22 + 34 + 4 + data bytes.
std::vector<uint8_t> two_bank_event(uint32_t pcr, uint32_t type, uint32_t data_size, uint8_t fill = 0x5A)
{
    return tcg::pcr_event2(pcr, type, {{tcg::TPM_ALG_SHA1, bytes(20, fill)}, {tcg::TPM_ALG_SHA256, bytes(32, fill)}},
                           bytes(data_size, fill));
}

size_t total(const std::vector<std::vector<uint8_t>>& events)
{
    size_t n = 0;
    for (const auto& e : events)
        n += e.size();
    return n;
}

// What the step published, with the pool block that holds it.
struct published {
    bool present = false;
    uint32_t log_size = 0, final_table_bytes = 0;
    uint8_t log_format = 0;
    std::vector<uint8_t> data;
    uint32_t buffer_size = 0;
    EFI_MEMORY_TYPE buffer_type = EfiReservedMemoryType;
    std::vector<uint8_t> tail;  // the buffer's bytes after the data
};

// Reads the record by raw offsets (log size at 0, final-events bytes at 4, format at 8, data from
// 9), so the layout itself is under test and not only the stub's own view of it. Without an
// installed table the result keeps present false.
published record_of(const firmware& fw)
{
    published p;
    const auto* t = static_cast<const uint8_t*>(fw.config_table(tpm_log_table_guid));
    if (t == nullptr)
        return p;
    p.present = true;
    std::memcpy(&p.log_size, t, 4);
    std::memcpy(&p.final_table_bytes, t + 4, 4);
    p.log_format = t[8];
    for (const auto& b : fw.pool_blocks()) {
        // Only a block that starts exactly at the table counts; otherwise buffer_size stays 0 and
        // the data is not read.
        if (b.address == t) {
            p.buffer_size = b.size;
            p.buffer_type = b.type;
        }
    }
    // Keeps the copies inside the block. For a log of 42 bytes the block has 54: the data is bytes
    // 9 to 50, and the tail is the 3 bytes from 51 on.
    if (p.buffer_size >= 9 + p.log_size) {
        p.data.assign(t + 9, t + 9 + p.log_size);
        p.tail.assign(t + 9 + p.log_size, t + p.buffer_size);
    }
    return p;
}

// For tests of a single case: gtest builds a new fixture, and so a new firmware, for each test.
// The step is called without the entry, so SetUp has to give the stub its system table.
struct TpmLog : ::testing::Test {
    firmware fw;
    void SetUp() override { stub_run::reset_stub_cells(fw); }
};

// --- which log, and how much of it ------------------------------------------------------------

struct log_row {
    const char* what;
    // Sets up the logs and answers on a fake that belongs to this row alone.
    std::function<void(fake_tcg2&)> arrange;
    bool published;
    uint8_t format;                      // of the published record
    // A function, because the expected size depends on where the fake placed the log and is known
    // only after arrange has run. It is null in rows that publish nothing, where the loop moves on
    // before calling it.
    std::function<uint32_t(const fake_tcg2&)> log_size;
    uint32_t final_table_bytes;
    std::vector<uint64_t> formats;       // asked for, in order
};

// The expected size when the last event is measured correctly: everything up to that event's end.
uint32_t whole(const fake_tcg2& t, EFI_TCG2_EVENT_LOG_FORMAT format)
{
    return static_cast<uint32_t>(t.log(format).size());
}

// The expected size when the last event counts 0: the distance from the log's start to the start
// of that event, which is then left out of the copy.
uint32_t up_to_last(const fake_tcg2& t, EFI_TCG2_EVENT_LOG_FORMAT format)
{
    return static_cast<uint32_t>(t.last_entry(format) - t.location(format));
}

// Each row arranges the fake's answers, runs the step once and compares the published record with
// the fake's own log. The formats column also pins the order of the questions: {2} means that TCG
// 2 was enough, {2, 1} that TCG 1.2 was asked for after it.
TEST(TpmLogRows, WhichLogIsTakenAndHowMuchOfIt)
{
    const auto header = two_bank_header();
    const log_row rows[] = {
        {"TCG 1.2 log of one event with 10 bytes of data",
         [](fake_tcg2& t) { t.set_log(TCG_1_2, {tcg::pcr_event(0, EV_POST_CODE, bytes(10, 7))}); },
         true, 1, [](const fake_tcg2&) { return 42u; }, 0, {2, 1}},
        {"TCG 1.2 log of three events",
         [](fake_tcg2& t) {
             // The events take 35, 36 and 61 bytes, each being 32 plus its data. The last one
             // starts at 71, so the log is 71 + 61 = 132 bytes.
             t.set_log(TCG_1_2, {tcg::pcr_event(0, EV_POST_CODE, bytes(3, 1)), tcg::pcr_event(7, EV_SEPARATOR, bytes(4, 0)),
                                 tcg::pcr_event(4, EV_EFI_ACTION, bytes(29, 2), 0xEE)});
         },
         true, 1, [](const fake_tcg2& t) { return whole(t, TCG_1_2); }, 0, {2, 1}},
        {"TCG 2 succeeding with location 0: the TCG 1.2 log is asked for",
         [](fake_tcg2& t) {
             // Success alone does not make a log: a location of 0 has to lead on to the other
             // format, as an error would.
             t.set_answer(TCG_2, {EFI_SUCCESS, 0, 0});
             t.set_log(TCG_1_2, {tcg::pcr_event(0, EV_POST_CODE, bytes(10, 7))});
         },
         true, 1, [](const fake_tcg2&) { return 42u; }, 0, {2, 1}},
        {"TCG 2 log: its last event counts 88 bytes",
         [&](fake_tcg2& t) { t.set_log(TCG_2, {header, two_bank_event(0, EV_POST_CODE, 5), two_bank_event(7, EV_SEPARATOR, 16)}); },
         true, 2, [](const fake_tcg2& t) { return up_to_last(t, TCG_2) + 88; }, 0, {2}},
        {"the log is the header alone: the header is no TCG_PCR_EVENT2 and counts 0",
         [&](fake_tcg2& t) { t.set_log(TCG_2, {header}); },
         true, 2, [](const fake_tcg2&) { return 0u; }, 0, {2}},
        {"a last event naming an algorithm the header does not list counts 0",
         [&](fake_tcg2& t) {
             // The digest sizes come from the header, so an algorithm that is not listed there has
             // no known length and the event's end cannot be found.
             t.set_log(TCG_2, {header, tcg::pcr_event2(0, EV_POST_CODE, {{tcg::TPM_ALG_SHA1, bytes(20, 1)}, {0x0012, bytes(32, 2)}},
                                                       bytes(16, 3))});
         },
         true, 2, [](const fake_tcg2& t) { return up_to_last(t, TCG_2); }, 0, {2}},
        {"a last event with another digest count counts 0",
         [&](fake_tcg2& t) {
             // One digest against the two algorithms of the header: the counts have to be equal
             // before the event is measured.
             t.set_log(TCG_2, {header, tcg::pcr_event2(0, EV_POST_CODE, {{tcg::TPM_ALG_SHA1, bytes(20, 1)}}, bytes(16, 3))});
         },
         true, 2, [](const fake_tcg2& t) { return up_to_last(t, TCG_2); }, 0, {2}},
        {"a last event of type 0 without data counts 0",
         [&](fake_tcg2& t) { t.set_log(TCG_2, {header, two_bank_event(0, EV_POST_CODE, 4), two_bank_event(0, 0, 0)}); },
         true, 2, [](const fake_tcg2& t) { return up_to_last(t, TCG_2); }, 0, {2}},
        {"type 0 with data counts",
         [&](fake_tcg2& t) { t.set_log(TCG_2, {header, two_bank_event(0, 0, 1)}); },
         true, 2, [](const fake_tcg2& t) { return whole(t, TCG_2); }, 0, {2}},
        {"a header listing SHA-256 twice: the first entry's size counts",
         [](fake_tcg2& t) {
             // At 32 bytes for each digest the event is 12 + 34 + 34 + 4 + 8 = 92 bytes. Using 48
             // for either would look for the data size in the wrong place.
             t.set_log(TCG_2, {tcg::spec_id_event({{tcg::TPM_ALG_SHA256, 32}, {tcg::TPM_ALG_SHA256, 48}}),
                               tcg::pcr_event2(0, EV_POST_CODE, {{tcg::TPM_ALG_SHA256, bytes(32, 1)}, {tcg::TPM_ALG_SHA256, bytes(32, 2)}},
                                               bytes(8, 3))});
         },
         true, 2, [](const fake_tcg2& t) { return whole(t, TCG_2); }, 0, {2}},
        {"a first event that is no Spec ID Event03 header: the last event counts 0",
         [](fake_tcg2& t) {
             std::vector<uint8_t> not_a_header = tcg::spec_id_event({{tcg::TPM_ALG_SHA1, 20}, {tcg::TPM_ALG_SHA256, 32}});
             not_a_header[32 + 14] = '2';  // "Spec ID Event02"
             t.set_log(TCG_2, {not_a_header, two_bank_event(0, EV_POST_CODE, 16)});
             // A well-formed final event is there, yet the row expects 0 bytes of them: without a
             // valid header there are no digest sizes to measure it with.
             t.set_final_events({two_bank_event(1, EV_POST_CODE, 4)}, 1);
         },
         true, 2, [](const fake_tcg2& t) { return up_to_last(t, TCG_2); }, 0, {2}},
        {"a header with a digest in it is no header",
         [](fake_tcg2& t) {
             std::vector<uint8_t> h = tcg::spec_id_event({{tcg::TPM_ALG_SHA1, 20}, {tcg::TPM_ALG_SHA256, 32}});
             // The last byte of the 20-byte digest field, which follows the two 4-byte fields; a
             // header needs all of these bytes zero.
             h[8 + 19] = 1;
             t.set_log(TCG_2, {h, two_bank_event(0, EV_POST_CODE, 16)});
         },
         true, 2, [](const fake_tcg2& t) { return up_to_last(t, TCG_2); }, 0, {2}},
        {"a header listing no algorithm",
         [](fake_tcg2& t) { t.set_log(TCG_2, {tcg::spec_id_event({}), tcg::pcr_event2(0, EV_POST_CODE, {}, bytes(4, 1))}); },
         true, 2, [](const fake_tcg2& t) { return up_to_last(t, TCG_2); }, 0, {2}},
        {"a header counting more algorithms than its data lists: the list is not taken",
         [](fake_tcg2& t) {
             // The count says 2 with one entry in the data: the second entry would be read
             // from the next event, whose first bytes name SHA-256 with 32 bytes.
             t.set_log(TCG_2, {tcg::spec_id_event({{tcg::TPM_ALG_SHA1, 20}}, 2, {}),
                               tcg::pcr_event2(0x0020000B, EV_POST_CODE,
                                               {{tcg::TPM_ALG_SHA1, bytes(20, 1)}, {tcg::TPM_ALG_SHA256, bytes(32, 2)}}, bytes(4, 3))});
         },
         true, 2, [](const fake_tcg2& t) { return up_to_last(t, TCG_2); }, 0, {2}},
        {"location set and last entry 0 (TCG 2): an empty log, the final events still counted",
         [&](fake_tcg2& t) {
             t.set_log(TCG_2, {header});
             // Comes after set_log, whose location it reuses. The header at that location is still
             // needed to measure the final events, though none of the log is copied.
             t.set_answer(TCG_2, {EFI_SUCCESS, t.location(TCG_2), 0});
             t.set_final_events({two_bank_event(5, EV_EFI_ACTION, 40), two_bank_event(5, EV_EFI_ACTION, 47)}, 2);
         },
         true, 2, [](const fake_tcg2&) { return 0u; }, 112 + 119, {2}},
        {"location set and last entry 0 (TCG 1.2): an empty log",
         [](fake_tcg2& t) {
             // Builds a real event behind the location, so the expected size of 0 can come only
             // from the last entry being 0.
             t.set_log(TCG_1_2, {tcg::pcr_event(0, EV_POST_CODE, bytes(10, 7))});
             t.set_answer(TCG_1_2, {EFI_SUCCESS, t.location(TCG_1_2), 0});
         },
         true, 1, [](const fake_tcg2&) { return 0u; }, 0, {2, 1}},
        {"a truncated log is taken as it stands",
         [&](fake_tcg2& t) {
             t.set_log(TCG_2, {header, two_bank_event(0, EV_POST_CODE, 16)});
             // The same location and last entry that set_log produced; only the truncation flag is
             // new, and it must not change the size.
             t.set_answer(TCG_2, {EFI_SUCCESS, t.location(TCG_2), t.last_entry(TCG_2), true});
         },
         true, 2, [](const fake_tcg2& t) { return whole(t, TCG_2); }, 0, {2}},
        {"neither format answers", [](fake_tcg2& t) { t.set_answer(TCG_2, {EFI_DEVICE_ERROR}); },
         false, 0, nullptr, 0, {2, 1}},
        {"TCG 1.2 answers location 0",
         [](fake_tcg2& t) { t.set_answer(TCG_1_2, {EFI_SUCCESS, 0, 0x1000}); },
         false, 0, nullptr, 0, {2, 1}},
    };
    for (const log_row& x : rows) {
        SCOPED_TRACE(x.what);
        // A new firmware for each row, so that calls, pool blocks and console text of one row are
        // not counted in the next.
        firmware f;
        stub_run::reset_stub_cells(f);
        fake_tcg2 tpm(f);
        x.arrange(tpm);
        save_tpm_event_log();
        // Argument 0 is the protocol itself; argument 1 is the format asked for.
        EXPECT_EQ(f.arg_of_calls("TCG2.GetEventLog", 1), x.formats);
        EXPECT_EQ(f.conout_utf8(), "");
        const published p = record_of(f);
        ASSERT_EQ(p.present, x.published);
        if (!x.published) {
            // A row without a record must also leave no allocation behind.
            EXPECT_EQ(f.pool_block_count(), 0u);
            EXPECT_EQ(tpm_log_record, nullptr);
            continue;
        }
        const uint32_t size = x.log_size(tpm);
        EXPECT_EQ(p.log_size, size);
        EXPECT_EQ(p.log_format, x.format);
        EXPECT_EQ(p.final_table_bytes, x.final_table_bytes);
        // The 12 bytes are the 9 of fields in front of the data and 3 behind it, which must be
        // zero: a log of 42 bytes needs a buffer of 54.
        EXPECT_EQ(p.buffer_size, size + 12);
        EXPECT_EQ(p.buffer_type, EfiLoaderData);
        EXPECT_EQ(p.tail, bytes(3, 0));
        const std::vector<uint8_t>& log = tpm.log(x.format);
        // Compares with the front part of the fake's log, so that a last event counted as 0 is
        // seen to be left out and the events before it to be intact.
        EXPECT_EQ(p.data, std::vector<uint8_t>(log.begin(), log.begin() + size));
        EXPECT_EQ(f.pool_block_count(), 1u);
        // The stub's pointer and the installed table have to be the same address, not two equal
        // copies.
        EXPECT_EQ(static_cast<const void*>(tpm_log_record), f.config_table(tpm_log_table_guid));
    }
}

// Compares the complete list of calls, so an allocation or an installation made without the
// protocol would show up here.
TEST_F(TpmLog, NoTcg2ProtocolDoesNothing)
{
    save_tpm_event_log();
    EXPECT_EQ(fw.call_names(), (std::vector<std::string>{"LocateProtocol"}));
    EXPECT_EQ(fw.config_table(tpm_log_table_guid), nullptr);
    EXPECT_EQ(fw.conout_utf8(), "");
}

// --- the event sizes -------------------------------------------------------------------------

TEST(Tcg2EventSize, WorkedSizes)
{
    const auto header = two_bank_header();
    struct row {
        const char* what;
        std::vector<uint8_t> event;
        uint32_t size;
    };
    // Digest sizes are looked up by algorithm and not by position: the swapped pair gives 12 + 34
    // + 22 + 4 + 1 = 73. An event with one or three digests does not match the header's two and
    // counts 0.
    const row rows[] = {
        {"two digests, 16 bytes of data", two_bank_event(0, EV_POST_CODE, 16), 88},
        {"two digests, no data", two_bank_event(3, EV_POST_CODE, 0), 72},
        {"type 0, no data", two_bank_event(3, 0, 0), 0},
        {"the digests in the other order",
         tcg::pcr_event2(0, 1, {{tcg::TPM_ALG_SHA256, bytes(32, 1)}, {tcg::TPM_ALG_SHA1, bytes(20, 1)}}, bytes(1, 0)), 73},
        {"one digest", tcg::pcr_event2(0, 1, {{tcg::TPM_ALG_SHA256, bytes(32, 1)}}, {}, 1), 0},
        {"three digests", tcg::pcr_event2(0, 1, {{4, bytes(20, 1)}, {4, bytes(20, 1)}, {4, bytes(20, 1)}}, {}), 0},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        // Neither argument comes with a length, so the function has only the size fields inside
        // the two blocks to go by.
        EXPECT_EQ(tcg2_event_size(x.event.data(), header.data()), x.size);
    }
}

// The header's list of digest sizes is read only where it lies inside the header's data;
// each header here is a block of its own size, so a read past it is caught.
TEST(Tcg2EventSize, HeaderListMustFitInsideTheHeader)
{
    // Known to measure 88 bytes with a good header, so a 0 in the rows below can come only from
    // the header.
    const auto event = two_bank_event(0, EV_POST_CODE, 16);
    struct row {
        const char* what;
        std::vector<uint8_t> header;
        uint32_t size;
    };
    // Writes the new data size into the field at offset 28 and shortens the block to match, so the
    // header is consistent about its own length and only its list is cut off.
    auto cut = [](std::vector<uint8_t> h, uint32_t data_size) {
        std::memcpy(h.data() + 28, &data_size, 4);
        h.resize(32 + data_size);
        return h;
    };
    const std::vector<tcg::algorithm_size> two = {{tcg::TPM_ALG_SHA1, 20}, {tcg::TPM_ALG_SHA256, 32}};
    // The list starts 28 bytes into the data, at 4 bytes an entry: two entries end at 36, where
    // the data ends too, and a third would need 40. A claim of 2^30 entries takes 2^32 bytes,
    // which is 0 in 32 bits, so a test that multiplies in that width would let it through. A cut
    // at 26 stops two bytes into the count field.
    const row rows[] = {
        {"the list ends exactly with the data", tcg::spec_id_event(two, -1, {}), 88},
        {"the count claims a third entry", tcg::spec_id_event(two, 3, {}), 0},
        {"the count claims 2^30 entries", tcg::spec_id_event(two, 0x40000000, {}), 0},
        {"the count claims 2^32 - 1 entries", tcg::spec_id_event(two, 0xFFFFFFFF, {}), 0},
        {"the data ends inside the second entry", cut(tcg::spec_id_event(two, -1, {}), 28 + 6), 0},
        {"the data ends before the count", cut(tcg::spec_id_event(two, -1, {}), 26), 0},
        {"the data ends inside the signature", cut(tcg::spec_id_event(two, -1, {}), 10), 0},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        // A vector that cut has shortened may keep its old capacity, which would hide a read past
        // the end; the copy gets a block of its own.
        std::vector<uint8_t> tight(x.header);   // allocated to its size
        tight.shrink_to_fit();
        EXPECT_EQ(tcg2_event_size(event.data(), tight.data()), x.size);
    }
}

// --- the final-events table ----------------------------------------------------------------------

TEST(TpmLogRows, FinalEventsCountedUpToTheFirstThatDoesNotCheckOut)
{
    // The walk can find the next event only from the size of the one before it, so the first event
    // that counts 0 ends it and whatever follows is not counted.
    const auto a = two_bank_event(5, EV_EFI_ACTION, 40);  // 112 bytes
    const auto b = two_bank_event(5, EV_EFI_ACTION, 47);  // 119
    const auto bad_count = tcg::pcr_event2(5, EV_EFI_ACTION, {{tcg::TPM_ALG_SHA1, bytes(20, 1)}}, bytes(4, 0));
    struct row {
        const char* what;
        std::vector<std::vector<uint8_t>> events;
        uint64_t count;
        // Separates a firmware that has no such table from one whose table is empty; both have to
        // give 0.
        bool table;
        uint32_t bytes;
    };
    // The claimed count limits the walk, not the events present: {a, b, a} with a count of 2 gives
    // 112 + 119 = 231. A count of 2^32 + 1 is 1 in its low 32 bits, so only the first event's 112
    // bytes are counted.
    const row rows[] = {
        {"no final-events table", {}, 0, false, 0},
        {"a table without events", {}, 0, true, 0},
        {"a table claiming no events", {a, b}, 0, true, 0},
        {"three events", {a, b, a}, 3, true, 112 + 119 + 112},
        {"three events, two of them claimed", {a, b, a}, 2, true, 112 + 119},
        {"three events, the second with another digest count", {a, bad_count, b}, 3, true, 112},
        {"the first does not check out", {bad_count, a}, 2, true, 0},
        {"type 0 without data ends the count", {a, two_bank_event(5, 0, 0), b}, 3, true, 112},
        {"a count of 2^32 + 1: the low 32 bits count", {a, b}, 0x100000001ull, true, 112},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware f;
        stub_run::reset_stub_cells(f);
        fake_tcg2 tpm(f);
        tpm.set_log(TCG_2, {two_bank_header(), two_bank_event(0, EV_POST_CODE, 16)});
        if (x.table)
            tpm.set_final_events(x.events, x.count);
        save_tpm_event_log();
        const published p = record_of(f);
        ASSERT_TRUE(p.present);
        EXPECT_EQ(p.final_table_bytes, x.bytes);
        // The final events are reported beside the log and must not change its size, whatever the
        // table holds.
        EXPECT_EQ(p.log_size, tpm.log(TCG_2).size());
    }
}

// A damaged count cannot keep the boot busy: the walk ends at the first event that does not
// check out (every later one would add nothing), so 2^32 - 1 claimed events take two steps.
// The run is a child process given 30 seconds; a walk of every claimed event takes minutes.
TEST(TpmLogDeathTest, DamagedFinalEventCountEndsAtTheFirstEventThatDoesNotCheckOut)
{
    // The child reports through its exit code, 0 only for a present record with 112 final-events
    // bytes. When the alarm goes off its signal kills the child, which is no exit with code 0, so
    // a long walk fails the test instead of hanging it.
    EXPECT_EXIT(
        {
            alarm(30);
            firmware f;
            stub_run::reset_stub_cells(f);
            fake_tcg2 tpm(f);
            tpm.set_log(TCG_2, {two_bank_header(), two_bank_event(0, EV_POST_CODE, 16)});
            const auto bad_count = tcg::pcr_event2(5, EV_EFI_ACTION, {{tcg::TPM_ALG_SHA1, bytes(20, 1)}}, {});
            tpm.set_final_events({two_bank_event(5, EV_EFI_ACTION, 40), bad_count}, ~0ull);
            save_tpm_event_log();
            const published p = record_of(f);
            std::exit(p.present && p.final_table_bytes == 112 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Even when the TCG 1.2 log's first event reads as a TCG 2 header (it is a TCG_PCR_EVENT like
// any other there), the final-events table is not counted for it.
TEST_F(TpmLog, TcgOneLogIgnoresTheFinalEventsTable)
{
    fake_tcg2 tpm(fw);
    // No TCG 2 log is set, so the step takes this one. Its first event is a complete two-bank
    // header, enough to measure the final event below at 112 bytes if the format were not
    // considered.
    tpm.set_log(TCG_1_2, {two_bank_header(), tcg::pcr_event(0, EV_POST_CODE, bytes(10, 7))});
    tpm.set_final_events({two_bank_event(5, EV_EFI_ACTION, 40)}, 1);
    save_tpm_event_log();
    const published p = record_of(fw);
    ASSERT_TRUE(p.present);
    EXPECT_EQ(p.final_table_bytes, 0u);
    EXPECT_EQ(p.log_format, 1);
}

// --- failures ----------------------------------------------------------------------------------

TEST_F(TpmLog, AllocationFailurePrintsAndPublishesNothing)
{
    fake_tcg2 tpm(fw);
    tpm.set_log(TCG_2, {two_bank_header(), two_bank_event(0, EV_POST_CODE, 16)});
    // Has to be set before the step runs; the log itself is good, so the failed allocation is the
    // only reason for the message.
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    save_tpm_event_log();
    EXPECT_EQ(fw.conout_utf8(), message);
    EXPECT_EQ(fw.config_table(tpm_log_table_guid), nullptr);
    EXPECT_EQ(fw.pool_block_count(), 0u);
    EXPECT_EQ(fw.calls_of("InstallConfigurationTable").size(), 0u);
}

// By the time the installation fails the record is already allocated and filled, so the step has
// to undo its own work. Unlike a failed allocation, this prints nothing.
TEST_F(TpmLog, InstallFailureFreesTheRecordSilently)
{
    fake_tcg2 tpm(fw);
    tpm.set_log(TCG_2, {two_bank_header(), two_bank_event(0, EV_POST_CODE, 16)});
    fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    save_tpm_event_log();
    EXPECT_EQ(fw.conout_utf8(), "");
    EXPECT_EQ(fw.config_table(tpm_log_table_guid), nullptr);
    EXPECT_EQ(fw.pool_block_count(), 0u);
    const auto pools = fw.calls_of("AllocatePool");
    const auto frees = fw.calls_of("FreePool");
    ASSERT_EQ(pools.size(), 1u);
    ASSERT_EQ(frees.size(), 1u);
    // The block freed has to be the one handed out: the first argument of FreePool against the
    // address that AllocatePool gave back as its last.
    EXPECT_EQ(frees[0].args[0], pools[0].args.back());
    // The pointer must not be left on the freed block.
    EXPECT_EQ(tpm_log_record, nullptr);
}

// Answers whose sizes, summed in 32 bits, would make a small buffer and a copy of gigabytes:
// refused as an allocation failure, with nothing allocated or published.
TEST(TpmLogRows, AnswersDescribingNoLogInMemoryAreRefused)
{
    struct row {
        const char* what;
        EFI_TCG2_EVENT_LOG_FORMAT format;
        // Fills the vector first and takes addresses from it last, since a later insertion could
        // move its storage. The caller keeps the vector alive until the step has run.
        std::function<fake_tcg2::answer(std::vector<uint8_t>&)> answer;
    };
    // The memory behind the answers: a TCG 2 header, an event and a TCG 1.2 event.
    const auto header = two_bank_header();
    const auto event2 = two_bank_event(0, EV_POST_CODE, 16);
    const auto event1 = tcg::pcr_event(0, EV_POST_CODE, bytes(10, 7));
    // Changes only the size field at offset 28; the memory behind the event stays as short as it
    // was, so these answers must be refused before any copying.
    auto tcg1_event_of_size = [](std::vector<uint8_t>& m, uint32_t data_size) {
        std::memcpy(m.data() + 28, &data_size, 4);
        return addr(m.data());
    };
    const row rows[] = {
        {"TCG 2: last entry below the location", TCG_2,
         [&](std::vector<uint8_t>& m) {
             // Both addresses point at well-formed data, so only their order is wrong. In 32 bits
             // the distance of -88 plus the event's 88 bytes comes to 0, which looks like an empty
             // log.
             m = event2;
             m.insert(m.end(), header.begin(), header.end());
             return fake_tcg2::answer{EFI_SUCCESS, addr(m.data()) + event2.size(), addr(m.data())};
         }},
        {"TCG 1.2: last entry one byte below the location", TCG_1_2,
         [&](std::vector<uint8_t>& m) {
             // The distance is -1 and the event 42 bytes, so a plain sum gives a believable 41;
             // only comparing the two addresses shows the fault.
             m = event1;
             m.insert(m.end(), event1.begin(), event1.end());
             return fake_tcg2::answer{EFI_SUCCESS, addr(m.data()) + 1, addr(m.data())};
         }},
        {"TCG 1.2: a log 12 bytes short of the top of the address space, at location 1", TCG_1_2,
         [&](std::vector<uint8_t>& m) {
             m = event1;
             const uint64_t last = addr(m.data());
             // The log ends 5 bytes below 4 GiB: 4 GiB - 6 bytes from location 1, and its
             // record's size would pass 32 bits.
             const uint32_t data_size = static_cast<uint32_t>(0x100000000ull - 5 - last - 32);
             tcg1_event_of_size(m, data_size);
             // A log of 2^32 - 6 bytes still fits in 32 bits, but with the record's 12 added it
             // becomes 6, a tiny buffer for a huge copy.
             return fake_tcg2::answer{EFI_SUCCESS, 1, last};
         }},
        {"TCG 1.2: a last event whose data runs past 4 GiB", TCG_1_2,
         [&](std::vector<uint8_t>& m) {
             m = event1;
             const uint64_t last = addr(m.data());
             // With the 32 bytes in front of the data, the event ends 32 bytes past 4 GiB.
             tcg1_event_of_size(m, static_cast<uint32_t>(0x100000000ull - last));
             return fake_tcg2::answer{EFI_SUCCESS, last, last};
         }},
        {"TCG 1.2: a last event of 2^32 - 1 data bytes", TCG_1_2,
         [&](std::vector<uint8_t>& m) {
             m = event1;
             // 32 + (2^32 - 1) is 31 in 32 bits, smaller than the event's own fixed part.
             tcg1_event_of_size(m, 0xFFFFFFFF);
             return fake_tcg2::answer{EFI_SUCCESS, addr(m.data()), addr(m.data())};
         }},
        {"TCG 2: a last event whose data runs past 4 GiB", TCG_2,
         [&](std::vector<uint8_t>& m) {
             m = header;
             m.insert(m.end(), event2.begin(), event2.end());
             const uint64_t last = addr(m.data()) + header.size();
             // The event's fixed part is 72 bytes, so this places its end one byte past 4 GiB, the
             // smallest overrun there is. The field written below is at offset 68, after 12 + 22 +
             // 34 bytes.
             const uint32_t data_size = static_cast<uint32_t>(0x100000000ull - last - 72 + 1);
             std::memcpy(m.data() + header.size() + 68, &data_size, 4);
             return fake_tcg2::answer{EFI_SUCCESS, addr(m.data()), last};
         }},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.what);
        firmware f;
        stub_run::reset_stub_cells(f);
        fake_tcg2 tpm(f);
        // Declared outside the call to x.answer because the fake's answer holds addresses into it,
        // which the step reads afterwards.
        std::vector<uint8_t> memory;
        tpm.set_answer(x.format, x.answer(memory));
        save_tpm_event_log();
        EXPECT_EQ(f.conout_utf8(), message);
        EXPECT_EQ(f.calls_of("AllocatePool").size(), 0u);
        EXPECT_EQ(f.config_table(tpm_log_table_guid), nullptr);
        EXPECT_EQ(f.pool_block_count(), 0u);
    }
}

// A log that ends exactly at 4 GiB is not refused for it: its record is asked for (and here
// refused by the firmware).
TEST_F(TpmLog, LogEndingAtTheTopOfTheAddressSpaceIsAskedFor)
{
    fake_tcg2 tpm(fw);
    std::vector<uint8_t> m = tcg::pcr_event(0, EV_POST_CODE, bytes(10, 7));
    const uint64_t last = addr(m.data());
    // Makes last + 32 + data_size exactly 2^32. That end is 0 when kept in 32 bits, so a
    // comparison in that width would wrongly see it below the start.
    const uint32_t data_size = static_cast<uint32_t>(0x100000000ull - last - 32);
    std::memcpy(m.data() + 28, &data_size, 4);
    tpm.set_answer(TCG_1_2, {EFI_SUCCESS, last, last});
    // The vector is really only 42 bytes long, so the allocation has to fail: a successful one
    // would be followed by a copy far past its end.
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    save_tpm_event_log();
    const auto pools = fw.calls_of("AllocatePool");
    ASSERT_EQ(pools.size(), 1u);
    // Argument 1 is the size asked for: the log from last up to 4 GiB, plus the record's 12 bytes.
    EXPECT_EQ(pools[0].args[1], 0x100000000ull - last + 12);
    EXPECT_EQ(fw.conout_utf8(), message);
}

// --- in the whole boot ---------------------------------------------------------------------------

TEST(TpmLogInTheBoot, PublishedBeforeTheTreeAndKeptWhenTheBootFails)
{
    // The same log is set up for both runs, and the record has to be there after either, whether
    // the entry handed over or returned to the firmware.
    for (bool fail_later : {false, true}) {
        SCOPED_TRACE(fail_later ? "the new tree cannot be allocated" : "a whole boot");
        firmware fw;
        fake_tcg2 tpm(fw);
        tpm.set_log(TCG_2, {two_bank_header(), two_bank_event(0, EV_POST_CODE, 16)});
        // The registers are shared by the whole test program and run_entry does not reset them, so
        // values set by another test would carry over.
        stub_run::registers = stub_run::cpu{};
        if (fail_later)
            fw.fail("AllocatePages", 2, EFI_OUT_OF_RESOURCES);
        // Uses the current fake firmware and resets the stub's cells itself, so this test needs no
        // reset of its own.
        const stub_run::result r = stub_run::run_entry();
        EXPECT_EQ(r.handed_over, !fail_later);
        const published p = record_of(fw);
        ASSERT_TRUE(p.present);
        EXPECT_EQ(p.log_size, tpm.log(TCG_2).size());
        EXPECT_EQ(static_cast<const void*>(tpm_log_record), fw.config_table(tpm_log_table_guid));
        // Asked for after the kernel's reservation, before the tree is looked for.
        EXPECT_LT(fw.call_indices("AllocatePages").at(0), fw.call_indices("TCG2.GetEventLog").at(0));
    }
}

}  // namespace
