// Guest code on the stand-in CPU reaches the bus the way firmware does: ECAM loads and stores
// trap to the host bridge, and BAR accesses go through the memory window to the function.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "vmm/machine/HVMachine.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/pci/tests/PCITestFunctions.h"
#include "base/testing/ReadFile.h"

namespace davoz {
namespace {

std::vector<uint8_t> guestProgram(const std::string& name) {
  return base::testing::readBytes(std::string(KELTO_BINARY_DIR) + "/guest/" + name + ".bin");
}

TEST(GuestFirmware, ProgramEnumeratesAssignsAndReachesABAR) {
  constexpr uint64_t kRAM = VirtMap::ram;
  auto machine = HVMachine::create(kRAM, 16, true, 1);
  auto host = std::make_shared<PCIHost>();
  machine->attach(host);
  machine->attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
  auto fn = std::make_shared<pcitest::RegisterFunction>(0x1AF4, 0x1041,
                                                        PCIBars{0x4000, 0, 0, 0, 0, 0});
  host->add(fn, 1);
  auto program = guestProgram("ecam");
  ASSERT_FALSE(program.empty());
  machine->load(program, kRAM);

  EXPECT_EQ(machine->run(kRAM, 0, 100000, false), HVMachine::Stop::hvc(0));
  auto results = *machine->hostPointer(kRAM + 0x10'0000, 16);
  auto word = [&](int i) {
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(results[4 * i + b]) << (8 * b);
    return v;
  };
  EXPECT_EQ(word(0), 0x1041'1AF4u);
  EXPECT_EQ(word(1), 0xFFFF'C000u);
  EXPECT_EQ(word(2), 0xCAFEu);
  EXPECT_EQ(word(3), 0xFFFF'FFFFu);
  ASSERT_EQ(fn->accesses.size(), 2u);
  EXPECT_EQ(fn->accesses[0], (pcitest::BARAccess{0, 0x10, 4, 0xCAFE, true}));
  EXPECT_EQ(host->read((1 << 15) | 0x04, 2), 0x0002u);
}

// A vCPU's route table follows BAR moves and decode changes made elsewhere (here the test thread,
// as another vCPU would): the old address stops reaching the function at once.
TEST(GuestFirmware, AVCPUFollowsBARMovesItDidNotMakeItself) {
  constexpr uint64_t kRAM = VirtMap::ram;
  auto machine = HVMachine::create(kRAM, 16, true, 1);
  auto host = std::make_shared<PCIHost>();
  machine->attach(host);
  machine->attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
  auto fn = std::make_shared<pcitest::RegisterFunction>(0x1AF4, 0x1041,
                                                        PCIBars{0x1000, 0, 0, 0, 0, 0});
  host->add(fn, 1);
  fn->regs[{0, 0x10}] = 0xAB;
  auto program = guestProgram("bar_loop");
  ASSERT_FALSE(program.empty());
  machine->load(program, kRAM);
  auto lastRead = [&] {
    auto p = *machine->hostPointer(kRAM + 0x10'0000, 4);
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
  };
  struct Step {
    const char* name;
    uint32_t bar0;
    uint16_t command;
    uint32_t read;     // what the guest's loads return
    size_t accesses;   // reaching the function, in all
  };
  const Step steps[] = {
      {"decoding at the window's start", 0x1000'0000, 0x2, 0xAB, 3},
      {"moved away", 0x1000'1000, 0x2, 0, 3},
      {"moved back", 0x1000'0000, 0x2, 0xAB, 6},
      {"decoding off", 0x1000'0000, 0x0, 0, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    host->write((1 << 15) | 0x10, 4, step.bar0);
    host->write((1 << 15) | 0x04, 2, step.command);
    EXPECT_EQ(machine->run(kRAM, 3, 100000, false), HVMachine::Stop::hvc(0));
    EXPECT_EQ(lastRead(), step.read);
    EXPECT_EQ(fn->accesses.size(), step.accesses);
  }
}

}  // namespace
}  // namespace davoz
