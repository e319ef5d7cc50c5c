/*
 * Saves and loads one queue field by field, in an order both functions must share; a loaded state
 * leaves the used index unset.
 */
#include "vmm/virtio/core/VirtQueueState.h"

#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"

namespace davoz {

void VirtQueueState::write(StateWriter& w) const {
  w.u32(num);
  w.boolean(ready);
  w.u64(desc);
  w.u64(avail);
  w.u64(used);
  w.u16(lastAvail);
}

VirtQueueState VirtQueueState::read(StateReader& r) {
  VirtQueueState q;
  q.num = r.u32();
  q.ready = r.boolean();
  q.desc = r.u64();
  q.avail = r.u64();
  q.used = r.u64();
  q.lastAvail = r.u16();
  return q;
}

}  // namespace davoz
