/*
 * Presents a keyboard or a tablet to the guest, depending on the mode given at construction. Host
 * input enters through the send methods, is encoded as 8-byte events ending in a sync event, and
 * waits in pending_ until queue 0 offers buffers to copy it into. The guest learns what the device
 * supports by writing a selector and reading back an answer computed from it. Transport callbacks
 * and the Locked methods run with lock_ already held, while the send methods, driverReady and the
 * snapshot entry points take it themselves.
 */
#include "vmm/virtio/VirtioInput.h"

#include <algorithm>

#include "vmm/snapshot/SuspendError.h"
#include "vmm/virtio/KeyCodes.h"

namespace davoz {

namespace {

constexpr uint16_t EV_SYN = 0, EV_KEY = 1, EV_REL = 2, EV_ABS = 3;
constexpr uint16_t BTN_LEFT = 0x110, REL_WHEEL = 8, ABS_X = 0, ABS_Y = 1;
constexpr uint8_t ID_NAME = 1, ID_DEVIDS = 3, EV_BITS = 17, ABS_INFO = 18;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// max(code)/8 + 1 bytes; code c sets bit c mod 8 of byte c/8.
template <typename Codes>
std::vector<uint8_t> bitmap(const Codes& codes) {
  // The highest code sets the length, so the guest sees no trailing zero bytes. The three tablet
  // buttons, 272 to 274, give 274 / 8 + 1 = 35 bytes, the last one 0x07. An empty list still gives
  // one zero byte.
  uint16_t highest = 0;
  for (uint16_t c : codes) highest = std::max(highest, c);
  std::vector<uint8_t> bits(highest / 8 + 1, 0);
  for (uint16_t c : codes) bits[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
  return bits;
}

// Built on the first call and shared by later ones, since the key table does not change while
// running.
const std::vector<uint8_t>& keyboardKeyBits() {
  static const std::vector<uint8_t> bits = [] {
    std::vector<uint16_t> codes;
    for (const auto& pair : macToLinuxKeyCodes) codes.push_back(pair.second);
    return bitmap(codes);
  }();
  return bits;
}

}  // namespace

VirtioInput::VirtioInput(Mode mode) : mode_(mode) {}

// Hands out the device's own lock, so register accesses and host input exclude each other. That is
// why the callbacks below do not lock.
VirtioDeviceShape VirtioInput::virtioShape() const {
  return {.lock = &lock_, .deviceType = deviceID, .numQueues = queueCount, .maxQueueSize = maxQueue,
          .configSize = static_cast<int>(configLength)};
}

std::optional<uint16_t> VirtioInput::linuxKeyCode(uint16_t macKeyCode) {
  // The namespace qualifier is needed: an unqualified call would find this member first and
  // recurse without end.
  return davoz::linuxKeyCode(macKeyCode);
}

// Computes the answer to the current selector pair. An empty result becomes size 0, which tells
// the driver that the item is not supported; a keyboard asked for relative or absolute axes ends
// up there.
std::vector<uint8_t> VirtioInput::answer() const {
  const bool tablet = mode_ == Mode::tablet;
  std::vector<uint8_t> out;
  switch (cfgSelect_) {
    case ID_NAME: {
      std::string name = tablet ? "DAVoz Virtual Tablet" : "DAVoz Virtual Keyboard";
      out.assign(name.begin(), name.end());
      break;
    }
    case ID_DEVIDS:
      // Four little-endian 16-bit fields, 8 bytes in total. Only the third differs between tablet
      // and keyboard.
      put16(out, 0x0006);  // BUS_VIRTUAL
      put16(out, 0x484B);
      put16(out, tablet ? 0x0002 : 0x0001);
      put16(out, 0x0001);
      break;
    case EV_BITS:
      if (cfgSubsel_ == EV_SYN) {
        // Subselector 0 asks for the event types themselves, one bit per type: 0x0F is sync, key,
        // relative and absolute, 0x03 is sync and key.
        out.push_back(tablet ? 0x0F : 0x03);
      } else if (cfgSubsel_ == EV_KEY) {
        out = tablet ? bitmap(std::array<uint16_t, 3>{BTN_LEFT, BTN_LEFT + 1, BTN_LEFT + 2})
                     : keyboardKeyBits();
      } else if (tablet && cfgSubsel_ == EV_REL) {
        out = bitmap(std::array<uint16_t, 1>{REL_WHEEL});
      } else if (tablet && cfgSubsel_ == EV_ABS) {
        out = bitmap(std::array<uint16_t, 2>{ABS_X, ABS_Y});
      }
      break;
    case ABS_INFO:
      if (tablet && (cfgSubsel_ == ABS_X || cfgSubsel_ == ABS_Y)) {
        // Minimum, maximum, fuzz, flat and resolution, 20 bytes. The maximum must stay the bound
        // sendPointer clamps to, or the guest scales positions wrongly.
        for (uint32_t v : {0u, static_cast<uint32_t>(absMax), 0u, 0u, 0u}) put32(out, v);
      }
      break;
    default:
      break;
  }
  // The data area of the config layout is 128 bytes. The cap keeps the copy in configuration()
  // inside the image and the size within its single byte.
  if (out.size() > 128) out.resize(128);
  return out;
}

// Layout: select, subsel, answer size, five reserved zero bytes, then the answer from byte 8.
std::array<uint8_t, VirtioInput::configLength> VirtioInput::configuration() const {
  std::array<uint8_t, configLength> image{};
  image[0] = cfgSelect_;
  image[1] = cfgSubsel_;
  auto data = answer();
  image[2] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), image.begin() + 8);
  return image;
}

