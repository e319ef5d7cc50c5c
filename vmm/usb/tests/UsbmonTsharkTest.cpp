// The enumeration and the reports as a usbmon capture, decoded by tshark's USB and USB HID
// dissectors: nobody here wrote that decoder, so it checks the descriptors independently.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "vmm/usb/tests/UsbmonCapture.h"
#include "vmm/usb/tests/XHCIRig.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns what the command printed; its exit status is dropped, and a failed popen gives an empty
// string. Callers therefore have to check the text itself, and add 2>&1 to see error messages.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Runs each transfer on the rig's driver and then records it in the capture, with the slot number
// as the USB device number. Both references must outlive the recorder.
class Recorder {
 public:
  Recorder(XHCIRig& rig, UsbmonCapture& cap) : rig_(rig), cap_(cap) {}
  Bytes control(int slot, const USBSetup& s, const Bytes& out = {}) {
    auto r = rig_.driver.control(slot, s, out);
    EXPECT_EQ(r.code, xhci::cc::success);
    cap_.control(static_cast<uint8_t>(slot), s, out, r.data);
    return r.data;
  }
  void report(int slot, uint32_t length, int interval) {
    rig_.driver.queueInterruptIn(slot, length);
    auto r = rig_.driver.nextReport(slot);
    ASSERT_TRUE(r);
    // Records the requested length with the submission and the actual report with the completion,
    // so a report shorter than its buffer is shown as such.
    cap_.interruptIn(static_cast<uint8_t>(slot), length, *r, interval);
  }
  // What a host stack asks of a new HID device, in its order.
  void enumerate(int slot) {
    // In wValue the high byte is the descriptor type and the low byte its index: 0x0100 is the
    // device descriptor, 0x0302 string 2.
    control(slot, {0x80, 6, 0x0100, 0, 64});
    control(slot, {0x80, 6, 0x0200, 0, 9});
    // The 9-byte read before this fetches only the configuration header. The full set is 34 bytes:
    // configuration 9, interface 9, HID 9 and endpoint 7.
    control(slot, {0x80, 6, 0x0200, 0, 34});
    control(slot, {0x80, 6, 0x0300, 0, 255});
    control(slot, {0x80, 6, 0x0302, 0x0409, 255});
    control(slot, {0x00, 9, 1, 0, 0});
    control(slot, {0x21, 10, 0, 0, 0});
    // The report descriptor is asked of the interface, hence 0x81. The 200 bytes leave room for
    // the longest one expected below, 87 bytes.
    control(slot, {0x81, 6, 0x2200, 0, 200});
  }

 private:
  XHCIRig& rig_;
  UsbmonCapture& cap_;
};

std::string capturePath() {
  return std::string(KELTO_BINARY_DIR) + "/usb-enumeration-" + std::to_string(::getpid()) + ".pcap";
}

TEST(UsbmonTshark, EnumerationAndReportsDecodeWithoutMalformedPackets) {
  XHCIRig rig(true);
  auto& d = rig.driver;
  d.start();
  UsbmonCapture cap;
  Recorder rec(rig, cap);
  int slots[4];
  for (int port = 1; port <= 4; ++port) {
    // The port must be reset before its device can be addressed. These steps are done one by one
    // so that the enumeration afterwards goes through the recorder.
    d.resetPort(port);
    slots[port - 1] = d.enableSlot();
    ASSERT_EQ(d.addressDevice(slots[port - 1], port), xhci::cc::success);
  }
  for (int s : slots) rec.enumerate(s);
  // Enumeration needs only endpoint 0, which works once the slot is addressed. The reports below
  // need the interrupt endpoint.
  for (int s : slots) ASSERT_EQ(d.configureInterruptIn(s), xhci::cc::success);
  auto& x = *rig.xhci;
  // In evdev codes 42 is left shift and 30 is A. Each press yields a report of its own, hence the
  // two reads.
  x.sendKey(42, true);
  x.sendKey(30, true);
  rec.report(slots[0], 8, 10);
  rec.report(slots[0], 8, 10);
  x.sendPointer(32767, 1234, 1);
  rec.report(slots[1], 8, 10);
  x.sendWheel(-3);
  rec.report(slots[1], 8, 10);
  x.sendRelative(5, -7, 2, 1);
  rec.report(slots[2], 8, 1);
  GamepadReport g;
  g.set(GamepadReport::Button::a, true);
  g.hat = 2;
  g.lx = -32767;
  g.rt = 255;
  x.sendGamepad(g);
  rec.report(slots[3], 16, 1);

  std::string path = capturePath();
  ASSERT_TRUE(cap.writeTo(path));
  std::string verbose = run("tshark -n -r " + path + " -V 2>&1");
  std::string fields =
      run("tshark -n -r " + path +
          " -T fields -E separator='|' -e usb.idVendor -e usb.idProduct -e usb.bInterfaceClass"
          " -e usbhid.item.global.log_max -e usbhid.item.global.report_size"
          " -e usbhid.item.global.report_count -e usbhid.descriptor.hid.wDescriptorLength"
          " -e usbhid.boot_report.keyboard.keycode_1 2>&1");
  // The file is removed before the checks, so a failing one doesn't leave it behind. Setting
  // KEEP_PCAP keeps it.
  if (!std::getenv("KEEP_PCAP")) ::unlink(path.c_str());
  // This has to come first and stop the test: if tshark didn't run, its output would contain no
  // "Malformed" either, and the next checks would pass for nothing.
  ASSERT_NE(verbose.find("USB URB"), std::string::npos) << verbose.substr(0, 2000);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Warning"), std::string::npos) << verbose;
  for (const char* product : {"0x0001", "0x0002", "0x0003", "0x0004"}) {
    EXPECT_NE(fields.find(std::string("0x1209|") + product), std::string::npos) << product << "\n" << fields;
  }
  // Per report descriptor: logical maxima, report sizes and report counts in item order.
  for (const char* items : {"1,101|1,8,1,3,8|8,1,5,1,6", "1,32767,127|1,5,16,8|3,1,2,1",
                            "1,127|1,3,8|5,1,3", "1,7,32767,255|1,4,4,16,8|16,1,1,4,2"}) {
    // Columns are split by '|' and repeated values by commas. For the keyboard, sizes 1,8,1,3,8
    // times counts 8,1,5,1,6 give 8+8+48 input bits, an 8-byte report, and 5+3 bits for the LEDs.
    EXPECT_NE(fields.find(items), std::string::npos) << items << "\n" << fields;
  }
  // HID descriptor lengths as the configuration descriptors give them.
  for (const char* length : {"||63|", "||72|", "||52|", "||87|"}) {
    // The empty columns before the number tie it to the descriptor length field, so the same
    // digits elsewhere don't match.
    EXPECT_NE(fields.find(length), std::string::npos) << length;
  }
  for (const char* text : {"Usage: Hat switch (0x39)", "Usage: Wheel (0x38)", "Usage: Rz (0x35)",
                           "Logical Minimum (0)", "Logical Maximum (32767)", "Usage Page: LED (0x08)",
                           "Keyboard a and A (0x0007, 0x0004)", "bInterfaceClass: HID (0x03)"}) {
    EXPECT_NE(verbose.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace davoz
