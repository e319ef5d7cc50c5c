/*
 * Emulates a GICv3 interrupt controller for a set of vCPUs, with its distributor, redistributors
 * and CPU-interface system registers. Register accesses and input lines change per-interrupt
 * records, and from these the highest-priority deliverable interrupt is worked out afresh for a
 * vCPU. Methods ending in Locked expect mutex_ to be held, and the public methods that touch
 * changing state take it first. Methods that can alter what a vCPU sees report a CpuMask of the
 * vCPUs whose interrupt signal may have changed. Acknowledging makes an interrupt active, and
 * end-of-interrupt undoes that, at once or through a separate deactivation.
 */
#include "platform/hypervisor/Gic.h"

#include <bit>

namespace hypervisor {

namespace {

constexpr uint32_t kIIDR = 0x0100044B;
constexpr uint32_t kPIDR2 = 0x3B;  // ArchRev 3: GICv3
constexpr uint32_t kCtlrARE = 1u << 4;
constexpr uint32_t kCtlrDS = 1u << 6;
constexpr uint32_t kCtlrEnableGrp1 = 1u << 1;
// Bits a route keeps: Aff2..Aff0 in 23:0, the "any PE" flag in bit 31 and Aff3 in 39:32.
constexpr uint64_t kRouteMask = 0x000000FF80FFFFFFull;
constexpr uint64_t kRouteIRM = 1ull << 31;
// A written priority loses its low three bits, so 0xA5 is stored as 0xA0. That leaves 32 levels,
// which fit one 32-bit active-priority register with one bit per level.
constexpr uint64_t kPriorityMask = 0xF8;  // 5 priority bits
// Larger than the highest storable priority (0xF8), so with nothing active the running priority
// holds no interrupt back.
constexpr uint64_t kIdlePriority = 0xFF;
// ICC_CTLR_EL1: PRIbits (10:8) = 4, i.e. 5 bits of priority.
constexpr uint64_t kIccCtlrReadOnly = 4u << 8;
constexpr uint64_t kIccSre = 0x7;  // SRE, DFB, DIB

// CPU-interface register encodings (Op0 3, Op1 0).
constexpr uint16_t kPMR = 0xC230;
// Packed as Op0:Op1:CRn:CRm:Op2, so 0xC640 is CRn 12, CRm 8, Op2 0. The range tests further down
// rely on neighbouring registers having neighbouring values.
constexpr uint16_t kIAR0 = 0xC640, kEOIR0 = 0xC641, kHPPIR0 = 0xC642, kBPR0 = 0xC643;
constexpr uint16_t kAP0R0 = 0xC644, kAP1R0 = 0xC648, kAP1R3 = 0xC64B;
constexpr uint16_t kDIR = 0xC659, kRPR = 0xC65B;
constexpr uint16_t kSGI1R = 0xC65D, kASGI1R = 0xC65E, kSGI0R = 0xC65F;
constexpr uint16_t kIAR1 = 0xC660, kEOIR1 = 0xC661, kHPPIR1 = 0xC662, kBPR1 = 0xC663;
constexpr uint16_t kCTLR = 0xC664, kSRE = 0xC665, kIGRPEN0 = 0xC666, kIGRPEN1 = 0xC667;

// Drops MPIDR bits 31:24, which are not affinity, so that the result can be compared with a route:
// 0x80000001 becomes 1.
uint64_t affinityOf(uint64_t mpidr) { return (mpidr & 0xFFFFFF) | (mpidr & 0xFF00000000ull); }

// Cuts a narrow access out of a 64-bit register: of 0x1122334455667788, two bytes at offset 4 give
// 0x3344. Full-width reads skip the mask because shifting by 64 is undefined. The offset must be
// below 8.
uint64_t sliceOf(uint64_t value64, uint64_t offsetInRegister, unsigned size) {
  uint64_t v = value64 >> (8 * offsetInRegister);
  return size >= 8 ? v : v & ((1ull << (8 * size)) - 1);
}

// Appends integers in little-endian order whatever the host's byte order, matching what Reader
// expects.
class Writer {
 public:
  void u8(uint8_t v) { bytes.push_back(v); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> bytes;
};

// Bounds-checked counterpart of Writer. A read that would pass the end returns false and leaves
// both the position and the output as they were. It only borrows the bytes, so they must outlive
// it.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : bytes_(b) {}
  bool u8(uint8_t& v) {
    if (pos_ + 1 > bytes_.size()) return false;
    v = bytes_[pos_++];
    return true;
  }
  bool u32(uint32_t& v) {
    if (pos_ + 4 > bytes_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes_[pos_++]) << (8 * i);
    return true;
  }
  bool u64(uint64_t& v) {
    if (pos_ + 8 > bytes_.size()) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes_[pos_++]) << (8 * i);
    return true;
  }
  bool atEnd() const { return pos_ == bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

constexpr uint32_t kStateMagic = 0x33434947;  // "GIC3"
// restoreState accepts this number only, so a change to the order or width of the saved fields
// needs a new one.
constexpr uint32_t kStateVersion = 1;

}  // namespace

Gic::Gic(const Config& config) : config_(config) {
  for (auto& cpu : cpus_) {
    for (uint32_t i = 0; i < 16; ++i) cpu.priv[i].edge = true;  // SGIs are always edge
  }
}

// Starts the vCPU from a fresh record, so nothing of an earlier occupant of the slot survives.
// That also wipes the edge setting of the SGIs made by the constructor, hence the loop here. The
// index must lie within cpus_.
void Gic::addCpu(int cpu, uint64_t mpidr) {
  std::lock_guard lock(mutex_);
  ++generation_;
  cpus_[cpu] = Cpu{};
  for (uint32_t i = 0; i < 16; ++i) cpus_[cpu].priv[i].edge = true;
  cpus_[cpu].present = true;
  cpus_[cpu].mpidr = mpidr;
}

// Only the flag is cleared: routing, SGI delivery and saving skip the slot from now on, while its
// old contents stay until addCpu replaces them.
void Gic::removeCpu(int cpu) {
  std::lock_guard lock(mutex_);
  ++generation_;
  cpus_[cpu].present = false;
}

void Gic::setAffinity(int cpu, uint64_t mpidr) {
  std::lock_guard lock(mutex_);
  ++generation_;
  cpus_[cpu].mpidr = mpidr;
}

// Finds the record of an INTID: private ones are banked per vCPU, the rest shared. The distributor
// passes cpu -1, which yields nullptr for a private INTID, as does an INTID at or above the limit
// for any cpu.
Gic::Irq* Gic::irqLocked(int cpu, uint32_t intid) {
  if (intid < kSpiBase) return cpu >= 0 && cpu < kMaxCpus ? &cpus_[cpu].priv[intid] : nullptr;
  if (intid < kIntidLimit) return &spis_[intid];
  return nullptr;
}

CpuMask Gic::presentMaskLocked() const {
  CpuMask mask = 0;
  for (int i = 0; i < kMaxCpus; ++i)
    if (cpus_[i].present) mask |= CpuMask{1} << i;
  return mask;
}

int Gic::firstPresentLocked() const {
  for (int i = 0; i < kMaxCpus; ++i)
    if (cpus_[i].present) return i;
  return -1;
}

int Gic::lastPresentLocked() const {
  for (int i = kMaxCpus - 1; i >= 0; --i)
    if (cpus_[i].present) return i;
  return -1;
}

// Returns the vCPU a shared interrupt goes to, or -1 when no present vCPU has the routed affinity.
// The interrupt then keeps its state and can be delivered once the route or the set of vCPUs
// changes.
int Gic::targetCpuLocked(const Irq& spi) const {
  // "Any participating PE" is served by the first vCPU.
  if (spi.route & kRouteIRM) return firstPresentLocked();
  // Brings the route into the form affinityOf returns.
  const uint64_t want = spi.route & 0xFF00FFFFFFull;
  for (int i = 0; i < kMaxCpus; ++i)
    if (cpus_[i].present && affinityOf(cpus_[i].mpidr) == want) return i;
  return -1;
}

CpuMask Gic::spiTargetsLocked(uint32_t intid) const {
  int target = targetCpuLocked(spis_[intid]);
  return target < 0 ? 0 : CpuMask{1} << target;
}

// Picks the enabled, inactive, pending Group 1 interrupt with the lowest priority value. The
// comparison is strict and the scan ascends, so a tie goes to the lower INTID: of 33 and 40, both
// at 0xA0, 33 wins. The priority mask, running priority and the vCPU's own group enable are left
// to the callers.
std::optional<uint32_t> Gic::highestPendingLocked(int cpu) {
  if (!(ctlr_ & kCtlrEnableGrp1)) return std::nullopt;
  std::optional<uint32_t> best;
  uint8_t bestPriority = 0xFF;
  auto consider = [&](const Irq& irq, uint32_t intid) {
    if (!irq.enabled || !irq.group1 || irq.active || !pending(irq)) return;
    if (!best || irq.priority < bestPriority) {
      best = intid;
      bestPriority = irq.priority;
    }
  };
  for (uint32_t i = 0; i < kSpiBase; ++i) consider(cpus_[cpu].priv[i], i);
  for (uint32_t i = kSpiBase; i < kIntidLimit; ++i) {
    const Irq& spi = spis_[i];
    // Cheap tests first, since finding the target walks the vCPUs and this loop covers all shared
    // interrupts.
    if (!spi.enabled || !pending(spi)) continue;
    if (targetCpuLocked(spi) == cpu) consider(spi, i);
  }
  return best;
}

// Bit n of the active-priority registers stands for priority n << 3, and the lowest set bit is the
// most urgent. With bits 20 and 28 set the result is 0xA0. The zero case must be handled first,
// because countr_zero of 0 is 32 and would give 0x100.
uint64_t Gic::runningPriorityLocked(int cpu) const {
  const uint64_t active = cpus_[cpu].ap0r0 | cpus_[cpu].ap1r0;
  if ((active & 0xFFFFFFFF) == 0) return kIdlePriority;
  return static_cast<uint64_t>(std::countr_zero(static_cast<uint32_t>(active))) << 3;
}

// Both comparisons are strict. With a mask of 0xA0 an interrupt at 0xA0 is held back and one at
// 0x98 passes, and an interrupt never preempts another of equal priority.
bool Gic::signalledLocked(int cpu) {
  const Cpu& c = cpus_[cpu];
  if (!c.present || !(c.igrpen1 & 1)) return false;
  auto intid = highestPendingLocked(cpu);
  if (!intid) return false;
  const uint64_t priority = irqLocked(cpu, *intid)->priority;
  return priority < c.pmr && priority < runningPriorityLocked(cpu);
}

bool Gic::irqSignalled(int cpu) {
  std::lock_guard lock(mutex_);
  return irqSignalledLocked(cpu);
}

// The cached answer holds for as long as generation_ stands still. Code that changes anything
// signalledLocked depends on must therefore increment generation_ under the same lock, or a vCPU
// keeps getting the old answer.
bool Gic::irqSignalledLocked(int cpu) {
  // Answered from the cache while nothing changed: the run loop asks before every entry.
  if (cached_[cpu].generation != generation_) {
    cached_[cpu].generation = generation_;
    cached_[cpu].signalled = signalledLocked(cpu);
  }
  return cached_[cpu].signalled;
}

// Turns the pending interrupt into an active one and raises the running priority to its level:
// priority 0xA0 sets bit 20 of ap1r0. When nothing is signalled it returns the spurious INTID and
// changes no state. The second lookup always finds an interrupt, because signalledLocked has just
// found one under the same lock.
uint64_t Gic::acknowledgeLocked(int cpu) {
  if (!signalledLocked(cpu)) return kSpurious;
  const uint32_t intid = *highestPendingLocked(cpu);
  Irq* irq = irqLocked(cpu, intid);
  irq->latch = false;
  irq->active = true;
  cpus_[cpu].ap1r0 |= uint64_t{1} << (irq->priority >> 3);
  return intid;
}

// INTIDs from 1020 up are special values such as the spurious one, so ending them drops no
// priority. Otherwise the lowest set bit is cleared, as in 0x10100000 to 0x10000000, whatever
// INTID was written, so the guest has to end nested interrupts in reverse order.
void Gic::endOfInterruptLocked(int cpu, uint32_t intid) {
  if (intid >= 1020) return;
  Cpu& c = cpus_[cpu];
  // Priority drop: the highest active priority.
  if (c.ap1r0 & 0xFFFFFFFF) c.ap1r0 &= c.ap1r0 - 1;
  // With bit 1 of ICC_CTLR set, end-of-interrupt only drops the priority, and the interrupt stays
  // active until the guest writes ICC_DIR.
  if (!(c.ctlr & 2)) deactivateLocked(cpu, intid);
}

void Gic::deactivateLocked(int cpu, uint32_t intid) {
  if (Irq* irq = irqLocked(cpu, intid)) irq->active = false;
}

// Latches an SGI on the vCPUs the register value names and returns them. For example 0x05010002
// sends INTID 5 to the vCPU with Aff1 1 and Aff0 1. Each range selector step covers 16 Aff0
// values, so selector 1 with list bit 3 means Aff0 19. "All others" leaves out the sender, but a
// target list may include it.
CpuMask Gic::sendSgiLocked(int cpu, uint64_t value) {
  const uint32_t intid = (value >> 24) & 0xF;
  const bool allOthers = (value >> 40) & 1;
  const uint64_t targetList = value & 0xFFFF;
  const uint64_t aff1 = (value >> 16) & 0xFF, aff2 = (value >> 32) & 0xFF;
  const uint64_t aff3 = (value >> 48) & 0xFF, rangeSelector = (value >> 44) & 0xF;
  CpuMask targets = 0;
  for (int i = 0; i < kMaxCpus; ++i) {
    const Cpu& c = cpus_[i];
    if (!c.present) continue;
    bool hit;
    if (allOthers) {
      hit = i != cpu;
    } else {
      const uint64_t m = c.mpidr, aff0 = m & 0xFF;
      hit = ((m >> 8) & 0xFF) == aff1 && ((m >> 16) & 0xFF) == aff2 &&
            ((m >> 32) & 0xFF) == aff3 && aff0 / 16 == rangeSelector &&
            ((targetList >> (aff0 % 16)) & 1);
    }
    if (hit) {
      cpus_[i].priv[intid].latch = true;
      targets |= CpuMask{1} << i;
    }
  }
  return targets;
}

// ---- interrupt registers shared by the distributor and the SGI frames ----

std::optional<uint64_t> Gic::readInterruptRegsLocked(int cpu, uint32_t base, uint32_t limit,
                                                     uint64_t offset, unsigned size) {
  // Decodes one byte, so that accesses of different widths share the code. From 0x80 on, each
  // 0x80-byte block holds one bit per INTID: group, enable set and clear, pending set and clear,
  // active set and clear. Offset 0x104 is thus block 1 and starts at INTID 32.
  auto readByte = [&](uint64_t off) -> std::optional<uint8_t> {
    if (off >= 0x80 && off < 0x400) {
      const uint64_t block = (off - 0x80) / 0x80;
      const uint32_t first = static_cast<uint32_t>(((off - 0x80) % 0x80) * 8);
      uint8_t v = 0;
      for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t intid = first + i;
        // Interrupts outside the caller's range read as zero. This check also keeps irqLocked from
        // returning nullptr here.
        if (intid < base || intid >= limit) continue;
        const Irq& irq = *irqLocked(cpu, intid);
        bool bit = false;
        switch (block) {
          case 0: bit = irq.group1; break;
          case 1: case 2: bit = irq.enabled; break;
          case 3: case 4: bit = pending(irq); break;
          default: bit = irq.active; break;
        }
        v |= static_cast<uint8_t>(bit) << i;
      }
      return v;
    }
    if (off >= 0x400 && off < 0x800) {
      const uint32_t intid = static_cast<uint32_t>(off - 0x400);
      if (intid < base || intid >= limit) return uint8_t{0};
      return irqLocked(cpu, intid)->priority;
    }
    // Two bits per INTID, the upper one meaning edge-triggered: if only INTID 33 is edge among
    // 32..35, the byte at 0xC08 reads 0x08.
    if (off >= 0xC00 && off < 0xD00) {
      const uint32_t first = static_cast<uint32_t>((off - 0xC00) * 4);
      uint8_t v = 0;
      for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t intid = first + i;
        if (intid < base || intid >= limit) continue;
        if (irqLocked(cpu, intid)->edge) v |= static_cast<uint8_t>(2u << (2 * i));
      }
      return v;
    }
    return std::nullopt;
  };
  uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) {
    auto b = readByte(offset + i);
    if (!b) return std::nullopt;
    value |= static_cast<uint64_t>(*b) << (8 * i);
  }
  return value;
}

