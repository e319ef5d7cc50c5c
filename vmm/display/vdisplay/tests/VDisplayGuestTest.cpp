// A real arm64 guest program drives the paravirtual display on the machine: it finds the
// function on the PCI bus, maps its BARs (the VRAM straight into its address space), draws,
// applies a head, rings the present ring twice and commits a cursor. The presenter's surface
// must then hold exactly the guest's pixels with alpha 255, after copying only what the rules
// call for.
#include <gtest/gtest.h>

#include "vmm/display/vdisplay/VDisplayPresenter.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/tests/GuestProgram.h"
#include "vmm/pci/PCIHost.h"

namespace davoz {
namespace {

using testing::guestProgram;

uint32_t guestWord(HVMachine& m, uint64_t gpa) {
  const uint8_t* p = *m.hostPointer(gpa, 4);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

TEST(VDisplayGuest, ProgramDrawsPresentsDirtyRectanglesAndMovesTheCursor) {
  constexpr uint64_t kRAM = VirtMap::ram;
  auto machine = HVMachine::create(kRAM, 16, true, 1);
  auto host = std::make_shared<PCIHost>();
  machine->attach(host);
  machine->attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));

  auto display = std::make_shared<VDisplayPCI>(1280, 800, false, true, false);
  int maps = 0;
  display->mapper = [&](uint8_t* hostVRAM, uint64_t gpa, int length) {
    ++maps;
    return hv_vm_map(hostVRAM, gpa, static_cast<size_t>(length), HV_MEMORY_READ | HV_MEMORY_WRITE) == HV_SUCCESS;
  };
  display->unmapper = [](uint64_t gpa, int length) { hv_vm_unmap(gpa, static_cast<size_t>(length)); };
  auto presenter = std::make_shared<VDisplayPresenter>(false);
  display->sink = presenter;
  std::vector<VDisplayPCI::Cursor> cursors;
  display->onCursor = [&](const VDisplayPCI::Cursor& c) { cursors.push_back(c); };
  host->add(display, 12);

  auto program = guestProgram("vdisplay");
  ASSERT_FALSE(program.empty());
  machine->load(program, kRAM);
  ASSERT_EQ(machine->run(kRAM, 0, 1'000'000, false), HVMachine::Stop::hvc(0));

  EXPECT_EQ(guestWord(*machine, 0x4010'0000), 0x10F7'1AF4u);
  EXPECT_EQ(guestWord(*machine, 0x4010'0004), VDisplayPCI::magic);
  EXPECT_EQ(guestWord(*machine, 0x4010'0008), 1u) << "head status after apply";
  EXPECT_EQ(guestWord(*machine, 0x4010'000C), 2u) << "presentCount";
  EXPECT_EQ(maps, 1);
  EXPECT_TRUE(display->isMapped()) << "VRAM stores must not trap";

  // What the guest drew, as the host sees VRAM: the pattern with two white rectangles.
  auto expected = [](int x, int y) -> uint32_t {
    const bool a = x >= 8 && x < 24 && y >= 4 && y < 12;
    const bool b = x >= 40 && x < 44 && y >= 20 && y < 24;
    return a || b ? 0x00FF'FFFFu : uint32_t(y) << 16 | uint32_t(x) << 8 | 0x5A;
  };
  auto surface = presenter->currentSurface();
  ASSERT_TRUE(surface);
  ASSERT_EQ(presenter->currentSize(), (std::pair<int, int>{64, 32}));
  ASSERT_TRUE(surface->lock(true));
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      const uint8_t* q = surface->baseAddress() + y * surface->bytesPerRow() + 4 * x;
      const uint32_t want = expected(x, y) | 0xFF00'0000u;
      const uint32_t got = uint32_t{q[0]} | uint32_t{q[1]} << 8 | uint32_t{q[2]} << 16 | uint32_t{q[3]} << 24;
      ASSERT_EQ(got, want) << x << "," << y;
    }
  surface->unlock(true);

  // The apply copied the whole mode into one surface, the first doorbell the whole mode into the
  // other (its list was stale), the second only rectangles A and B.
  EXPECT_EQ(presenter->presents(), 3);
  EXPECT_EQ(presenter->copiedPixels(), 64 * 32 * 2 + 16 * 8 + 4 * 4);
  auto frames = presenter->dirtyLog()->frames(0).first;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].rects, (std::vector<VDisplayPCI::Rect>{{8, 4, 16, 8}}));
  EXPECT_EQ(frames[2].rects, (std::vector<VDisplayPCI::Rect>{{40, 20, 4, 4}}));

  ASSERT_EQ(cursors.size(), 1u);
  const auto& c = cursors[0];
  EXPECT_TRUE(c.visible);
  EXPECT_EQ(std::tie(c.x, c.y, c.hotX, c.hotY, c.width, c.height), std::make_tuple(10, 20, 1, 1, 2, 2));
  EXPECT_EQ(c.pixels, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0x44, 0x33,
                                            0x22, 0x11}));
}

}  // namespace
}  // namespace davoz
