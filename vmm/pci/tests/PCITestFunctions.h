/*
 * Stands in for real devices behind the PCI host. A BAR access goes first to an MSI-X capability,
 * if there is one and it claims the offset, and otherwise to a map keyed by BAR and offset, where
 * it is also logged. The snapshotable variant saves that same map and restores it. The
 * capabilities and the public fields let a test choose odd shapes, such as a payload longer than
 * its restore reads. `lock` covers the map and the access log inside the methods, while tests that
 * touch these fields directly do so without it.
 */
#pragma once
// Small PCI functions for the tests of the bus: a register file behind configurable BARs that
// records what reaches it, and a snapshotable variant with a payload of its own.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/pci/MSIXCapability.h"
#include "vmm/pci/PCIFunction.h"

namespace davoz::pcitest {

struct BARAccess {
  int bar;
  uint64_t offset;
  int size;
  uint64_t value;
  bool write;
  // Compares all five fields, so a test can check a whole access with one EXPECT_EQ.
  bool operator==(const BARAccess&) const = default;
};

// A register is found by its exact offset, and the access size is only logged. An 8-byte write at
// 0x10 is not visible to a read at 0x14, which gives 0.
class RegisterFunction : public PCIFunction {
 public:
  RegisterFunction(uint16_t vendor, uint16_t device, PCIBars sizes, std::set<int> bar64 = {},
                   std::vector<std::shared_ptr<PCICapability>> caps = {})
      : vendor_(vendor), device_(device), sizes_(sizes), bar64_(std::move(bar64)),
        caps_(std::move(caps)) {}

  uint16_t vendorID() const override { return vendor_; }
  uint16_t deviceID() const override { return device_; }
  uint32_t classCode() const override { return 0x010802; }
  uint32_t subsystem() const override { return 0x1100'1AF4; }
  // With pin 1 the swizzle depends on the slot alone.
  uint8_t interruptPin() const override { return 1; }
  PCIBars barSizes() const override { return sizes_; }
  std::set<int> prefetchable64BitBARs() const override { return bar64_; }
  std::vector<std::shared_ptr<PCICapability>> capabilities() const override { return caps_; }
  bool capabilityChainDescending() const override { return descending; }
  bool memoryDecodeAlwaysOn() const override { return alwaysOn; }

  // An MSI-X capability among the capabilities gets the accesses it claims.
  MSIXCapability* msix() const {
    // The first MSI-X capability wins. The pointer is borrowed from `caps_` and lives as long as
    // the function holds it.
    for (auto& c : caps_) {
      if (auto* m = dynamic_cast<MSIXCapability*>(c.get())) return m;
    }
    return nullptr;
  }
  uint64_t barRead(int bar, uint64_t offset, int size) override {
    // Claimed accesses return before the lock is taken and appear in neither `regs` nor
    // `accesses`.
    if (auto* m = msix(); m && m->claims(bar, offset)) return m->barRead(bar, offset, size);
    std::lock_guard guard(lock);
    // `operator[]` creates a missing entry with value 0, so even a read makes `regs` grow, and a
    // later snapshot includes that entry.
    uint64_t v = regs[{bar, offset}];
    accesses.push_back({bar, offset, size, v, false});
    return v;
  }
  void barWrite(int bar, uint64_t offset, int size, uint64_t value) override {
    if (auto* m = msix(); m && m->claims(bar, offset)) return m->barWrite(bar, offset, size, value);
    std::lock_guard guard(lock);
    // Replaces the whole entry whatever the size: a 1-byte write doesn't keep the upper bytes of
    // an earlier value.
    regs[{bar, offset}] = value;
    accesses.push_back({bar, offset, size, value, true});
  }
  // Records each notification in order, so a test can see how often decoding was reported and with
  // which addresses.
  void decodeChanged(const PCIBars& bars, bool memoryEnabled) override {
    decodes.emplace_back(bars, memoryEnabled);
  }

  bool descending = false;
  bool alwaysOn = false;
  std::mutex lock;
  std::map<std::pair<int, uint64_t>, uint64_t> regs;
  std::vector<BARAccess> accesses;
  std::vector<std::pair<PCIBars, bool>> decodes;

 private:
  uint16_t vendor_, device_;
  PCIBars sizes_;
  std::set<int> bar64_;
  std::vector<std::shared_ptr<PCICapability>> caps_;
};

// A capability with no state of its own worth saving.
class PlainCapability : public PCICapability {
 public:
  PlainCapability(uint8_t id, int length) : id_(id), length_(length) {}
  uint8_t capID() const override { return id_; }
  int length() const override { return length_; }
  // The answer carries the offset it was asked for: offset 4 reads as 0xA000'0004, which shows
  // which dword was reached.
  uint32_t configRead32(int offset) override { return 0xA000'0000u | static_cast<uint32_t>(offset); }
  void configWrite32(int, uint32_t) override {}

 private:
  uint8_t id_;
  int length_;
};

// A snapshotable capability that saves `saved` bytes and reads back `read` of them.
class CountingCapability : public PCICapability, public SnapshotableCapability {
 public:
  // Unequal counts make a payload whose length differs from what the restore consumes.
  CountingCapability(int saved, int read) : saved_(saved), read_(read) {}
  uint8_t capID() const override { return 0x09; }
  int length() const override { return 8; }
  uint32_t configRead32(int offset) override { return offset == 4 ? value : 0; }
  void configWrite32(int offset, uint32_t v) override {
    if (offset == 4) value = v;
  }
  void snapshotSave(StateWriter& w) override {
    // Writes the value's bytes lowest first and starts over after four. With 0x11223344 and 6
    // bytes that is 44 33 22 11 44 33.
    for (int i = 0; i < saved_; ++i) w.u8(static_cast<uint8_t>(value >> (8 * (i % 4))));
  }
  void snapshotRestore(StateReader& r) override {
    uint32_t v = 0;
    // Puts each byte back at its place. Repeated bytes are ORed onto equal ones and change
    // nothing, while reading only 2 bytes of the example gives 0x3344.
    for (int i = 0; i < read_; ++i) v |= static_cast<uint32_t>(r.u8()) << (8 * (i % 4));
    value = v;
  }
  uint32_t value = 0;

