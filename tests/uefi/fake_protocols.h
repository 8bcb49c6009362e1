// Fakes of the protocols that the stub's later steps call, installed on handles of the current
// fake firmware: graphics output, a file system, the initrd's load-file protocol, a random
// number generator, TCG2 and PCI I/O devices. Every member call goes through the firmware's call
// log and fault injection under the name given in each class ("GOP.QueryMode", "File.Read"...).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "uefi/efi/file.h"
#include "uefi/efi/graphics_output.h"
#include "uefi/efi/load_file2.h"
#include "uefi/efi/pci_io.h"
#include "uefi/efi/rng.h"
#include "uefi/efi/tcg2.h"

namespace fake_uefi {

// Contents for the fakes' files and initrds: n bytes, each unlike its neighbours and unlike the
// byte a page (or 256 bytes) away, so a copy to the wrong place or of the wrong length shows.
inline std::vector<uint8_t> patterned_bytes(size_t n, uint8_t seed = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// ---- graphics output
class fake_graphics_output {
public:
    // Installs the protocol (and, when asked, the console-out device marker) on a new handle.
    fake_graphics_output(firmware& fw, std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes,
                         uint32_t current_mode, uint64_t framebuffer_base, bool console_out = false);
    EFI_HANDLE handle() const { return handle_; }
    EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol() { return &iface_.protocol; }
    uint32_t current_mode() const { return mode_.Mode; }
    void fail_query_of(uint32_t mode) { failing_queries_.push_back(mode); }
    void set_mode_status(EFI_STATUS status) { set_mode_status_ = status; }

    static EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode(uint32_t width, uint32_t height,
                                                     EFI_GRAPHICS_PIXEL_FORMAT format,
                                                     EFI_PIXEL_BITMASK masks = {},
                                                     uint32_t pixels_per_line = 0);

private:
    struct iface {
        EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
        fake_graphics_output* owner;
    };
    static EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32, UINTN*, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION**);
    static EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32);
    static EFI_STATUS blt(EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN);

    firmware& fw_;
    iface iface_;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_{};
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes_;
    std::vector<uint32_t> failing_queries_;
    EFI_STATUS set_mode_status_ = EFI_SUCCESS;
    EFI_HANDLE handle_;
    int console_marker_ = 0;
};

// ---- a volume with files, installed as EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on a handle (by
// default the loaded image's DeviceHandle). Paths are matched exactly as the stub opens them;
// Open takes only EFI_FILE_MODE_READ, Read and GetInfo only open files, Close only what is
// open (a problem otherwise). More than 1000 reads of one open file are a problem too (a read
// loop that does not end), and the 1001st fails.
class fake_file_system {
public:
    // A Read that breaks the rules, after `good_reads` reads (of any file) that kept to them:
    // it reports success but delivers nothing, or it delivers what was asked and reports one
    // byte more.
    enum class read_quirk { none, stalls, overreports };

    explicit fake_file_system(firmware& fw, EFI_HANDLE handle = nullptr);
    void add_file(const std::u16string& path, std::vector<uint8_t> contents);
    void set_read_chunk(uint32_t bytes) { read_chunk_ = bytes; }  // 0: as much as asked
    // GetInfo reports this FileSize instead of the contents' size; reads still deliver the
    // contents.
    void set_reported_size(const std::u16string& path, uint64_t size) { reported_sizes_[path] = size; }
    void set_read_quirk(read_quirk quirk, unsigned good_reads = 0)
    {
        quirk_ = quirk;
        good_reads_ = good_reads;
    }
    size_t open_files() const { return open_.size(); }            // root included
    const std::vector<std::u16string>& opened_paths() const { return opened_paths_; }
    EFI_HANDLE handle() const { return handle_; }

private:
    struct file_iface {
        EFI_FILE_PROTOCOL protocol;
        fake_file_system* owner;
        int file;        // index into files_, -1 for the root directory
        uint64_t position;
        unsigned reads;
    };
    struct fs_iface {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
        fake_file_system* owner;
    };
    static EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL**);
    static EFI_STATUS open(EFI_FILE_PROTOCOL*, EFI_FILE_PROTOCOL**, const CHAR16*, UINT64, UINT64);
    static EFI_STATUS close(EFI_FILE_PROTOCOL*);
    static EFI_STATUS read(EFI_FILE_PROTOCOL*, UINTN*, void*);
    static EFI_STATUS get_info(EFI_FILE_PROTOCOL*, const EFI_GUID*, UINTN*, void*);
    file_iface* new_file(int file);

    firmware& fw_;
    fs_iface iface_;
    EFI_HANDLE handle_;
    std::vector<std::pair<std::u16string, std::vector<uint8_t>>> files_;
    std::map<file_iface*, std::unique_ptr<file_iface>> open_;
    std::vector<std::u16string> opened_paths_;
    uint32_t read_chunk_ = 0;
    std::map<std::u16string, uint64_t> reported_sizes_;
    read_quirk quirk_ = read_quirk::none;
    unsigned good_reads_ = 0;
    unsigned reads_ = 0;
};