std::optional<CpuMask> Gic::writeInterruptRegsLocked(int cpu, uint32_t base, uint32_t limit,
                                                      uint64_t offset, unsigned size,
                                                      uint64_t value) {
  // In the set and clear blocks a zero bit does nothing, so a guest can change one interrupt
  // without reading the others. Writing 0x02 at 0x184 disables INTID 33 alone.
  auto writeByte = [&](uint64_t off, uint8_t v) -> bool {
    if (off >= 0x80 && off < 0x400) {
      const uint64_t block = (off - 0x80) / 0x80;
      const uint32_t first = static_cast<uint32_t>(((off - 0x80) % 0x80) * 8);
      for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t intid = first + i;
        if (intid < base || intid >= limit) continue;
        Irq& irq = *irqLocked(cpu, intid);
        const bool bit = (v >> i) & 1;
        switch (block) {
          case 0: irq.group1 = bit; break;
          case 1: if (bit) irq.enabled = true; break;
          case 2: if (bit) irq.enabled = false; break;
          case 3: if (bit) irq.latch = true; break;
          // Clears the latch only; the state of the input line belongs to the device and is not
          // touched.
          case 4: if (bit) irq.latch = false; break;
          case 5: if (bit) irq.active = true; break;
          default: if (bit) irq.active = false; break;
        }
      }
      return true;
    }
    if (off >= 0x400 && off < 0x800) {
      const uint32_t intid = static_cast<uint32_t>(off - 0x400);
      if (intid >= base && intid < limit)
        irqLocked(cpu, intid)->priority = static_cast<uint8_t>(v & kPriorityMask);
      return true;
    }
    if (off >= 0xC00 && off < 0xD00) {
      const uint32_t first = static_cast<uint32_t>((off - 0xC00) * 4);
      for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t intid = first + i;
        if (intid < base || intid >= limit || intid < 16) continue;  // SGIs stay edge
        irqLocked(cpu, intid)->edge = (v >> (2 * i + 1)) & 1;
      }
      return true;
    }
    return false;
  };
  for (unsigned i = 0; i < size; ++i) {
    if (!writeByte(offset + i, static_cast<uint8_t>(value >> (8 * i)))) return std::nullopt;
  }
  // A banked register concerns its own vCPU, while a shared one may hold interrupts routed to
  // different vCPUs, so all present ones are reported.
  return cpu >= 0 ? CpuMask{1} << cpu : presentMaskLocked();
}

