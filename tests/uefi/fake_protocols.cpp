/*
 * Puts working protocol tables, backed by plain memory, into the stub firmware so that code under
 * test can call graphics output, files, an initrd loader, random numbers, TPM event logs and PCI
 * configuration space through ordinary function pointers. Each fake wraps its protocol structure
 * together with an owner pointer and installs the address of the structure; the static callbacks
 * cast that address back to the wrapper to reach the object, so a fake must stay at its address
 * while the firmware can hand the pointer out. A callback passes its arguments to enter() and, as
 * a rule, returns an injected status before doing its normal work. Settings held in the fakes then
 * select failures, short transfers or false sizes. The tcg helpers build event bytes in the form
 * that the TCG2 fake takes for its logs.
 */
#include "fake_protocols.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "uefi/initrd.h"

namespace fake_uefi {

namespace {

// Whether pages that the caller holds cover every byte of [start, start + bytes).
bool held(const firmware& fw, uint64_t start, uint64_t bytes)
{
    // The first byte not yet known to be covered. For start 0x1800 and 0x1000 bytes, held single
    // pages at 0x1000 and 0x2000 move it to 0x2000 and then 0x3000, which is past the required
    // 0x2800.
    uint64_t at = start;
    // One pass is enough only because the blocks come in address order: a block that continues the
    // range must be met after the one before it.
    for (const page_block& b : fw.allocated_pages()) {  // by address
        const uint64_t end = b.start + b.pages * 4096;
        if (b.start <= at && at < end)
            at = end;
    }
    // A gap stops the cursor at its first byte, since no later block contains that address. An
    // empty range passes without any block.
    return at >= start + bytes;
}

// The console-out device marker carries no interface of its own; any non-null address will do.
int console_out_marker;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Graphics output.

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION fake_graphics_output::mode(uint32_t width, uint32_t height,
                                                                EFI_GRAPHICS_PIXEL_FORMAT format,
                                                                EFI_PIXEL_BITMASK masks,
                                                                uint32_t pixels_per_line)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.Version = 0;
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = format;
    info.PixelInformation = masks;
    // Zero stands for a scan line without padding, as wide as the visible resolution; another
    // value lets a test make the stride differ from the width.
    info.PixelsPerScanLine = pixels_per_line != 0 ? pixels_per_line : width;
    return info;
}

// With a non-empty list, current_mode must be an index into it, because at() throws otherwise. An
// empty list is allowed and leaves the mode information zeroed.
fake_graphics_output::fake_graphics_output(firmware& fw,
                                           std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes,
                                           uint32_t current_mode, uint64_t framebuffer_base,
                                           bool console_out)
    : fw_(fw), iface_{{query_mode, set_mode, blt, &mode_}, this}, modes_(std::move(modes))
{
    mode_.MaxMode = static_cast<UINT32>(modes_.size());
    mode_.Mode = current_mode;
    info_ = modes_.empty() ? EFI_GRAPHICS_OUTPUT_MODE_INFORMATION{} : modes_.at(current_mode);
    // Info points at a member of this object, so set_mode can change the contents in place and a
    // caller's saved pointer sees the new mode.
    mode_.Info = &info_;
    mode_.SizeOfInfo = sizeof info_;
    mode_.FrameBufferBase = framebuffer_base;
    // The size follows the scan line and not the visible width, at four bytes a pixel: 1024 pixels
    // per line and 768 lines give 3145728 bytes.
    mode_.FrameBufferSize = info_.PixelsPerScanLine * info_.VerticalResolution * 4;
    handle_ = fw.create_handle();
    fw.install_protocol(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &iface_.protocol);
    // The marker goes on the same handle as the graphics protocol, so that a search by the marker
    // leads to this output.
    if (console_out)
        fw.install_protocol(handle_, EFI_CONSOLE_OUT_DEVICE_GUID, &console_out_marker);
}

EFI_STATUS fake_graphics_output::query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number,
                                            UINTN* size, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info)
{
    fake_graphics_output& g = *reinterpret_cast<iface*>(self)->owner;
    auto c = g.fw_.enter("GOP.QueryMode", {addr(self), number});
    if (c.injected)
        return *c.injected;
    // The mode number is checked here so that both the failure list and the copy below deal only
    // with modes that exist.
    if (size == nullptr || info == nullptr || number >= g.modes_.size())
        return c.ret(EFI_INVALID_PARAMETER);
    // Lets one listed mode fail while its neighbours still answer, so a caller's mode scan can
    // meet an error part of the way through.
    if (std::find(g.failing_queries_.begin(), g.failing_queries_.end(), number) != g.failing_queries_.end())
        return c.ret(EFI_DEVICE_ERROR);
    // A pool record that the caller frees: accounted like the stub's own blocks.
    auto* record = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
        g.fw_.firmware_pool(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
    *record = g.modes_[number];
    *info = record;
    *size = sizeof *record;
    // The record is a copy, so what the caller does with it cannot alter the mode list.
    return c.ret(EFI_SUCCESS);
}

EFI_STATUS fake_graphics_output::set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number)
{
    fake_graphics_output& g = *reinterpret_cast<iface*>(self)->owner;
    auto c = g.fw_.enter("GOP.SetMode", {addr(self), number});
    if (c.injected)
        return *c.injected;
    // An unknown number is EFI_UNSUPPORTED here, whereas query_mode answers EFI_INVALID_PARAMETER
    // for the same number.
    if (number >= g.modes_.size())
        return c.ret(EFI_UNSUPPORTED);
    // A configured failure returns before any state changes, so the old mode remains in force.
    if (efi_error(g.set_mode_status_))
        return c.ret(g.set_mode_status_);
    g.mode_.Mode = number;
    // Assigned in place to keep mode_.Info valid. The frame buffer size must be worked out after
    // this, as it reads the new information; the base address stays the same in all modes.
    g.info_ = g.modes_[number];
    g.mode_.FrameBufferSize = g.info_.PixelsPerScanLine * g.info_.VerticalResolution * 4;
    return c.ret(EFI_SUCCESS);
}

