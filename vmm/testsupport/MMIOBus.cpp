/*
 * Routes an access to the first attached device whose window holds the address.
 */
#include "vmm/testsupport/MMIOBus.h"

#include <gtest/gtest.h>

namespace davoz::testsupport {

MMIODevice* MMIOBus::find(uint64_t address) {
  for (auto& d : devices_) {
    // Subtracting the base avoids computing base + size, which could wrap.
    if (address >= d->base() && address - d->base() < d->size()) return d.get();
  }
  ADD_FAILURE() << "no device at 0x" << std::hex << address;
  return nullptr;
}

uint64_t MMIOBus::read(uint64_t address, int size) {
  MMIODevice* d = find(address);
  return d ? d->read(address - d->base(), size) : 0;
}

void MMIOBus::write(uint64_t address, int size, uint64_t value) {
  // Shifting by 64 is undefined, so 8-byte values skip the mask; size 2 masks with 0xFFFF.
  if (size < 8) value &= (1ull << (8 * size)) - 1;
  if (MMIODevice* d = find(address)) d->write(address - d->base(), size, value);
}

}  // namespace davoz::testsupport