// ---- distributor ----

uint64_t Gic::readDistributor(uint64_t offset, unsigned size) {
  std::lock_guard lock(mutex_);
  if (offset + size > kDistributorSize) return 0;
  if (offset < 0x10) {
    const uint64_t typer = (kIntidLimit / 32 - 1) | (9u << 19);
    // CTLR sits in the low word and TYPER in the high one. The ARE and DS bits are not stored, so
    // they are added here and always read as set.
    const uint64_t words = (ctlr_ | kCtlrARE | kCtlrDS) | typer << 32;
    const uint64_t high = kIIDR;  // IIDR at 8, TYPER2 at 0xC reads 0
    return offset < 8 ? sliceOf(words, offset, size) : sliceOf(high, offset - 8, size);
  }
  if (offset >= 0x6000 && offset < 0x6000 + 8 * kIntidLimit) {
    const uint32_t intid = static_cast<uint32_t>((offset - 0x6000) / 8);
    // Routes take 8 bytes per INTID, so 0x6100 belongs to INTID 32. Private interrupts have no
    // route and their slots read as zero.
    if (intid < kSpiBase) return 0;
    return sliceOf(spis_[intid].route, offset % 8, size);
  }
  if (offset == 0xFFE8) return kPIDR2;
  return readInterruptRegsLocked(-1, kSpiBase, kIntidLimit, offset, size).value_or(0);
}

