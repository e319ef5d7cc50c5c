/*
 * Tests the Snapshotable defaults, the section tag, the blocker text and restoreSnapshotSection. A
 * two-register device, whose payload is eight bytes, gives exact error texts for a wrong version,
 * leftover bytes and a cut payload. A second device with many field kinds goes through the shared
 * conformance suite, which calls its traits to make and drive devices.
 */
#include <gtest/gtest.h>

#include <functional>

#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/snapshot/SparseBlocks.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"

namespace davoz {
namespace {

// A device with two registers and the default version; readBack says how many of them its
// restore reads.
class TwoRegisterDevice : public Snapshotable {
 public:
  std::string snapshotKind() const override { return "pl031"; }
  void snapshotSave(StateWriter& w) override {
    w.u32(match);
    w.u32(load);
  }
  // Assigns each register as soon as it is read and keeps nothing to undo it, so after a failed
  // second read match already holds the new value. The tests of refused restores rely on
  // restoreSnapshotSection to put the old state back.
  void snapshotRestore(StateReader& r, uint32_t version) override {
    restoredVersion = version;
    match = r.u32();
    if (readBack > 1) load = r.u32();
  }
  uint32_t match = 0;
  uint32_t load = 0;
  int readBack = 2;
  uint32_t restoredVersion = 0;
};

TEST(Snapshotable, DefaultsAreVersionOneNoBlockerAndNoOps) {
  TwoRegisterDevice d;
  Snapshotable& s = d;
  EXPECT_EQ(s.snapshotVersion(), 1u);
  EXPECT_EQ(s.snapshotBlocker(), std::nullopt);
  s.snapshotQuiesce();
  s.snapshotResumed();
  EXPECT_EQ(d.match, 0u);
}

TEST(Snapshotable, SectionTagNamesPositionBaseAndKind) {
  struct Case {
    size_t position;
    uint64_t base;
    const char* kind;
    const char* tag;
  };
  // Position 12 stays decimal while the base is lowercase hex without 0x, so 0x10000000000 appears
  // as 10000000000.
  const Case cases[] = {
      {3, 0x9010000, "pl031", "dev:3@9010000:pl031"},
      {0, 0, "gicmsi", "dev:0@0:gicmsi"},
      {12, 0x10000000000ull, "pcihost", "dev:12@10000000000:pcihost"},
      {4, 0xABCDEF, "virtio-input-tablet", "dev:4@abcdef:virtio-input-tablet"},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshotSectionTag(c.position, c.base, c.kind), c.tag);
}

TEST(Snapshotable, DeviceWithoutSupportBlocksWithItsReasonOrItsTypeAndBase) {
  struct Reasoned : SuspendBlocking {
    std::string suspendBlockingReason() const override { return "açık dosya"; }
  } reasoned;
  // A null pointer stands for a device that gives no reason of its own, so the text falls back to
  // type name and base address.
  EXPECT_EQ(unsupportedDeviceBlocker(nullptr, "SimpleUART", 0x9040000),
            "aygıt askıya almayı desteklemiyor: SimpleUART @0x9040000");
  EXPECT_EQ(unsupportedDeviceBlocker(&reasoned, "SimpleUART", 0x9040000), "açık dosya");
}

TEST(Snapshotable, SectionRestoresTheSavedState) {
  TwoRegisterDevice saved;
  saved.match = 0x1234;
  saved.load = 0xCAFE;
  StateWriter w;
  saved.snapshotSave(w);
  TwoRegisterDevice fresh;
  restoreSnapshotSection(fresh, "dev:3@9010000:pl031", 1, w.data);
  EXPECT_EQ(fresh.match, 0x1234u);
  EXPECT_EQ(fresh.load, 0xCAFEu);
  EXPECT_EQ(fresh.restoredVersion, 1u);
}

TEST(Snapshotable, SectionRestoreRefusesOtherVersionsLeftoversAndShortPayloads) {
  const std::string tag = "dev:3@9010000:pl031";
  TwoRegisterDevice saved;
  StateWriter w;
  saved.snapshotSave(w);

  TwoRegisterDevice d;
  EXPECT_EQ(errorOf([&] { restoreSnapshotSection(d, tag, 2, w.data); }),
            SuspendError::unsupportedVersion(tag + " sürüm 2, beklenen 1"));
  EXPECT_EQ(d.restoredVersion, 0u);  // refused before the device was touched

  // Reads only match, four of the eight payload bytes, so the other four are reported as extra.
  TwoRegisterDevice oneShort;
  oneShort.readBack = 1;
  EXPECT_EQ(errorOf([&] { restoreSnapshotSection(oneShort, tag, 1, w.data); }),
            SuspendError::corrupt(tag + ": 4 fazla bayt"));

  // Five of eight bytes remain: match takes four, and the read of load asks for four with one
  // left.
  std::vector<uint8_t> cut(w.data.begin(), w.data.end() - 3);
  TwoRegisterDevice truncated;
  EXPECT_EQ(errorOf([&] { restoreSnapshotSection(truncated, tag, 1, cut); }),
            SuspendError::truncated(tag + ": 4 bayt istendi, 1 kaldı"));
}

TEST(Snapshotable, RefusedSectionRestoreLeavesTheDeviceAsItWas) {
  const std::string tag = "dev:3@9010000:pl031";
  TwoRegisterDevice saved;
  saved.match = 7;
  saved.load = 9;
  StateWriter w;
  saved.snapshotSave(w);
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    SuspendError::Case error;
  };
  std::vector<uint8_t> longer = w.data;
  longer.push_back(1);
  const Case cases[] = {
      {"second register cut", {w.data.begin(), w.data.end() - 1}, SuspendError::Case::truncated},
      {"byte left over", longer, SuspendError::Case::corrupt},
  };
  // Both payloads fail late: the cut one after match was read, the longer one after both registers
  // were. The old values 0x11 and 0x22 therefore survive only if the restore is undone as a whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoRegisterDevice d;
    d.match = 0x11;
    d.load = 0x22;
    try {
      restoreSnapshotSection(d, tag, 1, c.payload);
      ADD_FAILURE() << "accepted";
    } catch (const SuspendError& e) {
      EXPECT_EQ(e.errorCase(), c.error);
    }
    EXPECT_EQ(d.match, 0x11u);
    EXPECT_EQ(d.load, 0x22u);
  }
}

