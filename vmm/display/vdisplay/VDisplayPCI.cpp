// Identity, BAR0 register file, BAR2 slow path, interrupts, reset, preferred mode and EDID, and
// the VRAM mapping into the guest.
#include "vmm/display/vdisplay/VDisplayPCI.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/Log.h"
#include "vmm/display/EDID.h"
#include "vmm/display/vdisplay/VDisplayStats.h"

namespace davoz {

namespace {

// The interrupt bits a guest can unmask: config 1, vsync 2 and error 8 add up to 0x0B. A guest
// that writes all ones to irqMask reads back 0x0B.
constexpr uint32_t kIRQMaskBits = 0x0B;
constexpr int kRegisterSpace = 0x1000;
constexpr int kHeadBlock = 64;
constexpr int kEDIDMaxPixels = 8'294'400;

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

VDisplayPCI::VDisplayPCI(int width, int height, bool msix, bool cursor, bool trace,
                         base::Clock& clock, VDisplayStatsSettings stats, PCIInterrupts interrupts)
    : clock_(clock), intx_(std::move(interrupts.intx)), cursorSupported_(cursor), trace_(trace) {
  if (msix) msix_ = std::make_shared<MSIXCapability>(2, 0, 0x1000, 0, 0x1800, std::move(interrupts.msi));
  // Anonymous pages start zeroed and page-aligned, so the guest reads zeros from BAR2 until
  // something is written there.
  void* p = mmap(nullptr, vramSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  vram_ = static_cast<uint8_t*>(p);
  start_ = uptime();
  prefWidth_ = std::max(std::min(width, static_cast<int>(maxDimension)), 1);
  prefHeight_ = std::max(std::min(height, static_cast<int>(maxDimension)), 1);
  edid_ = makeEDID(prefWidth_, prefHeight_, 96);
  if (stats.enabled) {
    stats_ = std::make_unique<VDisplayStats>(stats.interval, base::Logger::processShared(), stats.perFrame);
  }
}

VDisplayPCI::~VDisplayPCI() {
  {
    // The guest mapping must go before munmap below, or the guest would still be mapped onto host
    // pages that no longer belong to the VRAM.
    std::lock_guard guard(mapLock_);
    if (mappedGPA_ && unmapper) unmapper(*mappedGPA_, static_cast<int>(vramSize));
  }
  munmap(vram_, vramSize);
}

std::vector<std::shared_ptr<PCICapability>> VDisplayPCI::capabilities() const {
  if (!msix_) return {};
  return {msix_};
}

// Stamps the product code, bytes 10 and 11 in little-endian order, with 0x10F7, the same value as
// the PCI device ID. That invalidates the first block's checksum, so byte 127 is recomputed to
// make the 128 bytes sum to 0 modulo 256: a sum of 0x30 gives 0xD0, and a sum of 0 wraps back to
// 0. Anything shorter than one block is returned untouched.
std::vector<uint8_t> VDisplayPCI::makeEDID(int width, int height, double ppi) {
  auto edid = EDID::make(width, height, ppi, std::nullopt, kEDIDMaxPixels);
  if (edid.size() < 128) return edid;
  edid[10] = 0xF7;
  edid[11] = 0x10;
  uint8_t sum = 0;
  for (int i = 0; i < 127; ++i) sum = static_cast<uint8_t>(sum + edid[i]);
  edid[127] = static_cast<uint8_t>(0x100 - sum);
  return edid;
}

void VDisplayPCI::traceLine(const std::string& text) const {
  if (trace_) base::logDebug(base::LogTag::vdisplay, text);
}

// BAR0 and BAR2 accesses.

uint64_t VDisplayPCI::barRead(int bar, uint64_t offset, int size) {
  if (bar == 2) {
    // The size is checked first, so the subtraction can't wrap, and comparing against vramSize -
    // size avoids the overflow that offset + size could have. For 4 bytes the last valid offset is
    // 0x7FFFFFC.
    if ((size != 1 && size != 2 && size != 4 && size != 8) || offset > vramSize - size) return 0;
    uint64_t v = 0;
    std::memcpy(&v, vram_ + offset, size);  // the host is little-endian, like the guest
    return v;
  }
  if (bar != 0) return 0;
  // The MSI-X capability is asked before the register checks, because they turn down every offset
  // from 0x1000 up and every access that isn't an aligned 32-bit one.
  if (msix_ && msix_->claims(0, offset)) return msix_->barRead(0, offset, size);
  if (size != 4 || offset % 4 != 0 || offset >= kRegisterSpace) {
    traceLine("BAR0 geçersiz okuma off=0x" + hex(offset) + " size=" + std::to_string(size));
    return 0;
  }
  uint32_t v;
  {
    std::lock_guard guard(lock_);
    v = readRegisterLocked(static_cast<int>(offset));
  }
  if (offset < 8) traceLine("BAR0 okuma 0x" + hex(offset) + " = 0x" + hex(v));
  return v;
}

void VDisplayPCI::barWrite(int bar, uint64_t offset, int size, uint64_t value) {
  if (bar == 2) {
    if ((size != 1 && size != 2 && size != 4 && size != 8) || offset > vramSize - size) return;
    std::memcpy(vram_ + offset, &value, size);
    return;
  }
  if (bar != 0) return;
  if (msix_ && msix_->claims(0, offset)) {
    msix_->barWrite(0, offset, size, value);
    return;
  }
  // A bad write is recorded as badAccess, which the guest can read from the error register; an
  // irqAck with the error bit or a reset clears it. A bad read only leaves a trace line and
  // returns 0.
  if (size != 4 || offset % 4 != 0 || offset >= kRegisterSpace) {
    std::lock_guard guard(lock_);
    errorCode_ = static_cast<uint32_t>(ErrorCode::badAccess);
    return;
  }
  writeRegister(static_cast<int>(offset), static_cast<uint32_t>(value));
}

// The caller holds lock_. Offsets that match no register read as 0, including the write-only ones
// such as apply and doorbell.
uint32_t VDisplayPCI::readRegisterLocked(int offset) {
  if (offset >= Reg::edid && offset < Reg::edid + 0x100) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      // Packs four EDID bytes with the lowest address in the low byte: offset 0x408 returns bytes
      // 8 to 11, so its upper half is the product code 0x10F7. Bytes past the end of a shorter
      // EDID read as 0.
      size_t n = static_cast<size_t>(offset - Reg::edid + i);
      if (n < edid_.size() && n < static_cast<size_t>(edidSize)) v |= uint32_t{edid_[n]} << (8 * i);
    }
    return v;
  }
  if (offset >= Reg::headBase && offset < Reg::headBase + kHeadBlock * headCount) {
    switch (offset - Reg::headBase) {
      case HeadReg::enable: return staging_.enable;
      case HeadReg::width: return staging_.width;
      case HeadReg::height: return staging_.height;
      case HeadReg::stride: return staging_.stride;
      case HeadReg::format: return staging_.format;
      case HeadReg::fbOffset: return staging_.fbOffset;
      case HeadReg::status: return headStatus_;
      case HeadReg::curWidth: return active_ ? static_cast<uint32_t>(active_->width) : 0;
      case HeadReg::curHeight: return active_ ? static_cast<uint32_t>(active_->height) : 0;
      default: return 0;
    }
  }
  switch (offset) {
    case Reg::magic: return magic;
    case Reg::version: return version;
    case Reg::caps: return (cursorSupported_ ? Caps::cursor : 0) | Caps::edid | Caps::prefMode;
    case Reg::headCount: return headCount;
    case Reg::vramSize: return vramSize;
    case Reg::fbAreaSize: return fbAreaSize;
    case Reg::ringOffset: return ringOffset;
    case Reg::ringEntries: return ringEntries;
    case Reg::cursorOffset: return cursorOffset;
    case Reg::cursorMax: return cursorMax;
    case Reg::maxWidth:
    case Reg::maxHeight: return maxDimension;
    case Reg::irqStatus: return irqStatus_;
    case Reg::irqMask: return irqMask_;
    case Reg::configGen: return configGen_;
    // No timer counts these: the value is computed from the uptime at 60 per second, so 2.5 s
    // after construction it reads 150. It wraps at 32 bits, and a device reset doesn't restart it.
    case Reg::vsyncCount: {
      // 128-bit product: the uptime difference times 60 overflows 64 bits after ~9 years.
      unsigned __int128 periods = static_cast<unsigned __int128>(uptime() - start_) * 60 / 1'000'000'000;
      return static_cast<uint32_t>(periods);
    }
    case Reg::error: return errorCode_;
    case Reg::presentCount: return presentCount_;
    case Reg::prefWidth: return static_cast<uint32_t>(prefWidth_);
    case Reg::prefHeight: return static_cast<uint32_t>(prefHeight_);
    case Reg::prefScale: return static_cast<uint32_t>(prefScale_);
    case Reg::edidSize: return edidSize;
    case Reg::ringConsumed: return ringConsumed_;
    case Reg::cursorCtrl: return cursorCtrl_;
    case Reg::cursorX: return cursorX_;
    case Reg::cursorY: return cursorY_;
    case Reg::cursorHot: return cursorHot_;
    case Reg::cursorSize: return cursorSize_;
    default: return 0;
  }
}

// Called without lock_. Registers that trigger an action are handled first, because their handlers
// take the locks themselves and lock_ isn't recursive; only then is lock_ taken for the plain
// stored values. Head writes land in staging_ and don't touch the active mode.
void VDisplayPCI::writeRegister(int offset, uint32_t value) {
  if (offset >= Reg::headBase && offset < Reg::headBase + kHeadBlock * headCount) {
    int reg = offset - Reg::headBase;
    if (reg == HeadReg::apply) {
      if (value & 1) applyHead();
      return;
    }
    std::lock_guard guard(lock_);
    switch (reg) {
      case HeadReg::enable: staging_.enable = value & 1; break;
      case HeadReg::width: staging_.width = value; break;
      case HeadReg::height: staging_.height = value; break;
      case HeadReg::stride: staging_.stride = value; break;
      case HeadReg::format: staging_.format = value; break;
      case HeadReg::fbOffset: staging_.fbOffset = value; break;
      default: break;
    }
    return;
  }
  switch (offset) {
    case Reg::irqAck: {
      {
        std::lock_guard guard(lock_);
        // Writing 1 to a bit clears it and writing 0 leaves it alone: status 9 acknowledged with 8
        // becomes 1. updateIRQ(0) then sends no message but lowers INTx if nothing unmasked is
        // left.
        irqStatus_ &= ~value;
        if (value & IRQ::error) errorCode_ = static_cast<uint32_t>(ErrorCode::none);
      }
      updateIRQ(0);
      return;
    }
    case Reg::irqMask: {
      uint32_t raised;
      {
        std::lock_guard guard(lock_);
        uint32_t old = irqMask_;
        irqMask_ = value & kIRQMaskBits;
        // Only bits that are pending and newly unmasked count as raised. With status 1, changing
        // the mask from 0 to 1 delivers the config interrupt that was held back; writing 1 again
        // delivers nothing.
        raised = irqStatus_ & irqMask_ & ~old;
      }
      updateIRQ(raised);
      return;
    }
    case Reg::reset:
      if (value & 1) resetDevice();
      return;
    case Reg::doorbell: ringDoorbell(value); return;
    case Reg::presentBegin:
      if (stats_) stats_->presentBegin(uptime());
      return;
    case Reg::cursorCommit: commitCursor(value); return;
    default: break;
  }
  std::lock_guard guard(lock_);
  switch (offset) {
    case Reg::cursorCtrl: cursorCtrl_ = value & 1; break;
    case Reg::cursorX: cursorX_ = value; break;
    case Reg::cursorY: cursorY_ = value; break;
    case Reg::cursorHot: cursorHot_ = value; break;
    case Reg::cursorSize: cursorSize_ = value; break;
    default: break;  // read-only and unassigned registers ignore writes
  }
}

// `raised` holds the bits that need a new MSI-X message; config and error share vector 0, vsync
// has vector 1. Call it after every change to irqStatus_ or irqMask_, even with 0, and with lock_
// released, since it takes lock_ itself.
void VDisplayPCI::updateIRQ(uint32_t raised) {
  std::lock_guard irq(irqLock_);
  if (raised && msix_) {
    if (raised & (IRQ::config | IRQ::error)) msix_->notify(0);
    if (raised & IRQ::vsync) msix_->notify(1);
  }
  bool level;
  bool changed;
  {
    // The level is worked out afresh from the current registers rather than passed in. As irqLock_
    // stays held until the line is set, racing callers can't leave INTx at an outdated level.
    std::lock_guard guard(lock_);
    level = (irqStatus_ & irqMask_) != 0;
    changed = level != intxLevel_;
    intxLevel_ = level;
  }
  if (changed) intx_.set(level);
}

// Returns the guest-programmed registers to their defaults. The preferred size, EDID, configGen_,
// everActivated_ and the BAR2 mapping survive, as they aren't part of what the guest driver
// programmed.
void VDisplayPCI::resetDevice() {
  bool hadMode;
  {
    std::lock_guard guard(lock_);
    irqStatus_ = irqMask_ = errorCode_ = ringConsumed_ = presentCount_ = 0;
    staging_ = Staging{};
    headStatus_ = 0;
    hadMode = active_.has_value();
    active_.reset();
    cursorCtrl_ = cursorX_ = cursorY_ = cursorHot_ = cursorSize_ = 0;
  }
  if (msix_) msix_->clearPending();
  updateIRQ(0);
  traceLine("reset");
  // The sink and onModeChange hear of a reset only if a mode was active. lock_ has been released
  // by now, because presentLock_ comes before it in the lock order.
  if (hadMode) {
    std::lock_guard present(presentLock_);
    if (auto s = currentSink()) s->vdisplayModeChanged(std::nullopt);
    if (onModeChange) onModeChange(std::nullopt);
  }
}

bool VDisplayPCI::setPreferredSize(int width, int height, std::optional<int> scale) {
  uint32_t raised = 0;
  uint32_t gen;
  {
    std::lock_guard guard(lock_);
    // Without a scale the current one stays. It is a percentage limited to 100...400, and 100
    // stands for 96 ppi in the EDID, so 200 gives 192.
    int s = scale ? std::max(std::min(*scale, 400), 100) : prefScale_;
    int w = std::max(std::min(width, static_cast<int>(maxDimension)), 1);
    int h = std::max(std::min(height, static_cast<int>(maxDimension)), 1);
    // An unchanged result, compared after clamping, returns false without a new generation or
    // interrupt. At 8192 wide, asking for 10000 with the same height and scale changes nothing.
    if (w == prefWidth_ && h == prefHeight_ && s == prefScale_) return false;
    prefWidth_ = w;
    prefHeight_ = h;
    prefScale_ = s;
    edid_ = makeEDID(w, h, s * 96.0 / 100.0);
    gen = ++configGen_;
    bool wasPending = irqStatus_ & IRQ::config;
    irqStatus_ |= IRQ::config;
    // A message is sent only when the config bit goes from clear to set while unmasked. Further
    // changes before the guest acknowledges just advance configGen_; if the bit is masked, the
    // later irqMask write delivers it.
    if (!wasPending && (irqMask_ & IRQ::config)) raised = IRQ::config;
    traceLine("pref " + std::to_string(w) + "x" + std::to_string(h) + " scale=" +
              std::to_string(s) + " gen=" + std::to_string(gen));
  }
  updateIRQ(raised);
  return true;
}

void VDisplayPCI::decodeChanged(const PCIBars& bars, bool memoryEnabled) {
  uint64_t base = bars[2] & 0xFFFFFFF0u;
  // The low four bits of a memory BAR are flags, not address. Outside this range, or with memory
  // decoding off, the VRAM isn't mapped; the highest accepted base, 0x36FF0000, ends the window at
  // 0x3EFF0000.
  bool wantMapped = memoryEnabled && base >= 0x10000000 && base <= 0x36FF0000;
  std::lock_guard guard(mapLock_);
  // Nothing to do when the mapping is already as wanted. After a failed attempt mappedGPA_ is
  // empty, so the next call tries again even with the same base.
  if (wantMapped ? mappedGPA_ == base : !mappedGPA_) return;
  if (mappedGPA_) {
    if (unmapper) unmapper(*mappedGPA_, static_cast<int>(vramSize));
    traceLine("BAR2 eşleme kaldırıldı 0x" + hex(*mappedGPA_));
    mappedGPA_.reset();
  }
  // The old mapping is already gone here, so a moved BAR never has two mappings at once.
  if (!wantMapped) return;
  if (mapper && mapper(vram_, base, static_cast<int>(vramSize))) {
    mappedGPA_ = base;
    traceLine("BAR2 eşlendi 0x" + hex(base));
  } else {
    // Without a mapping the VRAM can still be reached through the BAR2 branches of barRead and
    // barWrite, one access at a time.
    traceLine("BAR2 eşlenemedi 0x" + hex(base) + " (yavaş yol)");
  }
}

bool VDisplayPCI::driverActivated() const {
  std::lock_guard guard(lock_);
  return everActivated_;
}

std::pair<int, int> VDisplayPCI::preferredSize() const {
  std::lock_guard guard(lock_);
  return {prefWidth_, prefHeight_};
}

uint32_t VDisplayPCI::configGeneration() const {
  std::lock_guard guard(lock_);
  return configGen_;
}

std::optional<VDisplayPCI::Mode> VDisplayPCI::activeMode() const {
  std::lock_guard guard(lock_);
  return active_;
}

bool VDisplayPCI::displaySleeping() const {
  std::lock_guard guard(lock_);
  // False until a first mode has been activated, so a guest that is still booting doesn't count as
  // asleep. After a reset from an active mode it is true, because everActivated_ stays set.
  return everActivated_ && !active_;
}

std::optional<std::pair<int, int>> VDisplayPCI::lastModeSize() const {
  std::lock_guard guard(lock_);
  if (active_) return std::pair{active_->width, active_->height};
  // With no active mode, falls back to the size the guest last staged. These are raw 32-bit guest
  // values, so the bounds also keep the casts to int in range; after a reset both are 0 and the
  // result is empty.
  if (staging_.width >= 1 && staging_.width <= 16384 && staging_.height >= 1 &&
      staging_.height <= 16384)
    return std::pair{static_cast<int>(staging_.width), static_cast<int>(staging_.height)};
  return std::nullopt;
}

bool VDisplayPCI::isMapped() const {
  std::lock_guard guard(mapLock_);
  return mappedGPA_.has_value();
}


void VDisplayPCI::noteHostInput() {
  if (stats_) stats_->noteInput();
}

}  // namespace davoz