CpuMask Gic::writeDistributor(uint64_t offset, unsigned size, uint64_t value) {
  std::lock_guard lock(mutex_);
  ++generation_;
  if (offset + size > kDistributorSize) return 0;
  if (offset == 0) {
    // Only the two group enable bits are kept; the fixed bits are supplied on reading.
    ctlr_ = static_cast<uint32_t>(value & 3);
    return presentMaskLocked();
  }
  if (offset >= 0x6000 && offset < 0x6000 + 8 * kIntidLimit) {
    const uint32_t intid = static_cast<uint32_t>((offset - 0x6000) / 8);
    if (intid < kSpiBase) return 0;
    const unsigned shift = 8 * (offset % 8);
    // Selects the written bytes so that the others survive. A 4-byte write at 0x6104 has shift 32
    // and replaces only the upper half, which holds Aff3.
    const uint64_t mask = (size >= 8 ? ~uint64_t{0} : ((uint64_t{1} << (8 * size)) - 1)) << shift;
    Irq& spi = spis_[intid];
    spi.route = ((spi.route & ~mask) | ((value << shift) & mask)) & kRouteMask;
    // The previous target may lose the interrupt and the new one gain it, so all present vCPUs are
    // reported.
    return presentMaskLocked();
  }
  return writeInterruptRegsLocked(-1, kSpiBase, kIntidLimit, offset, size, value).value_or(0);
}

