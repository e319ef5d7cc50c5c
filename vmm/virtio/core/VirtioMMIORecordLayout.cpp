/*
 * Walks a list of parts to write or read a virtio-mmio device's suspend record, so the same loops
 * serve differently ordered records. Saving and restoring visit the list in the same order, and a
 * running piece number tells the device which of its own fragments comes next. Register and queue
 * values are gathered in local copies, then stored in the live transport, which finally activates
 * or deactivates the device to match them.
 */
#include "vmm/virtio/core/VirtioMMIORecordLayout.h"

#include <mutex>
#include <string>
#include <vector>

#include "vmm/snapshot/SuspendError.h"

namespace davoz {

int VirtioMMIORecordLayout::devicePieces() const {
  int n = 0;
  for (Part part : parts_) n += part == Part::devicePiece ? 1 : 0;
  return n;
}

// save() and restore() use the result of the same cast without testing it, so a device must have
// passed here first. A device reporting two pieces fits only a layout that lists devicePiece
// twice.
const char* VirtioMMIORecordLayout::misfit(VirtioDevice& device) const {
  auto* pieces = dynamic_cast<VirtioRecordPieces*>(&device);
  if (!pieces || pieces->recordPieces() != devicePieces()) {
    return "virtio device without the pieces of its record layout";
  }
  return nullptr;
}

void VirtioMMIORecordLayout::save(VirtioMMIOTransport& registers, VirtioDevice& device, StateWriter& w) const {
  std::lock_guard guard(registers.lock());
  auto* pieces = dynamic_cast<VirtioRecordPieces*>(&device);
  const auto& regs = registers.registers();
  const auto& queues = registers.queues();
  int piece = 0;
  for (Part part : parts_) {
    switch (part) {
      // The number counts devicePiece parts, not all parts: in the list devicePiece, selects,
      // devicePiece the device is asked for pieces 0 and 1.
      case Part::devicePiece: pieces->saveRecordPieceLocked(piece++, w); break;
      case Part::selects:
        for (uint32_t v : {regs.status, regs.deviceFeaturesSel, regs.driverFeaturesSel, regs.queueSel}) w.u32(v);
        break;
      case Part::driverFeatures: w.u32s(regs.driverFeatures); break;
      case Part::interruptStatus: w.u32(regs.interruptStatus); break;
      case Part::onlyQueue: {
        const VirtQueueState& q = queues.at(0);
        w.u32(q.num);
        w.u32(q.ready ? 1 : 0);
        for (uint64_t v : {q.desc, q.avail, q.used}) w.u64(v);
        w.u16(q.lastAvail);
        break;
      }
      case Part::queueStates:
        w.u32(static_cast<uint32_t>(queues.size()));
        for (const VirtQueueState& q : queues) q.write(w);
        break;
    }
  }
}

void VirtioMMIORecordLayout::restore(VirtioMMIOTransport& registers, VirtioDevice& device, StateReader& r,
                                     uint32_t) const {
  std::lock_guard guard(registers.lock());
  auto* pieces = dynamic_cast<VirtioRecordPieces*>(&device);
  // What the record leaves out (the feature words of a record without them) stays as it is.
  VirtioMMIOTransport::Registers regs = registers.registers();
  std::vector<VirtQueueState> queues = registers.queues();
  const std::string label = name_;
  int piece = 0;
  for (Part part : parts_) {
    switch (part) {
      case Part::devicePiece: pieces->restoreRecordPieceLocked(piece++, r); break;
      case Part::selects:
        for (uint32_t* v : {&regs.status, &regs.deviceFeaturesSel, &regs.driverFeaturesSel, &regs.queueSel}) {
          *v = r.u32();
        }
        break;
      case Part::driverFeatures: {
        const auto features = r.u32s();
        // The count is checked before two elements are indexed.
        StateReader::expect(features.size(), regs.driverFeatures.size(), label + " özellik sözcükleri");
        regs.driverFeatures = {features[0], features[1]};
        break;
      }
      case Part::interruptStatus: regs.interruptStatus = r.u32(); break;
      case Part::onlyQueue: {
        // Declarators in one declaration are evaluated left to right, so the size is read before
        // the ready word, as save() wrote them.
        const uint32_t num = r.u32(), ready = r.u32();
        VirtQueueState q;  // the used index is taken from the restored ring on first use
        q.desc = r.u64();
        q.avail = r.u64();
        q.used = r.u64();
        q.lastAvail = r.u16();
        if (num > registers.options().maxQueueSize || ready > 1) {
          throw SuspendError::corrupt(label + " kuyruk " + std::to_string(num) + "/" + std::to_string(ready));
        }
        q.num = num;
        q.ready = ready == 1;
        queues.at(0) = q;
        break;
      }
      case Part::queueStates:
        StateReader::expect(r.u32(), queues.size(), label + " kuyruk sayısı");
        for (VirtQueueState& q : queues) {
          q = VirtQueueState::read(r);
          if (q.num > registers.options().maxQueueSize) {
            throw SuspendError::corrupt(label + " kuyruk boyu " + std::to_string(q.num));
          }
        }
        break;
    }
  }
  registers.registers() = regs;
  // Elements are assigned in place rather than the vector replaced: an activated device holds a
  // span over this storage.
  auto& live = registers.queues();
  for (size_t i = 0; i < live.size(); ++i) live[i] = queues[i];
  // Has to come last, because it decides from the new status and ready flags whether the device
  // runs. The lock is already held here.
  registers.restored();
}

}  // namespace davoz
