/*
 * Serves the capability by dword: the 64-bit length is split between 12 and 20, and the offset
 * halves read 0.
 */
#include "vmm/virtio/core/VirtioSharedMemoryCap.h"

namespace davoz {

uint32_t VirtioSharedMemoryCap::configRead32(int offset) {
  switch (offset) {
    case 0: return 0x0818'0000;  // cap_len 24, cfg_type 8 (shared memory)
    case 4: return uint32_t{bar_} | uint32_t{shmID_} << 8;
    case 12: return static_cast<uint32_t>(shmLength_);
    case 20: return static_cast<uint32_t>(shmLength_ >> 32);
    default: return 0;
  }
}

}  // namespace davoz