// ---- redistributors ----

uint64_t Gic::readSgiFrameLocked(int cpu, uint64_t offset, unsigned size) {
  return readInterruptRegsLocked(cpu, 0, kSpiBase, offset, size).value_or(0);
}

CpuMask Gic::writeSgiFrameLocked(int cpu, uint64_t offset, unsigned size, uint64_t value) {
  return writeInterruptRegsLocked(cpu, 0, kSpiBase, offset, size, value).value_or(0);
}

uint64_t Gic::readRedistributor(uint64_t offset, unsigned size) {
  std::lock_guard lock(mutex_);
  const uint64_t index = offset / kRedistributorSize;
  const uint64_t in = offset % kRedistributorSize;
  // The frames lie one after another in vCPU index order, and those of an absent vCPU read as
  // zero.
  if (index >= kMaxCpus || !cpus_[index].present || in + size > kRedistributorSize) return 0;
  const int cpu = static_cast<int>(index);
  if (in >= 0x10000) return readSgiFrameLocked(cpu, in - 0x10000, size);
  if (in < 0x20) {
    const Cpu& c = cpus_[cpu];
    // The Last bit ends a guest's walk over the redistributors, so it has to be on the highest
    // present index.
    const uint64_t last = cpu == lastPresentLocked() ? 1u << 4 : 0;
    // Affinity value (63:32) is Aff3.Aff2.Aff1.Aff0 of the vCPU's MPIDR.
    const uint64_t aff = ((c.mpidr & 0xFFFFFF) | ((c.mpidr >> 8) & 0xFF000000)) << 32;
    const uint64_t typerValue = aff | static_cast<uint64_t>(cpu) << 8 | last;
    if (in < 8) return sliceOf(uint64_t{kIIDR} << 32, in, size);  // CTLR reads 0
    if (in < 0x10) return sliceOf(typerValue, in - 8, size);
    if (in < 0x14) return 0;                                       // STATUSR
    if (in < 0x18) return sliceOf(c.waker, in - 0x14, size);
    return 0;
  }
  if (in == 0xFFE8) return kPIDR2;
  return 0;
}

