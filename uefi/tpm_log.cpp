// The TPM event log: copied out of the firmware's memory into a configuration table of the
// stub's own, with its format and how far the final-events table had filled at the copy.
//
// Everything the firmware hands over here is read in place: events are packed, so their
// fields are read byte by byte, and addresses are 32-bit (the log lies below 4 GiB).

#include "tpm_log.h"

#include "console.h"
#include "korva/byte_order.h"
#include "korva/string.h"
#include "memory.h"
#include "stub.h"

extern "C" {
tpm_log_table* STUB_CELL(tpm_log_record) = nullptr;
}

namespace {

uint32_t le32_at(uint32_t address)
{
    return load_le32(bytes_at(address));
}

uint16_t le16_at(uint32_t address)
{
    const uint8_t* p = bytes_at(address);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The header event's algorithm count, or 0 when `h` is not a TCG 2 log's "Spec ID Event03"
// header or its list of digest sizes would run past the header event's data (a damaged count
// must not send the size search beyond the event). Nothing past the data is read.
uint32_t spec_id_algorithms(uint32_t h)
{
    if (le32_at(h + TCG_PCR_EVENT_PCR_INDEX) != 0 || le32_at(h + TCG_PCR_EVENT_TYPE) != EV_NO_ACTION)
        return 0;
    for (uint32_t i = 0; i < TCG_PCR_EVENT_DIGEST_SIZE; ++i)
        if (bytes_at(h + TCG_PCR_EVENT_DIGEST)[i] != 0)
            return 0;
    constexpr uint32_t list_offset = TCG_SPEC_ID_DIGEST_SIZES - TCG_PCR_EVENT_DATA;
    const uint32_t data_size = le32_at(h + TCG_PCR_EVENT_DATA_SIZE);
    if (data_size < list_offset ||
        memcmp(bytes_at(h + TCG_SPEC_ID_SIGNATURE), TCG_SPEC_ID_EVENT03, TCG_SPEC_ID_SIGNATURE_SIZE) != 0)
        return 0;
    const uint32_t count = le32_at(h + TCG_SPEC_ID_ALGORITHM_COUNT);
    if (list_offset + uint64_t{count} * TCG_SPEC_ID_DIGEST_SIZE_ENTRY > data_size)
        return 0;
    return count;
}

// The size of the log's last event, 0 when it does not check out. The TCG 1.2 size can pass
// 32 bits.
uint64_t last_event_size(uint8_t format, uint32_t location, uint32_t last)
{
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
        return TCG_PCR_EVENT_DATA + uint64_t{le32_at(last + TCG_PCR_EVENT_DATA_SIZE)};
    return tcg2_event_size(bytes_at(last), bytes_at(location));
}

// The log's byte size, from its first event to the end of its last (0 when there is no last
// entry). False for an answer that describes no log in 32-bit memory: a last entry below the
// first, a log that ends past 4 GiB, or one too large for its record's buffer size to count.
bool log_size_of(uint8_t format, uint32_t location, uint32_t last, uint32_t* size)
{
    if (last == 0) {
        *size = 0;
        return true;
    }
    if (last < location)
        return false;
    const uint64_t end = uint64_t{last} + last_event_size(format, location, last);
    const uint64_t bytes = end - location;
    if (end > 0x100000000ull || bytes > 0xFFFFFFFFull - TPM_LOG_BUFFER_EXTRA)
        return false;
    *size = static_cast<uint32_t>(bytes);
    return true;
}

}  // namespace

extern "C" {

uint32_t tcg2_event_size(const void* event, const void* header)
{
    const uint32_t e = address_of(event);
    const uint32_t h = address_of(header);
    const uint32_t count = spec_id_algorithms(h);
    if (count == 0 || le32_at(e + TCG_PCR_EVENT2_DIGEST_COUNT) != count)
        return 0;

    const uint32_t sizes = h + TCG_SPEC_ID_DIGEST_SIZES;
    uint32_t p = e + TCG_PCR_EVENT2_DIGESTS;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t algorithm = le16_at(p);
        p += 2;
        // The first entry naming the algorithm gives its size.
        uint32_t j = 0;
        while (j < count && le16_at(sizes + j * TCG_SPEC_ID_DIGEST_SIZE_ENTRY) != algorithm)
            ++j;
        if (j == count)
            return 0;
        p += le16_at(sizes + j * TCG_SPEC_ID_DIGEST_SIZE_ENTRY + 2);
    }
    const uint32_t data_size = le32_at(p);
    if (le32_at(e + TCG_PCR_EVENT_TYPE) == 0 && data_size == 0)
        return 0;
    return p + 4 + data_size - e;
}

uint32_t tcg2_final_events_bytes(const EFI_TCG2_FINAL_EVENTS_TABLE* table, const void* header)
{
    const uint32_t events = address_of(table) + sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
    const uint32_t count = static_cast<uint32_t>(table->NumberOfEvents);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // An event that does not check out ends the count: nothing after it can be sized.
        const uint32_t size = tcg2_event_size(bytes_at(events + offset), header);
        if (size == 0)
            break;
        offset += size;
    }
    return offset;
}

void save_tpm_event_log()
{
    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_TCG2_PROTOCOL* tcg2 = nullptr;
    if (efi_error(bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg2))))
        return;

    // Whether the log was truncated does not matter: what it holds is handed on.
    EFI_PHYSICAL_ADDRESS location = 0, last = 0;
    BOOLEAN truncated = 0;
    uint8_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
    if (efi_error(status) || location == 0) {
        status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated);
        if (efi_error(status) || location == 0)
            return;
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    }
    const uint32_t first = static_cast<uint32_t>(location);

    uint32_t log_size = 0;
    void* buffer = nullptr;
    if (!log_size_of(format, first, static_cast<uint32_t>(last), &log_size) ||
        efi_error(bs->AllocatePool(EfiLoaderData, log_size + TPM_LOG_BUFFER_EXTRA, &buffer))) {
        log_error("Unable to allocate memory for event log\n");
        return;
    }

    uint32_t final_table_bytes = 0;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        const auto* final_events = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE*>(
            find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
        if (final_events != nullptr && final_events->NumberOfEvents != 0)
            final_table_bytes = tcg2_final_events_bytes(final_events, bytes_at(first));
    }

    auto* record = static_cast<tpm_log_table*>(buffer);
    memset(record, 0, log_size + TPM_LOG_BUFFER_EXTRA);
    record->log_size = log_size;
    record->final_table_bytes = final_table_bytes;
    record->log_format = format;
    memcpy(reinterpret_cast<uint8_t*>(record) + sizeof(tpm_log_table), bytes_at(first), log_size);

    if (efi_error(bs->InstallConfigurationTable(&tpm_log_table_guid, record))) {
        bs->FreePool(record);
        return;
    }
    tpm_log_record = record;
}
}
