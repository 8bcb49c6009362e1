// Cells of the stub shared by all of its steps.

#include "stub.h"

extern "C" {
EFI_SYSTEM_TABLE* STUB_CELL(stub_system_table) = nullptr;
uint8_t STUB_CELL(exit_boot_services_called) = 0;
}
