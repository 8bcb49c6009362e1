// A fake UEFI firmware for host tests of the stub: the system table, boot and runtime services,
// the console protocols and a handle database, with real memory behind everything it hands out,
// exact accounting of pool blocks and pages, fault injection, a call log, a virtual clock, and
// the rules a real firmware would enforce checked on every call.
//
// One firmware is current at a time (the services are plain function pointers); constructing
// one makes it current and points stub_system_table at its table. Problems the stub causes (a
// double free, freeing what it never allocated, a call after ExitBootServices (after a failed
// one, anything but the memory services), a wait that
// would never end) fail the running test at once; set_fail_on_problem(false) only collects them.
//
// Memory: an arena of real pages (4 MiB aligned, in the -m32 process so below 4 GiB) is the
// default map's one conventional region. A test may give its own map; conventional regions
// outside the arena are "synthetic": granted only to AllocateAddress (and never written), while
// AllocateAnyPages and AllocateMaxAddress take arena pages. Unallocated arena pages are poisoned
// for AddressSanitizer, so a stub that writes to pages it does not own is caught. Pool blocks
// are separate host heap blocks, so overruns of them are caught as well; a pool larger than the
// arena is refused (EFI_OUT_OF_RESOURCES).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi/efi/device_path.h"
#include "uefi/efi/loaded_image.h"
#include "uefi/efi/services.h"
#include "uefi/efi/simple_text.h"

namespace fake_uefi {

struct call_record {
    std::string service;          // "AllocatePool", "ConOut.OutputString", "File.Read", ...
    std::vector<uint64_t> args;   // scalar arguments and pointers, in prototype order
    EFI_STATUS status = EFI_SUCCESS;
    bool injected = false;        // the status came from fault injection
};

struct memory_region {
    EFI_MEMORY_TYPE type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = 0;
};

struct page_block {
    uint64_t start;
    uint64_t pages;
    EFI_MEMORY_TYPE type;
    bool operator==(const page_block&) const = default;
};

struct pool_block {
    void* address;
    uint32_t size;
    EFI_MEMORY_TYPE type;
};

// A pool block as FreePool found it, before the host heap took it back (and poisoned it).
struct freed_pool_block {
    void* address;
    EFI_MEMORY_TYPE type;
    std::vector<uint8_t> contents;  // every byte the block held when it was freed
    size_t call;                    // the FreePool call's index in the call log
};

std::string guid_text(const EFI_GUID& guid);
bool same_guid(const EFI_GUID& a, const EFI_GUID& b);
std::string utf16_to_utf8(const std::u16string& text);
std::u16string read_utf16(const CHAR16* text);  // up to its NUL; null reads as empty
std::vector<uint8_t> device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL* path);