EFI_STATUS fake_graphics_output::blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                                     EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN,
                                     UINTN, UINTN, UINTN)
{
    fake_graphics_output& g = *reinterpret_cast<iface*>(self)->owner;
    auto c = g.fw_.enter("GOP.Blt", {addr(self)});
    // Drawing through Blt is refused, so callers have to write to the frame buffer or cope with
    // the error.
    return c.injected ? *c.injected : c.ret(EFI_UNSUPPORTED);
}

// ---------------------------------------------------------------------------------------------
// File system.

fake_file_system::fake_file_system(firmware& fw, EFI_HANDLE handle)
    : fw_(fw), iface_{{0x00010000, open_volume}, this},
      handle_(handle != nullptr ? handle : fw.loaded_image()->DeviceHandle)
{
    // A null handle in the constructor selects the device that the loaded image came from, which
    // is where a loader looks for its own files.
    fw.install_protocol(handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &iface_.protocol);
}

void fake_file_system::add_file(const std::u16string& path, std::vector<uint8_t> contents)
{
    // Open handles remember a file by its index, so entries may be appended while handles exist
    // but must not be reordered or removed. If a path is added twice, open() finds the first
    // entry.
    files_.push_back({path, std::move(contents)});
}

// Makes an open handle for the file with the given index, or for the root directory when the index
// is -1. Each call gives a separate handle with its own position and read count.
fake_file_system::file_iface* fake_file_system::new_file(int file)
{
    auto f = std::make_unique<file_iface>();
    // Clears the whole table first, so the operations not assigned below are null pointers and
    // cannot be called.
    f->protocol = {};
    f->protocol.Revision = 0x00010000;
    f->protocol.Open = open;
    f->protocol.Close = close;
    f->protocol.Read = read;
    f->protocol.GetInfo = get_info;
    f->owner = this;
    f->file = file;
    f->position = 0;
    f->reads = 0;
    // The address is saved before the move empties f. It serves as the map key as well, so
    // presence in open_ is what makes a handle open, and erasing the entry frees it.
    file_iface* raw = f.get();
    open_[raw] = std::move(f);
    return raw;
}

