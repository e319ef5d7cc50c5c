// The published arm64 UEFI firmware on a board assembled in this process with the display, USB
// and sound devices: the firmware's shell must list each of them at its slot. One boot carries
// every check, because a firmware boot takes minutes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/assembly/tests/Firmware.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/PL011.h"

namespace davoz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using assemblytest::kCode;
using assemblytest::kVars;
constexpr auto kBoot = 300s;  // to the shell on a loaded machine
constexpr auto kCommand = 60s;

// The console as the test sees it: everything the firmware wrote, and typing into it.
class Console {
 public:
  void append(uint8_t byte) {
    std::lock_guard<std::mutex> lock(lock_);
    text_ += static_cast<char>(byte);
    changed_.notify_all();
  }
  // Waits until `needle` appears after `from`; the position just past it.
  std::optional<size_t> waitFor(const std::string& needle, size_t from, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(lock_);
    std::optional<size_t> at;
    changed_.wait_for(lock, limit, [&] {
      size_t p = text_.find(needle, from);
      if (p != std::string::npos) at = p + needle.size();
      return at.has_value();
    });
    return at;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::string text_;
};

void type(PL011& uart, const std::string& text) {
  for (char c : text) {
    uart.receive(static_cast<uint8_t>(c));
    std::this_thread::sleep_for(2ms);
  }
}

// "Vendor VVVV Device DDDD" of the function the shell lists at bus 0, `slot`, function 0.
std::optional<std::string> listed(const std::string& pci, int slot) {
  char head[128];
  std::snprintf(head, sizeof head, "00 +00 +%02X +00 ==>[^\\n]*\\n *(Vendor [0-9A-F]{4} Device [0-9A-F]{4})", slot);
  std::smatch m;
  if (!std::regex_search(pci, m, std::regex(head))) return std::nullopt;
  return m[1].str();
}

TEST(UEFIDeviceAttachTest, ShellListsTheGPUsTheUSBControllerAndTheSoundCard) {
  base::testing::ScratchDir dir("uefi-attach");
  fs::copy_file(kVars, dir / "vars.fd");

  auto machine = HVMachine::create(0x4000'0000, 512, true, 1);
  auto console = std::make_shared<Console>();

  BoardSpec spec;
  spec.uefiDisplay.mode = UEFIDisplayMode::both;
  spec.uefiDisplay.size = {1280, 800};
  spec.gpu.split3D = spec.gpu.gpu3d.enabled = true;
  spec.audio.mode = AudioMode::output;
  spec.agentPort = false;
  testing::internal::CaptureStderr();
  const auto board = prepareUEFI(machine, spec, UEFIFirmware{kCode, dir / "vars.fd", ""}, nullptr, nullptr,
                                 [console](uint8_t b) { console->append(b); });
  const auto& uart = board->console();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[virtio-gpu pci slot 6 1280x800 mod=both"), std::string::npos) << log;
  EXPECT_NE(log.find("[virtio-gpu pci slot 13 render-only gpu3d="), std::string::npos) << log;
  EXPECT_NE(log.find("[hda pci slot 11 out"), std::string::npos) << log;
  ASSERT_TRUE(board->gpu() && board->renderGPU());
  EXPECT_TRUE(board->renderGPU()->renderOnly());
  EXPECT_EQ(board->vdisplay(), nullptr);

  // The shell is driven from a second thread: the machine runs on this one.
  std::string pci;
  bool prompt = false;
  std::thread driver([&] {
    auto at = console->waitFor("Shell>", 0, kBoot);
    prompt = at.has_value();
    if (prompt) {
      type(*uart, "pci\r");
      if (auto end = console->waitFor("Shell>", *at, kCommand)) pci = console->text().substr(*at, *end - *at);
    }
    type(*uart, "reset -s\r");
  });
  // The runner's headless exit limit: a firmware that never reaches its shell ends the run too.
  const auto stop = machine->run(board->entry().entry, board->entry().dtb, 3'000'000, true);
  driver.join();
  EXPECT_EQ(stop.kind, HVMachine::Stop::Kind::poweroff) << stop.toString();
  ASSERT_TRUE(prompt) << console->text();

  const std::vector<std::pair<int, std::string>> expected{
      {6, "Vendor 1AF4 Device 1050"},   // virtio GPU
      {8, "Vendor 1B36 Device 000D"},   // xHCI
      {11, "Vendor 1B36 Device 0030"},  // HD Audio
      {13, "Vendor 1AF4 Device 1050"},  // render-only virtio GPU
  };
  for (const auto& [slot, id] : expected) {
    EXPECT_EQ(listed(pci, slot), id) << "slot " << slot << "\n" << pci;
  }
}

}  // namespace
}  // namespace davoz