CpuMask Gic::writeRedistributor(uint64_t offset, unsigned size, uint64_t value) {
  std::lock_guard lock(mutex_);
  ++generation_;
  const uint64_t index = offset / kRedistributorSize;
  const uint64_t in = offset % kRedistributorSize;
  if (index >= kMaxCpus || !cpus_[index].present || in + size > kRedistributorSize) return 0;
  const int cpu = static_cast<int>(index);
  if (in >= 0x10000) return writeSgiFrameLocked(cpu, in - 0x10000, size, value);
  if (in == 0x14) {
    // ChildrenAsleep follows ProcessorSleep at once.
    const uint32_t sleep = value & 2;
    // Writing 2 reads back as 6 and writing 0 as 0, so a guest polling for ChildrenAsleep to
    // follow its request sees it on the first read.
    cpus_[cpu].waker = sleep ? 0x6 : 0;
  }
  return 0;
}

// ---- CPU interface ----

bool Gic::isCpuInterfaceRegister(uint16_t enc) {
  return enc == kPMR || (enc >= kIAR0 && enc <= kAP1R3) || enc == kDIR || enc == kRPR ||
         (enc >= kSGI1R && enc <= kSGI0R) || (enc >= kIAR1 && enc <= kIGRPEN1);
}

// Guest view of the CPU interface, where reading can have side effects, unlike getCpuRegister.
// False with the outputs untouched means that the encoding does not belong to the interface.
bool Gic::guestReadCpuRegister(int cpu, uint16_t enc, uint64_t* value, CpuMask* changed) {
  if (!isCpuInterfaceRegister(enc)) return false;
  std::lock_guard lock(mutex_);
  ++generation_;
  Cpu& c = cpus_[cpu];
  *changed = 0;
  switch (enc) {
    case kIAR1:
      *value = acknowledgeLocked(cpu);
      *changed = CpuMask{1} << cpu;
      return true;
    // Shows the candidate without acknowledging it, and without regard to the priority mask or
    // running priority, so it may name an interrupt that is not signalled.
    case kHPPIR1: {
      auto intid = (c.igrpen1 & 1) ? highestPendingLocked(cpu) : std::nullopt;
      *value = intid.value_or(kSpurious);
      return true;
    }
    case kIAR0:
    case kHPPIR0:
      *value = kSpurious;  // Group 0 is never signalled
      return true;
    case kRPR:
      *value = runningPriorityLocked(cpu);
      return true;
    case kEOIR0: case kEOIR1: case kDIR: case kSGI1R: case kASGI1R: case kSGI0R:
      *value = 0;
      return true;
    default:
      break;
  }
  // 32 priority levels need only the first register of each active-priority group; the others read
  // as zero and ignore writes.
  if (enc >= kAP0R0 && enc <= kAP1R3 && enc != kAP0R0 && enc != kAP1R0) {
    *value = 0;
    return true;
  }
  return getCpuRegisterLocked(cpu, enc, value) == HV_SUCCESS;
}

bool Gic::guestWriteCpuRegister(int cpu, uint16_t enc, uint64_t value, CpuMask* changed) {
  if (!isCpuInterfaceRegister(enc)) return false;
  std::lock_guard lock(mutex_);
  ++generation_;
  *changed = CpuMask{1} << cpu;
  switch (enc) {
    case kEOIR1:
      endOfInterruptLocked(cpu, static_cast<uint32_t>(value & 0xFFFFFF));
      return true;
    case kDIR:
      deactivateLocked(cpu, static_cast<uint32_t>(value & 0xFFFFFF));
      return true;
    // The affected vCPUs are the SGI's targets, which replace the default of the writing vCPU.
    case kSGI1R: case kASGI1R: case kSGI0R:
      *changed = sendSgiLocked(cpu, value);
      return true;
    case kIAR0: case kIAR1: case kHPPIR0: case kHPPIR1: case kRPR: case kEOIR0:
      *changed = 0;
      return true;
    default:
      break;
  }
  if (enc >= kAP0R0 && enc <= kAP1R3 && enc != kAP0R0 && enc != kAP1R0) return true;
  setCpuRegisterLocked(cpu, enc, value);
  return true;
}

// Plain state access for the host: the acknowledge, end-of-interrupt and SGI registers give
// HV_BAD_ARGUMENT here, so reading cannot change the state of an interrupt.
hv_return_t Gic::getCpuRegister(int cpu, uint16_t enc, uint64_t* value) {
  std::lock_guard lock(mutex_);
  return getCpuRegisterLocked(cpu, enc, value);
}

hv_return_t Gic::setCpuRegister(int cpu, uint16_t enc, uint64_t value, CpuMask* changed) {
  std::lock_guard lock(mutex_);
  ++generation_;
  const hv_return_t r = setCpuRegisterLocked(cpu, enc, value);
  *changed = r == HV_SUCCESS ? CpuMask{1} << cpu : 0;
  return r;
}

