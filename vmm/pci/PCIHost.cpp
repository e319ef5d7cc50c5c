/*
 * Emulates a single-bus PCI host. Configuration accesses pick a function by devfn and work on its
 * PCIConfig under the host lock, whereas BAR accesses are resolved under that lock but handled by
 * the function after it is released. A change of decoding drops the cached route list and advances
 * a generation counter, and the list is rebuilt when lookup or barRoutes next needs it. Device
 * interrupt levels enter through setLine and leave through the shared SPIs once PCIConfig has
 * applied its gating. Snapshot save and restore walk the functions in devfn order and must agree
 * field by field.
 */
#include "vmm/pci/PCIHost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Clock.h"
#include "base/Log.h"
#include "vmm/machine/ExitStats.h"
#include "vmm/machine/HVError.h"
#include "vmm/machine/NetworkLinkControl.h"

namespace davoz {

namespace {

// The bridge function at devfn 0.
class HostBridge final : public PCIFunction {
 public:
  uint16_t vendorID() const override { return 0x1B36; }
  uint16_t deviceID() const override { return 0x0008; }
  uint32_t classCode() const override { return 0x060000; }
  uint32_t subsystem() const override { return 0; }
  uint8_t interruptPin() const override { return 0; }
  // With every size zero, buildRoutesLocked makes no route to the bridge.
  PCIBars barSizes() const override { return {}; }
  uint64_t barRead(int, uint64_t, int) override { return 0; }
  void barWrite(int, uint64_t, int, uint64_t) override {}
};

// The dynamic type's class name without namespaces.
template <class T>
std::string typeNameOf(const T& object) {
  return ExitStats::typeName(typeid(object));
}

// Written by snapshotSave and compared by snapshotRestore, so changing a kind string makes
// existing snapshots fail with a mismatch.
std::string kindOf(const PCIFunction& fn) {
  if (auto* s = dynamic_cast<const Snapshotable*>(&fn)) return s->snapshotKind();
  return "bridge";
}

// Without statistics the clock is not read at all. Otherwise the access is recorded under a key
// with the BAR number above bit 31, so offset 0x10 in BAR 2 becomes 0x2'0000'0010 and does not
// merge with the same offset in another BAR.
uint64_t readBAR(PCIFunction& fn, int bar, uint64_t offset, int size, ExitStats* stats) {
  if (!stats) return fn.barRead(bar, offset, size);
  uint64_t start = base::hostTicks();
  uint64_t v = fn.barRead(bar, offset, size);
  PCIFunction* f = &fn;
  stats->recordMMIO(
      f, [f] { return ExitStats::pciLabel(*f); }, offset | static_cast<uint64_t>(bar) << 32, false,
      base::hostTicks() - start);
  return v;
}

void writeBAR(PCIFunction& fn, int bar, uint64_t offset, int size, uint64_t value, ExitStats* stats) {
  if (!stats) {
    fn.barWrite(bar, offset, size, value);
    return;
  }
  uint64_t start = base::hostTicks();
  fn.barWrite(bar, offset, size, value);
  PCIFunction* f = &fn;
  stats->recordMMIO(
      f, [f] { return ExitStats::pciLabel(*f); }, offset | static_cast<uint64_t>(bar) << 32, true,
      base::hostTicks() - start);
}

// One decoding BAR as the machine's route table sees it: an access goes straight to the
// function. It keeps the function alive for as long as a vCPU's table holds the route.
class BARRoute final : public MMIODevice {
 public:
  BARRoute(std::shared_ptr<PCIFunction> function, int bar, uint64_t base, uint64_t size, ExitStats* stats)
      : function_(std::move(function)), bar_(bar), base_(base), size_(size), stats_(stats) {}
  uint64_t base() const override { return base_; }
  uint64_t size() const override { return size_; }
  uint64_t read(uint64_t offset, int size) override { return readBAR(*function_, bar_, offset, size, stats_); }
  void write(uint64_t offset, int size, uint64_t value) override {
    writeBAR(*function_, bar_, offset, size, value, stats_);
  }