EFI_STATUS fake_file_system::open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root)
{
    fake_file_system& fs = *reinterpret_cast<fs_iface*>(self)->owner;
    auto c = fs.fw_.enter("SFS.OpenVolume", {addr(self)});
    if (c.injected)
        return *c.injected;
    // Checked before new_file(), so a rejected call leaves no open handle behind.
    if (root == nullptr)
        return c.ret(EFI_INVALID_PARAMETER);
    *root = &fs.new_file(-1)->protocol;
    return c.ret(EFI_SUCCESS);
}

EFI_STATUS fake_file_system::open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** handle, const CHAR16* name,
                                  UINT64 mode, UINT64 attributes)
{
    file_iface* dir = reinterpret_cast<file_iface*>(self);
    fake_file_system& fs = *dir->owner;
    auto c = fs.fw_.enter("File.Open", {addr(self), addr(name), mode, attributes});
    const std::u16string path = read_utf16(name);
    // Recorded ahead of the checks, so the list holds attempts that failed or had a status
    // injected as well as those that opened a file.
    fs.opened_paths_.push_back(path);
    if (c.injected)
        return *c.injected;
    if (fs.open_.count(dir) == 0) {
        fs.fw_.problem("File.Open on a closed file handle");
        return c.ret(EFI_INVALID_PARAMETER);
    }
    // The files are read-only: a mode with any bit besides the read bit is refused.
    if (handle == nullptr || name == nullptr || mode != EFI_FILE_MODE_READ)
        return c.ret(EFI_INVALID_PARAMETER);
    // The name must equal the stored path exactly, including case and any leading separator. The
    // directory handle plays no part in the lookup, so names are not resolved relative to it.
    for (size_t i = 0; i < fs.files_.size(); ++i) {
        if (fs.files_[i].first == path) {
            *handle = &fs.new_file(static_cast<int>(i))->protocol;
            return c.ret(EFI_SUCCESS);
        }
    }
    return c.ret(EFI_NOT_FOUND);
}

EFI_STATUS fake_file_system::close(EFI_FILE_PROTOCOL* self)
{
    file_iface* f = reinterpret_cast<file_iface*>(self);
    fake_file_system& fs = *f->owner;
    auto c = fs.fw_.enter("File.Close", {addr(self)});
    if (fs.open_.count(f) == 0) {
        fs.fw_.problem("File.Close of a handle that is not open");
        return c.ret(EFI_INVALID_PARAMETER);
    }
    fs.open_.erase(f);  // closes even when a status is injected, as Close always does
    // By now the handle is gone, so an injected error changes only what the caller is told, and a
    // second close would be wrong.
    return c.injected ? *c.injected : c.ret(EFI_SUCCESS);
}

EFI_STATUS fake_file_system::read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer)
{
    file_iface* f = reinterpret_cast<file_iface*>(self);
    fake_file_system& fs = *f->owner;
    auto c = fs.fw_.enter("File.Read", {addr(self), size ? *size : 0, addr(buffer)});
    if (c.injected)
        return *c.injected;
    if (fs.open_.count(f) == 0 || f->file < 0 || size == nullptr)
        return c.ret(EFI_INVALID_PARAMETER);
    // Counted per handle and not reset: 1000 reads are allowed and the next one reports a problem.
    // This ends a caller's loop that would otherwise go on for ever when reads stop making
    // progress.
    if (++f->reads > 1000) {
        fs.fw_.problem("File.Read: more than 1000 reads of one file");
        return c.ret(EFI_DEVICE_ERROR);
    }
    const std::vector<uint8_t>& data = fs.files_[static_cast<size_t>(f->file)].second;
    // The counter is shared by all handles and moves only while a quirk is set, thanks to the
    // short circuit. With good_reads_ at 2, two reads behave normally and the quirk starts with
    // the third.
    const bool quirk = fs.quirk_ != read_quirk::none && fs.reads_++ >= fs.good_reads_;
    // A stalled read succeeds with zero bytes, which looks the same as end of file, even if data
    // remains.
    if (quirk && fs.quirk_ == read_quirk::stalls) {
        *size = 0;
        return c.ret(EFI_SUCCESS);
    }
    const UINTN asked = *size;
    // The inner minimum keeps the subtraction from wrapping. With 10 bytes of data, position 8 and
    // 4 asked for, this gives 2; at position 10 it gives 0, the normal sign of end of file.
    uint64_t n = std::min<uint64_t>(asked, data.size() - std::min<uint64_t>(f->position, data.size()));
    // A nonzero chunk limit makes reads come back short although more data follows, so the caller
    // has to loop.
    if (fs.read_chunk_ != 0)
        n = std::min<uint64_t>(n, fs.read_chunk_);
    // A null buffer is an error only if there is something to copy, so a read at end of file may
    // pass one.
    if (n != 0 && buffer == nullptr)
        return c.ret(EFI_INVALID_PARAMETER);
    if (n != 0)
        std::memcpy(buffer, data.data() + f->position, static_cast<size_t>(n));
    // The position moves by the bytes really copied. The quirk affects only the reported size,
    // which then exceeds the request by one: 4096 asked for is reported as 4097.
    f->position += n;
    *size = quirk ? asked + 1 : static_cast<UINTN>(n);
    return c.ret(EFI_SUCCESS);
}

