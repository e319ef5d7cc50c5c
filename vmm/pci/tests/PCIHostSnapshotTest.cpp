// The "pcihost" section: functions' headers, capability records and payloads in slot order.
#include <gtest/gtest.h>

#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/pci/MSIXCapability.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/pci/tests/PCITestFunctions.h"
#include "vmm/testsupport/VirtioDriver.h"
#include "vmm/virtio/tests/EchoDevice.h"

namespace davoz {
namespace {

using pcitest::CountingCapability;
using pcitest::EchoDevice;
using pcitest::PlainCapability;
using pcitest::RegisterFunction;
using pcitest::SnapFunction;
using Caps = std::vector<std::shared_ptr<PCICapability>>;

constexpr uint64_t kRAM = 0x4000'0000;
// snapFunction makes BAR 2 a 64-bit BAR, whose upper half takes the place of BAR 3, so that entry
// has to stay 0.
const PCIBars kBars{0x4000, 0, 0x1000, 0, 0, 0};

std::shared_ptr<SnapFunction> snapFunction(Caps caps) {
  return std::make_shared<SnapFunction>(0x1B36, 0x0010, kBars, std::set<int>{2}, std::move(caps));
}

// Table (0x2000-0x203F) and PBA (from 0x3000) both lie within the 16 KiB of BAR 0 in kBars; other
// sizes there must keep room for them.
std::shared_ptr<MSIXCapability> msix() {
  return std::make_shared<MSIXCapability>(4, 0, 0x2000, 0, 0x3000);
}

// One RAM for all the virtio devices made here, built on first use and kept until the process
// ends, so it outlives any host. Its contents carry over from one host to the next.
testsupport::FakeGuestRAM& sharedRAM() {
  static testsupport::FakeGuestRAM ram(kRAM, 1 << 20);
  return ram;
}

// A bus of two snapshotable functions: a register file with MSI-X at slot 2 and a virtio
// device at slot 4.
struct HostTraits {
  using Device = PCIHost;
  // Each call must give the same slots, kinds and capabilities, because a payload saved from one
  // host is restored into another made here.
  static std::shared_ptr<PCIHost> make() {
    auto host = std::make_shared<PCIHost>();
    // The order of the capabilities fixes their addresses: MSI-X takes 12 bytes from 0x40, which
    // puts the counting one at 0x4C, where exercise writes to its body.
    host->add(snapFunction({msix(), std::make_shared<CountingCapability>(4, 4)}), 2);
    VirtioPCITransport::Options o;
    o.numQueues = 2;
    o.msixVectors = 2;
    host->add(EchoDevice::onPCI(sharedRAM(), o), 4);
    return host;
  }
  // Moves every kind of saved state off its initial value: header bytes, a capability body, the
  // MSI-X table and control, a device register and a virtio queue. State left at its default could
  // be lost in a save without any difference showing.
  static void exercise(PCIHost& host) {
    testsupport::MMIOBus bus;
    // The bus takes shared pointers but the caller owns the host, so this one has a deleter that
    // does nothing. It is good only while the caller's host lives, which holds because the bus is
    // local.
    auto shared = std::shared_ptr<PCIHost>(&host, [](PCIHost*) {});
    bus.attach(shared);
    bus.attach(std::make_shared<PCIMemoryWindow>(host, PCIHost::mmioBase, PCIHost::mmioSize));
    bus.attach(std::make_shared<PCIMemoryWindow>(host, PCIHost::mmio64Base, PCIHost::mmio64Base));
    testsupport::PCIDriver firmware(bus);
    // Results are indexed by discovery order, not by slot: the bridge comes first, so found[1] is
    // slot 2 and found[2] is slot 4. The configuration calls below take the slot number instead.
    auto found = firmware.enumerate();
    firmware.cfgWrite(2, 0x3C, 0x2A, 1);
    firmware.cfgWrite(2, 0x50, 0x1234'5678);  // body of the capability at 0x4C
    firmware.msixProgram(found[1], 1, 0x0802'0040, 301, true);
    firmware.msixControl(found[1], true, false);
    firmware.barWrite(found[1], 2, 0x20, 4, 0xBEEF);
    testsupport::GuestRAM ram(sharedRAM(), kRAM, kRAM + (1 << 20));
    testsupport::VirtioPCIDriver virtio(firmware, found[2], ram);
    ASSERT_TRUE(virtio.negotiate(VirtioPCITransport::featureVersion1));
    virtio.setUpQueue(1, 8, 1);
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(PCIHost, SnapshotConformance, HostTraits);

std::vector<uint8_t> save(PCIHost& host) {
  StateWriter w;
  host.snapshotSave(w);
  return w.data;
}

void restore(PCIHost& host, const std::vector<uint8_t>& payload) {
  // The section name becomes the prefix of errors raised while reading, as the corrupt-flag test
  // below expects.
  restoreSnapshotSection(host, "dev:1@3f000000:pcihost", 1, payload);
}

TEST(PCIHostSnapshot, RestoredBusDecodesAndDeliversAsBefore) {
  auto saved = HostTraits::make();
  HostTraits::exercise(*saved);
  auto payload = save(*saved);

  // This host never sees the driver, so whatever it answers from here on comes from the payload.
  auto host = HostTraits::make();
  restore(*host, payload);
  // No configuration write has reached this host, so the hit shows that restore makes the routes
  // follow the restored BARs and command.
  auto hit = host->lookup(PCIHost::mmioBase);
  ASSERT_TRUE(hit.has_value());
  auto fn = std::dynamic_pointer_cast<SnapFunction>(hit->function);
  ASSERT_TRUE(fn);
  ASSERT_FALSE(fn->decodes.empty());
  EXPECT_TRUE(fn->decodes.back().second) << "decodeChanged sees the restored command";
  EXPECT_EQ(fn->decodes.back().first[0], PCIHost::mmioBase);
  // An ECAM offset is the slot shifted left by 15 plus the register: eight functions of 4 KiB each
  // per slot, so slot 2 starts at 0x10000.
  EXPECT_EQ(host->read((2 << 15) | 0x3C, 1), 0x2Au);
  EXPECT_EQ(host->read((2 << 15) | 0x50, 4), 0x1234'5678u);
  EXPECT_EQ(fn->barRead(2, 0x20, 4), 0xBEEFu);

  auto cap = std::dynamic_pointer_cast<MSIXCapability>(fn->capabilities()[0]);
  ASSERT_TRUE(cap);
  EXPECT_TRUE(cap->enabled());
  EXPECT_EQ(cap->barRead(0, 0x2010 + 8, 4), 301u);
  EXPECT_EQ(host->snapshotTopology(), "0:HostBridge/2:testdev/4:echo");
}

TEST(PCIHostSnapshot, MismatchesAreRefusedWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(PCIHost&)> source;
    std::function<void(PCIHost&)> target;
    SuspendError expected;
  };
  // Returns a builder that puts one function at slot 2. `tune` runs before add, so the host
  // already sees the changed kind, version or padding; a null one is skipped.
  auto at2 = [](Caps caps, std::function<void(SnapFunction&)> tune = nullptr) {
    return [caps, tune](PCIHost& h) {
      auto fn = snapFunction(caps);
      if (tune) tune(*fn);
      h.add(fn, 2);
    };
  };
  // Each pair differs in one respect, so a single check can refuse it. Numbers in the texts follow
  // from the setup: the function count includes the bridge, giving 2 against 3, and a devfn is
  // slot * 8, giving 16 for slot 2 and 40 for slot 5. A capability that saves 6 bytes but reads 4
  // leaves 2 over.
  const Case cases[] = {
      {"one more function now", at2({}),
       [&](PCIHost& h) {
         at2({})(h);
         h.add(snapFunction({}), 9);
       },
       SuspendError::mismatch("PCI işlev sayısı: kayıtta 2, şimdi 3")},
      {"function moved", at2({}), [](PCIHost& h) { h.add(snapFunction({}), 5); },
       SuspendError::mismatch("PCI devfn: kayıtta 16, şimdi 40")},
      {"other kind", at2({}), at2({}, [](SnapFunction& f) { f.kind = "otherdev"; }),
       SuspendError::mismatch("PCI slot 2: testdev")},
      {"not snapshotable now", at2({}),
       [](PCIHost& h) { h.add(std::make_shared<RegisterFunction>(1, 2, kBars), 2); },
       SuspendError::mismatch("PCI slot 2: testdev")},
      {"one more capability", at2({msix()}),
       at2({msix(), std::make_shared<PlainCapability>(0x05, 8)}),
       SuspendError::mismatch("PCI yetenek sayısı (slot 2): kayıtta 1, şimdi 2")},
      {"capability kind changed", at2({std::make_shared<PlainCapability>(0x05, 8)}),
       at2({std::make_shared<CountingCapability>(4, 4)}),
       SuspendError::mismatch("PCI yeteneği CountingCapability")},
      {"capability left bytes", at2({std::make_shared<CountingCapability>(6, 6)}),
       at2({std::make_shared<CountingCapability>(6, 4)}),
       SuspendError::corrupt("PCI yeteneği CountingCapability (slot 2): 2 fazla bayt")},
      {"MSI-X table size", at2({msix()}),
       at2({std::make_shared<MSIXCapability>(8, 0, 0x2000, 0, 0x3000)}),
       SuspendError::mismatch("MSI-X tablo boyutu: kayıtta 4, şimdi 8")},
      {"device version", at2({}), at2({}, [](SnapFunction& f) { f.version = 2; }),
       SuspendError::unsupportedVersion("testdev sürüm 1")},
      {"device payload left bytes", at2({}, [](SnapFunction& f) { f.padding = 3; }),
       at2({}, [](SnapFunction& f) {
         f.padding = 3;
         f.readPadding = false;
       }),
       SuspendError::corrupt("testdev: 3 fazla bayt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PCIHost source;
    c.source(source);
    source.write((2 << 15) | 0x10, 4, 0x1000'0000);
    auto payload = save(source);
    PCIHost target;
    c.target(target);
    try {
      restore(target, payload);
      ADD_FAILURE() << "accepted";
    } catch (const SuspendError& e) {
      EXPECT_EQ(e, c.expected) << e.description();
    }
  }
}

TEST(PCIHostSnapshot, FunctionCountMismatchTouchesNoHeader) {
  PCIHost source;
  source.add(snapFunction({}), 2);
  source.write((2 << 15) | 0x10, 4, 0x1000'0000);
  auto payload = save(source);
  PCIHost target;
  target.add(snapFunction({}), 2);
  target.add(snapFunction({}), 3);
  EXPECT_THROW(restore(target, payload), SuspendError);
  // Slot 2 matches in both hosts, so restoring headers before comparing the counts would have left
  // 0x1000'0000 here.
  EXPECT_EQ(target.read((2 << 15) | 0x10, 4), 0u);
}

TEST(PCIHostSnapshot, CapabilityFlagOtherThanZeroOrOneIsCorrupt) {
  PCIHost source;
  source.add(snapFunction({std::make_shared<PlainCapability>(0x05, 8)}), 2);
  auto payload = save(source);
  // The record ends with the flag, the version (4), the payload length (8) and an empty
  // register file (4).
  size_t flag = payload.size() - 17;
  // Guards the computed offset: if the record's tail changes length, this stops the test before it
  // alters some other byte.
  ASSERT_EQ(payload[flag], 0);
  payload[flag] = 2;
  PCIHost target;
  target.add(snapFunction({std::make_shared<PlainCapability>(0x05, 8)}), 2);
  try {
    restore(target, payload);
    ADD_FAILURE() << "accepted";
  } catch (const SuspendError& e) {
    EXPECT_EQ(e, SuspendError::corrupt("dev:1@3f000000:pcihost: geçersiz mantıksal değer 2"));
  }
}

TEST(PCIHostSnapshot, QuiesceAndResumeReachFunctionsInSlotOrder) {
  PCIHost host;
  auto events = std::make_shared<std::vector<std::string>>();
  // Added with the higher slot first, so calls made in order of addition would give 7 before 3.
  for (int slot : {7, 3}) {
    auto fn = std::make_shared<SnapFunction>(0x1B36, static_cast<uint16_t>(slot), kBars);
    fn->events = events;
    host.add(fn, slot);
  }
  // A function without snapshot support sits between the two and must be passed over without
  // breaking the sequence.
  host.add(std::make_shared<RegisterFunction>(1, 5, kBars), 5);
  host.snapshotQuiesce();
  host.snapshotResumed();
  EXPECT_EQ(*events,
            (std::vector<std::string>{"quiesce 3", "quiesce 7", "resumed 3", "resumed 7"}));
}

TEST(PCIHostSnapshot, BlockerNamesWhatCannotBeSaved) {
  PCIHost host;
  EXPECT_EQ(host.snapshotBlocker(), std::nullopt) << "the bridge alone";
  // When the function itself cannot be saved, its capabilities are not named as well: slot 1 gives
  // one reason although it also carries a plain capability.
  host.add(std::make_shared<RegisterFunction>(1, 2, kBars,  std::set<int>{},
                                              Caps{std::make_shared<PlainCapability>(5, 8)}), 1);
  host.add(snapFunction({msix(), std::make_shared<PlainCapability>(0x05, 8)}), 2);
  // Slot 3 adds no reason, since both MSI-X and the virtio capability are accepted; in slot 2 only
  // the plain one is refused.
  host.add(snapFunction({msix(), std::make_shared<VirtioPCICap>(1, 0, 0, 56)}), 3);
  EXPECT_EQ(host.snapshotBlocker(),
            "PCI aygıtı askıya almayı desteklemiyor: RegisterFunction (slot 1); "
            "PCI yeteneği desteklenmiyor: PlainCapability (slot 2)");
  EXPECT_EQ(host.snapshotTopology(), "0:HostBridge/1:RegisterFunction/2:testdev/3:testdev");
}

// A function that keeps the name it has always had in diagnostics (a renamed class) is named by
// it wherever the host names a function.
TEST(PCIHostSnapshot, AFunctionIsNamedByItsDiagnosticName) {
  // Overrides nothing but the name, so a difference from RegisterFunction in the texts below can
  // only come from typeName.
  struct Renamed : RegisterFunction {
    using RegisterFunction::RegisterFunction;
    std::string typeName() const override { return "OldName"; }
  };
  PCIHost host;
  auto fn = std::make_shared<Renamed>(1, 2, kBars);
  host.add(fn, 1);
  EXPECT_EQ(host.snapshotBlocker(), "PCI aygıtı askıya almayı desteklemiyor: OldName (slot 1)");
  EXPECT_EQ(host.snapshotTopology(), "0:HostBridge/1:OldName");
  EXPECT_EQ(ExitStats::pciLabel(*fn), "pci:OldName");
  EXPECT_EQ(ExitStats::pciLabel(RegisterFunction(1, 2, kBars)), "pci:RegisterFunction");
}

}  // namespace
}  // namespace davoz
