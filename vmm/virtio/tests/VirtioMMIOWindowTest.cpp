// The bus window that carries a virtio device on virtio-mmio: what the machine sees of it is
// the device's (its name in diagnostics, its suspend section, its network link).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/machine/ExitStats.h"
#include "vmm/machine/NetworkLinkControl.h"
#include "vmm/virtio/VirtioInput.h"
#include "vmm/virtio/VirtioMMIOPlacements.h"
#include "vmm/virtio/VirtioNet.h"
#include "vmm/virtio/VirtioNetPlacement.h"
#include "vmm/virtio/VirtioSerialPCI.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/virtio/tests/VirtioInputRig.h"

namespace davoz {
namespace {

using namespace virtiommio;
using testing::InputRig;

// Each label is the device's own name, or the name handed to make() as its last argument, then "@"
// and the window's base in unpadded lower-case hex: base 0x0B01'0200 gives "@0xb010200". The
// labels are keyed by the window's address, so the lookups below use the same pointers that were
// recorded.
TEST(VirtioMMIOWindow, ExitStatisticsNameTheCarriedDevice) {
  InputRig rig;
  testsupport::FakeGuestRAM memory{InputRig::kRAM, 0x1000};
  auto card = VirtioMMIOWindow::make(memory, 0x0B01'0200, 3, VirtioNet::create({2, 0, 0, 0, 0, 1}, -1), {},
                                     virtioNetOnMMIO());
  auto named = VirtioMMIOWindow::make(memory, 0x0B01'0400, 4, VirtioNet::create({2, 0, 0, 0, 0, 2}, -1), {},
                                      virtioNetOnMMIO(), "NamedByTheBoard");
  ExitStats stats;
  stats.recordMMIO(*rig.window, Status, true, 1);
  stats.recordMMIO(*card, QueueNotify, true, 1);
  stats.recordMMIO(*named, QueueNotify, true, 1);
  ExitStats::MMIOTable mmio;
  ExitStats::SysregTable sysregs;
  ExitStats::LabelTable labels;
  stats.takeTables(mmio, sysregs, labels);
  EXPECT_EQ(labels[rig.window.get()], "VirtioInput@0xb010600");
  EXPECT_EQ(labels[card.get()], "VirtioNet@0xb010200");
  EXPECT_EQ(labels[named.get()], "NamedByTheBoard@0xb010400") << "the name the board gave the window";
}

// Saves one tablet twice, through its window and directly, and finds the direct record's bytes
// inside the window's. A pointer event is sent with the driver running so that the record has more
// than default state in it.
TEST(VirtioMMIOWindow, ItsSuspendSectionIsTheDevicesOwnRecord) {
  InputRig rig(VirtioInput::Mode::tablet);
  rig.set(Status, 1 | 2 | 8 | 4);
  rig.setUpQueue(0);
  rig.device.sendPointer(100, 200, 1);
  EXPECT_EQ(rig.window->snapshotKind(), "virtio-input-tablet");
  StateWriter throughWindow, direct;
  rig.window->snapshotSave(throughWindow);
  rig.device.snapshotSave(direct);
  // The device's record in the two pieces its layout puts around the register file's queues:
  // its selects and buttons after the five register words, its pending events at the end.
  ASSERT_GT(throughWindow.data.size(), direct.data.size());
  // The size check above keeps the start of the tail slice taken below inside the window's record.
  const auto& all = throughWindow.data;
  // Five register words of four bytes take bytes 0 to 19, so the device's first three bytes sit at
  // 20 to 22. The rest of its record must be the very last bytes, after the queues.
  EXPECT_EQ(std::vector<uint8_t>(all.begin() + 20, all.begin() + 23),
            std::vector<uint8_t>(direct.data.begin(), direct.data.begin() + 3));
  EXPECT_EQ(std::vector<uint8_t>(all.end() - static_cast<std::ptrdiff_t>(direct.data.size() - 3), all.end()),
            std::vector<uint8_t>(direct.data.begin() + 3, direct.data.end()));

  // The section name carries the window's base and the same kind string that snapshotKind()
  // returned above, so the fresh rig has to be a tablet at the same base.
  InputRig fresh(VirtioInput::Mode::tablet);
  restoreSnapshotSection(*fresh.window, "dev:0@b010600:virtio-input-tablet", 1, throughWindow.data);
  EXPECT_EQ(fresh.reg(Status), 1u | 2 | 8 | 4) << "the register file came back with the device";
  // Saving the restored device directly compares its whole record, including the pointer event
  // that was still pending, and not just the registers.
  StateWriter again;
  fresh.device.snapshotSave(again);
  EXPECT_EQ(again.data, direct.data);
}

// A layout whose number of device pieces differs from what the device provides must end the
// process in make(). EXPECT_DEATH runs each statement in a child process, so no window is left
// behind here.
TEST(VirtioMMIOWindowDeathTest, ARecordLayoutNeedsADeviceWithItsPieces) {
  testsupport::FakeGuestRAM memory{InputRig::kRAM, 0x1000};
  // The disk's layout has one piece of the device's, the input device's two.
  EXPECT_DEATH(VirtioMMIOWindow::make(memory, 0x0B01'0600, 5, std::make_shared<VirtioInput>(VirtioInput::Mode::keyboard),
                                      {}, virtioBlockOnMMIO),
               "pieces of its record layout");
  EXPECT_DEATH(VirtioMMIOWindow::make(memory, 0x0B01'0800, 7, VirtioSerialPCI::create({}, nullptr), {},
                                      VirtioMMIOPlacement{.record = &virtioInputMMIORecord}),
               "pieces of its record layout");
}

// The input window comes first in the list and must be passed over without leaving an empty entry.
// The cast compares the card through its NetworkLinkControl base, whose address may differ from
// the card's own.
TEST(VirtioMMIOWindow, OnlyAWindowCarryingANetworkCardHasALink) {
  testsupport::FakeGuestRAM memory{InputRig::kRAM, 0x1000};
  auto card = VirtioNet::create({2, 0, 0, 0, 0, 1}, -1);
  InputRig input;
  const std::vector<std::shared_ptr<MMIODevice>> devices = {
      input.window, VirtioMMIOWindow::make(memory, 0x0B01'0200, 3, card, {}, virtioNetOnMMIO())};
  const auto links = NetworkLinkControl::linksAmong(devices);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].get(), static_cast<NetworkLinkControl*>(card.get()));
}

TEST(VirtioMMIOWindow, TheLineOfADeviceWhoseReceiverIsGoneGoesNowhere) {
  testsupport::FakeGuestRAM memory{InputRig::kRAM, 0x1000};
  auto receiver = machinetest::LineLog::make();
  std::vector<bool> lines;
  receiver->onLevel = [&](bool level) { lines.push_back(level); };
  auto card = VirtioNet::create({2, 0, 0, 0, 0, 1}, -1);
  auto window = VirtioMMIOWindow::make(memory, 0x0B01'0200, 3, card, receiver->line(3), virtioNetOnMMIO());
  // The driver must be running before a link change can be signalled. No feature is negotiated
  // here, and the change still reaches the line.
  window->write(Status, 4, 1 | 2 | 8 | 4);
  card->setLinkUp(false);
  EXPECT_EQ(lines, std::vector<bool>{true}) << "the link change reached the line";
  // This drops the test's only owning reference to the receiver while the window keeps the line it
  // was given. The next link change must then be harmless and record nothing.
  receiver.reset();
  card->setLinkUp(true);
  EXPECT_EQ(lines, std::vector<bool>{true});
}

}  // namespace
}  // namespace davoz