hv_return_t Gic::getCpuRegisterLocked(int cpu, uint16_t enc, uint64_t* value) {
  const Cpu& c = cpus_[cpu];
  switch (enc) {
    case kPMR: *value = c.pmr; return HV_SUCCESS;
    case kBPR0: *value = c.bpr0; return HV_SUCCESS;
    case kBPR1: *value = c.bpr1; return HV_SUCCESS;
    case kCTLR: *value = c.ctlr | kIccCtlrReadOnly; return HV_SUCCESS;
    case kSRE: *value = kIccSre; return HV_SUCCESS;
    case kIGRPEN0: *value = c.igrpen0; return HV_SUCCESS;
    case kIGRPEN1: *value = c.igrpen1; return HV_SUCCESS;
    case kAP0R0: *value = c.ap0r0; return HV_SUCCESS;
    case kAP1R0: *value = c.ap1r0; return HV_SUCCESS;
    case kRPR: *value = runningPriorityLocked(cpu); return HV_SUCCESS;
    default: return HV_BAD_ARGUMENT;
  }
}

hv_return_t Gic::setCpuRegisterLocked(int cpu, uint16_t enc, uint64_t value) {
  Cpu& c = cpus_[cpu];
  switch (enc) {
    // The low bits are dropped here too: 0xFF is stored as 0xF8, and since the comparison is
    // strict, an interrupt at 0xF8 stays masked.
    case kPMR: c.pmr = value & kPriorityMask; return HV_SUCCESS;
    case kBPR0: c.bpr0 = value & 7; return HV_SUCCESS;
    case kBPR1: c.bpr1 = value & 7; return HV_SUCCESS;
    case kCTLR: c.ctlr = value & 3; return HV_SUCCESS;
    case kSRE: return HV_SUCCESS;  // system-register interface only
    case kIGRPEN0: c.igrpen0 = value & 1; return HV_SUCCESS;
    case kIGRPEN1: c.igrpen1 = value & 1; return HV_SUCCESS;
    case kAP0R0: c.ap0r0 = value & 0xFFFFFFFF; return HV_SUCCESS;
    case kAP1R0: c.ap1r0 = value & 0xFFFFFFFF; return HV_SUCCESS;
    default: return HV_BAD_ARGUMENT;
  }
}

// ---- inputs ----

hv_return_t Gic::setSpi(uint32_t intid, bool level, CpuMask* changed) {
  *changed = 0;
  if (intid < kSpiBase || intid >= kIntidLimit) return HV_BAD_ARGUMENT;
  std::lock_guard lock(mutex_);
  ++generation_;
  Irq& spi = spis_[intid];
  // An edge interrupt latches on a low-to-high change only, so repeating a high level does not
  // raise it again.
  if (spi.edge && level && !spi.line) spi.latch = true;
  spi.line = level;
  *changed = spiTargetsLocked(intid);
  return HV_SUCCESS;
}

hv_return_t Gic::sendMsi(hv_ipa_t address, uint32_t intid, CpuMask* changed) {
  *changed = 0;
  if (!config_.msiBase) return HV_UNSUPPORTED;
  if (address != *config_.msiBase + HV_GIC_REG_GICM_SET_SPI_NSR) return HV_BAD_ARGUMENT;
  // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow of base
  // plus count. With base 64 and count 32, INTIDs 64 to 95 are accepted.
  if (intid < config_.msiIntidBase || intid - config_.msiIntidBase >= config_.msiIntidCount)
    return HV_BAD_ARGUMENT;
  std::lock_guard lock(mutex_);
  ++generation_;
  // A message has no line to follow, so it sets the latch directly.
  spis_[intid].latch = true;
  *changed = spiTargetsLocked(intid);
  return HV_SUCCESS;
}

// First INTID from bit 16 up, count in the low 10 bits: base 64 and count 32 give 0x00400020.
uint64_t Gic::msiTyper() const {
  return static_cast<uint64_t>(config_.msiIntidBase) << 16 | (config_.msiIntidCount & 0x3FF);
}

CpuMask Gic::setPrivateLine(int cpu, uint32_t intid, bool level) {
  std::lock_guard lock(mutex_);
  return setPrivateLineLocked(cpu, intid, level) ? CpuMask{1} << cpu : 0;
}

// Updates the line and asks for the signal under one lock, so the generation handed back is
// exactly the one the answer was computed for.
bool Gic::setPrivateLineAndSignalled(int cpu, uint32_t intid, bool level,
                                     uint64_t* generation) {
  std::lock_guard lock(mutex_);
  setPrivateLineLocked(cpu, intid, level);
  *generation = generation_.load();
  return irqSignalledLocked(cpu);
}

