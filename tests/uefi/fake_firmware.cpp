/*
 * Emulates UEFI boot and runtime services in a user-space process, so that boot code can run
 * inside GoogleTest and be checked afterwards. The constructor builds a system table whose entries
 * are the static functions of services, and these reach the one live firmware through current(). A
 * service first passes through enter(), which logs the call, checks its timing and applies
 * injected faults; it then works on the shared page, pool, event, handle and variable state and
 * records its status. Tests set up that state beforehand and read the log, problems and leftover
 * resources afterwards. Time is simulated.
 */
#include "fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "uefi/stub.h"

namespace fake_uefi {

namespace {

// The only route from a service function to its firmware object, because the UEFI tables hold
// plain function pointers without a context argument. Set by the constructor and cleared by the
// destructor, so one firmware must be destroyed before the next is built.
firmware* current_firmware = nullptr;

// All page arithmetic here is done in uint64_t with this constant, so page counts are widened
// before they are multiplied.
constexpr uint64_t page_bytes = EFI_PAGE_SIZE;
constexpr uint8_t fresh_pool_byte = 0xA5;   // new pool and page memory is not zeroed
// Fills the gap between the end of a descriptor struct and the start of the next entry in
// GetMemoryMap, so a caller that steps by the struct size instead of the reported stride reads
// visible junk.
constexpr uint8_t stride_padding_byte = 0x5A;

// The longest result is "0x", 16 digits and the terminator, 19 characters, so the 24-byte buffer
// cannot truncate it.
std::string hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

// Prints the usual 8-4-4-4-12 form: 36 characters plus the terminator, which fits the 40-byte
// buffer. The first three fields are printed as numbers and the last eight bytes in memory order.
std::string guid_text(const EFI_GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// A byte comparison is enough because the fields of a GUID (4 + 2 + 2 + 8 bytes) leave no padding
// between them.
bool same_guid(const EFI_GUID& a, const EFI_GUID& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Copies up to, and without, the terminating zero. A null pointer gives an empty string, so
// OutputString can pass its argument on unchecked.
std::u16string read_utf16(const CHAR16* text)
{
    std::u16string out;
    if (text != nullptr)
        for (; *text != 0; ++text)
            out.push_back(*text);
    return out;
}

// Converts one code point per round, joining surrogate pairs first. A surrogate without its
// partner is not rejected: it takes the three-byte branch, so a lone 0xD800 becomes ED A0 80.
// Output is therefore strict UTF-8 only for well-formed input.
std::string utf16_to_utf8(const std::u16string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // The bound on i + 1 is tested before the next unit is read, so a high surrogate at the
        // very end of the text is treated as unpaired.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each half of the pair carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10)
            // + 0x200 = 0x1F600, which the last branch writes as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            // Skips the low surrogate just consumed; the loop's own increment then moves past the
            // pair.
            ++i;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Walks the nodes of a device path and returns their bytes, including the end node. The path must
// not be null and must finish with an end-entire node or a node of malformed length, because
// nothing else stops the walk.
std::vector<uint8_t> device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL* path)
{
    std::vector<uint8_t> out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
    for (;;) {
        // The node length is little-endian in bytes 2 and 3 and covers the 4-byte header, so 04 00
        // is a bare header. Reading it by bytes avoids any alignment demand on the path.
        const uint32_t length = p[2] | (p[3] << 8);
        if (length < 4)
            break;  // malformed: stop rather than loop
        out.insert(out.end(), p, p + length);
        // Tested after the insert so that the end node is part of the result. An end node with
        // another subtype does not stop the walk.
        if (p[0] == END_DEVICE_PATH_TYPE && p[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            break;
        p += length;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Calls, faults, problems.

EFI_STATUS firmware::call_scope::ret(EFI_STATUS status) const
{
    fw->log_[index].status = status;
    return status;
}

// Common entry of the services. It reports calls made at the wrong time, counts and logs the call,
// and looks up an injected fault. A badly timed call is only reported, not blocked: the service
// still runs. The caller must test the returned scope's injected status before it touches any
// state.
firmware::call_scope firmware::enter(const char* service, std::vector<uint64_t> args)
{
    const std::string name = service;
    // SetVirtualAddressMap is let through here because it tests exited_ itself and reports the
    // opposite mistake, being called too early.
    if (exited_ && name != "SetVirtualAddressMap")
        problem(name + " called after ExitBootServices");
    // After a failed ExitBootServices only the memory services (and another attempt) remain.
    else if (exit_attempted_ && !exited_ && name != "GetMemoryMap" && name != "AllocatePool" &&
             name != "FreePool" && name != "AllocatePages" && name != "FreePages" &&
             name != "ExitBootServices")
        problem(name + " called after a failed ExitBootServices");
    // Both counters rise before injected_status() reads them, which makes the nth of a fault rule
    // 1-based: the first call of a service is seen as n = 1.
    ++total_calls_;
    ++per_service_calls_[name];
    // The record starts as a success. Services that return no status, such as CopyMem, never call
    // ret(), so this is the value their record keeps unless a fault is injected.
    log_.push_back({name, std::move(args), EFI_SUCCESS, false});
    call_scope scope{this, log_.size() - 1, injected_status(name)};
    // Services return an injected status directly, without ret(), so it has to be written to the
    // log here. The flag lets a test tell an injected failure from one the fake decided on.
    if (scope.injected) {
        log_.back().status = *scope.injected;
        log_.back().injected = true;
    }
    return scope;
}

// Returns the status of the first rule that covers the current call, in the order the rules were
// added. A rule with an empty service name counts calls of all services together, otherwise only
// calls of its own service.
std::optional<EFI_STATUS> firmware::injected_status(const std::string& service)
{
    for (const fault_rule& rule : faults_) {
        const unsigned n = rule.service.empty() ? total_calls_ : per_service_calls_[service];
        if (!rule.service.empty() && rule.service != service)
            continue;
        // The rule covers calls nth up to nth + count - 1, and count 0 means from nth onwards
        // without end. With nth 3 and count 2, calls 3 and 4 fail and call 5 goes through.
        if (n >= rule.nth && (rule.count == 0 || n < rule.nth + rule.count))
            return rule.status;
    }
    return std::nullopt;
}

// Adds a rule and leaves earlier ones in force. The counters are not reset, so nth counts from the
// creation of the firmware, including calls made before this one; add calls_made() to aim at a
// later call.
void firmware::fail(const std::string& service, unsigned nth, EFI_STATUS status, unsigned count)
{
    faults_.push_back({service, nth, count, status});
}

// Drops the rules but keeps the call counters, so a rule added afterwards still has to count the
// calls already made.
void firmware::clear_faults()
{
    faults_.clear();
}

// Counts attempts, including those that failed or had a fault injected. The lookup uses find() so
// that asking about an unused service adds no entry.
unsigned firmware::calls_made(const std::string& service) const
{
    const auto it = per_service_calls_.find(service);
    return it == per_service_calls_.end() ? 0 : it->second;
}

std::vector<call_record> firmware::calls_of(const std::string& service) const
{
    std::vector<call_record> out;
    for (const call_record& c : log_)
        if (c.service == service)
            out.push_back(c);
    return out;
}

// Returns positions in the common log, so the results for two services can be compared to check
// which was called first.
std::vector<size_t> firmware::call_indices(const std::string& service) const
{
    std::vector<size_t> out;
    for (size_t i = 0; i < log_.size(); ++i)
        if (log_[i].service == service)
            out.push_back(i);
    return out;
}

// Takes one argument from each call of a service. at() throws if any of those calls has too few
// arguments, which matters for values appended on success: index 2 of AllocatePool, the block
// address, exists only for calls that succeeded.
std::vector<uint64_t> firmware::arg_of_calls(const std::string& service, size_t index) const
{
    std::vector<uint64_t> out;
    for (const call_record& c : calls_of(service))
        out.push_back(c.args.at(index));
    return out;
}

// Gives access to the record release_pool_block() made, with the contents the block had when it
// was freed. Returns null if no freed block had this address.
const freed_pool_block* firmware::freed_block(const void* block) const
{
    for (const freed_pool_block& f : freed_pool_)
        if (f.address == block)
            return &f;
    return nullptr;
}

std::vector<std::string> firmware::call_names() const
{
    std::vector<std::string> out;
    for (const call_record& c : log_)
        out.push_back(c.service);
    return out;
}

// Records a misuse by the code under test and, unless the test turned that off, fails the test.
// ADD_FAILURE does not stop execution, so the service goes on and returns its own error status.
void firmware::problem(const std::string& text)
{
    problems_.push_back(text);
    if (fail_on_problem_)
        ADD_FAILURE() << "fake firmware: " << text;
}

// ---------------------------------------------------------------------------------------------
// Memory.

void firmware::poison(uint64_t start, uint64_t bytes, bool poisoned) const
{
#if defined(__SANITIZE_ADDRESS__)
    // Clamped to the arena because a test's memory map may describe addresses that this process
    // does not own; a range wholly outside leaves lo >= hi and is ignored.
    const uint64_t lo = std::max(start, arena_base_);
    const uint64_t hi = std::min(start + bytes, arena_base_ + arena_bytes_);
    if (lo >= hi)
        return;
    if (poisoned)
        __asan_poison_memory_region(ptr<void>(lo), static_cast<size_t>(hi - lo));
    else
        __asan_unpoison_memory_region(ptr<void>(lo), static_cast<size_t>(hi - lo));
#else
    (void)start;
    (void)bytes;
    (void)poisoned;
#endif
}

// Tells whether real memory lies behind the whole range. The memory map may list regions that
// exist only as descriptors, and those must never be dereferenced.
bool firmware::backed(uint64_t start, uint64_t bytes) const
{
    return start >= arena_base_ && start + bytes <= arena_base_ + arena_bytes_;
}

// True if the range lies within a single conventional region and overlaps no held block. A range
// that crosses from one region into an adjacent one is refused, even if both are free.
bool firmware::range_free(uint64_t start, uint64_t bytes) const
{
    bool inside = false;
    for (const memory_region& r : regions_) {
        if (r.type == EfiConventionalMemory && start >= r.start &&
            start + bytes <= r.start + r.pages * page_bytes) {
            inside = true;
            break;
        }
    }
    if (!inside)
        return false;
    for (const auto& [s, b] : pages_)
        if (s < start + bytes && start < s + b.pages * page_bytes)
            return false;
    return true;
}

// Finds the highest start address at which the given number of bytes fits in free arena memory
// with its last byte no higher than max. Returns nothing if no gap is large enough. It only
// searches; take_pages() makes the reservation.
std::optional<uint64_t> firmware::find_free_below(uint64_t bytes, uint64_t max) const
{
    // Top-down over the arena's conventional memory, as firmware usually allocates.
    std::optional<uint64_t> best;
    for (const memory_region& r : regions_) {
        if (r.type != EfiConventionalMemory)
            continue;
        // Only the part of the region inside the arena is considered, so allocations without a
        // fixed address always get memory that can really be written.
        const uint64_t lo = std::max(r.start, arena_base_);
        const uint64_t hi = std::min(r.start + r.pages * page_bytes, arena_base_ + arena_bytes_);
        if (lo >= hi)
            continue;
        // Free gaps of [lo, hi) between held blocks.
        std::vector<std::pair<uint64_t, uint64_t>> gaps;
        uint64_t cursor = lo;
        // This sweep relies on pages_ being visited in ascending start order: the cursor marks the
        // end of the last held block, and whatever lies between it and the next block is a gap.
        for (const auto& [s, b] : pages_) {
            const uint64_t e = s + b.pages * page_bytes;
            if (e <= cursor || s >= hi)
                continue;
            if (s > cursor)
                gaps.push_back({cursor, s});
            cursor = std::max(cursor, e);
        }
        if (cursor < hi)
            gaps.push_back({cursor, hi});
        for (const auto& [a, b] : gaps) {
            // max is the last address allowed, so max + 1 is the exclusive end, rounded down to a
            // page. A max of 0x2800 gives 0x2000 and 0x2FFF gives 0x3000. UINT64_MAX is handled
            // apart because adding 1 would wrap it to 0 and rule out every gap.
            const uint64_t top = std::min(b, max == UINT64_MAX ? b : ((max + 1) & ~(page_bytes - 1)));
            if (top > a && top - a >= bytes) {
                // Placing the block against the top of the gap gives this gap's highest candidate.
                // It stays page aligned because top and the size are both whole pages when the
                // regions are.
                const uint64_t candidate = top - bytes;
                if (!best || candidate > *best)
                    best = candidate;
            }
        }
    }
    return best;
}

// Records a block of pages as held. The caller must have checked that the range is free, since an
// existing entry with the same start would be overwritten.
void firmware::take_pages(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type)
{
    pages_[start] = {start, pages, type};
    // Access has to be allowed before the fill below, or the fill itself would trip the sanitizer.
    poison(start, pages * page_bytes, false);
    // A block at a fixed address may lie outside the arena. It is then tracked like any other, but
    // its memory is not touched.
    if (backed(start, pages * page_bytes))
        std::memset(ptr<void>(start), fresh_pool_byte, static_cast<size_t>(pages * page_bytes));
    // Counts page and pool allocations together and is not lowered on free; memory_map() uses it
    // to decide how far the map has grown.
    ++allocations_;
    bump_key();
}

// Pool memory comes from malloc, not from the arena, so the sanitizer guards each block's bounds.
// Such blocks therefore do not show up as used pages in memory_map().
void* firmware::allocate_pool_block(uint32_t size, EFI_MEMORY_TYPE type)
{
    // A request for 0 bytes still gets a block of its own, so it has a distinct address that can
    // be tracked and freed.
    void* block = std::malloc(size == 0 ? 1 : size);
    std::memset(block, fresh_pool_byte, size);
    pools_[block] = {block, size, type};
    // Keeps the allocation order, which pools_ loses because it is keyed by address; pool_blocks()
    // lists blocks in this order.
    pool_order_.push_back(block);
    ++allocations_;
    bump_key();
    return block;
}

// Frees a pool block and keeps a copy of its last contents, so tests can examine what was in it.
// Returns false without side effects for an address that is not a live block, including null and a
// block freed before; FreePool turns that into a reported problem.
bool firmware::release_pool_block(void* block)
{
    const auto it = pools_.find(block);
    if (it == pools_.end())
        return false;
    const auto* bytes = static_cast<const uint8_t*>(block);
    // The contents must be copied before the free below. The last field is the index of the newest
    // log record, which is the FreePool call in progress, so a test can place the free among other
    // calls.
    freed_pool_.push_back({block, it->second.type,
                           std::vector<uint8_t>(bytes, bytes + it->second.size), log_.size() - 1});
    pools_.erase(it);
    pool_order_.erase(std::find(pool_order_.begin(), pool_order_.end(), block));
    std::free(block);
    bump_key();
    return true;
}

void* firmware::firmware_pool(uint32_t size, EFI_MEMORY_TYPE type)
{
    return allocate_pool_block(size, type);
}

// Builds the descriptors on demand from the regions and the held pages, so the map needs no upkeep
// when pages change hands. Regions that are not conventional are passed through whole;
// conventional ones are cut up around the held blocks.
std::vector<EFI_MEMORY_DESCRIPTOR> firmware::memory_map() const
{
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    auto push = [&](uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = type;
        d.PhysicalStart = start;
        d.VirtualStart = 0;
        d.NumberOfPages = pages;
        d.Attribute = attribute;
        out.push_back(d);
    };
    for (const memory_region& r : regions_) {
        if (r.type != EfiConventionalMemory) {
            push(r.type, r.start, r.pages, r.attribute);
            continue;
        }
        const uint64_t end = r.start + r.pages * page_bytes;
        uint64_t cursor = r.start;
        // Cuts the region at each held block, relying on ascending order. A 16-page region with a
        // 2-page block at page 4 yields three descriptors: 4 free pages, 2 of the block's type and
        // 10 free pages.
        for (const auto& [s, b] : pages_) {
            const uint64_t e = s + b.pages * page_bytes;
            if (e <= r.start || s >= end)
                continue;
            // Limits the block to this region, so a block can never add pages that the region does
            // not have.
            const uint64_t lo = std::max(s, r.start);
            const uint64_t hi = std::min(e, end);
            if (lo > cursor)
                push(EfiConventionalMemory, cursor, (lo - cursor) / page_bytes, r.attribute);
            push(b.type, lo, (hi - lo) / page_bytes, r.attribute);
            cursor = hi;
        }
        if (cursor < end)
            push(EfiConventionalMemory, cursor, (end - cursor) / page_bytes, r.attribute);
    }
    // Growth: reserved descriptors above 4 GiB, one set per allocation made so far.
    const uint64_t extra = static_cast<uint64_t>(map_growth_) * allocations_;
    for (uint64_t i = 0; i < extra; ++i)
        push(EfiReservedMemoryType, 0x100000000ull + i * page_bytes, 1, 0);
    return out;
}

// Replaces the whole map. Meant to be called before any pages are allocated, because held blocks
// are matched against the regions and would not fit a new set.
void firmware::set_memory_map(std::vector<memory_region> regions)
{
    if (!pages_.empty())
        ADD_FAILURE() << "fake firmware: set_memory_map after pages were allocated";
    regions_ = std::move(regions);
}

// Sets the distance between entries that GetMemoryMap reports. It must be at least the struct
// size, since GetMemoryMap pads by the difference, which would wrap if negative. A multiple of 8
// keeps the 64-bit fields of later entries aligned.
void firmware::set_descriptor_size(uint32_t size)
{
    if (size < sizeof(EFI_MEMORY_DESCRIPTOR) || size % 8 != 0)
        ADD_FAILURE() << "fake firmware: descriptor size " << size;
    descriptor_size_ = size;
}

// When set, a GetMemoryMap call that fails with EFI_BUFFER_TOO_SMALL returns the needed size but
// does not write the descriptor size, so a caller must not depend on that output after a failure.
void firmware::set_too_small_leaves_descriptor_size(bool leave)
{
    too_small_leaves_descriptor_size_ = leave;
}

void firmware::set_map_growth(uint32_t descriptors_per_allocation)
{
    map_growth_ = descriptors_per_allocation;
}

std::vector<page_block> firmware::allocated_pages() const
{
    std::vector<page_block> out;
    for (const auto& [s, b] : pages_)
        out.push_back(b);
    return out;
}

uint64_t firmware::allocated_page_count() const
{
    uint64_t n = 0;
    for (const auto& [s, b] : pages_)
        n += b.pages;
    return n;
}

std::vector<pool_block> firmware::pool_blocks() const
{
    std::vector<pool_block> out;
    for (void* p : pool_order_)
        out.push_back(pools_.at(p));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Console, clock, handles, tables, variables.

std::u16string firmware::conout_text() const
{
    std::u16string out;
    for (const std::u16string& chunk : conout_)
        out += chunk;
    return out;
}

std::string firmware::conout_utf8() const
{
    return utf16_to_utf8(conout_text());
}

// Imitates a machine without a keyboard. Only the system table's references go; the protocol stays
// installed on the console handle, so it can still be found by a search.
void firmware::remove_conin()
{
    system_table_.ConIn = nullptr;
    system_table_.ConsoleInHandle = nullptr;
}

// Queues a key to arrive at a given simulated time, in units of 100 ns. Only the front of the
// queue is ever examined, so keys should be pushed in order of arrival: an earlier key behind a
// later one has to wait for it.
void firmware::push_key(EFI_INPUT_KEY key, uint64_t arrives_at_100ns)
{
    keys_.push_back({key, arrives_at_100ns});
}

// Counts the events still open. The subtraction cannot wrap, because the constructor adds the key
// event and CloseEvent refuses to remove it.
size_t firmware::open_events() const
{
    return events_.size() - 1;  // the console's WaitForKey is the firmware's own
}

// Tells whether an event is signalled at the current simulated time. For a timer this is also the
// step that makes it fire, so it changes the entry. It does not clear the signal; WaitForEvent and
// CheckEvent do that once they have reported it.
bool firmware::event_signalled(event_entry& event) const
{
    // The key event has no stored state: it is signalled as long as a key has arrived and is
    // unread, so waiting on it does not clear it. Only ReadKeyStroke does, by taking the key.
    if (event.is_key_event)
        return !keys_.empty() && keys_.front().arrives <= now_;
    if (event.armed && event.deadline <= now_) {
        event.signalled = true;
        // A periodic timer moves on from its old deadline, not from now, so missed periods are
        // reported one per check. With period 10 and deadline 10, a check at time 35 fires and
        // sets the deadline to 20, which is due again. A period of 0 counts as 1 so the deadline
        // always advances.
        if (event.periodic)
            event.deadline += event.period == 0 ? 1 : event.period;
        else
            event.armed = false;
    }
    return event.signalled;
}

// Each handle is the address of its own heap byte, which makes it unique and non-null and keeps it
// valid for the life of the firmware. The byte carries no meaning.
EFI_HANDLE firmware::create_handle()
{
    handle_storage_.push_back(std::make_unique<char>(0));
    EFI_HANDLE h = handle_storage_.back().get();
    handles_.push_back({h, {}});
    return h;
}

firmware::handle_entry* firmware::find_handle(EFI_HANDLE handle)
{
    for (handle_entry& e : handles_)
        if (e.handle == handle)
            return &e;
    return nullptr;
}

// Returns null both for an unknown handle and for a missing protocol. HandleProtocol must tell the
// two apart, so it calls find_handle() first.
void* firmware::find_protocol(EFI_HANDLE handle, const EFI_GUID& guid)
{
    handle_entry* e = find_handle(handle);
    if (e == nullptr)
        return nullptr;
    for (const auto& [g, iface] : e->protocols)
        if (same_guid(g, guid))
            return iface;
    return nullptr;
}

// Set-up routine for tests and the constructor: it replaces an interface that is already there,
// whereas the InstallProtocolInterface service refuses a duplicate. The interface is kept as a
// bare pointer, so its owner must keep it alive while it is installed.
void firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface)
{
    handle_entry* e = find_handle(handle);
    if (e == nullptr) {
        ADD_FAILURE() << "fake firmware: install_protocol on an unknown handle";
        return;
    }
    for (auto& [g, iface] : e->protocols) {
        if (same_guid(g, guid)) {
            iface = interface;
            return;
        }
    }
    e->protocols.push_back({guid, interface});
}

void firmware::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID& guid)
{
    handle_entry* e = find_handle(handle);
    if (e == nullptr)
        return;
    std::erase_if(e->protocols, [&](const auto& p) { return same_guid(p.first, guid); });
}

// Keeps its own copy of the path, because the protocol is just a pointer to the bytes. Copies are
// held until the firmware is destroyed, even after a newer path replaces them, so pointers already
// handed out stay valid.
void firmware::install_device_path(EFI_HANDLE handle, const std::vector<uint8_t>& path)
{
    device_paths_.push_back(std::make_unique<std::vector<uint8_t>>(path));
    install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, device_paths_.back()->data());
}

// Has to run after every change to config_, since adding an entry may move the storage the system
// table points at and the count is kept separately. An empty list is shown as a null pointer with
// a count of 0.
void firmware::sync_config_table()
{
    system_table_.NumberOfTableEntries = static_cast<UINTN>(config_.size());
    system_table_.ConfigurationTable = config_.empty() ? nullptr : config_.data();
}

// Adds, replaces or, with a null table, removes the entry for this GUID, so a GUID occurs at most
// once. Removing one that is absent changes nothing.
void firmware::set_config_table(const EFI_GUID& guid, void* table)
{
    for (auto it = config_.begin(); it != config_.end(); ++it) {
        if (same_guid(it->VendorGuid, guid)) {
            if (table == nullptr)
                config_.erase(it);
            else
                it->VendorTable = table;
            // Returning straight after this matters: the erase above invalidates the iterator, so
            // the loop must not go on.
            sync_config_table();
            return;
        }
    }
    if (table != nullptr)
        config_.push_back({guid, table});
    sync_config_table();
}

void* firmware::config_table(const EFI_GUID& guid) const
{
    for (const EFI_CONFIGURATION_TABLE& e : config_)
        if (same_guid(e.VendorGuid, guid))
            return e.VendorTable;
    return nullptr;
}

// Replaces a variable of the same name and vendor, as both together identify it. This stores
// directly for a test's set-up and leaves no call in the log.
void firmware::set_variable(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                            std::vector<uint8_t> data)
{
    std::erase_if(variables_, [&](const variable_entry& v) { return v.name == name && same_guid(v.vendor, vendor); });
    variables_.push_back({name, vendor, attributes, std::move(data)});
}

void firmware::set_load_options(const std::u16string& text)
{
    // One extra unit holds the terminating zero, which c_str() provides, so "ab" is passed on as 6
    // bytes.
    std::vector<uint8_t> bytes((text.size() + 1) * 2);
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
    set_load_options_bytes(bytes);
}

void firmware::set_load_options_bytes(const std::vector<uint8_t>& bytes)
{
    load_options_ = bytes;
    if (load_options_.empty())
        load_options_.push_back(0);  // keep a valid address even for size 0
    loaded_image_.LoadOptions = load_options_.data();
    // Uses the size of the input, not of the stored copy, which has one filler byte when the input
    // is empty. The result is then a non-null address with size 0, a different case from the null
    // pointer set by clear_load_options().
    loaded_image_.LoadOptionsSize = static_cast<UINT32>(bytes.size());
}

void firmware::clear_load_options()
{
    load_options_.clear();
    loaded_image_.LoadOptions = nullptr;
    loaded_image_.LoadOptionsSize = 0;
}

// ---------------------------------------------------------------------------------------------
// The services.

struct services {
    static firmware& fw() { return firmware::current(); }

    // -- boot services: memory

    static EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS* memory)
    {
        // Logs the value of *memory on entry, which for AllocateAddress and AllocateMaxAddress is
        // the address asked for. It must be read now, because a successful call may overwrite it.
        auto c = fw().enter("AllocatePages", {type, memory_type, pages, memory ? *memory : 0});
        if (c.injected)
            return *c.injected;
        // Types from EfiMaxMemoryType up to 0x6FFFFFFF are refused, while values from 0x70000000
        // are accepted and appear in the memory map as given. AllocatePool applies the same rule.
        if (memory == nullptr || pages == 0 || memory_type == EfiConventionalMemory ||
            (memory_type >= EfiMaxMemoryType && memory_type < 0x70000000u))
            return c.ret(EFI_INVALID_PARAMETER);
        const uint64_t bytes = static_cast<uint64_t>(pages) * page_bytes;
        // A fixed address is granted exactly or not at all. It may lie outside the arena if the
        // test's map has a conventional region there.
        if (type == AllocateAddress) {
            if (*memory % page_bytes != 0)
                return c.ret(EFI_NOT_FOUND);
            if (!fw().range_free(*memory, bytes))
                return c.ret(EFI_NOT_FOUND);
            fw().take_pages(*memory, pages, memory_type);
            return c.ret(EFI_SUCCESS);
        }
        if (type != AllocateAnyPages && type != AllocateMaxAddress)
            return c.ret(EFI_INVALID_PARAMETER);
        // For AllocateMaxAddress, *memory is an upper limit on input and the chosen address on
        // output.
        const uint64_t max = type == AllocateMaxAddress ? *memory : UINT64_MAX;
        const std::optional<uint64_t> where = fw().find_free_below(bytes, max);
        if (!where)
            return c.ret(EFI_OUT_OF_RESOURCES);
        fw().take_pages(*where, pages, memory_type);
        *memory = *where;
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
    {
        auto c = fw().enter("FreePages", {memory, pages});
        if (c.injected)
            return *c.injected;
        firmware& f = fw();
        const uint64_t bytes = static_cast<uint64_t>(pages) * page_bytes;
        if (memory % page_bytes != 0 || pages == 0) {
            f.problem("FreePages(" + hex(memory) + ", " + std::to_string(pages) + ") is malformed");
            return c.ret(EFI_INVALID_PARAMETER);
        }
        // Every page of the range must be held (partial frees of a block are fine).
        uint64_t cursor = memory;
        for (const auto& [s, b] : f.pages_) {
            const uint64_t e = s + b.pages * page_bytes;
            if (e <= cursor || s >= memory + bytes)
                continue;
            if (s > cursor)
                break;
            cursor = e;
        }
        if (cursor < memory + bytes) {
            f.problem("FreePages(" + hex(memory) + ", " + std::to_string(pages) +
                      ") frees pages that are not allocated (never, or already freed)");
            return c.ret(EFI_NOT_FOUND);
        }
        // Parts of blocks that stick out on either side survive. With blocks of 2 pages at A and 3
        // pages right after, freeing 3 pages from A's second page keeps the first page of one and
        // the last page of the other, each with its old type.
        std::vector<page_block> keep;
        for (auto it = f.pages_.begin(); it != f.pages_.end();) {
            const page_block b = it->second;
            const uint64_t e = b.start + b.pages * page_bytes;
            if (e <= memory || b.start >= memory + bytes) {
                ++it;
                continue;
            }
            if (b.start < memory)
                keep.push_back({b.start, (memory - b.start) / page_bytes, b.type});
            if (e > memory + bytes)
                keep.push_back({memory + bytes, (e - memory - bytes) / page_bytes, b.type});
            it = f.pages_.erase(it);
        }
        // Put back only after the loop, since a front remainder has the same key as the block
        // being erased and inserting during the walk would let the loop meet the new pieces.
        for (const page_block& b : keep)
            f.pages_[b.start] = b;
        // From here on the sanitizer reports any use of the freed pages. Neighbouring pages kept
        // above are outside this range and stay usable.
        f.poison(memory, bytes, true);
        f.bump_key();
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                   UINTN* descriptor_size, UINT32* version)
    {
        auto c = fw().enter("GetMemoryMap", {size ? *size : 0, addr(map)});
        if (c.injected)
            return *c.injected;
        firmware& f = fw();
        if (size == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        const std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = f.memory_map();
        // Based on the configured stride, not the struct size: 5 descriptors at a stride of 48
        // need 240 bytes.
        const uint32_t needed = static_cast<uint32_t>(descriptors.size()) * f.descriptor_size_;
        // Tested before the other pointers, so the usual first call with size 0 and a null map
        // gets the needed size instead of an invalid-parameter error.
        if (*size < needed) {
            *size = needed;
            if (descriptor_size != nullptr && !f.too_small_leaves_descriptor_size_)
                *descriptor_size = f.descriptor_size_;
            return c.ret(EFI_BUFFER_TOO_SMALL);
        }
        if (map == nullptr || key == nullptr || descriptor_size == nullptr || version == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        uint8_t* out = reinterpret_cast<uint8_t*>(map);
        for (size_t i = 0; i < descriptors.size(); ++i) {
            uint8_t* entry = out + i * f.descriptor_size_;
            // Entries are placed by stride, and only the struct part holds data; the rest is
            // filled so that wrong stepping is noticed.
            std::memcpy(entry, &descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
            std::memset(entry + sizeof(EFI_MEMORY_DESCRIPTOR), stride_padding_byte,
                        f.descriptor_size_ - sizeof(EFI_MEMORY_DESCRIPTOR));
        }
        *size = needed;
        *key = f.map_key_;
        *descriptor_size = f.descriptor_size_;
        *version = EFI_MEMORY_DESCRIPTOR_VERSION;
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** buffer)
    {
        auto c = fw().enter("AllocatePool", {type, size});
        if (c.injected)
            return *c.injected;
        if (buffer == nullptr || type == EfiConventionalMemory ||
            (type >= EfiMaxMemoryType && type < 0x70000000u))
            return c.ret(EFI_INVALID_PARAMETER);
        // The arena size caps a single request, although the memory itself does not come from the
        // arena. This gives absurd sizes a clean out-of-resources answer; the total of all blocks
        // is not limited.
        if (size > fw().arena_bytes_)
            return c.ret(EFI_OUT_OF_RESOURCES);
        *buffer = fw().allocate_pool_block(size, type);
        // Appends the new address as a third logged argument, so a test can match an allocation
        // with the FreePool call that releases it.
        fw().log_[c.index].args.push_back(addr(*buffer));
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS FreePool(void* buffer)
    {
        auto c = fw().enter("FreePool", {addr(buffer)});
        if (c.injected)
            return *c.injected;
        if (!fw().release_pool_block(buffer)) {
            fw().problem("FreePool(" + hex(addr(buffer)) +
                         ") of a block that is not allocated (never, or already freed)");
            return c.ret(EFI_INVALID_PARAMETER);
        }
        return c.ret(EFI_SUCCESS);
    }

    // -- boot services: events and time

    static EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void* context,
                                  EFI_EVENT* event)
    {
        auto c = fw().enter("CreateEvent", {type, tpl, addr(reinterpret_cast<void*>(notify)), addr(context)});
        if (c.injected)
            return *c.injected;
        if (event == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        auto entry = std::make_unique<firmware::event_entry>();
        entry->type = type;
        *event = entry.get();
        fw().events_[entry.get()] = std::move(entry);
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger)
    {
        auto c = fw().enter("SetTimer", {addr(event), type, trigger});
        if (c.injected)
            return *c.injected;
        firmware& f = fw();
        const auto it = f.events_.find(event);
        // Only events created with EVT_TIMER can be armed; the console's key event is refused as
        // well.
        if (it == f.events_.end() || it->second->is_key_event || (it->second->type & EVT_TIMER) == 0)
            return c.ret(EFI_INVALID_PARAMETER);
        firmware::event_entry& e = *it->second;
        // Setting or cancelling a timer also discards a signal that has not been collected yet.
        e.signalled = false;
        e.armed = type != TimerCancel;
        e.periodic = type == TimerPeriodic;
        e.period = trigger;
        // Trigger times are relative to the simulated clock in units of 100 ns, so 10000 is 1 ms.
        // A relative trigger of 0 is due at the next check.
        e.deadline = f.now_ + trigger;
        return c.ret(type <= TimerRelative ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    }

    // Waits without blocking: if nothing is signalled, the simulated clock jumps to the earliest
    // time at which something on the list can happen. Timeouts therefore take no real time and
    // give the same result on each run.
    static EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index)
    {
        // The log gets the count followed by each event, gathered before enter() because it takes
        // the finished list. The index of the event that ended the wait is appended later, on
        // success.
        std::vector<uint64_t> args{count};
        for (UINTN i = 0; events != nullptr && i < count; ++i)
            args.push_back(addr(events[i]));
        auto c = fw().enter("WaitForEvent", std::move(args));
        if (c.injected)
            return *c.injected;
        firmware& f = fw();
        if (count == 0 || events == nullptr || index == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        // All events are looked up before any waiting, so an unknown one is reported with its
        // index and no signal is consumed.
        std::vector<firmware::event_entry*> list;
        for (UINTN i = 0; i < count; ++i) {
            const auto it = f.events_.find(events[i]);
            if (it == f.events_.end()) {
                f.problem("WaitForEvent on an event that does not exist");
                *index = i;
                return c.ret(EFI_INVALID_PARAMETER);
            }
            list.push_back(it->second.get());
        }
        for (;;) {
            // If several events are ready, the one with the lowest index wins and the others stay
            // pending. That makes the order of the caller's list significant.
            for (UINTN i = 0; i < count; ++i) {
                if (f.event_signalled(*list[i])) {
                    list[i]->signalled = false;
                    *index = i;
                    f.log_[c.index].args.push_back(i);
                    return c.ret(EFI_SUCCESS);
                }
            }
            // With a timer due at 50 and a key arriving at 30, the clock moves to 30 and the next
            // round reports the key. The timer stays armed for a later wait.
            std::optional<uint64_t> next;
            for (firmware::event_entry* e : list) {
                std::optional<uint64_t> t;
                if (e->is_key_event && !f.keys_.empty())
                    t = f.keys_.front().arrives;
                else if (!e->is_key_event && e->armed)
                    t = e->deadline;
                if (t && (!next || *t < *next))
                    next = t;
            }
            // No listed event has a pending key or an armed timer, and no other code can run to
            // signal one, so a real wait would hang. The fake reports that and returns an error
            // instead.
            if (!next) {
                f.problem("WaitForEvent would wait for ever");
                return c.ret(EFI_UNSUPPORTED);
            }
            f.now_ = std::max(f.now_, *next);
        }
    }

    // Sets the flag only; the next WaitForEvent or CheckEvent on this event reports and clears it.
    // For the key event the flag has no effect, as its state comes from the key queue.
    static EFI_STATUS SignalEvent(EFI_EVENT event)
    {
        auto c = fw().enter("SignalEvent", {addr(event)});
        if (c.injected)
            return *c.injected;
        const auto it = fw().events_.find(event);
        if (it == fw().events_.end())
            return c.ret(EFI_INVALID_PARAMETER);
        it->second->signalled = true;
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS CloseEvent(EFI_EVENT event)
    {
        auto c = fw().enter("CloseEvent", {addr(event)});
        if (c.injected)
            return *c.injected;
        firmware& f = fw();
        const auto it = f.events_.find(event);
        if (it == f.events_.end() || it->second->is_key_event) {
            f.problem("CloseEvent of an event the stub does not own (never created, or closed)");
            return c.ret(EFI_INVALID_PARAMETER);
        }
        f.events_.erase(it);
        return c.ret(EFI_SUCCESS);
    }

    // Polls without moving the clock. A loop that does nothing but call this never sees a timer
    // expire; it has to call Stall or WaitForEvent as well.
    static EFI_STATUS CheckEvent(EFI_EVENT event)
    {
        auto c = fw().enter("CheckEvent", {addr(event)});
        if (c.injected)
            return *c.injected;
        firmware& f = fw();
        const auto it = f.events_.find(event);
        if (it == f.events_.end())
            return c.ret(EFI_INVALID_PARAMETER);
        if (f.event_signalled(*it->second)) {
            it->second->signalled = false;
            return c.ret(EFI_SUCCESS);
        }
        return c.ret(EFI_NOT_READY);
    }

    static EFI_STATUS Stall(UINTN microseconds)
    {
        auto c = fw().enter("Stall", {microseconds});
        if (c.injected)
            return *c.injected;
        // A microsecond is ten 100 ns units. Nothing sleeps; timers and keys that fall due in the
        // meantime are noticed at the next check.
        fw().now_ += static_cast<uint64_t>(microseconds) * 10;
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS GetNextMonotonicCount(UINT64* count)
    {
        auto c = fw().enter("GetNextMonotonicCount", {});
        if (c.injected)
            return *c.injected;
        if (count == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        *count = ++fw().monotonic_;
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN size, CHAR16* data)
    {
        auto c = fw().enter("SetWatchdogTimer", {timeout, code, size, addr(data)});
        return c.injected ? *c.injected : c.ret(EFI_SUCCESS);
    }

    // Priority levels are not tracked, so the previous level is always given as TPL_APPLICATION.
    // An injected fault shows up in the log but cannot change the result, since there is no status
    // to return.
    static EFI_TPL RaiseTPL(EFI_TPL tpl)
    {
        fw().enter("RaiseTPL", {tpl});
        return TPL_APPLICATION;
    }

    static void RestoreTPL(EFI_TPL tpl)
    {
        fw().enter("RestoreTPL", {tpl});
    }

    // -- boot services: protocols and handles

    static EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* guid,
                                               EFI_INTERFACE_TYPE type, void* interface)
    {
        auto c = fw().enter("InstallProtocolInterface", {addr(handle), type, addr(interface)});
        if (c.injected)
            return *c.injected;
        if (handle == nullptr || guid == nullptr || type != EFI_NATIVE_INTERFACE)
            return c.ret(EFI_INVALID_PARAMETER);
        // A null *handle asks for a new handle, which is passed back through the same argument;
        // any other value must be a handle already known here.
        if (*handle == nullptr)
            *handle = fw().create_handle();
        else if (fw().find_handle(*handle) == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        // A handle can carry a protocol only once, so a second install fails and the first
        // interface stays.
        if (fw().find_protocol(*handle, *guid) != nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        fw().install_protocol(*handle, *guid, interface);
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* guid, void* interface)
    {
        auto c = fw().enter("UninstallProtocolInterface", {addr(handle), addr(interface)});
        if (c.injected)
            return *c.injected;
        // The caller must name the interface that is installed, not just the GUID. An unknown
        // handle ends up here too, as find_protocol() then returns null.
        if (guid == nullptr || fw().find_protocol(handle, *guid) != interface || interface == nullptr)
            return c.ret(EFI_NOT_FOUND);
        fw().uninstall_protocol(handle, *guid);
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface)
    {
        auto c = fw().enter("HandleProtocol", {addr(handle), addr(guid)});
        // The output is cleared even for an injected failure, so a caller that ignores the status
        // meets a null pointer and not a leftover value.
        if (c.injected) {
            if (interface != nullptr)
                *interface = nullptr;
            return *c.injected;
        }
        if (handle == nullptr || guid == nullptr || interface == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        if (fw().find_handle(handle) == nullptr) {
            *interface = nullptr;
            return c.ret(EFI_INVALID_PARAMETER);
        }
        *interface = fw().find_protocol(handle, *guid);
        // An unknown handle was answered with EFI_INVALID_PARAMETER above; a known handle without
        // the protocol gives EFI_UNSUPPORTED.
        return c.ret(*interface != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED);
    }

    static EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key,
                                   UINTN* size, EFI_HANDLE* buffer)
    {
        auto c = fw().enter("LocateHandle", {type, addr(guid), addr(key), size ? *size : 0, addr(buffer)});
        if (c.injected)
            return *c.injected;
        firmware& f = fw();
        if (size == nullptr || (type == ByProtocol && guid == nullptr) || type == ByRegisterNotify)
            return c.ret(EFI_INVALID_PARAMETER);
        // Handles are gathered in order of creation, so the results are the same on every run. The
        // break keeps a handle from being listed twice.
        std::vector<EFI_HANDLE> found;
        for (const firmware::handle_entry& e : f.handles_) {
            if (type == AllHandles) {
                found.push_back(e.handle);
                continue;
            }
            for (const auto& [g, iface] : e.protocols) {
                if (same_guid(g, *guid)) {
                    found.push_back(e.handle);
                    break;
                }
            }
        }
        // No match is EFI_NOT_FOUND, even for a call that only asks for the size, so callers must
        // expect it before any EFI_BUFFER_TOO_SMALL.
        if (found.empty())
            return c.ret(EFI_NOT_FOUND);
        const UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
        if (*size < needed) {
            *size = needed;
            return c.ret(EFI_BUFFER_TOO_SMALL);
        }
        if (buffer == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        std::copy(found.begin(), found.end(), buffer);
        *size = needed;
        return c.ret(EFI_SUCCESS);
    }

    // Finds the handle that supports the protocol and whose device path is the longest prefix of
    // the given path, then moves *path past the matched part. Both outputs stay unchanged when
    // nothing matches.
    static EFI_STATUS LocateDevicePath(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                       EFI_HANDLE* device)
    {
        auto c = fw().enter("LocateDevicePath", {addr(guid), path ? addr(*path) : 0});
        if (c.injected)
            return *c.injected;
        firmware& f = fw();
        if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        const std::vector<uint8_t> wanted = device_path_bytes(*path);
        size_t best_length = 0;
        EFI_HANDLE best = nullptr;
        for (const firmware::handle_entry& e : f.handles_) {
            if (f.find_protocol(e.handle, *guid) == nullptr)
                continue;
            auto* dp = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(f.find_protocol(e.handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
            if (dp == nullptr)
                continue;
            std::vector<uint8_t> own = device_path_bytes(dp);
            if (own.size() < 4)
                continue;
            own.resize(own.size() - 4);  // without its end node
            // The end node is cut off first because the wanted path continues where the handle's
            // path ends. The null test lets an empty path match as a last resort, and the strict
            // comparison makes the first of two equally long matches win.
            if (own.size() <= wanted.size() && std::equal(own.begin(), own.end(), wanted.begin()) &&
                (best == nullptr || own.size() > best_length)) {
                best = e.handle;
                best_length = own.size();
            }
        }
        if (best == nullptr)
            return c.ret(EFI_NOT_FOUND);
        *device = best;
        *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*path) + best_length);
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS LocateProtocol(const EFI_GUID* guid, void* registration, void** interface)
    {
        auto c = fw().enter("LocateProtocol", {addr(guid), addr(registration)});
        if (c.injected) {
            if (interface != nullptr)
                *interface = nullptr;
            return *c.injected;
        }
        if (guid == nullptr || interface == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        // The first handle created wins, so a protocol a test installs on a later handle is hidden
        // by one of the same GUID on an earlier handle.
        for (const firmware::handle_entry& e : fw().handles_) {
            for (const auto& [g, iface] : e.protocols) {
                if (same_guid(g, *guid)) {
                    *interface = iface;
                    return c.ret(EFI_SUCCESS);
                }
            }
        }
        *interface = nullptr;
        return c.ret(EFI_NOT_FOUND);
    }

    static EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, void* table)
    {
        auto c = fw().enter("InstallConfigurationTable", {addr(guid), addr(table)});
        if (c.injected)
            return *c.injected;
        if (guid == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        if (table == nullptr && fw().config_table(*guid) == nullptr)
            return c.ret(EFI_NOT_FOUND);
        fw().set_config_table(*guid, table);
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child)
    {
        auto c = fw().enter("DisconnectController", {addr(controller), addr(driver), addr(child)});
        if (c.injected)
            return *c.injected;
        if (fw().find_handle(controller) == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        // Nothing is really disconnected. The handle is noted for the test, and the map key is
        // bumped as for an allocation, so this belongs before the final GetMemoryMap.
        fw().disconnected_.push_back(controller);
        fw().bump_key();
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN key)
    {
        auto c = fw().enter("ExitBootServices", {addr(image), key});
        // Set before the injected status is returned, so an injected failure counts as an attempt
        // too. From then on enter() accepts only the memory services and another attempt. It comes
        // after enter(), so this call is not measured against its own flag.
        fw().exit_attempted_ = true;
        if (c.injected)
            return *c.injected;
        firmware& f = fw();
        // A stale key or a wrong image handle fails without setting exited_. The caller then has
        // to fetch the memory map again and retry with the new key.
        if (image != f.image_handle_ || key != f.map_key_)
            return c.ret(EFI_INVALID_PARAMETER);
        f.exited_ = true;
        return c.ret(EFI_SUCCESS);
    }

    static void CopyMem(void* destination, void* source, UINTN length)
    {
        fw().enter("CopyMem", {addr(destination), addr(source), length});
        // memmove, so overlapping ranges are copied correctly.
        std::memmove(destination, source, length);
    }

    static void SetMem(void* buffer, UINTN size, UINT8 value)
    {
        fw().enter("SetMem", {addr(buffer), size, value});
        std::memset(buffer, value, size);
    }

    // Services the stub has no use for: logged, and refused.
    template <const char* Name, typename... A>
    static EFI_STATUS refused(A...)
    {
        auto c = fw().enter(Name, {});
        return c.injected ? *c.injected : c.ret(EFI_UNSUPPORTED);
    }

    // -- runtime services

    static EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                                  UINTN* size, void* data)
    {
        auto c = fw().enter("GetVariable", {addr(name), addr(vendor), addr(attributes), size ? *size : 0, addr(data)});
        if (c.injected)
            return *c.injected;
        if (name == nullptr || vendor == nullptr || size == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        const std::u16string wanted = read_utf16(name);
        for (const firmware::variable_entry& v : fw().variables_) {
            if (v.name != wanted || !same_guid(v.vendor, *vendor))
                continue;
            // A buffer that is too small gets only the needed size back; data and attributes are
            // written only on success. The size is tested before data, so a null buffer with size
            // 0 works as a query for a variable that has contents.
            if (*size < v.data.size()) {
                *size = static_cast<UINTN>(v.data.size());
                return c.ret(EFI_BUFFER_TOO_SMALL);
            }
            if (data == nullptr)
                return c.ret(EFI_INVALID_PARAMETER);
            std::copy(v.data.begin(), v.data.end(), static_cast<uint8_t*>(data));
            *size = static_cast<UINTN>(v.data.size());
            if (attributes != nullptr)
                *attributes = v.attributes;
            return c.ret(EFI_SUCCESS);
        }
        return c.ret(EFI_NOT_FOUND);
    }

    static EFI_STATUS SetVirtualAddressMap(UINTN size, UINTN descriptor_size, UINT32 version,
                                           EFI_MEMORY_DESCRIPTOR* map)
    {
        auto c = fw().enter("SetVirtualAddressMap", {size, descriptor_size, version, addr(map)});
        if (c.injected)
            return *c.injected;
        firmware& f = fw();
        if (!f.exited_) {
            f.problem("SetVirtualAddressMap called before ExitBootServices");
            return c.ret(EFI_UNSUPPORTED);
        }
        // Only one call that gets this far is allowed, even if it returns a failure status. An
        // injected fault returns earlier and does not use it up.
        if (f.virtual_map_called_) {
            f.problem("SetVirtualAddressMap called twice");
            return c.ret(EFI_UNSUPPORTED);
        }
        f.virtual_map_called_ = true;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(map);
        // Keeps the raw bytes, at whatever stride the caller used, for the test to decode. The map
        // must be readable for the full size, because no check is made on it.
        f.virtual_map_.assign(bytes, bytes + size);
        return c.ret(f.set_virtual_map_status_);
    }

    // -- console

    static EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text)
    {
        auto c = fw().enter("ConOut.OutputString", {addr(self), addr(text)});
        // Checked before the injected status, so a wrong protocol pointer is reported even in a
        // call that is made to fail.
        if (self != &fw().conout_protocol_)
            fw().problem("OutputString called with a protocol other than ConOut");
        if (c.injected)
            return *c.injected;
        // The text is kept even if the configured output status is an error, so a test can see
        // what the code tried to print. Only an injected fault drops it.
        fw().conout_.push_back(read_utf16(text));
        return c.ret(fw().output_status_);
    }

    static EFI_STATUS TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN)
    {
        auto c = fw().enter("ConOut.Reset", {});
        return c.injected ? *c.injected : c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16*)
    {
        auto c = fw().enter("ConOut.TestString", {});
        return c.injected ? *c.injected : c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS TextQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode, UINTN* columns, UINTN* rows)
    {
        auto c = fw().enter("ConOut.QueryMode", {mode});
        if (c.injected)
            return *c.injected;
        // Mode 0 is the only text mode offered, with 80 columns and 25 rows; TextSetMode accepts
        // the same one.
        if (mode != 0)
            return c.ret(EFI_UNSUPPORTED);
        *columns = 80;
        *rows = 25;
        return c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS TextSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode)
    {
        auto c = fw().enter("ConOut.SetMode", {mode});
        return c.injected ? *c.injected : c.ret(mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED);
    }

    static EFI_STATUS SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN attribute)
    {
        auto c = fw().enter("ConOut.SetAttribute", {attribute});
        return c.injected ? *c.injected : c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*)
    {
        auto c = fw().enter("ConOut.ClearScreen", {});
        return c.injected ? *c.injected : c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN column, UINTN row)
    {
        auto c = fw().enter("ConOut.SetCursorPosition", {column, row});
        return c.injected ? *c.injected : c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN visible)
    {
        auto c = fw().enter("ConOut.EnableCursor", {visible});
        return c.injected ? *c.injected : c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN)
    {
        auto c = fw().enter("ConIn.Reset", {});
        return c.injected ? *c.injected : c.ret(EFI_SUCCESS);
    }

    static EFI_STATUS ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key)
    {
        auto c = fw().enter("ConIn.ReadKeyStroke", {addr(self)});
        if (c.injected)
            return *c.injected;
        firmware& f = fw();
        if (key == nullptr)
            return c.ret(EFI_INVALID_PARAMETER);
        // The same test as in event_signalled(), so a wait on the key event that succeeds is
        // followed by a read that succeeds. Each read takes one key from the queue.
        if (f.keys_.empty() || f.keys_.front().arrives > f.now_)
            return c.ret(EFI_NOT_READY);
        *key = f.keys_.front().key;
        f.keys_.erase(f.keys_.begin());
        return c.ret(EFI_SUCCESS);
    }
};

namespace {
// Named arrays because a string literal cannot be a template argument for refused(). The text is
// also what fail() and calls_of() must be given to refer to the service.
constexpr char n_LoadImage[] = "LoadImage";
constexpr char n_StartImage[] = "StartImage";
constexpr char n_Exit[] = "Exit";
constexpr char n_UnloadImage[] = "UnloadImage";
constexpr char n_ReinstallProtocolInterface[] = "ReinstallProtocolInterface";
constexpr char n_RegisterProtocolNotify[] = "RegisterProtocolNotify";
constexpr char n_ConnectController[] = "ConnectController";
constexpr char n_OpenProtocol[] = "OpenProtocol";
constexpr char n_CloseProtocol[] = "CloseProtocol";
constexpr char n_OpenProtocolInformation[] = "OpenProtocolInformation";
constexpr char n_ProtocolsPerHandle[] = "ProtocolsPerHandle";
constexpr char n_LocateHandleBuffer[] = "LocateHandleBuffer";
constexpr char n_CalculateCrc32[] = "CalculateCrc32";
constexpr char n_CreateEventEx[] = "CreateEventEx";
constexpr char n_GetTime[] = "GetTime";
constexpr char n_SetTime[] = "SetTime";
constexpr char n_GetWakeupTime[] = "GetWakeupTime";
constexpr char n_SetWakeupTime[] = "SetWakeupTime";
constexpr char n_ConvertPointer[] = "ConvertPointer";
constexpr char n_GetNextVariableName[] = "GetNextVariableName";
constexpr char n_SetVariable[] = "SetVariable";
constexpr char n_GetNextHighMonotonicCount[] = "GetNextHighMonotonicCount";
constexpr char n_UpdateCapsule[] = "UpdateCapsule";
constexpr char n_QueryCapsuleCapabilities[] = "QueryCapsuleCapabilities";
constexpr char n_QueryVariableInfo[] = "QueryVariableInfo";

// Written out separately because these two services take C variadic arguments, which the parameter
// list of refused() cannot express.
EFI_STATUS refused_multiple(EFI_HANDLE*, ...)
{
    auto c = firmware::current().enter("InstallMultipleProtocolInterfaces", {});
    return c.injected ? *c.injected : c.ret(EFI_UNSUPPORTED);
}

EFI_STATUS refused_uninstall_multiple(EFI_HANDLE, ...)
{
    auto c = firmware::current().enter("UninstallMultipleProtocolInterfaces", {});
    return c.injected ? *c.injected : c.ret(EFI_UNSUPPORTED);
}

// Logs the request and fails the test at once, then returns to the caller, as a reset cannot be
// imitated. Code that assumes a reset never returns will run on past the call.
void refused_reset(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, void*)
{
    firmware::current().enter("ResetSystem", {type, status});
    ADD_FAILURE() << "fake firmware: ResetSystem called";
}
}  // namespace

// ---------------------------------------------------------------------------------------------

firmware& firmware::current()
{
    if (current_firmware == nullptr) {
        std::fprintf(stderr, "fake firmware: a service was called with no firmware in place\n");
        std::abort();
    }
    return *current_firmware;
}

// Builds the arena and fills the tables so that the fake is ready for use. The tables, protocols
// and loaded image point at members of this object, so it must stay at one address for its whole
// life.
firmware::firmware(uint32_t arena_bytes)
{
    if (current_firmware != nullptr)
        ADD_FAILURE() << "fake firmware: two firmwares at once";
    current_firmware = this;

    // The arena: real pages, 4 MiB aligned.
    constexpr uint32_t alignment = 4u << 20;
    // The extra 4 MiB leaves room to move the start up to an aligned address wherever the mapping
    // lands. MAP_NORESERVE and untouched pages keep a large arena cheap.
    arena_mapping_bytes_ = arena_bytes + alignment;
    arena_mapping_ = mmap(nullptr, arena_mapping_bytes_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (arena_mapping_ == MAP_FAILED) {
        std::fprintf(stderr, "fake firmware: no memory for the arena\n");
        std::abort();
    }
    // Rounds up to the next multiple of the alignment. A mapping at 0x10100000 gives a base of
    // 0x10400000, 3 MiB in, which still leaves the full arena inside the mapping.
    arena_base_ = (addr(arena_mapping_) + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
    arena_bytes_ = arena_bytes;
    // Everything starts forbidden; take_pages() opens only what is allocated.
    poison(arena_base_, arena_bytes_, true);
    // By default the map is a single free region covering the arena. set_memory_map() replaces it,
    // and a test that does so needs a region inside the arena if any-address allocations are to
    // succeed.
    regions_ = {{EfiConventionalMemory, arena_base_, arena_bytes_ / page_bytes, 0}};

    // Services without an implementation get a refusing function rather than a null pointer, so an
    // unexpected call appears in the log by name and returns an error instead of crashing.
    EFI_BOOT_SERVICES& bs = boot_services_;
    bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0};
    bs.RaiseTPL = services::RaiseTPL;
    bs.RestoreTPL = services::RestoreTPL;
    bs.AllocatePages = services::AllocatePages;
    bs.FreePages = services::FreePages;
    bs.GetMemoryMap = services::GetMemoryMap;
    bs.AllocatePool = services::AllocatePool;
    bs.FreePool = services::FreePool;
    bs.CreateEvent = services::CreateEvent;
    bs.SetTimer = services::SetTimer;
    bs.WaitForEvent = services::WaitForEvent;
    bs.SignalEvent = services::SignalEvent;
    bs.CloseEvent = services::CloseEvent;
    bs.CheckEvent = services::CheckEvent;
    bs.InstallProtocolInterface = services::InstallProtocolInterface;
    bs.ReinstallProtocolInterface = services::refused<n_ReinstallProtocolInterface, EFI_HANDLE, const EFI_GUID*, void*, void*>;
    bs.UninstallProtocolInterface = services::UninstallProtocolInterface;
    bs.HandleProtocol = services::HandleProtocol;
    bs.RegisterProtocolNotify = services::refused<n_RegisterProtocolNotify, const EFI_GUID*, EFI_EVENT, void**>;
    bs.LocateHandle = services::LocateHandle;
    bs.LocateDevicePath = services::LocateDevicePath;
    bs.InstallConfigurationTable = services::InstallConfigurationTable;
    bs.LoadImage = services::refused<n_LoadImage, BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, void*, UINTN, EFI_HANDLE*>;
    bs.StartImage = services::refused<n_StartImage, EFI_HANDLE, UINTN*, CHAR16**>;
    bs.Exit = services::refused<n_Exit, EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*>;
    bs.UnloadImage = services::refused<n_UnloadImage, EFI_HANDLE>;
    bs.ExitBootServices = services::ExitBootServices;
    bs.GetNextMonotonicCount = services::GetNextMonotonicCount;
    bs.Stall = services::Stall;
    bs.SetWatchdogTimer = services::SetWatchdogTimer;
    bs.ConnectController = services::refused<n_ConnectController, EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN>;
    bs.DisconnectController = services::DisconnectController;
    bs.OpenProtocol = services::refused<n_OpenProtocol, EFI_HANDLE, const EFI_GUID*, void**, EFI_HANDLE, EFI_HANDLE, UINT32>;
    bs.CloseProtocol = services::refused<n_CloseProtocol, EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE>;
    bs.OpenProtocolInformation = services::refused<n_OpenProtocolInformation, EFI_HANDLE, const EFI_GUID*, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*>;
    bs.ProtocolsPerHandle = services::refused<n_ProtocolsPerHandle, EFI_HANDLE, EFI_GUID***, UINTN*>;
    bs.LocateHandleBuffer = services::refused<n_LocateHandleBuffer, EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, void*, UINTN*, EFI_HANDLE**>;
    bs.LocateProtocol = services::LocateProtocol;
    bs.InstallMultipleProtocolInterfaces = refused_multiple;
    bs.UninstallMultipleProtocolInterfaces = refused_uninstall_multiple;
    bs.CalculateCrc32 = services::refused<n_CalculateCrc32, void*, UINTN, UINT32*>;
    bs.CopyMem = services::CopyMem;
    bs.SetMem = services::SetMem;
    bs.CreateEventEx = services::refused<n_CreateEventEx, UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const void*, const EFI_GUID*, EFI_EVENT*>;

    EFI_RUNTIME_SERVICES& rt = runtime_services_;
    rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
    rt.GetTime = services::refused<n_GetTime, EFI_TIME*, EFI_TIME_CAPABILITIES*>;
    rt.SetTime = services::refused<n_SetTime, EFI_TIME*>;
    rt.GetWakeupTime = services::refused<n_GetWakeupTime, BOOLEAN*, BOOLEAN*, EFI_TIME*>;
    rt.SetWakeupTime = services::refused<n_SetWakeupTime, BOOLEAN, EFI_TIME*>;
    rt.SetVirtualAddressMap = services::SetVirtualAddressMap;
    rt.ConvertPointer = services::refused<n_ConvertPointer, UINTN, void**>;
    rt.GetVariable = services::GetVariable;
    rt.GetNextVariableName = services::refused<n_GetNextVariableName, UINTN*, CHAR16*, EFI_GUID*>;
    rt.SetVariable = services::refused<n_SetVariable, const CHAR16*, const EFI_GUID*, UINT32, UINTN, void*>;
    rt.GetNextHighMonotonicCount = services::refused<n_GetNextHighMonotonicCount, UINT32*>;
    rt.ResetSystem = refused_reset;
    rt.UpdateCapsule = services::refused<n_UpdateCapsule, EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS>;
    rt.QueryCapsuleCapabilities = services::refused<n_QueryCapsuleCapabilities, EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*>;
    rt.QueryVariableInfo = services::refused<n_QueryVariableInfo, UINT32, UINT64*, UINT64*, UINT64*>;

    conout_mode_ = {1, 0, 0x07, 0, 0, 1};
    conout_protocol_ = {services::TextReset,       services::OutputString,   services::TestString,
                        services::TextQueryMode,   services::TextSetMode,    services::SetAttribute,
                        services::ClearScreen,     services::SetCursorPosition, services::EnableCursor,
                        &conout_mode_};
    // The key event is an ordinary member of events_, so waits and checks find it by the same
    // lookup as the others. The raw pointer is taken before ownership moves, and the input
    // protocol needs it just below.
    auto key_event = std::make_unique<event_entry>();
    key_event->is_key_event = true;
    key_event_ = key_event.get();
    events_[key_event.get()] = std::move(key_event);
    conin_protocol_ = {services::InputReset, services::ReadKeyStroke, key_event_};

    // One handle stands for the whole console and carries both protocols; standard error shares it
    // and the output protocol, so error text also lands in conout_text().
    console_handle_ = create_handle();
    install_protocol(console_handle_, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &conout_protocol_);
    install_protocol(console_handle_, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &conin_protocol_);

    image_handle_ = create_handle();
    loaded_image_.Revision = 0x1000;
    loaded_image_.SystemTable = &system_table_;
    // The boot device starts as a bare handle. A test installs a device path or file system on it
    // as needed.
    loaded_image_.DeviceHandle = create_handle();
    loaded_image_.ImageCodeType = EfiLoaderCode;
    loaded_image_.ImageDataType = EfiLoaderData;
    install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);

    system_table_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
    system_table_.FirmwareVendor = vendor_.data();
    system_table_.FirmwareRevision = 0x10000;
    system_table_.ConsoleInHandle = console_handle_;
    system_table_.ConIn = &conin_protocol_;
    system_table_.ConsoleOutHandle = console_handle_;
    system_table_.ConOut = &conout_protocol_;
    system_table_.StandardErrorHandle = console_handle_;
    system_table_.StdErr = &conout_protocol_;
    system_table_.RuntimeServices = &runtime_services_;
    system_table_.BootServices = &boot_services_;
    sync_config_table();

    // Hands the finished table to the stub through its global pointer, last of all, when
    // everything it refers to is in place.
    stub_system_table = &system_table_;
}

firmware::~firmware()
{
    // Frees blocks the code under test left behind without reporting them, so a test that cares
    // about leaks must look at pool_blocks() and allocated_pages() first.
    for (auto& [p, b] : pools_)
        std::free(p);
    // The sanitizer's marks belong to addresses, not to the mapping. They have to be lifted before
    // the unmap, or a later mapping at the same place could be reported as forbidden.
    poison(arena_base_, arena_bytes_, false);
    munmap(arena_mapping_, arena_mapping_bytes_);
    stub_system_table = nullptr;
    current_firmware = nullptr;
}

}  // namespace fake_uefi
