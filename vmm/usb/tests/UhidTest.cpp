// The report descriptors and reports fed to the kernel's HID stack through /dev/uhid: the evdev
// events it produces must be the keys, axes and buttons the host sent. Needs /dev/uhid (and
// /dev/input); a machine without them skips, saying so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vmm/usb/tests/XHCIRig.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;

// Holds two descriptors: fd_ feeds reports into the kernel's HID stack, evdev_ reads back the
// events the kernel makes of them. The calls have an order: construct, check created(),
// openEvdev(), then one input() for each frame().
class UhidDevice {
 public:
  UhidDevice(const std::string& name, std::span<const uint8_t> descriptor, uint32_t product) : name_(name) {
    fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "%s", name.c_str());
    ev.u.create2.rd_size = static_cast<uint16_t>(descriptor.size());
    ev.u.create2.bus = BUS_USB;
    ev.u.create2.vendor = 0x1209;
    ev.u.create2.product = product;
    std::memcpy(ev.u.create2.rd_data, descriptor.data(), descriptor.size());
    // uhid takes one whole uhid_event per write, so a short write counts as failure. If the open
    // above failed, created_ stays false as well, and the caller has a single thing to check.
    created_ = ::write(fd_, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
  }
  ~UhidDevice() {
    if (evdev_ >= 0) ::close(evdev_);
    if (fd_ >= 0) {
      uhid_event ev{};
      ev.type = UHID_DESTROY;
      (void)::write(fd_, &ev, sizeof ev);
      ::close(fd_);
    }
  }
  bool created() const { return created_; }

