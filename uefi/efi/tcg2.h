// TCG2 (TPM 2.0): the protocol and the final-events table.
#pragma once

#include "types.h"

constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = efi_guid("607F766C-7455-42BE-930B-E4D76DB2720F");
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = efi_guid("1E2ED096-30E2-4254-BD89-863BBEF82325");

struct EFI_TCG2_PROTOCOL;
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY;
struct EFI_TCG2_EVENT;
using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;

constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

using EFI_TCG2_GET_CAPABILITY = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This,
                                               EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
using EFI_TCG2_GET_EVENT_LOG = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This,
                                              EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                              EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                              EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                              BOOLEAN* EventLogTruncated);
using EFI_TCG2_HASH_LOG_EXTEND_EVENT = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This, UINT64 Flags,
                                                      EFI_PHYSICAL_ADDRESS DataToHash,
                                                      UINT64 DataToHashLen,
                                                      EFI_TCG2_EVENT* EfiTcgEvent);
using EFI_TCG2_SUBMIT_COMMAND = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This,
                                               UINT32 InputParameterBlockSize,
                                               UINT8* InputParameterBlock,
                                               UINT32 OutputParameterBlockSize,
                                               UINT8* OutputParameterBlock);
using EFI_TCG2_GET_ACTIVE_PCR_BANKS = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This,
                                                     UINT32* ActivePcrBanks);
using EFI_TCG2_SET_ACTIVE_PCR_BANKS = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This,
                                                     UINT32 ActivePcrBanks);
using EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS = EFI_STATUS (*)(EFI_TCG2_PROTOCOL* This,
                                                                   UINT32* OperationPresent,
                                                                   UINT32* Response);

struct EFI_TCG2_PROTOCOL {
    EFI_TCG2_GET_CAPABILITY GetCapability;
    EFI_TCG2_GET_EVENT_LOG GetEventLog;
    EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
    EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
    EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
    EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
    EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4 &&
              sizeof(EFI_TCG2_PROTOCOL) == 28);

struct EFI_TCG2_FINAL_EVENTS_TABLE {
    alignas(8) UINT64 Version;
    UINT64 NumberOfEvents;
    // TCG_PCR_EVENT2 records follow, packed.
};
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8 &&
              sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);

// ---------------------------------------------------------------------------------------------
// The event records of the logs (TCG PC Client layouts, little-endian, packed: read byte by
// byte, as fields after a digest list may lie at any alignment). Offsets from an event's start.

// TCG_PCR_EVENT: every event of a TCG 1.2 log and the first event (the header) of a TCG 2 log.
constexpr UINT32 TCG_PCR_EVENT_PCR_INDEX = 0;
constexpr UINT32 TCG_PCR_EVENT_TYPE = 4;
constexpr UINT32 TCG_PCR_EVENT_DIGEST = 8;       // SHA-1, 20 bytes
constexpr UINT32 TCG_PCR_EVENT_DIGEST_SIZE = 20;
constexpr UINT32 TCG_PCR_EVENT_DATA_SIZE = 28;   // EventSize
constexpr UINT32 TCG_PCR_EVENT_DATA = 32;        // EventSize bytes

// TCG_EfiSpecIDEventStruct, the data of a TCG 2 log's header event (offsets from the event):
// the signature with its NUL, the algorithm count and the list of { algorithmId u16,
// digestSize u16 }.
constexpr UINT32 TCG_SPEC_ID_SIGNATURE = TCG_PCR_EVENT_DATA;
constexpr UINT32 TCG_SPEC_ID_SIGNATURE_SIZE = 16;
constexpr UINT32 TCG_SPEC_ID_ALGORITHM_COUNT = 56;
constexpr UINT32 TCG_SPEC_ID_DIGEST_SIZES = 60;
constexpr UINT32 TCG_SPEC_ID_DIGEST_SIZE_ENTRY = 4;
constexpr char TCG_SPEC_ID_EVENT03[TCG_SPEC_ID_SIGNATURE_SIZE] = "Spec ID Event03";

// TCG_PCR_EVENT2: the other events of a TCG 2 log and those of the final-events table. The
// digest list holds `count` entries of { hashAlg u16, digest }, each digest as long as the
// header's list says for its algorithm; EventSize (u32) and the data follow it.
constexpr UINT32 TCG_PCR_EVENT2_DIGEST_COUNT = 8;
constexpr UINT32 TCG_PCR_EVENT2_DIGESTS = 12;

constexpr UINT32 EV_NO_ACTION = 3;