 private:
  int saved_, read_;
};

// A register function whose payload is its register file, plus `padding` zero bytes the
// restore reads only when `readPadding`.
class SnapFunction : public RegisterFunction, public Snapshotable {
 public:
  using RegisterFunction::RegisterFunction;
  std::string snapshotKind() const override { return kind; }
  uint32_t snapshotVersion() const override { return version; }
  void snapshotSave(StateWriter& w) override {
    std::lock_guard guard(lock);
    // The count goes first because the restore uses it to know how many entries follow. Both
    // methods must keep the same order: BAR, offset, value, then padding.
    w.u32(static_cast<uint32_t>(regs.size()));
    for (auto& [key, v] : regs) {
      w.u8(static_cast<uint8_t>(key.first));
      w.u64(key.second);
      w.u64(v);
    }
    for (int i = 0; i < padding; ++i) w.u8(0);
  }
  void snapshotRestore(StateReader& r, uint32_t) override {
    // Builds the new map aside and swaps it in at the end, so `regs` keeps its old contents if a
    // read throws. The lock is then needed only for the swap.
    std::map<std::pair<int, uint64_t>, uint64_t> restored;
    uint32_t n = r.u32();
    for (uint32_t i = 0; i < n; ++i) {
      int bar = r.u8();
      uint64_t offset = r.u64();
      restored[{bar, offset}] = r.u64();
    }
    // With `readPadding` off, the padding bytes are left unread at the end of the payload.
    if (readPadding) {
      for (int i = 0; i < padding; ++i) r.u8();
    }
    std::lock_guard guard(lock);
    regs = std::move(restored);
  }
  void snapshotQuiesce() override { events->push_back("quiesce " + std::to_string(deviceID())); }
  void snapshotResumed() override { events->push_back("resumed " + std::to_string(deviceID())); }
  // Held by shared pointer so that several functions can be given the same log, which then shows
  // the order of the calls across devices. By default each function has its own.
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  std::string kind = "testdev";
  uint32_t version = 1;
  int padding = 0;
  bool readPadding = true;
};

}  // namespace davoz::pcitest
