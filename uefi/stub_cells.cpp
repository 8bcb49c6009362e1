// Cells of the stub shared by all of its steps.

#include "stub.h"

extern "C" {
EFI_SYSTEM_TABLE* STUB_CELL(stub_system_table) = nullptr;
}
