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
