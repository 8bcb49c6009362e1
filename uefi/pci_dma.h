// Stopping PCI DMA before the kernel takes over memory ("efi=disable_early_pci_dma").
#pragma once

#include <stdint.h>

constexpr uint32_t PCI_COMMAND = 0x04;            // configuration offset of the Command register
constexpr uint32_t PCI_CLASS_WORD = 0x0A;         // subclass (low byte) and base class (high)
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

extern "C" {

// Disconnects the firmware's drivers from every PCI function off bus 0 that is no VGA-
// compatible display controller, then turns bus mastering off on every PCI-to-PCI bridge,
// which cuts the functions behind the bridges off from memory. Every disconnection comes
// before the first bridge is changed. Failures are reported by message only.
void disable_pci_bus_mastering();
}