// A host pointer as the 64-bit number that the call log and the firmware's records carry, and
// back.
inline uint64_t addr(const void* p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

template <typename T>
T* ptr(uint64_t address)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

class firmware {
public:
    static constexpr uint32_t default_arena_bytes = 96u << 20;

    explicit firmware(uint32_t arena_bytes = default_arena_bytes);
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    static firmware& current();

    EFI_SYSTEM_TABLE* system_table() { return &system_table_; }
    EFI_BOOT_SERVICES* boot_services() { return &boot_services_; }
    EFI_RUNTIME_SERVICES* runtime_services() { return &runtime_services_; }
    EFI_HANDLE image_handle() const { return image_handle_; }
    EFI_LOADED_IMAGE_PROTOCOL* loaded_image() { return &loaded_image_; }

    // Load options of the image: the UTF-16 text with its terminator (as the firmware's shell
    // passes them), or raw bytes of any size.
    void set_load_options(const std::u16string& text);
    void set_load_options_bytes(const std::vector<uint8_t>& bytes);
    void clear_load_options();

    // ---- memory
    uint64_t arena_base() const { return arena_base_; }
    uint64_t arena_size() const { return arena_bytes_; }
    void set_memory_map(std::vector<memory_region> regions);  // before any allocation
    void set_descriptor_size(uint32_t size);                   // 40 (the structure) or more
    uint32_t descriptor_size() const { return descriptor_size_; }
    void set_too_small_leaves_descriptor_size(bool leave);     // EFI_BUFFER_TOO_SMALL keeps it 0
    void set_map_growth(uint32_t descriptors_per_allocation);  // the map grows on each allocation
    uint32_t map_key() const { return map_key_; }
    std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;     // what GetMemoryMap would report

    std::vector<page_block> allocated_pages() const;           // by address, as still held
    uint64_t allocated_page_count() const;
    std::vector<pool_block> pool_blocks() const;               // in allocation order
    size_t pool_block_count() const { return pools_.size(); }
    bool holds_pool(const void* block) const { return pools_.count(const_cast<void*>(block)) != 0; }
    // Every pool block freed so far, in order, with its contents at the moment of the free.
    const std::vector<freed_pool_block>& freed_pool() const { return freed_pool_; }
    // The first free of a pool block at `block`, or null when none was freed there.
    const freed_pool_block* freed_block(const void* block) const;
    // Pool memory that the firmware itself hands to the stub (QueryMode records and the like).
    void* firmware_pool(uint32_t size, EFI_MEMORY_TYPE type = EfiBootServicesData);

    // ---- faults: the nth call (from 1) of `service` (or, with "", of any service) and the
    // `count` - 1 calls after it (count 0: every later call) fail with `status`.
    void fail(const std::string& service, unsigned nth, EFI_STATUS status, unsigned count = 1);
    void clear_faults();
    unsigned calls_made() const { return total_calls_; }
    unsigned calls_made(const std::string& service) const;

    // ---- the call log
    const std::vector<call_record>& calls() const { return log_; }
    std::vector<call_record> calls_of(const std::string& service) const;
    std::vector<size_t> call_indices(const std::string& service) const;  // into calls()
    std::vector<uint64_t> arg_of_calls(const std::string& service, size_t index) const;  // each call's args[index]
    std::vector<std::string> call_names() const;
    void clear_calls() { log_.clear(); }

    // ---- problems with what the stub did
    const std::vector<std::string>& problems() const { return problems_; }
    void set_fail_on_problem(bool fail) { fail_on_problem_ = fail; }
    void clear_problems() { problems_.clear(); }

    // ---- console
    const std::vector<std::u16string>& conout_chunks() const { return conout_; }
    std::u16string conout_text() const;
    std::string conout_utf8() const;
    void clear_conout() { conout_.clear(); }
    void set_output_status(EFI_STATUS status) { output_status_ = status; }
    void remove_conin();                                        // ConIn becomes null
    void push_key(EFI_INPUT_KEY key, uint64_t arrives_at_100ns = 0);
    size_t keys_left() const { return keys_.size(); }

    // ---- virtual clock, in 100 ns units; Stall and waits advance it
    uint64_t now() const { return now_; }
    void advance(uint64_t ticks) { now_ += ticks; }
    size_t open_events() const;

    // ---- handles and protocols
    EFI_HANDLE create_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
    void uninstall_protocol(EFI_HANDLE handle, const EFI_GUID& guid);
    // A copy of the path, installed as the handle's EFI_DEVICE_PATH_PROTOCOL.
    void install_device_path(EFI_HANDLE handle, const std::vector<uint8_t>& path);
    // Handles given to DisconnectController, in order. A disconnection changes the memory map
    // (the driver's stop frees what it held), so the map key moves on.
    const std::vector<EFI_HANDLE>& disconnected() const { return disconnected_; }

    // ---- configuration tables (set up by the test, not logged)
    void set_config_table(const EFI_GUID& guid, void* table);
    void* config_table(const EFI_GUID& guid) const;
    size_t config_table_count() const { return config_.size(); }

    // ---- variables
    void set_variable(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                      std::vector<uint8_t> data);

    // ---- the end of boot services
    bool boot_services_exited() const { return exited_; }
    bool exit_boot_services_attempted() const { return exit_attempted_; }
    void set_virtual_address_map_status(EFI_STATUS status) { set_virtual_map_status_ = status; }
    bool virtual_address_map_called() const { return virtual_map_called_; }
    const std::vector<uint8_t>& virtual_map() const { return virtual_map_; }

    // ---- for the services and the protocol fakes
    struct call_scope;
    call_scope enter(const char* service, std::vector<uint64_t> args);
    void problem(const std::string& text);
    void* allocate_pool_block(uint32_t size, EFI_MEMORY_TYPE type);
    bool release_pool_block(void* block);
    bool backed(uint64_t start, uint64_t bytes) const;

private:
    friend struct services;

    struct handle_entry {
        EFI_HANDLE handle;
        std::vector<std::pair<EFI_GUID, void*>> protocols;
    };
    struct event_entry {
        uint32_t type = 0;
        bool armed = false;
        bool periodic = false;
        uint64_t deadline = 0;
        uint64_t period = 0;
        bool signalled = false;
        bool is_key_event = false;
    };
    struct key_entry {
        EFI_INPUT_KEY key;
        uint64_t arrives;
    };
    struct variable_entry {
        std::u16string name;
        EFI_GUID vendor;
        uint32_t attributes;
        std::vector<uint8_t> data;
    };
    struct fault_rule {
        std::string service;
        unsigned nth;
        unsigned count;
        EFI_STATUS status;
    };

    std::optional<EFI_STATUS> injected_status(const std::string& service);
    void bump_key() { ++map_key_; }
    bool range_free(uint64_t start, uint64_t bytes) const;
    std::optional<uint64_t> find_free_below(uint64_t bytes, uint64_t max) const;
    void take_pages(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type);
    void poison(uint64_t start, uint64_t bytes, bool poisoned) const;
    handle_entry* find_handle(EFI_HANDLE handle);
    void* find_protocol(EFI_HANDLE handle, const EFI_GUID& guid);
    void sync_config_table();
    bool event_signalled(event_entry& event) const;

    EFI_SYSTEM_TABLE system_table_{};
    EFI_BOOT_SERVICES boot_services_{};
    EFI_RUNTIME_SERVICES runtime_services_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conout_protocol_{};
    SIMPLE_TEXT_OUTPUT_MODE conout_mode_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL conin_protocol_{};
    EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
    std::vector<uint8_t> load_options_;
    std::u16string vendor_ = u"Korva fake firmware";

    void* arena_mapping_ = nullptr;
    uint32_t arena_mapping_bytes_ = 0;
    uint64_t arena_base_ = 0;
    uint64_t arena_bytes_ = 0;
    std::vector<memory_region> regions_;
    std::map<uint64_t, page_block> pages_;
    std::map<void*, pool_block> pools_;
    std::vector<void*> pool_order_;
    std::vector<freed_pool_block> freed_pool_;
    uint32_t descriptor_size_ = 48;
    bool too_small_leaves_descriptor_size_ = false;
    uint32_t map_growth_ = 0;
    uint32_t allocations_ = 0;
    uint32_t map_key_ = 1;

    std::vector<fault_rule> faults_;
    std::map<std::string, unsigned> per_service_calls_;
    unsigned total_calls_ = 0;
    std::vector<call_record> log_;
    std::vector<std::string> problems_;
    bool fail_on_problem_ = true;

    std::vector<std::u16string> conout_;
    EFI_STATUS output_status_ = EFI_SUCCESS;
    std::vector<key_entry> keys_;
    uint64_t now_ = 0;
    std::map<void*, std::unique_ptr<event_entry>> events_;
    event_entry* key_event_ = nullptr;

    std::vector<std::unique_ptr<char>> handle_storage_;
    std::vector<handle_entry> handles_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> device_paths_;
    std::vector<EFI_HANDLE> disconnected_;
    EFI_HANDLE image_handle_ = nullptr;
    EFI_HANDLE console_handle_ = nullptr;

    std::vector<EFI_CONFIGURATION_TABLE> config_;
    std::vector<variable_entry> variables_;

    bool exited_ = false;
    bool exit_attempted_ = false;
    bool virtual_map_called_ = false;
    EFI_STATUS set_virtual_map_status_ = EFI_SUCCESS;
    std::vector<uint8_t> virtual_map_;
    uint64_t monotonic_ = 0;
};

// Returned by firmware::enter: holds the log entry of one call. A forced status (fault
// injection) is in `injected`; ret() records the status the service returns.
struct firmware::call_scope {
    firmware* fw;
    size_t index;
    std::optional<EFI_STATUS> injected;
    EFI_STATUS ret(EFI_STATUS status) const;
};

}  // namespace fake_uefi