 private:
  const std::shared_ptr<PCIFunction> function_;
  const int bar_;
  const uint64_t base_, size_;
  ExitStats* const stats_;
};

}  // namespace

// The bridge is stored directly because add() refuses slot 0. intxSPIs_ is built from options_, so
// options_ has to stay declared before it in the class.
PCIHost::PCIHost(Options options)
    : options_(options), intxSPIs_(std::make_shared<SharedINTx>(firstSPI, options_.intx)) { functions_[0] = std::make_shared<PCIConfig>(std::make_shared<HostBridge>()); }

// Rotates the pins over four SPIs so that neighbouring slots do not share one. Slot 1 pin 1 gives
// firstSPI + 1, and slot 3 pin 2 gives (3 + 2 - 1) % 4 = 0, which is firstSPI. The check keeps the
// remainder from going negative.
uint32_t PCIHost::irq(int slot, int pin) {
  if (slot + pin < 1) pciProgrammingError("INTx pin out of range");
  return firstSPI + static_cast<uint32_t>((slot + pin - 1) % 4);
}

// Rounds the end of RAM up to a 4 GiB boundary and places the window there, or at mmio64Base when
// RAM ends lower. A RAM end of 0x1'4000'0000 rounds to 0x2'0000'0000. There is no window once the
// rounded value reaches mmio64End.
std::optional<PCIHost::Window> PCIHost::mmio64Window(uint64_t ramEnd) {
  // Keeps the addition below from wrapping past 64 bits.
  if (ramEnd >= 0xFFFF'FFFF'0000'0000ull) pciProgrammingError("RAM end out of range");
  uint64_t raised = ramEnd + 0xFFFF'FFFFull;
  uint64_t r = raised & ~0xFFFF'FFFFull;
  if (raised < mmio64Base) return Window{mmio64Base, mmio64Base};
  if (r < mmio64End) return Window{r, mmio64End - r};
  return std::nullopt;
}

// Registers the function as function 0 of its slot, so slot 3 becomes devfn 24, and returns the
// SPI number of the slot's INTA. A function already in that slot is replaced.
uint32_t PCIHost::add(std::shared_ptr<PCIFunction> function, int slot) {
  if (slot < 1 || slot > 31) pciProgrammingError("PCI slot out of range");
  // Built before the lock is taken, since the constructor calls into the function for its BAR
  // sizes and capabilities.
  auto config = std::make_shared<PCIConfig>(std::move(function));
  // This is the output side, from evaluateINTx to the shared SPIs; the device's own line comes
  // from intxLine() and ends in setLine.
  config->intxLine = IRQLine(intxSPIs_, static_cast<uint32_t>(slot));
  {
    std::lock_guard guard(lock_);
    functions_[slot * 8] = std::move(config);
    routesChangedLocked();
  }
  return irq(slot, 1);
}

IRQLine PCIHost::intxLine(int slot) {
  // weak_from_this yields an empty pointer unless a shared_ptr already owns the host, so lines
  // must not be requested from its constructor.
  return IRQLine(weak_from_this(), static_cast<uint32_t>(slot));
}

// Records the device's raw level and lets evaluateINTx decide whether it reaches the SPI. It takes
// the host lock, so it must not be called from a hook that runs under that lock. Levels for an
// empty or invalid slot are ignored.
void PCIHost::setLine(uint32_t slot, bool level) {
  if (slot < 1 || slot > 31) return;
  std::lock_guard guard(lock_);
  auto it = functions_.find(static_cast<int>(slot) * 8);
  if (it == functions_.end()) return;
  it->second->intxRaw = level;
  it->second->evaluateINTx();
}

// The offset carries the bus from bit 20 up, devfn in bits 12-19 and the register in bits 0-11. A
// 2-byte read at 0x18002 reaches devfn 0x18 (slot 3), fetches dword 0x00 and shifts it right by
// 16, which yields the device ID.
uint64_t PCIHost::read(uint64_t o, int size) {
  uint64_t bus = o >> 20;
  int devfn = static_cast<int>((o >> 12) & 0xFF);
  int r = static_cast<int>(o & 0xFFF);
  // Size 8 is handled apart because shifting a 64-bit value by 64 is undefined. The mask doubles
  // as the all-ones answer that tells a guest no function is present.
  uint64_t mask = size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
  std::lock_guard guard(lock_);
  auto it = functions_.find(devfn);
  if (options_.trace || bus != 0) {
    // devfn alone cannot tell buses apart, so without this return the functions of bus 0 would
    // also appear on the higher buses.
    if (bus != 0) return mask;
    if (devfn != 0) {
      base::logInfo(base::LogTag::none, "pci R dev=" + std::to_string(o >> 15) +
                                            " reg=" + hex(static_cast<uint64_t>(r)) +
                                            " present=" + (it != functions_.end() ? "true" : "false"));
    }
  }
  if (it == functions_.end()) return mask;
  PCIConfig& config = *it->second;
  if (r > 255) {
    config.fn->configSpaceAccessed(r, size, 0, false);
    // Extended configuration space is not modelled and reads as zero, though the function still
    // hears of the access.
    return 0;
  }
  uint32_t d = config.read(static_cast<int>(o & 0xFFC));
  uint64_t v = (static_cast<uint64_t>(d) >> (8 * (o & 3))) & mask;
  config.fn->configSpaceAccessed(r, size, v, false);
  return v;
}

void PCIHost::write(uint64_t o, int size, uint64_t value) {
  uint64_t bus = o >> 20;
  int devfn = static_cast<int>((o >> 12) & 0xFF);
  int r = static_cast<int>(o & 0xFFF);
  if (bus != 0) return;
  if (options_.trace) {
    base::logInfo(base::LogTag::none, "pci W dev=" + std::to_string(o >> 15) +
                                          " reg=" + hex(static_cast<uint64_t>(r)) +
                                          " sz=" + std::to_string(size) + " v=" + hex(value));
  }
  std::lock_guard guard(lock_);
  auto it = functions_.find(devfn);
  if (it == functions_.end()) return;
  PCIConfig& config = *it->second;
  int dword = static_cast<int>(o & 0xFFC);
  // The routes follow the memory-space bit and the BARs only: a driver flipping another command
  // bit (INTx disable) leaves every vCPU's route table as it is.
  const bool decodeRegister = dword == 0x04 || (dword >= 0x10 && dword <= 0x27);
  const bool wasDecoding = config.memoryEnabled();
  // Copied before the write so that storing an identical value does not throw the routes away.
  const PCIBars barsBefore = config.bars;
  if (options_.traceMisses && r <= 63) {
    base::logInfo(base::LogTag::pci, "cfg W dev=" + std::to_string(devfn / 8) + " reg=0x" +
                                         hex(static_cast<uint64_t>(r)) + " sz=" + std::to_string(size) +
                                         " v=0x" + hex(value));
  }
  // Runs before any state changes, and also for writes that the next line drops.
  config.fn->configSpaceAccessed(r, size, value, true);
  if (r > 255 || size > 4) return;
  unsigned shift = 8 * (o & 3);
  // Narrow writes are merged into the current dword. Writing the byte 0x04 at register 0x05 gives
  // shift 8 and wmask 0xFF00, which sets INTx disable (0x0400) and keeps the low command byte.
  // Read-only bits picked up from the old value are filtered out again by PCIConfig::write.
  uint64_t wmask = size == 4 ? 0xFFFF'FFFFull : ((1ull << (8 * size)) - 1) << shift;
  uint64_t old = config.read(dword);
  uint64_t merged = (old & ~wmask) | ((value << shift) & wmask);
  config.write(dword, static_cast<uint32_t>(merged));
  if (decodeRegister && (config.memoryEnabled() != wasDecoding || config.bars != barsBefore)) {
    routesChangedLocked();
  }
}

// The change itself is made under the same lock hold, so a table rebuilt for the new generation
// waits for it in barRoutes().
void PCIHost::routesChangedLocked() {
  // Dropping the list forces a rebuild on next use, and the counter marks handler lists already
  // handed out by barRoutes as stale.
  routes_.reset();
  routeGeneration_->fetch_add(1, std::memory_order_release);
}

void PCIHost::buildRoutesLocked() {
  std::vector<Route> routes;
  // Routes come out in devfn and then BAR order, so where two BARs overlap, lookup picks the
  // earlier one.
  for (auto& [devfn, config] : functions_) {
    if (!config->memoryEnabled()) continue;
    PCIBars sizes = config->fn->barSizes();
    for (int i = 0; i < 6; ++i) {
      uint64_t base = config->bars[i] & ~0xFull;
      // The high half is joined before the zero test, so a BAR with low half 0 and high half 0x80
      // decodes at 0x80'0000'0000 instead of counting as unprogrammed.
      if (config->bar64.count(i) && i < 5) base |= static_cast<uint64_t>(config->bars[i + 1]) << 32;
      uint64_t size = sizes[i];
      // The high half of a 64-bit BAR is skipped here as well, because PCIConfig's constructor
      // insists that its size is 0.
      if (size != 0 && base != 0) {
        routes.push_back({base, base + size, config, i,
                          std::make_shared<BARRoute>(config->fn, i, base, size, options_.exitStats)});
      }
    }
  }
  routes_ = std::move(routes);
}

// Finds the BAR containing the address and returns the offset within it. The end is exclusive, and
// just the first byte of an access is tested. The lock is gone by the time the caller uses the
// result, so the handler may call setLine.
std::optional<PCIHost::Hit> PCIHost::lookup(uint64_t address) {
  std::lock_guard guard(lock_);
  if (!routes_) buildRoutesLocked();
  for (auto& route : *routes_) {
    if (address >= route.start && address < route.end) {
      return Hit{route.config->fn, route.bar, address - route.start};
    }
  }
  return std::nullopt;
}

// Returns shared handlers in a fresh vector, so the caller can go on using them after routes_ is
// reset.
std::vector<std::shared_ptr<MMIODevice>> PCIHost::barRoutes() {
  std::lock_guard guard(lock_);
  if (!routes_) buildRoutesLocked();
  std::vector<std::shared_ptr<MMIODevice>> handlers;
  handlers.reserve(routes_->size());
  for (auto& route : *routes_) handlers.push_back(route.handler);
  return handlers;
}

// Takes a copy under the lock so that callers can run device code without holding it. The shared
// pointers keep each configuration alive even if its slot is replaced meanwhile.
std::vector<std::pair<int, std::shared_ptr<PCIConfig>>> PCIHost::sortedFunctions() const {
  std::lock_guard guard(lock_);
  return {functions_.begin(), functions_.end()};  // std::map keeps devfn order
}

std::string PCIHost::describeFunctions() const {
  std::lock_guard guard(lock_);
  std::string out;
  for (auto& [devfn, config] : functions_) {
    if (!out.empty()) out += " | ";
    out += PCIMemoryWindow::describeFunction(devfn, *config);
  }
  return out;
}

std::vector<std::shared_ptr<NetworkLinkControl>> PCIHost::networkLinks() const {
  std::vector<std::shared_ptr<NetworkLinkControl>> links;
  for (auto& [devfn, config] : sortedFunctions()) {
    // A function that is itself a link is added once and not asked for carried links too.
    if (auto link = std::dynamic_pointer_cast<NetworkLinkControl>(config->fn)) {
      links.push_back(std::move(link));
    } else if (auto* carrier = dynamic_cast<const NetworkLinkCarrier*>(config->fn.get())) {
      // A transport function carrying a card.
      for (auto& carried : carrier->networkLinks()) links.push_back(std::move(carried));
    }
  }
  return links;
}

// Builds a string such as "0:HostBridge/3:kind" from slot numbers and kinds. Functions without
// snapshot support contribute their type name, not the "bridge" that kindOf would give.
std::string PCIHost::snapshotTopology() const {
  std::string out;
  for (auto& [devfn, config] : sortedFunctions()) {
    if (!out.empty()) out += "/";
    auto* s = dynamic_cast<const Snapshotable*>(config->fn.get());
    out += std::to_string(devfn / 8) + ":" + (s ? s->snapshotKind() : config->fn->typeName());
  }
  return out;
}

// Collects the reasons from all slots and joins them with "; ", so that one attempt reports every
// blocked device. No value means nothing objects.
std::optional<std::string> PCIHost::snapshotBlocker() const {
  std::vector<std::string> texts;
  for (auto& [devfn, config] : sortedFunctions()) {
    // The bridge does not implement Snapshotable and would otherwise block every snapshot.
    if (devfn == 0) continue;
    std::string where = " (slot " + std::to_string(devfn / 8) + ")";
    size_t before = texts.size();
    if (auto* s = dynamic_cast<const Snapshotable*>(config->fn.get())) {
      if (auto t = s->snapshotBlocker()) texts.push_back(*t + where);
    } else if (auto* b = dynamic_cast<const SuspendBlocking*>(config->fn.get())) {
      texts.push_back(b->suspendBlockingReason() + where);
    } else {
      texts.push_back("PCI aygıtı askıya almayı desteklemiyor: " + config->fn->typeName() + where);
    }
    // Capabilities are examined only when the device itself raised no objection.
    if (texts.size() != before) continue;
    for (auto& placed : config->caps) {
      PCICapability& cap = *placed.capability;
      if (!dynamic_cast<SnapshotableCapability*>(&cap)) {
        texts.push_back("PCI yeteneği desteklenmiyor: " + typeNameOf(cap) + where);
      }
    }
  }
  if (texts.empty()) return std::nullopt;
  std::string out;
  for (auto& t : texts) out += (out.empty() ? "" : "; ") + t;
  return out;
}

void PCIHost::snapshotQuiesce() {
  for (auto& [devfn, config] : sortedFunctions()) {
    // Called without the host lock, so a device can still change its interrupt line while it
    // quiesces.
    if (auto* s = dynamic_cast<Snapshotable*>(config->fn.get())) s->snapshotQuiesce();
  }
}

void PCIHost::snapshotResumed() {
  for (auto& [devfn, config] : sortedFunctions()) {
    if (auto* s = dynamic_cast<Snapshotable*>(config->fn.get())) s->snapshotResumed();
  }
}

// The order of the writes is the format: any field added or moved here needs the same change in
// snapshotRestore. The host lock covers just the header registers and is released before
// capabilities and devices are called.
void PCIHost::snapshotSave(StateWriter& w) {
  auto list = sortedFunctions();
  w.u32(static_cast<uint32_t>(list.size()));
  for (auto& [devfn, config] : list) {
    w.u32(static_cast<uint32_t>(devfn));
    w.string(kindOf(*config->fn));
    {
      std::lock_guard guard(lock_);
      w.u16(config->command);
      w.u32s(config->bars);
      w.u8(config->intLine);
    }
    w.u32(static_cast<uint32_t>(config->caps.size()));
    for (auto& placed : config->caps) {
      if (auto* s = dynamic_cast<SnapshotableCapability*>(placed.capability.get())) {
        // The flag lets restore notice a capability that gained or lost snapshot support, and the
        // nested block lets it detect unread bytes.
        w.u8(1);
        w.nested([&](StateWriter& sub) { s->snapshotSave(sub); });
      } else {
        w.u8(0);
      }
    }
    auto* device = dynamic_cast<Snapshotable*>(config->fn.get());
    if (devfn != 0 && device) {
      w.u32(device->snapshotVersion());
      w.nested([&](StateWriter& sub) { device->snapshotSave(sub); });
    }
  }
}

// Expects the same functions, kinds and capabilities as when saving and throws at the first
// difference. Functions handled before that point have already been overwritten; nothing is rolled
// back.
void PCIHost::snapshotRestore(StateReader& r, uint32_t /*version*/) {
  auto list = sortedFunctions();
  StateReader::expect(r.u32(), list.size(), "PCI işlev sayısı");
  for (auto& [devfn, config] : list) {
    std::string slot = std::to_string(devfn / 8);
    StateReader::expect(r.u32(), devfn, "PCI devfn");
    std::string kind = r.string();
    if (kind != kindOf(*config->fn)) throw SuspendError::mismatch("PCI slot " + slot + ": " + kind);
    uint16_t command = r.u16();
    std::vector<uint32_t> bars = r.u32s();
    uint8_t intLine = r.u8();
    // This must precede the copy into the six-element array below, which has no bounds check of
    // its own.
    StateReader::expect(bars.size(), 6, "BAR sayısı");
    StateReader::expect(r.u32(), config->caps.size(), "PCI yetenek sayısı (slot " + slot + ")");
    for (auto& placed : config->caps) {
      bool saved = r.boolean();
      auto* s = dynamic_cast<SnapshotableCapability*>(placed.capability.get());
      std::string name = typeNameOf(*placed.capability);
      if (saved != (s != nullptr)) throw SuspendError::mismatch("PCI yeteneği " + name);
      if (!s) continue;
      StateReader sub = r.nested();
      s->snapshotRestore(sub);
      // Leftover bytes mean the reader and the saved layout disagree, so they are treated as
      // corruption.
      if (!sub.atEnd()) {
        throw SuspendError::corrupt("PCI yeteneği " + name + " (slot " + slot + "): " +
                                    std::to_string(sub.remaining()) + " fazla bayt");
      }
    }
    PCIBars restored{};
    std::copy(bars.begin(), bars.end(), restored.begin());
    {
      std::lock_guard guard(lock_);
      config->command = command;
      config->bars = restored;
      config->intLine = intLine;
      // The registers were set without going through write(), so the routes have to be invalidated
      // here.
      routesChangedLocked();
    }
    auto* device = dynamic_cast<Snapshotable*>(config->fn.get());
    // Mirrors the condition in snapshotSave; if the two differed, every later read would be out of
    // step.
    if (devfn == 0 || !device) continue;
    uint32_t version = r.u32();
    // Only an exact version match is accepted; older layouts are not converted.
    if (version != device->snapshotVersion()) {
      throw SuspendError::unsupportedVersion(kind + " sürüm " + std::to_string(version));
    }
    {
      // Hooks run under the host lock, as they do for guest writes.
      std::lock_guard guard(lock_);
      // The device learns where its BARs decode before it loads its own state, and the lock is
      // dropped before that load begins.
      config->fn->decodeChanged(restored, config->memoryEnabled());
    }
    StateReader sub = r.nested();
    device->snapshotRestore(sub, version);
    if (!sub.atEnd()) {
      throw SuspendError::corrupt(kind + ": " + std::to_string(sub.remaining()) + " fazla bayt");
    }
  }
}

// The leading number is the devfn, so slot 3 shows as 24. The registers are read without locking
// here; describeFunctions holds the host lock around the call.
std::string PCIMemoryWindow::describeFunction(int devfn, const PCIConfig& config) {
  std::string out = std::to_string(devfn) + ": cmd=0x" + hex(config.command) + " bars=";
  for (int i = 0; i < 6; ++i) out += (i ? ",0x" : "0x") + hex(config.bars[i]);
  return out;
}

// Resolves the address on each access through the host's route list. An address that no BAR
// decodes reads as 0, unlike an absent function in configuration space, which reads as all ones.
uint64_t PCIMemoryWindow::read(uint64_t offset, int size) {
  uint64_t a = base_ + offset;
  auto hit = host_->lookup(a);
  if (!hit) {
    if (host_->options().traceMisses) {
      // describeFunctions takes the host lock again, which works because lookup has already
      // released it.
      base::logInfo(base::LogTag::pci, "eşleşmeyen okuma 0x" + hex(a) + " — " + host_->describeFunctions());
    }
    return 0;
  }
  return readBAR(*hit->function, hit->bar, hit->offset, size, host_->options().exitStats);
}

void PCIMemoryWindow::write(uint64_t offset, int size, uint64_t value) {
  uint64_t a = base_ + offset;
  auto hit = host_->lookup(a);
  if (!hit) {
    if (host_->options().traceMisses) base::logInfo(base::LogTag::pci, "eşleşmeyen yazma 0x" + hex(a));
    // A write that no BAR decodes is discarded and the guest gets no error.
    return;
  }
  writeBAR(*hit->function, hit->bar, hit->offset, size, value, host_->options().exitStats);
}

}  // namespace davoz