  // Waits for the kernel to publish the evdev node of this device and opens it.
  bool openEvdev() {
    // The input node appears some time after UHID_CREATE2 returns, so this looks again every 10 ms
    // for up to 5 s. A node that is listed but can't be opened yet is retried too.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto node = findNode()) {
        evdev_ = ::open(node->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (evdev_ >= 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void input(std::span<const uint8_t> report) {
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    // The kernel takes the report length from this size field and not from the write, which always
    // carries the full event struct.
    ev.u.input2.size = static_cast<uint16_t>(report.size());
    std::memcpy(ev.u.input2.data, report.data(), report.size());
    ASSERT_EQ(::write(fd_, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  }

  // The evdev events up to the next SYN_REPORT.
  std::vector<input_event> frame() {
    std::vector<input_event> out;
    for (;;) {
      pollfd p{evdev_, POLLIN, 0};
      // Two seconds without an event ends the wait and returns what has been gathered, so a
      // missing SYN_REPORT shows up as a failed expectation and not as a hang.
      if (::poll(&p, 1, 2000) <= 0) return out;
      input_event e;
      // The node is non-blocking, so a read that yields no whole event goes back to poll.
      if (::read(evdev_, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) continue;
      if (e.type == EV_SYN) return out;
      out.push_back(e);
    }
  }

 private:
  std::optional<std::string> findNode() {
    DIR* dir = ::opendir("/sys/class/input");
    if (!dir) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* d = ::readdir(dir)) {
      if (std::strncmp(d->d_name, "event", 5) != 0) continue;
      std::ifstream nameFile(std::string("/sys/class/input/") + d->d_name + "/device/name");
      std::string n;
      std::getline(nameFile, n);
      // The comparison is on the full name, which the test makes unique by appending its process
      // ID. Without that, another run's device could be opened instead. The scan goes on after a
      // match, so the last match would win.
      if (n == name_) found = std::string("/dev/input/") + d->d_name;
    }
    ::closedir(dir);
    return found;
  }

  std::string name_;
  int fd_ = -1;
  int evdev_ = -1;
  bool created_ = false;
};

// Order and extra events don't matter here: one event in the frame with the same type, code and
// value is enough.
bool has(const std::vector<input_event>& events, int type, int code, int value) {
  for (const auto& e : events) {
    if (e.type == type && e.code == code && e.value == value) return true;
  }
  return false;
}

TEST(Uhid, TheKernelHIDStackReadsOurDescriptorsAndReports) {
  if (::access("/dev/uhid", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "/dev/uhid is not available on this machine (no uhid module or no access)";
  }
  XHCIRig rig(true);
  auto& d = rig.driver;
  d.start();
  int slots[4];
  // Ports 1 to 4 give slots[0] to slots[3], in the same order as kinds below: keyboard, tablet,
  // mouse, gamepad. The two arrays must stay in step, or a report would be fed to a device with
  // another descriptor.
  for (int port = 1; port <= 4; ++port) slots[port - 1] = d.attach(port);
  // Queues a 16-byte buffer and takes the next report from the emulated controller. With no report
  // it records a failure and returns empty bytes, so the test carries on.
  auto reportOf = [&](int slot) {
    d.queueInterruptIn(slot, 16);
    auto r = d.nextReport(slot);
    EXPECT_TRUE(r);
    return r.value_or(Bytes{});
  };
  std::string tag = std::to_string(::getpid());
  USBHIDDevice kinds[] = {USBHIDDevice(USBHIDDevice::Kind::keyboard), USBHIDDevice(USBHIDDevice::Kind::tablet),
                          USBHIDDevice(USBHIDDevice::Kind::mouse), USBHIDDevice(USBHIDDevice::Kind::gamepad)};

  UhidDevice kbd("DAVoz uhid keyboard " + tag, kinds[0].reportDescriptor(), 1);
  // Only the first device may skip the test. Once the keyboard has worked, the machine is known to
  // support uhid, so the later devices assert.
  if (!kbd.created() || !kbd.openEvdev()) {
    GTEST_SKIP() << "/dev/uhid accepted no device or no evdev node appeared (no /dev/input here)";
  }
  rig.xhci->sendKey(30, true);
  kbd.input(reportOf(slots[0]));
  EXPECT_TRUE(has(kbd.frame(), EV_KEY, KEY_A, 1));
  // evdev passes on key changes only, so the value 0 event depends on the press above having
  // reached the kernel first.
  rig.xhci->sendKey(30, false);
  kbd.input(reportOf(slots[0]));
  EXPECT_TRUE(has(kbd.frame(), EV_KEY, KEY_A, 0));

  UhidDevice tab("DAVoz uhid tablet " + tag, kinds[1].reportDescriptor(), 2);
  ASSERT_TRUE(tab.created() && tab.openEvdev());
  rig.xhci->sendPointer(12345, 2345, 0);
  tab.input(reportOf(slots[1]));
  auto pointer = tab.frame();
  EXPECT_TRUE(has(pointer, EV_ABS, ABS_X, 12345));
  EXPECT_TRUE(has(pointer, EV_ABS, ABS_Y, 2345));
  // The pointer hasn't moved, and evdev drops unchanged absolute axes, but relative events such as
  // the wheel still come through.
  rig.xhci->sendWheel(-2);
  tab.input(reportOf(slots[1]));
  EXPECT_TRUE(has(tab.frame(), EV_REL, REL_WHEEL, -2));

  UhidDevice mouse("DAVoz uhid mouse " + tag, kinds[2].reportDescriptor(), 3);
  ASSERT_TRUE(mouse.created() && mouse.openEvdev());
  rig.xhci->sendRelative(7, -3, 0, 1);
  mouse.input(reportOf(slots[2]));
  auto motion = mouse.frame();
  EXPECT_TRUE(has(motion, EV_REL, REL_X, 7));
  EXPECT_TRUE(has(motion, EV_REL, REL_Y, -3));
  EXPECT_TRUE(has(motion, EV_REL, REL_WHEEL, 1));

  UhidDevice pad("DAVoz uhid gamepad " + tag, kinds[3].reportDescriptor(), 4);
  ASSERT_TRUE(pad.created() && pad.openEvdev());
  GamepadReport g;
  g.set(GamepadReport::Button::a, true);
  // The first and last flags together give a diagonal, so one report checks both hat axes:
  // ABS_HAT0X 1 is right and ABS_HAT0Y -1 is up.
  g.hat = GamepadReport::hatFor(true, false, false, true);
  rig.xhci->sendGamepad(g);
  pad.input(reportOf(slots[3]));
  auto buttons = pad.frame();
  EXPECT_TRUE(has(buttons, EV_KEY, BTN_SOUTH, 1));
  EXPECT_TRUE(has(buttons, EV_ABS, ABS_HAT0X, 1));
  EXPECT_TRUE(has(buttons, EV_ABS, ABS_HAT0Y, -1));
}

}  // namespace
}  // namespace davoz
