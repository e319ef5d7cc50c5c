#pragma once
// What the network card is on each bus, as the boards place it (and the tests and rigs that stand
// in for them). Both keep what the card always was there, its records included.
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/virtio/core/VirtioPCIWindow.h"

namespace davoz {

// A network controller with, under `msix`, a vector for each queue and one for the
// configuration; "VirtioNetPCI" in exit statistics; the record the card's address, then the
// transport's.
VirtioPCIPlacement virtioNetOnPCI(bool msix);
// Our vendor id; VERSION_1 repeated in every feature word past the second; the address and link
// status alone as the configuration; queues the driver sizes; the record the card's address, then
// the short register record, "virtio-net (mmio)" in its error texts.
VirtioMMIOPlacement virtioNetOnMMIO();

}  // namespace davoz
