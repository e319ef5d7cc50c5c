// The console each board makes: the machine's first device, at the map's console address, its
// output going where the runner asked.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "vmm/assembly/LinuxBoard.h"
#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/assembly/tests/Firmware.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/VirtMap.h"

namespace davoz {
namespace {

// Builds both boards through one signature, so the same checks on place, address and output run on
// each.
TEST(BoardConsole, EachBoardMakesItsConsoleFirstAtTheMapsAddress) {
  struct Case {
    const char* board;
    std::function<std::shared_ptr<PL011>(const std::shared_ptr<HVMachine>&, PL011::Sink)> build;
  };
  BoardSpec bare;
  bare.input.usb = false;
  bare.agentPort = false;
  // The builders return just the console, so the board is parked here to stay alive during the
  // checks. The void pointer can hold either board type and still destroys it properly.
  std::shared_ptr<void> keep;
  const Case cases[] = {
      {"uefi",
       [&](const std::shared_ptr<HVMachine>& m, PL011::Sink sink) {
         ::testing::internal::CaptureStderr();
         auto board = prepareUEFI(m, bare, {assemblytest::kCode, std::nullopt, ""}, nullptr, nullptr, std::move(sink));
         ::testing::internal::GetCapturedStderr();
         keep = board;
         return board->console();
       }},
      {"linux",
       [&](const std::shared_ptr<HVMachine>& m, PL011::Sink sink) {
         auto board = LinuxBoard::build(m, bare, nullptr, std::move(sink));
         keep = board;
         return board->console();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    auto machine = HVMachine::create(VirtMap::ram, 256, true, 1);
    std::string written;
    // The sink refers to this round's string, so the board and console holding it are released
    // before the round ends.
    auto console = c.build(machine, [&](uint8_t b) { written.push_back(static_cast<char>(b)); });
    ASSERT_TRUE(console);
    ASSERT_FALSE(machine->devices().empty());
    EXPECT_EQ(machine->devices()[0], console) << "first, so it keeps its place in suspend records";
    EXPECT_EQ(console->base(), VirtMap::uart);
    // Offset 0 is the UART's data register; the stored byte should reach the sink during the
    // write, with no vCPU running.
    console->write(0, 4, 'K');  // UARTDR
    EXPECT_EQ(written, "K");
    // Board and console go before the machine, so that no reference keeps the VM alive when the
    // next round creates its own.
    keep.reset();
    console.reset();
    machine.reset();  // one VM per process
  }
}

}  // namespace
}  // namespace davoz