EFI_STATUS fake_file_system::get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, void* buffer)
{
    file_iface* f = reinterpret_cast<file_iface*>(self);
    fake_file_system& fs = *f->owner;
    auto c = fs.fw_.enter("File.GetInfo", {addr(self), size ? *size : 0, addr(buffer)});
    if (c.injected)
        return *c.injected;
    if (fs.open_.count(f) == 0 || type == nullptr || size == nullptr || !same_guid(*type, EFI_FILE_INFO_ID))
        return c.ret(EFI_UNSUPPORTED);
    // The root has no entry in files_, so its name is empty and its index must not be used.
    const std::u16string name = f->file < 0 ? u"" : fs.files_[static_cast<size_t>(f->file)].first;
    // The name takes two bytes a character plus its terminator, so a three-character path adds 8
    // bytes to the fixed part.
    const uint32_t needed = EFI_FILE_INFO_FIXED_SIZE + static_cast<uint32_t>((name.size() + 1) * 2);
    // Supports the usual two calls: the first learns the size from the error, the second passes a
    // buffer of at least that size.
    if (*size < needed) {
        *size = needed;
        return c.ret(EFI_BUFFER_TOO_SMALL);
    }
    // Clears as many bytes as the caller claims to have, not just those needed, so an overstated
    // size writes beyond the buffer.
    std::memset(buffer, 0, *size);
    auto* info = static_cast<EFI_FILE_INFO*>(buffer);
    uint64_t file_size = f->file < 0 ? 0 : fs.files_[static_cast<size_t>(f->file)].second.size();
    // A test can make the reported length differ from the stored contents; read() still goes by
    // the real data. The index test keeps an override under an empty name from applying to the
    // root.
    if (auto reported = fs.reported_sizes_.find(name); f->file >= 0 && reported != fs.reported_sizes_.end())
        file_size = reported->second;
    info->Size = needed;
    info->FileSize = file_size;
    // Rounds up to a multiple of 512: 1000 becomes 1024, and 1024 stays as it is.
    info->PhysicalSize = (file_size + 511) & ~511ull;
    info->Attribute = f->file < 0 ? 0x10 : 0;
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * 2);
    *size = needed;
    return c.ret(EFI_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Initrd.

std::vector<uint8_t> fake_initrd::vendor_path()
{
    // The length is a little-endian 16-bit field that counts the node's own 4-byte header: 4 + 16
    // bytes of GUID make 20. The end node is a bare header, hence 4.
    std::vector<uint8_t> path{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
    const uint8_t* guid = reinterpret_cast<const uint8_t*>(&KORVA_EFI_INITRD_MEDIA_GUID);
    path.insert(path.end(), guid, guid + 16);
    path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return path;
}

fake_initrd::fake_initrd(firmware& fw, std::vector<uint8_t> contents)
    : fw_(fw), iface_{{load_file}, this}, contents_(std::move(contents))
{
    handle_ = fw.create_handle();
    fw.install_protocol(handle_, EFI_LOAD_FILE2_PROTOCOL_GUID, &iface_.protocol);
    // The path goes on the same handle as the LoadFile2 protocol, because a caller finds the
    // loader by matching the device path and then opens the protocol on the handle it gets.
    fw.install_device_path(handle_, vendor_path());
}

EFI_STATUS fake_initrd::load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* path,
                                  BOOLEAN boot_policy, UINTN* size, void* buffer)
{
    fake_initrd& r = *reinterpret_cast<iface*>(self)->owner;
    auto c = r.fw_.enter("LoadFile2.LoadFile", {addr(self), addr(path), boot_policy, size ? *size : 0, addr(buffer)});
    // Kept for every call, even one with an injected status, so a test can check which path
    // pointer the caller passed.
    r.remaining_paths_.push_back(addr(path));
    if (c.injected)
        return *c.injected;
    // LoadFile2 is not for boot selection, so a true boot policy is an error.
    if (size == nullptr || path == nullptr || boot_policy)
        return c.ret(EFI_INVALID_PARAMETER);
    const uint8_t* node = reinterpret_cast<const uint8_t*>(path);
    if (node[0] != END_DEVICE_PATH_TYPE)
        return c.ret(EFI_NOT_FOUND);  // this firmware wants the remaining path: the end node
    // A null buffer is the size query, whatever *size holds. The size returned is that of the true
    // contents, not affected by the short-read or false-size settings.
    if (buffer == nullptr || *size < r.contents_.size()) {
        *size = static_cast<UINTN>(r.contents_.size());
        return c.ret(EFI_BUFFER_TOO_SMALL);
    }
    // Checks the whole size that the caller claims, not only the bytes about to be copied. A bad
    // claim is noted as a problem, and the load then carries on.
    if (!held(r.fw_, addr(buffer), *size))
        r.fw_.problem("LoadFile2.LoadFile into a buffer of " + std::to_string(*size) +
                      " bytes that the caller does not hold");
    // Placed after the size query, so that query succeeds in giving a size and the failure strikes
    // the real load, leaving a chosen value in *size.
    if (r.load_failure_) {
        *size = r.load_failure_->size_left;
        return c.ret(r.load_failure_->status);
    }
    // Zero turns either setting off. With 100 bytes of contents and a short read of 40, 40 bytes
    // are copied and reported; a nonzero reported size replaces the 40 but not the amount copied.
    const size_t n = r.short_read_ != 0 ? std::min<size_t>(r.short_read_, r.contents_.size()) : r.contents_.size();
    std::memcpy(buffer, r.contents_.data(), n);
    *size = static_cast<UINTN>(r.reported_size_ != 0 ? r.reported_size_ : n);
    return c.ret(EFI_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// RNG.

fake_rng::fake_rng(firmware& fw, bool raw_supported, uint8_t first)
    : fw_(fw), iface_{{get_info, get_rng}, this}, raw_supported_(raw_supported), next_(first)
{
    // Nothing here keeps the new handle, so callers reach the generator by looking up its
    // protocol.
    fw.install_protocol(fw.create_handle(), EFI_RNG_PROTOCOL_GUID, &iface_.protocol);
}

EFI_STATUS fake_rng::get_info(EFI_RNG_PROTOCOL* self, UINTN*, EFI_RNG_ALGORITHM*)
{
    fake_rng& r = *reinterpret_cast<iface*>(self)->owner;
    auto c = r.fw_.enter("RNG.GetInfo", {addr(self)});
    // No list of algorithms is offered; a caller must try GetRNG to learn whether raw output
    // works.
    return c.injected ? *c.injected : c.ret(EFI_UNSUPPORTED);
}

EFI_STATUS fake_rng::get_rng(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm, UINTN length, UINT8* value)
{
    fake_rng& r = *reinterpret_cast<iface*>(self)->owner;
    auto c = r.fw_.enter("RNG.GetRNG", {addr(self), addr(algorithm), length, addr(value)});
    if (c.injected)
        return *c.injected;
    if (value == nullptr || length == 0)
        return c.ret(EFI_INVALID_PARAMETER);
    // A null algorithm means the default and is accepted in every configuration. A named one must
    // be the raw algorithm, and then only if the fake was built to support it.
    if (algorithm != nullptr && (!same_guid(*algorithm, EFI_RNG_ALGORITHM_RAW) || !r.raw_supported_))
        return c.ret(EFI_UNSUPPORTED);
    // The output is a running byte count, so tests can predict it. Starting at 0xFE, four bytes
    // are FE FF 00 01, and the next call goes on from 02.
    for (UINTN i = 0; i < length; ++i)
        value[i] = r.next_++;
    return c.ret(EFI_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// TCG2.

fake_tcg2::fake_tcg2(firmware& fw) : fw_(fw), iface_{{}, this}
{
    // The rest of the table is zeroed by the constructor, so GetEventLog is the one entry that can
    // be called.
    iface_.protocol.GetEventLog = get_event_log;
    fw.install_protocol(fw.create_handle(), EFI_TCG2_PROTOCOL_GUID, &iface_.protocol);
}

// Compares the memory that callers could reach with the copies kept when it was set up, and
// reports any change. The firmware object must outlive this one, as problems are reported to it
// here.
fake_tcg2::~fake_tcg2()
{
    for (const auto& [format, bytes] : logs_)
        if (bytes != logs_given_.at(format))
            fw_.problem("the TCG2 event log of format " + std::to_string(format) + " was written to");
    if (final_table_ != final_table_given_)
        fw_.problem("the TCG2 final-events table was written to");
}

// Joins the events into one log for the format and prepares the answer that get_event_log gives.
// Setting a format again replaces its log, and addresses handed out earlier must no longer be
// used.
void fake_tcg2::set_log(EFI_TCG2_EVENT_LOG_FORMAT format, const std::vector<std::vector<uint8_t>>& events)
{
    std::vector<uint8_t>& log = logs_[format];
    log.clear();
    uint64_t last = 0;
    for (const auto& e : events) {
        // Holds where the latest event starts, since the protocol gives the address of the last
        // entry and not the end of the log. Events of 32 and 40 bytes leave 32 here.
        last = log.size();
        log.insert(log.end(), e.begin(), e.end());
    }
    // May move the bytes, so it has to come before the address is taken below.
    log.shrink_to_fit();
    logs_given_[format] = log;
    const uint64_t base = addr(log.data());
    // The answer holds the address of the log's own storage, so the log must not grow afterwards.
    // Without events the last entry is 0.
    answers_[format] = {EFI_SUCCESS, base, events.empty() ? 0 : base + last, false};
}

const std::vector<uint8_t>& fake_tcg2::log(EFI_TCG2_EVENT_LOG_FORMAT format) const
{
    return logs_.at(format);
}

// Builds the final-events table and registers it as a configuration table. The count is written as
// given and is not compared with the events, so the two can disagree.
void fake_tcg2::set_final_events(const std::vector<std::vector<uint8_t>>& events, uint64_t count)
{
    std::vector<uint8_t> bytes(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE));
    const uint64_t version = 1;
    std::memcpy(bytes.data(), &version, 8);
    std::memcpy(bytes.data() + 8, &count, 8);
    for (const auto& e : events)
        bytes.insert(bytes.end(), e.begin(), e.end());
    // Rounds up to whole 8-byte words, with zeros in the tail: 29 bytes take 4 words, leaving 3
    // bytes of padding.
    final_table_.assign((bytes.size() + 7) / 8, 0);
    std::memcpy(final_table_.data(), bytes.data(), bytes.size());
    final_table_given_ = final_table_;
    // The firmware is given the address of this object's storage, so a later call must register it
    // again after refilling the table.
    fw_.set_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table_.data());
}

EFI_STATUS fake_tcg2::get_event_log(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                    EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                    BOOLEAN* truncated)
{
    fake_tcg2& t = *reinterpret_cast<iface*>(self)->owner;
    auto c = t.fw_.enter("TCG2.GetEventLog", {addr(self), format});
    if (c.injected)
        return *c.injected;
    const auto it = t.answers_.find(format);
    // A format that no answer was set for is treated as one the firmware does not know.
    if (it == t.answers_.end())
        return c.ret(EFI_INVALID_PARAMETER);
    // On an error status the outputs are left untouched, so a caller that ignores the status sees
    // its own old values. Null outputs are skipped.
    if (!efi_error(it->second.status)) {
        if (location != nullptr)
            *location = it->second.location;
        if (last != nullptr)
            *last = it->second.last_entry;
        if (truncated != nullptr)
            *truncated = it->second.truncated;
    }
    return c.ret(it->second.status);
}

namespace tcg {

namespace {

// Appends the value low byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02
// 01.
void put32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> 8 * i));
}

void put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

}  // namespace

// Builds an event in the older layout: register, type, one digest of fixed size, data length,
// data. The digest is one byte repeated and is not computed from the data.
std::vector<uint8_t> pcr_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data,
                               uint8_t digest_fill)
{
    std::vector<uint8_t> e;
    put32(e, pcr);
    put32(e, type);
    e.insert(e.end(), TCG_PCR_EVENT_DIGEST_SIZE, digest_fill);
    put32(e, static_cast<uint32_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

std::vector<uint8_t> spec_id_event(const std::vector<algorithm_size>& algorithms, int64_t count,
                                   const std::vector<uint8_t>& extra)
{
    std::vector<uint8_t> data(TCG_SPEC_ID_EVENT03, TCG_SPEC_ID_EVENT03 + TCG_SPEC_ID_SIGNATURE_SIZE);
    put32(data, 0);                     // platformClass
    data.insert(data.end(), {0, 2, 0, 1});  // version 2.0, errata 0, uintnSize 1 (32-bit)
    // A negative count means the true number of algorithms. Any other value is written as it
    // stands, so a test can announce 5 entries and supply 2.
    put32(data, count < 0 ? static_cast<uint32_t>(algorithms.size()) : static_cast<uint32_t>(count));
    for (const algorithm_size& a : algorithms) {
        put16(data, a.algorithm);
        put16(data, a.digest_size);
    }
    // The extra bytes follow the algorithm table unchanged; any length byte that a reader expects
    // there must be part of them.
    data.insert(data.end(), extra.begin(), extra.end());
    // The first event of a log uses the older layout even when later ones carry several digests,
    // so a reader can parse it before it knows the digest sizes.
    return pcr_event(0, EV_NO_ACTION, data);
}

// Builds an event in the newer layout with a list of digests. As in spec_id_event, a negative
// count means the true number and another value is written as given.
std::vector<uint8_t> pcr_event2(uint32_t pcr, uint32_t type, const std::vector<digest>& digests,
                                const std::vector<uint8_t>& data, int64_t count)
{
    std::vector<uint8_t> e;
    put32(e, pcr);
    put32(e, type);
    put32(e, count < 0 ? static_cast<uint32_t>(digests.size()) : static_cast<uint32_t>(count));
    for (const digest& d : digests) {
        // No digest length is stored. A reader must take it from the algorithm table in the first
        // event, and one wrong size shifts everything that follows.
        put16(e, d.algorithm);
        e.insert(e.end(), d.bytes.begin(), d.bytes.end());
    }
    put32(e, static_cast<uint32_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

}  // namespace tcg

// ---------------------------------------------------------------------------------------------
// PCI I/O.

fake_pci_device::fake_pci_device(firmware& fw, uint32_t bus, uint32_t device, uint32_t function,
                                 uint16_t class_word, uint16_t command)
    : fw_(fw), iface_{{}, this}, bus_(bus), device_(device), function_(function)
{
    iface_.protocol.Pci.Read = pci_read;
    iface_.protocol.Pci.Write = pci_write;
    iface_.protocol.GetLocation = get_location;
    // The low byte lands at 0x0A and the high byte at 0x0B, so 0x0300 means base class 3, subclass
    // 0. Both registers are filled before the protocol is installed.
    set_config16(0x0A, class_word);
    set_config16(0x04, command);
    handle_ = fw.create_handle();
    fw.install_protocol(handle_, EFI_PCI_IO_PROTOCOL_GUID, &iface_.protocol);
}

uint16_t fake_pci_device::config16(uint32_t offset) const
{
    // Configuration space is little-endian. The offset is not checked, so offset + 1 must lie
    // inside the array.
    return static_cast<uint16_t>(config_[offset] | (config_[offset + 1] << 8));
}

void fake_pci_device::set_config16(uint32_t offset, uint16_t value)
{
    config_[offset] = static_cast<uint8_t>(value);
    config_[offset + 1] = static_cast<uint8_t>(value >> 8);
}

namespace {
// Other widths, such as the FIFO and fill kinds, give 0, which the read and write callbacks turn
// into EFI_INVALID_PARAMETER.
uint32_t width_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width)
{
    switch (width) {
    case EfiPciIoWidthUint8: return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    case EfiPciIoWidthUint64: return 8;
    default: return 0;
    }
}

// The status of the first failing offset among [offset, offset + n), if any.
std::optional<EFI_STATUS> failing(const std::map<uint32_t, EFI_STATUS>& offsets, uint32_t offset, uint32_t n)
{
    // An entry stands for one byte offset. A 4-byte access at 0x04 meets an entry at 0x06, but a
    // 2-byte access at 0x06 does not meet one at 0x04. The map's order makes the lowest match win.
    for (const auto& [at, status] : offsets)
        if (at >= offset && at < offset + n)
            return status;
    return std::nullopt;
}
}  // namespace

EFI_STATUS fake_pci_device::pci_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                     UINT32 offset, UINTN count, void* buffer)
{
    fake_pci_device& d = *reinterpret_cast<iface*>(self)->owner;
    auto c = d.fw_.enter("PciIo.Pci.Read", {addr(self), width, offset, count});
    if (c.injected)
        return *c.injected;
    const uint32_t n = width_bytes(width) * count;
    if (n == 0 || buffer == nullptr || offset + n > sizeof d.config_)
        return c.ret(EFI_INVALID_PARAMETER);
    // One failing offset fails the whole access, and nothing is copied to the caller.
    if (const auto status = failing(d.failing_reads_, offset, n))
        return c.ret(*status);
    std::memcpy(buffer, d.config_ + offset, n);
    return c.ret(EFI_SUCCESS);
}

EFI_STATUS fake_pci_device::pci_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                      UINT32 offset, UINTN count, void* buffer)
{
    fake_pci_device& d = *reinterpret_cast<iface*>(self)->owner;
    const uint32_t n = width_bytes(width) * count;
    // Fetched before enter() so that the recorded call includes the value written, even when a
    // status is injected. It holds at most the first 8 bytes, and shorter writes leave the rest
    // zero.
    uint64_t first = 0;
    if (buffer != nullptr && n != 0)
        std::memcpy(&first, buffer, std::min<uint32_t>(n, 8));
    auto c = d.fw_.enter("PciIo.Pci.Write", {addr(self), width, offset, count, first});
    if (c.injected)
        return *c.injected;
    if (n == 0 || buffer == nullptr || offset + n > sizeof d.config_)
        return c.ret(EFI_INVALID_PARAMETER);
    if (const auto status = failing(d.failing_writes_, offset, n))
        return c.ret(*status);
    // Stores the bytes as they are, with no read-only or write-to-clear bits, so a later read or
    // config16() returns just what was written.
    std::memcpy(d.config_ + offset, buffer, n);
    return c.ret(EFI_SUCCESS);
}

EFI_STATUS fake_pci_device::get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus,
                                         UINTN* device, UINTN* function)
{
    fake_pci_device& d = *reinterpret_cast<iface*>(self)->owner;
    auto c = d.fw_.enter("PciIo.GetLocation", {addr(self)});
    if (c.injected)
        return *c.injected;
    // All four outputs are required, and none is written if one is missing. The segment is 0 for
    // every device.
    if (segment == nullptr || bus == nullptr || device == nullptr || function == nullptr)
        return c.ret(EFI_INVALID_PARAMETER);
    *segment = 0;
    *bus = d.bus_;
    *device = d.device_;
    *function = d.function_;
    return c.ret(EFI_SUCCESS);
}

}  // namespace fake_uefi
