// Files named in the load options, read from the image's own volume into one run of pages.

#include "option_files.h"

#include "console.h"
#include "efi/file.h"
#include "korva/string.h"
#include "memory.h"
#include "options.h"
#include "stub.h"

namespace {

constexpr uint32_t PATH_UNITS = 255;  // a path's units, without its terminator

// The record GetInfo fills, with room for a file name of 256 units. The path to open is built
// in that room first; GetInfo then overwrites the whole record.
union file_info_buffer {
    EFI_FILE_INFO info;
    uint8_t bytes[EFI_FILE_INFO_FIXED_SIZE + (PATH_UNITS + 1) * sizeof(CHAR16)];

    CHAR16* path() { return reinterpret_cast<CHAR16*>(bytes + EFI_FILE_INFO_FIXED_SIZE); }
};
static_assert(sizeof(file_info_buffer) == 592);

// The units of the load options not yet scanned.
struct option_scan {
    const CHAR16* cursor;
    uint32_t remaining;

    // The next name behind the option, built into `path` (at most 255 units, then a NUL); the
    // cursor moves past it. The option may begin anywhere, also inside a longer word, but at
    // least one unit must follow it. Leading separators are skipped, '/' becomes '\', and a
    // NUL, blank or line feed ends the name; a longer name is cut, and the scan goes on behind
    // the cut.
    bool next_name(const CHAR16* option, uint32_t option_bytes, CHAR16* path)
    {
        const uint32_t option_units = option_bytes / 2;
        uint32_t j = 0;
        for (uint32_t k = 0;; ++k) {
            if (k + option_units >= remaining)
                return false;
            if (memcmp(cursor + k, option, option_bytes) == 0) {
                j = k + option_units;
                break;
            }
        }
        while (j < remaining && (cursor[j] == u'\\' || cursor[j] == u'/'))
            ++j;
        uint32_t n = 0;
        while (n < PATH_UNITS && j < remaining) {
            const CHAR16 unit = cursor[j++];
            if (unit == u'\0' || unit == u' ' || unit == u'\n')
                break;
            path[n++] = unit == u'/' ? u'\\' : unit;
        }
        path[n] = u'\0';
        cursor += j;
        remaining -= j;
        return true;
    }
};

// What a load holds: the root directory, the file being read and the pages so far.
struct file_load {
    EFI_FILE_PROTOCOL* root = nullptr;
    EFI_FILE_PROTOCOL* file = nullptr;
    uint32_t buffer = 0;

    void close_file()
    {
        if (file != nullptr)
            (void)file->Close(file);
        file = nullptr;
    }

    // Closes what is open and frees the pages over `held` bytes; returns `status`.
    EFI_STATUS give_up(EFI_STATUS status, uint32_t held)
    {
        close_file();
        if (root != nullptr)
            (void)root->Close(root);
        root = nullptr;
        free_pages_span(held, buffer);
        buffer = 0;
        return status;
    }
};

// The root directory of the volume on the image's device.
EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL* image, EFI_FILE_PROTOCOL** root)
{
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* volume = nullptr;
    EFI_STATUS status = boot_services()->HandleProtocol(
        image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&volume));
    if (efi_error(status)) {
        log_error("Failed to handle fs_proto\n");
        return status;
    }
    status = volume->OpenVolume(volume, root);
    if (efi_error(status)) {
        log_error("Failed to open volume\n");
        return status;
    }
    return EFI_SUCCESS;
}

// Pages for `size` bytes: below the soft limit when it is the lower one, and below the hard
// limit when there is no room under the soft one; otherwise below the hard limit.
EFI_STATUS allocate_room(uint32_t size, uint32_t* address, uint32_t soft_limit, uint32_t hard_limit)
{
    if (soft_limit < hard_limit) {
        const EFI_STATUS status = alloc_pages_below(size, address, soft_limit);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return alloc_pages_below(size, address, hard_limit);
}

}  // namespace

extern "C" {

EFI_STATUS load_option_files(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option,
                             uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t* addr_out, uint32_t* size_out)
{
    if (addr_out == nullptr || size_out == nullptr)
        return EFI_INVALID_PARAMETER;

    void* options = image->LoadOptions;
    uint32_t options_size = image->LoadOptionsSize;
    load_options_hook(&options, &options_size);
    option_scan scan{static_cast<const CHAR16*>(options), options != nullptr ? options_size / 2 : 0};

    file_info_buffer info;
    file_load load;
    uint32_t total = 0;
    while (scan.next_name(option, option_bytes, info.path())) {
        EFI_STATUS status;
        if (load.root == nullptr) {
            EFI_FILE_PROTOCOL* root = nullptr;
            status = open_image_volume(image, &root);
            if (efi_error(status))
                return status;
            load.root = root;
        }

        EFI_FILE_PROTOCOL* file = nullptr;
        status = load.root->Open(load.root, &file, info.path(), EFI_FILE_MODE_READ, 0);
        if (efi_error(status)) {
            log_error("Failed to open file: %ls\n", info.path());
            return load.give_up(status, total);
        }
        load.file = file;
        UINTN info_size = sizeof info;
        status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &info);
        if (efi_error(status)) {
            log_error("Failed to get file info\n");
            return load.give_up(status, total);
        }

        // Sizes here are 32-bit: a file of 4 GiB or more, or one that would carry the total
        // past 4 GiB - 1, cannot be held and is refused as a failed allocation is.
        if (info.info.FileSize > 0xFFFFFFFFu - total) {
            log_error("Failed to allocate memory for files\n");
            return load.give_up(EFI_OUT_OF_RESOURCES, total);
        }
        const uint32_t size = static_cast<uint32_t>(info.info.FileSize);
        const uint32_t new_total = total + size;
        if (pages_for(new_total) > pages_for(total)) {
            uint32_t grown = 0;
            status = allocate_room(new_total, &grown, soft_limit, hard_limit);
            if (efi_error(status)) {
                log_error("Failed to allocate memory for files\n");
                return load.give_up(status, total);
            }
            if (total != 0)
                memcpy(bytes_at(grown), bytes_at(load.buffer), total);
            free_pages_span(total, load.buffer);
            load.buffer = grown;
        }

        // Each read asks for all that is still missing. One that reports success but brings
        // nothing, or more than was asked, fails the load: the loop must end, and nothing may
        // land beyond the file's place.
        uint8_t* at = bytes_at(load.buffer) + total;
        for (uint32_t missing = size; missing != 0;) {
            UINTN got = missing;
            status = file->Read(file, &got, at);
            if (!efi_error(status) && (got == 0 || got > missing))
                status = EFI_LOAD_ERROR;
            if (efi_error(status)) {
                log_error("Failed to read file\n");
                return load.give_up(status, new_total);
            }
            at += got;
            missing -= got;
        }
        load.close_file();
        total = new_total;
    }

    *addr_out = load.buffer;
    *size_out = total;
    if (load.root != nullptr)
        (void)load.root->Close(load.root);
    return EFI_SUCCESS;
}
}