// Increments generation_ only on a real change, so setting an unchanged line again leaves the
// cached answers valid. The INTID indexes the private array directly and must be below kSpiBase.
bool Gic::setPrivateLineLocked(int cpu, uint32_t intid, bool level) {
  Irq& irq = cpus_[cpu].priv[intid];
  if (irq.line == level) return false;  // a level held again changes nothing
  ++generation_;
  if (irq.edge && level) irq.latch = true;
  irq.line = level;
  return true;
}

// ---- state ----

namespace {

// Bit order of the saved flags, which restoreState unpacks in the same order: Group 1, enabled and
// edge together give 0x23.
uint8_t packFlags(bool group1, bool enabled, bool latch, bool line, bool active, bool edge) {
  return static_cast<uint8_t>(group1 | enabled << 1 | latch << 2 | line << 3 | active << 4 |
                              edge << 5);
}

}  // namespace

std::vector<uint8_t> Gic::saveState() {
  std::lock_guard lock(mutex_);
  Writer w;
  w.u32(kStateMagic);
  w.u32(kStateVersion);
  w.u32(kIntidLimit);
  // Saved so that restoring can insist on the same set of vCPUs; their affinities are not saved.
  w.u64(presentMaskLocked());
  w.u32(ctlr_);
  auto irq = [&](const Irq& i) {
    w.u8(packFlags(i.group1, i.enabled, i.latch, i.line, i.active, i.edge));
    w.u8(i.priority);
    w.u64(i.route);
  };
  for (uint32_t i = kSpiBase; i < kIntidLimit; ++i) irq(spis_[i]);
  for (const Cpu& c : cpus_) {
    if (!c.present) continue;
    for (const Irq& i : c.priv) irq(i);
    w.u32(c.waker);
    for (uint64_t v : {c.pmr, c.bpr0, c.bpr1, c.ctlr, c.igrpen0, c.igrpen1, c.ap0r0, c.ap1r0})
      w.u64(v);
  }
  // A member of a local object is not moved implicitly on return, so without std::move the buffer
  // would be copied.
  return std::move(w.bytes);
}

bool Gic::restoreState(std::span<const uint8_t> bytes, CpuMask* changed) {
  std::lock_guard lock(mutex_);
  ++generation_;
  *changed = 0;
  Reader r(bytes);
  uint32_t magic = 0, version = 0, limit = 0, ctlr = 0;
  uint64_t present = 0;
  if (!r.u32(magic) || !r.u32(version) || !r.u32(limit) || !r.u64(present) || !r.u32(ctlr))
    return false;
  if (magic != kStateMagic || version != kStateVersion || limit != kIntidLimit ||
      present != presentMaskLocked())
    return false;
  auto irq = [&](Irq& i, bool sgi) {
    uint8_t flags = 0, priority = 0;
    uint64_t route = 0;
    // Only six flag bits are defined, so a higher one marks the data as invalid.
    if (!r.u8(flags) || !r.u8(priority) || !r.u64(route) || flags > 0x3F) return false;
    i.group1 = flags & 1;
    i.enabled = flags >> 1 & 1;
    i.latch = flags >> 2 & 1;
    i.line = flags >> 3 & 1;
    i.active = flags >> 4 & 1;
    // SGIs stay edge-triggered whatever the saved flag says.
    i.edge = sgi || (flags >> 5 & 1);
    i.priority = priority & kPriorityMask;
    i.route = route & kRouteMask;
    return true;
  };
  // Parsing fills copies, so a failure halfway leaves the running state untouched. The copies also
  // carry over presence and affinity, which the loops below do not set.
  auto spis = spis_;
  auto cpus = cpus_;
  for (uint32_t i = kSpiBase; i < kIntidLimit; ++i)
    if (!irq(spis[i], false)) return false;
  for (Cpu& c : cpus) {
    if (!c.present) continue;
    for (uint32_t i = 0; i < kSpiBase; ++i)
      if (!irq(c.priv[i], i < 16)) return false;
    uint32_t waker = 0;
    if (!r.u32(waker)) return false;
    c.waker = waker & 0x6;
    uint64_t* fields[] = {&c.pmr, &c.bpr0, &c.bpr1, &c.ctlr, &c.igrpen0, &c.igrpen1,
                          &c.ap0r0, &c.ap1r0};
    for (uint64_t* f : fields)
      if (!r.u64(*f)) return false;
    // The same limits the register setters apply, so restored data cannot bring in values that a
    // register write could not.
    c.pmr &= kPriorityMask;
    c.bpr0 &= 7;
    c.bpr1 &= 7;
    c.ctlr &= 3;
    c.igrpen0 &= 1;
    c.igrpen1 &= 1;
    c.ap0r0 &= 0xFFFFFFFF;
    c.ap1r0 &= 0xFFFFFFFF;
  }
  // Leftover bytes mean that the layout did not match, so they are refused before anything is
  // committed.
  if (!r.atEnd()) return false;
  ctlr_ = ctlr & 3;
  spis_ = spis;
  cpus_ = cpus;
  *changed = presentMaskLocked();
  return true;
}

}  // namespace hypervisor
