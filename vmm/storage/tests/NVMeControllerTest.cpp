// The NVMe controller: identity, register file, enable and reset, doorbells, completion posting,
// interrupts and asynchronous execution.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vmm/machine/HVError.h"
#include "vmm/storage/StorageSettings.h"
#include "vmm/storage/ActivityCounters.h"
#include "vmm/storage/tests/NVMeRig.h"

namespace davoz::testing {
namespace {

using testsupport::NVMeDriver;
namespace reg = nvme::reg;

TEST(NVMeController, PCIIdentityAndCapabilities) {
  NVMeRig plain;
  NVMeRig withMSIX(NVMeOptions().withMSIX());
  EXPECT_EQ(plain.nvme->vendorID(), 0x1234);
  EXPECT_EQ(plain.nvme->deviceID(), 0x0011);
  // Class 01h, subclass 08h, interface 02h is the PCI code for an NVMe controller, which generic
  // guest drivers bind to.
  EXPECT_EQ(plain.nvme->classCode(), 0x010802u);
  // Device ID in the high half, vendor ID in the low half.
  EXPECT_EQ(plain.nvme->subsystem(), 0x00111234u);
  EXPECT_EQ(plain.nvme->interruptPin(), 1);
  EXPECT_EQ(plain.nvme->barSizes(), (PCIBars{0x4000, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(plain.nvme->capabilities().empty());
  ASSERT_EQ(withMSIX.nvme->capabilities().size(), 1u);
  EXPECT_EQ(withMSIX.nvme->msix()->tableSize(), 16);
  // Both probed offsets lie inside the 0x4000-byte BAR 0, so MSI-X shares that BAR with the
  // registers and needs no second one.
  EXPECT_TRUE(withMSIX.nvme->msix()->claims(0, 0x2000));
  EXPECT_TRUE(withMSIX.nvme->msix()->claims(0, 0x3000));
  EXPECT_EQ(plain.nvme->blocks(), (1u << 20) / 512);
}

TEST(NVMeController, MissingImageThrowsTheGuestError) {
  base::testing::ScratchDir dir;
  testsupport::FakeGuestRAM ram(0, 4096);
  std::string path = dir / "absent.img";
  try {
    NVMeController c(DiskImage::open(path, {.cloneWarmup = true}), ram);
    // Without this line a constructor that did not throw would skip the catch block and its check.
    ADD_FAILURE() << "opened a missing image";
  } catch (const HVError& e) {
    EXPECT_EQ(e.description(), "NVMe imajı açılamadı: " + path + " (No such file or directory)");
  }
  // Never created either.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(NVMeController, BlocksIgnoreATrailingPartialBlock) {
  // The image is 6244 bytes: 6244 / 2048 gives 3 whole blocks, and the remaining 100 bytes are not
  // exposed.
  NVMeRig rig(NVMeOptions().bytes(3 * 2048 + 100).block(2048).ro());
  EXPECT_EQ(rig.nvme->blocks(), 3u);
}

TEST(NVMeController, RegisterReadsOfEverySize) {
  NVMeRig rig;
  struct Case {
    uint64_t offset;
    int size;
    uint64_t value;
  } cases[] = {
      {reg::CAP, 8, 0x00000020'2001003Full},
      {reg::CAP, 4, 0x2001003F},
      {reg::CAP + 4, 4, 0x20},
      {reg::VS, 4, 0x00010400},
      {0x0A, 2, 0x0001},
      {0x01, 1, 0x00},
      {0x02, 1, 0x01},
      {reg::CSTS, 4, 0},
      {0x18, 4, 0},
      {reg::NSSR, 4, 0},
      {0x38, 4, 0},
      {0xFFC, 4, 0},
      {reg::doorbells, 4, 0},
  };
  // Narrow reads are little-endian slices of the full register. VS is 0x00010400 at offset 0x08,
  // so the two bytes at 0x0A read 0x0001; byte 2 of CAP's low dword 0x2001003F reads 0x01. The low
  // 16 bits of CAP, 0x3F, are a zero-based queue limit of 64 entries. Offsets without a readable
  // register, doorbells included, return 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(rig.nvme->barRead(0, c.offset, c.size), c.value);
  }
  EXPECT_EQ(rig.nvme->barRead(1, 0, 4), 0u);
}

TEST(NVMeController, AdminRegistersKeepOnlyTheirDefinedBits) {
  NVMeRig rig;
  auto& d = *rig.driver;
  // AQA holds two 12-bit sizes, so bits 12-15 and 28-31 read back as 0. The queue bases are page
  // aligned: their low 12 bits are dropped, which turns ...DEFF into ...D000.
  d.setReg(reg::AQA, 0xFFFF'FFFF);
  d.setReg(reg::ASQ, 0x1234'5678'9ABC'DEFFull, 8);
  // ACQ is written as two dwords, ASQ as one qword. Each half must leave the other intact, giving
  // 0x42 above 0xFFFFF000.
  d.setReg(reg::ACQ, 0xFFFF'FFFF);
  d.setReg(reg::ACQ + 4, 0x42);
  // CAP, VS and CSTS are read-only, so these three writes must change nothing.
  d.setReg(reg::CAP, 0);
  d.setReg(reg::VS, 0);
  d.setReg(reg::CSTS, 0xFF);
  EXPECT_EQ(d.reg(reg::AQA), 0x0FFF'0FFFu);
  EXPECT_EQ(d.reg(reg::ASQ, 8), 0x1234'5678'9ABC'D000ull);
  EXPECT_EQ(d.reg(reg::ACQ, 8), 0x42'FFFF'F000ull);
  EXPECT_EQ(d.reg(reg::CAP), 0x2001003Fu);
  EXPECT_EQ(d.reg(reg::VS), 0x00010400u);
  EXPECT_EQ(d.reg(reg::CSTS), 0u);
}

TEST(NVMeController, RejectedEnableSetsCFSAndIgnoresDoorbells) {
  struct Case {
    const char* name;
    uint64_t asq, acq;
    uint32_t cc;
  } cases[] = {
      {"no ASQ", 0, 0x4010'0000, 1},
      {"no ACQ", 0x4000'0000, 0, 1},
      {"8 KiB pages", 0x4000'0000, 0x4010'0000, 1 | 1u << 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NVMeRig rig;
    auto& d = *rig.driver;
    d.setReg(reg::AQA, 0x000F'000F);
    d.setReg(reg::ASQ, c.asq, 8);
    d.setReg(reg::ACQ, c.acq, 8);
    // Bit 0 is EN and bits 7-10 are the page size as a power of two above 4 KiB, so 1 << 7 asks
    // for 8 KiB.
    d.setReg(reg::CC, c.cc | 1u << 14);  // a shutdown request in the rejected write is ignored
    // Only CFS (bit 1) is set: RDY stays 0 because the enable failed, and the shutdown field in
    // bits 2-3 stays 0 too.
    EXPECT_EQ(d.reg(reg::CSTS), 0x2u);
    // This is the admin submission tail. The rejected enable created no queue, so the write has
    // nothing to advance.
    d.setReg(reg::doorbells, 1);
    EXPECT_TRUE(rig.nvme->submissionQueues().empty());
    // Clearing EN is the way out of the fatal state; it takes CFS down again.
    d.setReg(reg::CC, 0);
    EXPECT_EQ(d.reg(reg::CSTS), 0u);
  }
}

TEST(NVMeController, ShutdownStatusFollowsSHN) {
  NVMeRig rig;
  auto& d = *rig.driver;
  // Stays disabled, enabled by the same write, stays enabled, reset by the same write.
  d.setReg(reg::CC, 1u << 14);
  // 0x8 is the value 2, shutdown complete, in CSTS bits 2-3. RDY is 0 since the controller was not
  // enabled.
  EXPECT_EQ(d.reg(reg::CSTS), 0x8u);
  d.setReg(reg::CC, 0);
  EXPECT_EQ(d.reg(reg::CSTS), 0u);
  ASSERT_TRUE(d.enable());
  d.setReg(reg::CC, d.reg(reg::CC) | 1u << 14);
  // Shutdown complete (0x8) plus RDY (0x1): a shutdown request alone does not disable the
  // controller.
  EXPECT_EQ(d.reg(reg::CSTS), 0x9u);
  d.setReg(reg::CC, d.reg(reg::CC) & ~(3u << 14));
  EXPECT_EQ(d.reg(reg::CSTS), 0x1u);
  // EN falls and SHN becomes 2, an abrupt shutdown, in one write. The reset clears RDY, yet the
  // shutdown must still be reported, hence 0x8 and not 0.
  d.setReg(reg::CC, (d.reg(reg::CC) & ~1u) | 2u << 14);
  EXPECT_EQ(d.reg(reg::CSTS), 0x8u);
}

TEST(NVMeController, EnableCreatesTheAdminPairFromAQA) {
  NVMeRig rig;
  ASSERT_TRUE(rig.driver->enable(32));
  auto sqs = rig.nvme->submissionQueues();
  auto cqs = rig.nvme->completionQueues();
  ASSERT_EQ(sqs.size(), 1u);
  ASSERT_EQ(cqs.size(), 1u);
  // AQA stores sizes minus one, so 32 entries are written as 0x1F in each field and must come back
  // as 32 here. Both rings start with their indices at 0.
  EXPECT_EQ(sqs[0], (NVMeController::SQ{rig.driver->queue(0).sqBase, 32, 0, 0, 0}));
  EXPECT_EQ(cqs[0], (NVMeController::CQ{rig.driver->queue(0).cqBase, 32, 0, 0, true, true, 0}));
}

TEST(NVMeController, ResetDropsQueuesButKeepsAdminRegisters) {
  NVMeRig rig;
  rig.bringUp();
  uint32_t aqa = static_cast<uint32_t>(rig.driver->reg(reg::AQA));
  // Sets an interrupt mask bit beforehand, so that the read of 0 after the reset proves the mask
  // was cleared and not merely untouched.
  rig.driver->setReg(reg::INTMS, 1);
  rig.driver->disable();
  EXPECT_TRUE(rig.nvme->submissionQueues().empty());
  EXPECT_TRUE(rig.nvme->completionQueues().empty());
  EXPECT_EQ(rig.driver->reg(reg::CSTS), 0u);
  EXPECT_EQ(rig.driver->reg(reg::INTMS), 0u);
  EXPECT_EQ(rig.driver->reg(reg::AQA), aqa);
  // Enabling again starts over with fresh admin rings.
  ASSERT_TRUE(rig.driver->enable());
  EXPECT_EQ(rig.driver->identify(1, 0).status, 0);
}

TEST(NVMeController, TailDoorbellAtOrPastTheSizeIsIgnored) {
  NVMeRig rig;
  rig.bringUp(8);
  auto& d = *rig.driver;
  d.submit(1, NVMeDriver::command(0x00, 1), false);
  for (uint32_t v : {8u, 9u, 0xFFFFu}) {
    // Each queue owns 8 bytes of doorbells, the submission tail first and the completion head 4
    // bytes later, so queue 1 starts at +8. With 8 entries the valid tails are 0 to 7; 8 is the
    // first one refused.
    d.setReg(reg::doorbells + 8, v);
    EXPECT_EQ(rig.nvme->submissionQueues()[1].tail, 0);
    EXPECT_FALSE(d.poll(1));
  }
  // Unknown queues, too.
  d.setReg(reg::doorbells + 8 * 7, 1);
  d.setReg(reg::doorbells + 8 * 7 + 4, 1);
  // The entry written at the start is still in the ring. A valid tail of 1 now runs it once, which
  // shows that the refused values left no trace.
  d.ring(1);
  auto c = d.poll(1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 0);
  EXPECT_EQ(c->sqHead, 1);
}

TEST(NVMeController, FullCompletionQueueHoldsItsSubmissionQueueBack) {
  NVMeRig rig;
  ASSERT_TRUE(rig.driver->enable());
  auto& d = *rig.driver;
  // CQ 1 of 4 entries, fed by SQ 1 of 8.
  auto& q = d.queue(1);
  q = {};
  q.cqSize = 4;
  q.sqSize = 8;
  q.cqid = 1;
  q.cqBase = rig.ram.alloc(4 * 16, 4096);
  q.sqBase = rig.ram.alloc(8 * 64, 4096);
  // Create I/O Completion Queue: dword 10 carries the size minus one above the queue ID, so 3
  // means 4 entries. Dword 11 is 3, for contiguous memory plus interrupts enabled.
  auto cq = NVMeDriver::command(0x05, 0, {3u << 16 | 1, 3});
  // Dword 6 is the low half of PRP1, the ring address. The high half stays 0, so the ring has to
  // lie below 4 GiB.
  cq[6] = static_cast<uint32_t>(q.cqBase);
  ASSERT_EQ(d.admin(cq).status, 0);
  // Create I/O Submission Queue: 7 means 8 entries, and the high half of dword 11 names completion
  // queue 1. The completion queue has to exist first.
  auto sq = NVMeDriver::command(0x01, 0, {7u << 16 | 1, 1u << 16 | 1});
  sq[6] = static_cast<uint32_t>(q.sqBase);
  ASSERT_EQ(d.admin(sq).status, 0);

  for (int i = 0; i < 5; ++i) d.submit(1, NVMeDriver::command(0x00, 1), false);
  d.ring(1);
  // One slot always stays empty: three completions, then the queue waits.
  std::vector<uint16_t> heads;
  while (auto c = d.poll(1, false)) heads.push_back(c->sqHead);
  EXPECT_EQ(heads, (std::vector<uint16_t>{1, 2, 3}));
  // The head stops at 3 while the tail is 5: commands are not fetched until a completion slot is
  // available for them.
  EXPECT_EQ(rig.nvme->submissionQueues()[1].head, 3);
  // Freeing completion slots is enough to resume the stalled submission queue; no new tail
  // doorbell is written.
  d.ringHead(1);
  while (auto c = d.poll(1, false)) heads.push_back(c->sqHead);
  EXPECT_EQ(heads, (std::vector<uint16_t>{1, 2, 3, 4, 5}));
}

TEST(NVMeController, PhaseTagInvertsWhenTheTailWraps) {
  NVMeRig rig;
  rig.bringUp(4);
  std::vector<bool> phases;
  // Each run consumes its completion, so the four-entry ring never fills. Completions 1 to 4 use
  // slots 0 to 3 with phase 1, then 5 to 7 reuse slots 0 to 2 with phase 0. The driver tells new
  // entries from old ones by this flip.
  for (int i = 0; i < 7; ++i) phases.push_back(rig.driver->run(1, NVMeDriver::command(0x00, 1)).phase);
  EXPECT_EQ(phases, (std::vector<bool>{true, true, true, true, false, false, false}));
}

TEST(NVMeController, CompletionCarriesHeadQueueIdAndStatus) {
  NVMeRig rig;
  rig.bringUp(8);
  auto c = rig.driver->run(1, NVMeDriver::command(0x7F, 1));
  EXPECT_EQ(c.sqid, 1);
  EXPECT_EQ(c.sqHead, 1);
  // 0x7F is not a supported I/O opcode; generic status 1 is Invalid Opcode. The phase bit is kept
  // apart from this value.
  EXPECT_EQ(c.status, 0x001);
  // The reserved dword stays 0.
  EXPECT_EQ(rig.ram.read(rig.driver->queue(1).cqBase + 4, 4), 0u);
}

TEST(NVMeController, UnmappableSubmissionEntryIsDroppedAndTheQueueGoesOn) {
  NVMeRig rig;
  ASSERT_TRUE(rig.driver->enable());
  auto& d = *rig.driver;
  auto& q = d.queue(1);
  q = {};
  q.cqSize = q.sqSize = 4;
  q.cqid = 1;
  q.cqBase = rig.ram.alloc(64, 4096);
  auto cq = NVMeDriver::command(0x05, 0, {3u << 16 | 1, 3});
  cq[6] = static_cast<uint32_t>(q.cqBase);
  ASSERT_EQ(d.admin(cq).status, 0);
  // The submission ring lies outside guest RAM.
  auto sq = NVMeDriver::command(0x01, 0, {3u << 16 | 1, 1u << 16 | 1});
  sq[6] = 0x1000;
  // Creation succeeds even with this address: the bad ring only shows when an entry is fetched.
  ASSERT_EQ(d.admin(sq).status, 0);
  d.setReg(reg::doorbells + 8, 2);
  EXPECT_FALSE(d.poll(1));
  // The head moves past the entry that could not be read, and stops there although the tail is 2.
  // No completion is posted, since without the entry there is no command ID to answer.
  EXPECT_EQ(rig.nvme->submissionQueues()[1].head, 1);
  // The controller still serves the admin queue.
  EXPECT_EQ(d.identify(1, 0).status, 0);
}

TEST(NVMeController, INTxFollowsPendingCompletionsAndTheMask) {
  NVMeRig rig;
  rig.bringUp(8);
  auto& d = *rig.driver;
  // Bringing the queues up runs admin commands that toggle the line too; the record must start
  // empty.
  rig.irq.clear();
  d.submit(1, NVMeDriver::command(0x00, 1));
  EXPECT_EQ(rig.irq, (std::vector<bool>{true}));
  d.setReg(reg::INTMS, 1);
  EXPECT_EQ(rig.irq, (std::vector<bool>{true, false}));
  // INTMS sets mask bits and INTMC clears them, but reading either returns the current mask.
  EXPECT_EQ(d.reg(reg::INTMC), 1u);
  d.setReg(reg::INTMC, 1);
  // The line rises again without a new command, because the completion is still unread: the level
  // depends on pending entries and the mask together.
  EXPECT_EQ(rig.irq, (std::vector<bool>{true, false, true}));
  ASSERT_TRUE(d.poll(1));  // consumes and writes the head doorbell
  EXPECT_EQ(rig.irq, (std::vector<bool>{true, false, true, false}));
}

TEST(NVMeController, CompletionQueueWithoutInterruptsRaisesNothing) {
  NVMeRig rig;
  rig.bringUp(8, false);
  rig.irq.clear();
  rig.driver->submit(1, NVMeDriver::command(0x00, 1));
  EXPECT_TRUE(rig.irq.empty());
  // Only the signal is suppressed; the completion is still posted for a polling driver.
  EXPECT_TRUE(rig.driver->poll(1));
}

TEST(NVMeController, MSIXSignalsTheQueueVectorAndNeverINTx) {
  NVMeRig rig(NVMeOptions().withMSIX());
  // MSI-X goes on before the queues come up. The INTx record is not cleared in this test, so it
  // also covers the admin commands of the bring-up.
  rig.enableMSIX();
  rig.bringUp(8, true, 5);
  rig.msi.clear();
  rig.driver->run(1, NVMeDriver::command(0x00, 1));
  EXPECT_EQ(rig.msi, (std::vector<uint32_t>{5}));
  EXPECT_TRUE(rig.irq.empty());
  // Admin completions use vector 0.
  rig.driver->identify(1, 0);
  EXPECT_EQ(rig.msi, (std::vector<uint32_t>{5, 0}));
}

TEST(NVMeController, SwitchingMSIXOnDropsAStaleINTxLevel) {
  NVMeRig rig(NVMeOptions().withMSIX());
  rig.bringUp(8, true, 1);
  rig.irq.clear();
  // The completion is left unread, so INTx is still high when MSI-X takes over. Unless the line is
  // lowered then, the guest keeps seeing an interrupt it no longer handles.
  rig.driver->submit(1, NVMeDriver::command(0x00, 1));
  EXPECT_EQ(rig.irq, (std::vector<bool>{true}));
  rig.enableMSIX();
  rig.driver->submit(1, NVMeDriver::command(0x00, 1));
  EXPECT_EQ(rig.irq, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.msi, (std::vector<uint32_t>{1}));
}

TEST(NVMeController, IOTailDoorbellBumpsDiskActivityOnce) {
  NVMeRig rig;
  rig.bringUp(8);
  // The counter is not reached through the rig, so the test compares against a starting value
  // instead of expecting 0.
  uint64_t before = HVActivity::disk().value();
  rig.driver->identify(1, 0);
  EXPECT_EQ(HVActivity::disk().value(), before);
  for (int i = 0; i < 3; ++i) rig.driver->submit(1, NVMeDriver::command(0x00, 1), false);
  rig.driver->ring(1);
  // One doorbell write covers three commands and counts once; the admin command before it did not
  // count at all.
  EXPECT_EQ(HVActivity::disk().value(), before + 1);
}

TEST(NVMeController, AsynchronousCommandsCompleteInSubmissionOrder) {
  NVMeRig rig(NVMeOptions().asyncIO());
  ASSERT_TRUE(rig.nvme->asynchronous());
  rig.bringUp(16);
  auto& d = *rig.driver;
  std::vector<uint16_t> cids;
  for (int i = 0; i < 6; ++i) cids.push_back(d.submit(1, NVMeDriver::command(0x00, 1), false));
  d.ring(1);
  // The worker posts completions from its own thread, so polling before this wait could find only
  // some of them.
  rig.nvme->waitForIO();
  std::vector<uint16_t> seen;
  while (auto c = d.poll(1)) seen.push_back(c->cid);
  EXPECT_EQ(seen, cids);
  EXPECT_EQ(rig.nvme->ioInFlight(), 0u);
}

TEST(NVMeController, IdleAsynchronousWorkerCompletesCachedReadsInline) {
  NVMeRig rig(NVMeOptions().asyncIO());
  rig.bringUp(16);
  auto& d = *rig.driver;
  auto buf = d.buffer(4096);
  std::vector<uint8_t> expected(rig.original.begin() + 8 * 512, rig.original.begin() + 16 * 512);
  for (bool inlined : {true, false}) {
    SCOPED_TRACE(inlined ? "inline" : "worker");
    rig.nvme->setInlineWhenIdle(inlined);
    // Zeroes the buffer so that the second round cannot pass on data left by the first.
    rig.ram.writeBytes(buf.prp1, std::vector<uint8_t>(4096, 0));
    uint16_t cid = d.submit(1, NVMeDriver::rw(false, 8, 8, buf));
    // The image was just written, so the read is in the page cache: done before the doorbell
    // write returns, without the worker.
    if (inlined) {
      auto c = d.poll(1);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->cid, cid);
      EXPECT_EQ(c->status, 0);
    } else {
      EXPECT_EQ(d.next(1).cid, cid);
    }
    EXPECT_EQ(d.read(buf), expected);
    EXPECT_EQ(rig.nvme->ioInFlight(), 0u);
  }
}

TEST(NVMeController, ReservedSlotsOfQueuedCommandsCountAsFull) {
  NVMeRig rig(NVMeOptions().asyncIO());
  rig.bringUp(4);
  auto& d = *rig.driver;
  auto buf = d.buffer(512);
  rig.holdWorkerAt(buf.prp1);
  d.submit(1, NVMeDriver::rw(false, 0, 1, buf));
  // From here the worker is known to be stopped inside the read, so its completion slot is
  // reserved but not yet posted. Without this wait the counts below would depend on timing.
  rig.memory.waitEntered();
  // Two more fit beside the held one; a fourth would leave no free slot.
  for (int i = 0; i < 3; ++i) d.submit(1, NVMeDriver::command(0x00, 1), false);
  d.ring(1);
  // Three slots are reserved, one by the held read and two by flushes, which is the limit for a
  // ring of 4. The last flush stays unfetched.
  EXPECT_EQ(rig.nvme->submissionQueues()[1].head, 3);
  rig.memory.release();
  rig.nvme->waitForIO();
  int n = 0;
  while (d.poll(1, false)) ++n;
  EXPECT_EQ(n, 3);
  // Polling above left the head doorbell alone. Writing it now frees the slots, and the fourth
  // command is fetched and completed.
  d.ringHead(1);
  rig.nvme->waitForIO();
  EXPECT_TRUE(d.poll(1));
}

TEST(NVMeController, ResetWithQueuedIOWaitsForTheWorkerAndDropsOldCompletions) {
  NVMeRig rig(NVMeOptions().asyncIO());
  rig.bringUp(16);
  auto& d = *rig.driver;
  auto held = d.buffer(4096);
  rig.holdWorkerAt(held.prp1);
  d.submit(1, NVMeDriver::rw(false, 0, 8, held));
  rig.memory.waitEntered();
  auto more = d.buffer(4096);
  for (int i = 0; i < 3; ++i) d.submit(1, NVMeDriver::rw(false, 8, 8, more));
  ASSERT_EQ(rig.nvme->ioInFlight(), 4u);

  std::atomic<bool> released{false};
  bool releasedBeforeReturn = false;
  // A value the counter would not hold here, so the later check for 0 cannot pass unless the
  // thread stored its result.
  uint64_t inFlightAfter = 99;
  // The CC write blocks until the worker is done, so it needs its own thread; on this one the
  // release below would never be reached.
  std::thread vcpu([&] {
    d.setReg(reg::CC, d.reg(reg::CC) & ~1u);
    releasedBeforeReturn = released;
    inFlightAfter = rig.nvme->ioInFlight();
  });
  // The reset is visible (CSTS 0) while the CC write still waits for the worker.
  while (d.reg(reg::CSTS) != 0) std::this_thread::yield();
  // The flag must be set before the worker is let go. If the CC write returned without waiting,
  // the thread would read false.
  released = true;
  rig.memory.release();
  vcpu.join();
  EXPECT_TRUE(releasedBeforeReturn);
  EXPECT_EQ(inFlightAfter, 0u);
  // None of the four completions reached the old ring.
  auto ring = rig.ram.readBytes(d.queue(1).cqBase, 16 * 16);
  // The ring has 16 entries of 16 bytes. A completion from this first pass would carry phase 1, so
  // even a successful one would leave a nonzero byte.
  EXPECT_EQ(ring, std::vector<uint8_t>(ring.size(), 0));
  // A new generation works normally.
  ASSERT_TRUE(d.enable());
  ASSERT_EQ(d.createQueuePair(1, 8), 0);
  EXPECT_EQ(d.run(1, NVMeDriver::command(0x00, 1)).status, 0);
}

TEST(NVMeController, DeletingABusySubmissionQueueWaitsForItsCommands) {
  NVMeRig rig(NVMeOptions().asyncIO());
  rig.bringUp(16);
  auto& d = *rig.driver;
  auto held = d.buffer(512);
  rig.holdWorkerAt(held.prp1);
  uint16_t readCID = d.submit(1, NVMeDriver::rw(false, 0, 1, held));
  rig.memory.waitEntered();

  // Taken before the thread starts, because submitting moves the tail. Submission entries are 64
  // bytes each.
  uint64_t adminEntry = d.queue(0).sqBase + 64 * d.queue(0).sqTail;
  // Admin opcode 0x00 with 1 in dword 10 deletes submission queue 1. It runs on its own thread
  // because the doorbell write waits for the held read.
  std::thread vcpu([&] { d.submit(0, NVMeDriver::command(0x00, 0, {1})); });
  // Once by the driver writing the entry, once by the controller fetching it.
  rig.memory.waitMapped(adminEntry, 2);
  // The delete has been fetched by now while the read is still held, so the two really overlap.
  rig.memory.release();
  vcpu.join();

  // The read completed on CQ 1 before the delete completed on the admin queue.
  auto log = rig.memory.log();
  uint64_t ioSlot = d.queue(1).cqBase;
  // Computed before the poll below moves the head, so it still names the slot of the delete's
  // completion.
  uint64_t adminSlot = d.queue(0).cqBase + 16 * d.queue(0).cqHead;
  auto io = std::find(log.begin(), log.end(), ioSlot);
  auto admin = std::find(log.begin(), log.end(), adminSlot);
  ASSERT_NE(io, log.end());
  ASSERT_NE(admin, log.end());
  // The log lists addresses in the order they were mapped, so an earlier position means the
  // completion was written earlier.
  EXPECT_LT(io, admin);
  auto read = d.poll(1);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->cid, readCID);
  auto del = d.poll(0);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 0);
  EXPECT_FALSE(rig.nvme->submissionQueues().count(1));
}

TEST(NVMeController, IOWorkerFollowsTheStorageSettings) {
  // The first round takes whatever the settings default to, the second turns the worker off
  // explicitly.
  for (const bool async : {StorageSettings{}.asyncIO, false}) {
    SCOPED_TRACE(async ? "on its worker" : "inline");
    StorageSettings settings;
    settings.asyncIO = async;
    base::testing::ScratchDir dir;
    writeFile(dir / "d.img", std::vector<uint8_t>(4096));
    testsupport::FakeGuestRAM ram(0, 4096);
    NVMeController nvme(DiskImage::open(dir / "d.img", {.cloneWarmup = true}), ram, {.asyncIO = settings.asyncIO});
    EXPECT_EQ(nvme.asynchronous(), async);
  }
}

}  // namespace
}  // namespace davoz::testing

namespace davoz::testing {
namespace {

TEST(NVMeController, TraceLinesWhenTracing) {
  NVMeRig rig(NVMeOptions().traced());
  auto& d = *rig.driver;
  ::testing::internal::CaptureStderr();
  d.setReg(reg::CC, 1);  // no admin queue yet
  d.setReg(reg::CC, 0);
  ASSERT_TRUE(d.enable(16));
  ASSERT_EQ(d.createQueuePair(1, 8), 0);
  auto buf = d.buffer(1024);
  d.run(1, NVMeDriver::rw(false, 5, 2, buf));
  d.run(1, NVMeDriver::command(0x00, 0xFFFF'FFFF));
  // The expected text needs the ring addresses, so the admin queue is copied before the controller
  // is disabled.
  auto admin = d.queue(0);
  d.disable();
  std::string out = ::testing::internal::GetCapturedStderr();
  // Each q item reads as queue ID, then head/tail of its completion queue. "0:0/1" is one unread
  // admin completion, so irq is true; "0:1/1" follows once the driver writes the head doorbell,
  // and irq drops. Every command therefore leaves a true/false pair. The sizes are zero-based:
  // aqa=f000f stands for 16 entries and cdw10=70001 for queue 1 with 8.
  EXPECT_EQ(out,
            "nvme CC.EN reddedildi (CFS)\n"
            "nvme sıfırlandı\n"
            "nvme etkin: asq=" + hex(admin.sqBase) + " acq=" + hex(admin.cqBase) +
                " aqa=f000f\n"
                "nvme admin op=5 cdw10=70001 cdw11=3\n"
                "nvme irq=true intms=0 q=[\"0:0/1\", \"1:0/0\"]\n"
                "nvme irq=false intms=0 q=[\"0:1/1\", \"1:0/0\"]\n"
                "nvme admin op=1 cdw10=70001 cdw11=10001\n"
                "nvme irq=true intms=0 q=[\"0:1/2\", \"1:0/0\"]\n"
                "nvme irq=false intms=0 q=[\"0:2/2\", \"1:0/0\"]\n"
                "nvme SQ1 tail=1\n"
                "nvme read lba=5 n=2\n"
                "nvme irq=true intms=0 q=[\"0:2/2\", \"1:0/1\"]\n"
                "nvme irq=false intms=0 q=[\"0:2/2\", \"1:1/1\"]\n"
                "nvme SQ1 tail=2\n"
                "nvme flush\n"
                "nvme irq=true intms=0 q=[\"0:2/2\", \"1:1/2\"]\n"
                "nvme irq=false intms=0 q=[\"0:2/2\", \"1:2/2\"]\n"
                "nvme sıfırlandı\n");
}

}  // namespace
}  // namespace davoz::testing