std::vector<uint8_t> VirtioInput::configBytes() {
  auto image = configuration();
  return {image.begin(), image.end()};
}

// Only select and subsel are writable; the rest of the image is the device's answer.
void VirtioInput::writeConfig(int offset, int size, uint64_t value) {
  if (offset == 0) {
    cfgSelect_ = static_cast<uint8_t>(value);
    // A wider write at offset 0 covers both selectors: 0x0311 sets select to 17 and subsel to 3,
    // which asks for the absolute axes.
    if (size > 1) cfgSubsel_ = static_cast<uint8_t>(value >> 8);
  } else if (offset == 1) {
    cfgSubsel_ = static_cast<uint8_t>(value);
  }
}

void VirtioInput::notifyQueue(int queue) {
  if (queue == 0) flushPending();
  else if (queue == 1) drainStatus();
}

// Events queued before the driver set up its event queue get their chance here, without waiting
// for a notification.
void VirtioInput::queueReadyWritten(int queue) {
  if (queue == 0) flushPending();
}

void VirtioInput::resetDevice() {
  pending_.clear();
  // Forgetting the held buttons makes the next pointer report announce a button still down as a
  // fresh press to the new driver.
  lastButtons_ = 0;
}

void VirtioInput::returnBuffer(VirtQueue& queue, DescriptorChain&& chain, uint32_t written) {
  // The used index follows every element, so each buffer raises its own interrupt.
  queue.push(std::move(chain), written);
  queue.publish();
  interrupt()->signalQueue(0);
}

namespace {

// An event goes into the head descriptor alone, so whatever the rest of the chain holds (a bad
// next index, a loop, an indirect flag) does not keep the head from taking it.
constexpr VirtQueue::Options kEventQueueOptions{.cutLongChains = true,
                                                .endAtBadLink = true,
                                                .ignoreIndirect = true};

}  // namespace

// Copies waiting events, oldest first, into guest buffers until either runs out. Whatever finds no
// buffer stays in pending_ for the next flush.
void VirtioInput::flushPending() {
  // Events wait for the driver: they go out once the device is activated and has buffers.
  if (pending_.empty() || !activated()) return;
  auto queue = VirtQueue::open(*memory(), *queueState(0), kEventQueueOptions);
  if (!queue) return;
  size_t sent = 0;
  while (sent < pending_.size()) {
    auto chain = queue->pop();
    if (!chain) break;
    // Only the head descriptor carries an event.
    bool ok = false;
    if (chain->usable() && !chain->descriptors().empty()) {
      const VirtDescriptor& head = chain->descriptors().front();
      if (head.writable && head.length >= 8) {
        if (auto p = memory()->hostPointer(head.address, 8)) {
          std::copy(pending_[sent].begin(), pending_[sent].end(), *p);
          ok = true;
        }
      }
    }
    // An unusable buffer goes back with length 0 and the same event tries the next one, so a bad
    // buffer costs no event.
    returnBuffer(*queue, std::move(*chain), ok ? 8 : 0);
    if (ok) ++sent;
  }
  // Erasing once after the loop keeps the unsent events in order and avoids shifting the vector
  // for each event sent.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
}

// Status events from the driver are not read; their buffers are only handed back so that the queue
// does not run dry.
void VirtioInput::drainStatus() {
  auto queue = VirtQueue::open(*memory(), *queueState(1));
  if (!queue) return;
  while (auto chain = queue->pop()) returnBuffer(*queue, std::move(*chain), 0);
}