// A device with a bit of every kind of field, run through the shared conformance checks.
class MixedDevice : public Snapshotable {
 public:
  std::string snapshotKind() const override { return "mixed"; }
  // The order of fields is the format: nothing in the stream names them, so snapshotRestore must
  // read them in exactly this order.
  void snapshotSave(StateWriter& w) override {
    w.u32(reg);
    w.optU64(pending);
    w.string(name);
    w.u64s(queue);
    w.nested([&](StateWriter& sub) { sub.bools(lines); });
    SparseBlocks::save(w, vram.data(), vram.size(), 64, 0);
  }
  void snapshotRestore(StateReader& r, uint32_t) override {
    reg = r.u32();
    pending = r.optU64();
    name = r.string();
    queue = r.u64s();
    StateReader sub = r.nested();
    lines = sub.bools();
    // The blob has its own reader, and the outer reader has already moved past it. Bytes left
    // inside would not show up as leftovers of the section, so they are checked here.
    if (!sub.atEnd()) throw SuspendError::corrupt(r.context() + ": hat durumu");
    SparseBlocks::restore(r, vram.data(), vram.size());
  }
  uint32_t reg = 0;
  std::optional<uint64_t> pending;
  std::string name;
  std::vector<uint64_t> queue;
  std::vector<bool> lines;
  // A default member initialiser cannot use parentheses, and braces would be taken as a list of
  // elements. The size must be the same in each device, because the sparse restore compares it
  // with the saved one.
  std::vector<uint8_t> vram = std::vector<uint8_t>(1000);
};

struct MixedTraits {
  using Device = MixedDevice;
  static std::shared_ptr<MixedDevice> make() { return std::make_shared<MixedDevice>(); }
  // Gives each field a value unlike the fresh device's, so a field forgotten in restore changes
  // the second save. With 64-byte blocks, byte 130 falls in block 2 and byte 999 in block 15, the
  // short last one of 40 bytes.
  static void exercise(MixedDevice& d) {
    d.reg = 0xA5A5;
    d.pending = 12;
    d.name = "ekran ✓";
    d.queue = {1, 2, 3};
    d.lines = {true, false, true};
    d.vram[130] = 9;
    d.vram[999] = 1;
  }
};

// The exercised payload is 230 bytes, so the suite's cut test steps by 230 / 64 = 3 and tries
// lengths 0, 3, 6 and so on, reaching into each field.
INSTANTIATE_TYPED_TEST_SUITE_P(Mixed, SnapshotConformance, MixedTraits);

}  // namespace
}  // namespace davoz
