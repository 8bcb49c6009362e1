// The TPM's boot-time event log, copied out of the firmware's memory for the kernel.
#pragma once

#include <stdint.h>

#include "efi/tcg2.h"
#include "efi/types.h"

constexpr EFI_GUID tpm_log_table_guid = efi_guid("B7799CB0-ECA2-4943-9667-1FAE07B747FA");

// The record published under tpm_log_table_guid, in an EfiLoaderData pool buffer of
// log_size + TPM_LOG_BUFFER_EXTRA bytes, zero-filled first: this packed little-endian header,
// then the log's bytes from its first event to the end of its last, copied unchanged, then
// three zero bytes.
struct [[gnu::packed]] tpm_log_table {
    uint32_t log_size;           // bytes of log data
    uint32_t final_table_bytes;  // TCG 2 log: bytes the final-events table held at the copy
    uint8_t log_format;          // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
    // log_size bytes of log data follow
};
static_assert(sizeof(tpm_log_table) == 9);

constexpr uint32_t TPM_LOG_BUFFER_EXTRA = 12;

extern "C" {

// The published record (its buffer is log_size + TPM_LOG_BUFFER_EXTRA bytes), or null when
// none was published; written with the caches on, for the hand-over.
extern tpm_log_table* tpm_log_record;

// When the firmware offers TCG2, publishes its event log (the TCG 2 format, else TCG 1.2).
// Never stops the boot: prints only when the record cannot be allocated.
void save_tpm_event_log();

// The byte size of the TCG_PCR_EVENT2 at `event`, read with the digest sizes of the TCG 2 log
// header event at `header`; 0 when the header is no "Spec ID Event03" header, its algorithm
// list does not fit inside its data, or the event does not check out against it.
uint32_t tcg2_event_size(const void* event, const void* header);

// The bytes of the events that the final-events table holds, up to the first event that does
// not check out against the log's header.
uint32_t tcg2_final_events_bytes(const EFI_TCG2_FINAL_EVENTS_TABLE* table, const void* header);
}