// Encodes type, code and value in little-endian order, as the guest reads them. The caller holds
// lock_.
void VirtioInput::enqueue(const std::vector<Event>& batch) {
  if (!fits(batch.size())) return;  // a batch is never split
  for (const Event& e : batch) {
    std::array<uint8_t, 8> bytes{};
    bytes[0] = static_cast<uint8_t>(e.type);
    bytes[1] = static_cast<uint8_t>(e.type >> 8);
    bytes[2] = static_cast<uint8_t>(e.code);
    bytes[3] = static_cast<uint8_t>(e.code >> 8);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(e.value >> (8 * i));
    pending_.push_back(bytes);
  }
  flushPending();
}

// The answer can be outdated once the lock is released. Sending does not depend on it, because
// events wait in pending_.
bool VirtioInput::driverReady() const {
  std::lock_guard guard(lock_);
  return driverActive();
}

void VirtioInput::sendKey(uint16_t code, bool down) {
  std::lock_guard guard(lock_);
  enqueue({{EV_KEY, code, down ? 1u : 0u}, {EV_SYN, 0, 0}});
}

void VirtioInput::sendPointer(int64_t x, int64_t y, uint8_t buttons) {
  if (mode_ != Mode::tablet) return;
  std::lock_guard guard(lock_);
  auto clamp = [](int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, absMax)); };
  std::vector<Event> batch{{EV_ABS, ABS_X, clamp(x)}, {EV_ABS, ABS_Y, clamp(y)}};
  for (int bit = 0; bit < 3; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(1u << bit);
    // Only buttons that changed are reported: going from 0b001 to 0b011 yields one press of
    // BTN_LEFT + 1 and nothing for the button already held.
    if ((buttons ^ lastButtons_) & mask) {
      batch.push_back({EV_KEY, static_cast<uint16_t>(BTN_LEFT + bit), (buttons & mask) ? 1u : 0u});
    }
  }
  batch.push_back({EV_SYN, 0, 0});
  // Checked before lastButtons_ changes. If a dropped batch updated it, the press or release would
  // count as reported and the guest would never see it.
  if (!fits(batch.size())) return;
  lastButtons_ = buttons;
  enqueue(batch);
}

void VirtioInput::sendWheel(int64_t delta) {
  if (mode_ != Mode::tablet) return;
  std::lock_guard guard(lock_);
  // Keeps the low 32 bits in two's complement, so a delta of -1 travels as 0xFFFFFFFF and the
  // guest reads it back as -1.
  enqueue({{EV_REL, REL_WHEEL, static_cast<uint32_t>(static_cast<uint64_t>(delta))}, {EV_SYN, 0, 0}});
}

std::string VirtioInput::snapshotKind() const {
  return mode_ == Mode::tablet ? "virtio-input-tablet" : "virtio-input-keyboard";
}

void VirtioInput::snapshotSave(StateWriter& writer) {
  std::lock_guard guard(lock_);
  for (int piece = 0; piece < recordPieces(); ++piece) saveRecordPieceLocked(piece, writer);
}

void VirtioInput::snapshotRestore(StateReader& reader, uint32_t) {
  std::lock_guard guard(lock_);
  for (int piece = 0; piece < recordPieces(); ++piece) restoreRecordPieceLocked(piece, reader);
}

// Piece 0 is the selectors and button state, any other the waiting events. Field order and widths
// must match restoreRecordPieceLocked.
void VirtioInput::saveRecordPieceLocked(int piece, StateWriter& writer) {
  if (piece == 0) {
    writer.u8(cfgSelect_);
    writer.u8(cfgSubsel_);
    writer.u8(lastButtons_);
    return;
  }
  writer.u32(static_cast<uint32_t>(pending_.size()));
  for (const auto& e : pending_) writer.bytes(e);
}

void VirtioInput::restoreRecordPieceLocked(int piece, StateReader& reader) {
  if (piece == 0) {
    cfgSelect_ = reader.u8();
    cfgSubsel_ = reader.u8();
    lastButtons_ = reader.u8();
    return;
  }
  const uint32_t count = reader.u32();
  std::vector<std::array<uint8_t, 8>> events;
  for (uint32_t i = 0; i < count; ++i) {
    auto blob = reader.bytes();
    // Every event is 8 bytes; anything else would be offered as a wrong event.
    if (blob.size() != 8) {
      throw SuspendError::corrupt(reader.context() + ": geçersiz olay uzunluğu " +
                                  std::to_string(blob.size()));
    }
    std::array<uint8_t, 8> e{};
    std::copy(blob.begin(), blob.end(), e.begin());
    events.push_back(e);
  }
  // Replaced only after every event was read, so a corrupt record that throws midway leaves the
  // current events in place. Nothing is sent here; restored events leave with the next flush.
  pending_ = std::move(events);
}

}  // namespace davoz