// ---- the initrd: EFI_LOAD_FILE2_PROTOCOL on a handle whose device path is the vendor media
// node for KORVA_EFI_INITRD_MEDIA_GUID. LoadFile wants the remaining path (the end node) and
// BootPolicy FALSE; without a buffer, or with a size below the contents', it answers
// EFI_BUFFER_TOO_SMALL and the contents' size (0 bytes included); a load into memory the
// caller does not hold is a problem.
class fake_initrd {
public:
    fake_initrd(firmware& fw, std::vector<uint8_t> contents);
    void set_short_read(uint32_t bytes) { short_read_ = bytes; }  // the load delivers fewer
    // The load copies as much as it delivers, but reports `bytes` (more than it was given).
    void set_reported_size(uint32_t bytes) { reported_size_ = bytes; }
    // The load (with a buffer) fails with `status` and leaves `size_left` in the size cell.
    void fail_load(EFI_STATUS status, uint32_t size_left) { load_failure_ = {status, size_left}; }
    EFI_HANDLE handle() const { return handle_; }
    static std::vector<uint8_t> vendor_path();
    const std::vector<uint64_t>& remaining_paths() const { return remaining_paths_; }

private:
    struct iface {
        EFI_LOAD_FILE2_PROTOCOL protocol;
        fake_initrd* owner;
    };
    static EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN*, void*);

    firmware& fw_;
    iface iface_;
    EFI_HANDLE handle_;
    std::vector<uint8_t> contents_;
    uint32_t short_read_ = 0;
    uint32_t reported_size_ = 0;
    struct failure {
        EFI_STATUS status;
        uint32_t size_left;
    };
    std::optional<failure> load_failure_;
    std::vector<uint64_t> remaining_paths_;
};

// ---- random numbers: byte i of the stream is (first + i) & 0xFF.
class fake_rng {
public:
    explicit fake_rng(firmware& fw, bool raw_supported = true, uint8_t first = 1);
    EFI_RNG_PROTOCOL* protocol() { return &iface_.protocol; }

private:
    struct iface {
        EFI_RNG_PROTOCOL protocol;
        fake_rng* owner;
    };
    static EFI_STATUS get_info(EFI_RNG_PROTOCOL*, UINTN*, EFI_RNG_ALGORITHM*);
    static EFI_STATUS get_rng(EFI_RNG_PROTOCOL*, const EFI_RNG_ALGORITHM*, UINTN, UINT8*);

    firmware& fw_;
    iface iface_;
    bool raw_supported_;
    uint8_t next_;
};

// ---- TCG2: GetEventLog answers per log format (a format without an answer: EFI_INVALID_PARAMETER).
// An answer may point anywhere; set_log gives a log that the fake holds itself, and
// set_final_events publishes a final-events table that it holds. Both are the firmware's: the
// fake reports a problem when their bytes have changed by the time it goes away.
class fake_tcg2 {
public:
    struct answer {
        EFI_STATUS status = EFI_UNSUPPORTED;
        uint64_t location = 0;
        uint64_t last_entry = 0;
        bool truncated = false;
    };
    explicit fake_tcg2(firmware& fw);
    ~fake_tcg2();
    void set_answer(EFI_TCG2_EVENT_LOG_FORMAT format, answer a) { answers_[format] = a; }

