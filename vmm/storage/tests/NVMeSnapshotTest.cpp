// Saving and restoring the NVMe controller, and refusing damaged images.
#include <gtest/gtest.h>

#include <thread>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/storage/tests/NVMeRig.h"

namespace davoz {
namespace {

using testing::NVMeOptions;
using testing::NVMeRig;
using testsupport::NVMeDriver;

// Gives the shared snapshot conformance suite a small NVMe controller and a way to bring it into a
// state worth saving. The tests below use the same helpers to save controllers to byte payloads
// and restore them into others. They check the field order, that a driver can carry on after a
// restore, and that a refused payload leaves its target unchanged. The controllers made here share
// one static guest RAM holding the queue rings, so a restored controller finds its queues at the
// saved addresses.
struct NVMeTraits {
  using Device = NVMeController;
  static testsupport::FakeGuestRAM& ram() {
    static testsupport::FakeGuestRAM memory(NVMeRig::kRAM, 0x10'0000);
    return memory;
  }
  static std::shared_ptr<NVMeController> make(PCIInterrupts interrupts = {}) {
    // The image only has to exist while it is opened.
    base::testing::ScratchDir dir;
    // 64 KiB in 512-byte blocks is 128 blocks, the count that the layout and mismatch tests
    // expect.
    testing::writeFile(dir / "d.img", std::vector<uint8_t>(64 * 1024));
    return std::make_shared<NVMeController>(DiskImage::open(dir / "d.img", {.cloneWarmup = true}), ram(),
                                            NVMeController::Config{}, std::move(interrupts));
  }
  // Leaves queues 0, 1 and 3, so the ids have a gap, with different sizes, vectors and interrupt
  // settings. The layout and damage tests rely on exactly these values: changing a queue here
  // moves their offsets or limits.
  static void exercise(NVMeController& nvme) {
    testsupport::GuestRAM guest(ram(), NVMeRig::kRAM, NVMeRig::kRAM + 0x10'0000, 3);
    NVMeDriver d(nvme, guest);
    ASSERT_TRUE(d.enable(8));
    ASSERT_EQ(d.createQueuePair(1, 4, true, 2), 0);
    ASSERT_EQ(d.createQueuePair(3, 8, false, 0), 0);
    d.admin(NVMeDriver::command(0x09, 0, {0x06, 0}));  // write cache off
    d.run(1, NVMeDriver::command(0x00, 1));
    d.run(1, NVMeDriver::command(0x00, 1));
    d.submit(3, NVMeDriver::command(0x00, 1));  // unconsumed on a queue without interrupts
    d.submit(1, NVMeDriver::command(0x00, 1));  // unconsumed with interrupts: INTx up
    // Masks only bit 4. Queue 1 uses vector 2, so its unconsumed completion still holds INTx up in
    // the saved state.
    d.setReg(nvme::reg::INTMS, 0x10);
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(NVMe, SnapshotConformance, NVMeTraits);

namespace {

// Payload layout: 46 bytes of registers, the SQ count, 18 bytes per SQ, the CQ count, 22 per CQ.
constexpr size_t kSQCount = 46;
// The 4 skips the count field: sqAt(1) = 46 + 4 + 18 = 68.
size_t sqAt(int index) { return kSQCount + 4 + 18 * static_cast<size_t>(index); }
size_t cqCountAt(int sqs) { return sqAt(sqs); }
// The CQ part has no fixed offset, since it follows however many SQs were saved. With three SQs
// the CQ count is at 104 and the first CQ at 108.
size_t cqAt(int sqs, int index) { return cqCountAt(sqs) + 4 + 22 * static_cast<size_t>(index); }

// Overwrites n bytes in place, lowest byte first: 4097 in two bytes becomes 01 10. The caller must
// keep at + n within the vector.
void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> save(NVMeController& nvme) {
  StateWriter w;
  nvme.snapshotSave(w);
  return w.data;
}

// The name given to the reader comes back at the front of its corrupt errors, which the damage
// test compares.
void restore(NVMeController& nvme, std::span<const uint8_t> payload) {
  StateReader r(payload, "dev:1@0:nvme");
  nvme.snapshotRestore(r, 1);
}

TEST(NVMeSnapshot, PayloadLayout) {
  auto nvme = NVMeTraits::make();
  NVMeTraits::exercise(*nvme);
  auto p = save(*nvme);
  // cqAt(3, 3) is one past the last CQ, 108 + 3 * 22 = 174, so this also rules out trailing bytes.
  ASSERT_EQ(p.size(), cqAt(3, 3));
  StateReader r(p, "x");
  EXPECT_EQ(r.u64(), 128u);  // blocks
  EXPECT_EQ(r.u32(), 512u);
  EXPECT_EQ(r.u32(), 0x10u);  // INTMS
  EXPECT_EQ(r.u32() & 1, 1u);  // CC.EN
  EXPECT_EQ(r.u32(), 1u);     // CSTS.RDY
  // Both admin queues have 8 entries, stored as size minus one in each half.
  EXPECT_EQ(r.u32(), 0x0007'0007u);
  r.u64();
  r.u64();
  EXPECT_TRUE(r.boolean());   // INTx level
  EXPECT_FALSE(r.boolean());  // write cache
  EXPECT_EQ(r.u32(), 3u);
  std::vector<uint16_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(r.u16());
    // The rest of the 18-byte SQ record after its 2-byte id.
    r.take(16);
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 1, 3}));
}

TEST(NVMeSnapshot, RestoredControllerServesTheSavedQueues) {
  auto& ram = NVMeTraits::ram();
  testsupport::GuestRAM guest(ram, NVMeRig::kRAM, NVMeRig::kRAM + 0x10'0000, 3);
  auto a = NVMeTraits::make();
  NVMeDriver d(*a, guest);
  ASSERT_TRUE(d.enable(8));
  ASSERT_EQ(d.createQueuePair(1, 4), 0);
  d.run(1, NVMeDriver::command(0x00, 1));
  d.run(1, NVMeDriver::command(0x00, 1));
  d.run(1, NVMeDriver::command(0x00, 1));
  // Three completions were consumed in slots 0 to 2, so this one lies in slot 3, the last before
  // the phase bit flips.
  d.submit(1, NVMeDriver::command(0x00, 1));  // not yet consumed: the line is up
  auto payload = save(*a);

  auto line = machinetest::LineLog::make();
  auto b = NVMeTraits::make({line->line(), {}});
  restore(*b, payload);
  b->snapshotResumed();
  EXPECT_EQ(line->levels(), (std::vector<bool>{true}));
  EXPECT_EQ(b->submissionQueues(), a->submissionQueues());
  EXPECT_EQ(b->completionQueues(), a->completionQueues());
  // A driver with the same ring state carries on against the restored controller, across the
  // phase wrap of the 4-entry queue.
  NVMeDriver resumed(*b, guest);
  // A new driver knows nothing of earlier commands. Without the old positions and phase it would
  // look for the completion in the wrong slot. Queue 0 is needed too, for the identify at the end.
  resumed.queue(0) = d.queue(0);
  resumed.queue(1) = d.queue(1);
  auto pending = resumed.poll(1);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->phase);  // the last slot of the first pass
  EXPECT_EQ(line->levels(), (std::vector<bool>{true, false}));
  // Five commands on a 4-entry queue use slots 0, 1, 2, 3 and 0 again, so the phase flips at the
  // first and at the fifth.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(resumed.run(1, NVMeDriver::command(0x00, 1)).status, 0);
  EXPECT_EQ(resumed.identify(1, 0).status, 0);
}

TEST(NVMeSnapshot, SaveWithACommandInFlightIsRefused) {
  NVMeRig rig(NVMeOptions().asyncIO());
  rig.bringUp(8);
  auto buf = rig.driver->buffer(512);
  // Must come before the submit, or the worker could pass the buffer before the gate is armed.
  rig.holdWorkerAt(buf.prp1);
  rig.driver->submit(1, NVMeDriver::rw(false, 0, 1, buf));
  // From here the worker is known to be stopped inside the data mapping, so the save meets a
  // command truly in flight.
  rig.memory.waitEntered();
  EXPECT_EQ(errorOf([&] { save(*rig.nvme); }),
            SuspendError::refused("NVMe: boşaltma sonrası uçuşta komut kaldı"));
  // Release comes before the quiesce, which would otherwise wait for a worker still held at the
  // gate.
  rig.memory.release();
  rig.nvme->snapshotQuiesce();
  EXPECT_NO_THROW(save(*rig.nvme));
}

TEST(NVMeSnapshot, RestoreOntoAnotherImageSizeIsAMismatch) {
  auto a = NVMeTraits::make();
  NVMeTraits::exercise(*a);
  auto payload = save(*a);
  // 128 KiB / 512 = 256 blocks against the 128 saved.
  NVMeRig other(NVMeOptions().bytes(128 * 1024));
  auto before = save(*other.nvme);
  EXPECT_EQ(errorOf([&] { restore(*other.nvme, payload); }),
            SuspendError::mismatch("NVMe blok sayısı: kayıtta 128, şimdi 256"));
  // 128 blocks of 4096 bytes match the saved block count, so only the block size can cause the
  // refusal.
  NVMeRig bigBlocks(NVMeOptions().bytes(128 * 4096).block(4096));
  EXPECT_EQ(errorOf([&] { restore(*bigBlocks.nvme, payload); }),
            SuspendError::mismatch("NVMe blok boyutu: kayıtta 512, şimdi 4096"));
  EXPECT_EQ(save(*other.nvme), before);
}

TEST(NVMeSnapshot, DamagedQueueStateIsRefusedAsCorrupt) {
  auto a = NVMeTraits::make();
  NVMeTraits::exercise(*a);
  const auto good = save(*a);
  // SQ order 0, 1, 3; CQ order 0, 1, 3. Offsets inside an SQ: id 0, base 2, size 10, head 12,
  // tail 14, cqid 16; inside a CQ: id 0, base 2, size 10, tail 12, head 14, phase 16, ien 17,
  // iv 18.
  struct Case {
    // Each case writes value over width bytes at one offset of a good payload. "SQ head at the
    // size" puts 4 at byte 80, where a 4-entry queue allows 0 to 3.
    const char* name;
    size_t at;
    uint64_t value;
    int width;
  } cases[] = {
      {"admin SQ of size 0", sqAt(0) + 10, 0, 2},
      {"admin SQ past 4096 entries", sqAt(0) + 10, 4097, 2},
      {"I/O SQ of one entry", sqAt(1) + 10, 1, 2},
      {"I/O SQ of 65 entries", sqAt(1) + 10, 65, 2},
      {"SQ head at the size", sqAt(1) + 12, 4, 2},
      {"SQ tail past the size", sqAt(1) + 14, 0xFFFF, 2},
      {"SQ bound to a missing CQ", sqAt(1) + 16, 2, 2},
      {"I/O SQ bound to the admin CQ", sqAt(1) + 16, 0, 2},
      {"admin SQ bound to an I/O CQ", sqAt(0) + 16, 1, 2},
      {"SQ id 16", sqAt(2), 16, 2},
      {"two SQs with one id", sqAt(2), 1, 2},
      {"too many SQs", kSQCount, 17, 4},
      {"admin CQ of size 0", cqAt(3, 0) + 10, 0, 2},
      {"I/O CQ of 65 entries", cqAt(3, 1) + 10, 65, 2},
      {"CQ tail at the size", cqAt(3, 1) + 12, 4, 2},
      {"CQ head past the size", cqAt(3, 2) + 14, 8, 2},
      {"CQ vector past 16 bits", cqAt(3, 1) + 18, 0x10000, 4},
      {"two CQs with one id", cqAt(3, 2), 1, 2},
      {"too many CQs", cqCountAt(3), 1000, 4},
  };
  // One target serves all cases. That works because each refusal must leave it as it was, which
  // the comparison with before checks every time round.
  auto fresh = NVMeTraits::make();
  auto before = save(*fresh);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = good;
    put(bad, c.at, c.value, c.width);
    auto e = errorOf([&] { restore(*fresh, bad); });
    EXPECT_EQ(e.errorCase(), SuspendError::Case::corrupt) << e.description();
    // rfind with position 0 tests for a prefix. "NVMe " after the name marks the controller's own
    // checks; the bad flags below give a message without it.
    EXPECT_EQ(e.detail().rfind("dev:1@0:nvme: NVMe ", 0), 0u) << e.description();
    EXPECT_EQ(save(*fresh), before);
  }
  // Flags that are neither 0 nor 1.
  for (size_t at : {size_t{44}, size_t{45}, cqAt(3, 1) + 16, cqAt(3, 2) + 17}) {
    SCOPED_TRACE(at);
    auto bad = good;
    bad[at] = 2;
    EXPECT_EQ(errorOf([&] { restore(*fresh, bad); }),
              SuspendError::corrupt("dev:1@0:nvme: geçersiz mantıksal değer 2"));
    EXPECT_EQ(save(*fresh), before);
  }
}

}  // namespace
}  // namespace davoz