    // The events laid out back to back; GetEventLog in `format` answers success with the
    // first and the last event's addresses. The log's bytes, and where it lies.
    void set_log(EFI_TCG2_EVENT_LOG_FORMAT format, const std::vector<std::vector<uint8_t>>& events);
    const std::vector<uint8_t>& log(EFI_TCG2_EVENT_LOG_FORMAT format) const;
    uint64_t location(EFI_TCG2_EVENT_LOG_FORMAT format) const { return answers_.at(format).location; }
    uint64_t last_entry(EFI_TCG2_EVENT_LOG_FORMAT format) const { return answers_.at(format).last_entry; }

    // EFI_TCG2_FINAL_EVENTS_TABLE with these events, claiming `count` of them, as a
    // configuration table.
    void set_final_events(const std::vector<std::vector<uint8_t>>& events, uint64_t count);

private:
    struct iface {
        EFI_TCG2_PROTOCOL protocol;
        fake_tcg2* owner;
    };
    static EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL*, EFI_TCG2_EVENT_LOG_FORMAT, EFI_PHYSICAL_ADDRESS*,
                                    EFI_PHYSICAL_ADDRESS*, BOOLEAN*);

    firmware& fw_;
    iface iface_;
    std::map<EFI_TCG2_EVENT_LOG_FORMAT, answer> answers_;
    // The logs and the final-events table (in 8-byte units, for the table's alignment), each
    // with the bytes it was given.
    std::map<EFI_TCG2_EVENT_LOG_FORMAT, std::vector<uint8_t>> logs_, logs_given_;
    std::vector<uint64_t> final_table_;
    std::vector<uint64_t> final_table_given_;
};

// Event records in the TCG layouts, for fake logs.
namespace tcg {

constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
constexpr uint16_t TPM_ALG_SHA256 = 0x000B;
constexpr uint16_t TPM_ALG_SHA384 = 0x000C;
constexpr uint16_t TPM_ALG_SHA512 = 0x000D;

struct algorithm_size {
    uint16_t algorithm;
    uint16_t digest_size;
};
struct digest {
    uint16_t algorithm;
    std::vector<uint8_t> bytes;
};

// TCG_PCR_EVENT: an event of a TCG 1.2 log, its SHA-1 digest 20 bytes of `digest_fill`.
std::vector<uint8_t> pcr_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data,
                               uint8_t digest_fill = 0);

// A TCG 2 log's header: a TCG_PCR_EVENT (PCR 0, EV_NO_ACTION, zero digest) whose data is the
// "Spec ID Event03" structure listing these algorithms (and `count` of them, when given), then
// `extra` data bytes (the vendor-information size byte and more).
std::vector<uint8_t> spec_id_event(const std::vector<algorithm_size>& algorithms,
                                   int64_t count = -1, const std::vector<uint8_t>& extra = {0});

// TCG_PCR_EVENT2 with these digests (`count` of them, when given) and data.
std::vector<uint8_t> pcr_event2(uint32_t pcr, uint32_t type, const std::vector<digest>& digests,
                                const std::vector<uint8_t>& data, int64_t count = -1);

}  // namespace tcg

// ---- a PCI function with a 256-byte configuration space. Reads and writes must stay inside
// it; a read or write that touches a failing offset answers that offset's status and changes
// nothing.
class fake_pci_device {
public:
    fake_pci_device(firmware& fw, uint32_t bus, uint32_t device, uint32_t function,
                    uint16_t class_word, uint16_t command);
    EFI_HANDLE handle() const { return handle_; }
    uint16_t config16(uint32_t offset) const;
    void set_config16(uint32_t offset, uint16_t value);
    void fail_read_at(uint32_t offset, EFI_STATUS status) { failing_reads_[offset] = status; }
    void fail_write_at(uint32_t offset, EFI_STATUS status) { failing_writes_[offset] = status; }

private:
    struct iface {
        EFI_PCI_IO_PROTOCOL protocol;
        fake_pci_device* owner;
    };
    static EFI_STATUS pci_read(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, void*);
    static EFI_STATUS pci_write(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, void*);
    static EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL*, UINTN*, UINTN*, UINTN*, UINTN*);

    firmware& fw_;
    iface iface_;
    EFI_HANDLE handle_;
    uint32_t bus_, device_, function_;
    uint8_t config_[256] = {};
    std::map<uint32_t, EFI_STATUS> failing_reads_, failing_writes_;
};

}  // namespace fake_uefi
