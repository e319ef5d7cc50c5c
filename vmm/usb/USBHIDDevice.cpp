/*
 * Plays the guest-visible side of one USB input device: it answers control requests and turns host
 * input into HID reports. controlRequest picks the standard or the class handler by request type
 * and trims the answer to the length asked for. key, pointer, wheel and gamepad update the stored
 * input state, build a report with currentReport and hand it to queueReport; popReport gives the
 * reports back oldest first. Both paths meet in the configuration value: until the guest selects a
 * non-zero one, reports are dropped although the input state still changes.
 */
#include "vmm/usb/USBHIDDevice.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace davoz {

namespace {

// The guest parses keyboard reports by this table, so the 8 bytes that currentReport builds must
// change together with it. The array length is also what hidDescriptor announces, and std::array
// fills missing initialisers with zeros without a warning, so keep the count exact.
constexpr std::array<uint8_t, 63> kKeyboardDescriptor{
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

// The counterpart for the 6-byte tablet report in currentReport; the two must stay in step.
constexpr std::array<uint8_t, 72> kTabletDescriptor{
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xFF, 0x7F, 0x35, 0x00,
    0x46, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F,
    0x35, 0x00, 0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xC0, 0xC0};

constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6,
                  kGetConfiguration = 8, kSetConfiguration = 9, kGetInterface = 10,
                  kSetInterface = 11;
// These class codes overlap the standard ones: 9 is SET_REPORT here but SET_CONFIGURATION above.
// That is why controlRequest looks at the request type before the code.
constexpr uint8_t kGetReport = 1, kGetIdle = 2, kGetProtocol = 3, kSetReport = 9, kSetIdle = 10,
                  kSetProtocol = 11;

// The first byte is the total length, two header bytes plus two per character: "DAVoz" gives 2 + 2
// * 5 = 12. The length has to fit one byte, so the text may have at most 126 characters, and the
// zero high byte is right for ASCII only.
std::vector<uint8_t> utf16Descriptor(std::string_view ascii) {
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * ascii.size()), 3};
  for (char c : ascii) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

}  // namespace

// The packet is little-endian with bmRequestType in the lowest byte. For example
// 0x0012000001000680 gives type 0x80, request 6, wValue 0x0100, wIndex 0 and wLength 18, a read of
// the device descriptor.
USBSetup USBSetup::decode(uint64_t packet) {
  return {static_cast<uint8_t>(packet), static_cast<uint8_t>(packet >> 8),
          static_cast<uint16_t>(packet >> 16), static_cast<uint16_t>(packet >> 32),
          static_cast<uint16_t>(packet >> 48)};
}

// Each field is widened to 64 bits before its shift; a uint16_t would be promoted to int, where a
// shift by 32 or 48 is undefined.
uint64_t USBSetup::encode() const {
  return uint64_t{bmRequestType} | uint64_t{bRequest} << 8 | uint64_t{wValue} << 16 |
         uint64_t{wIndex} << 32 | uint64_t{wLength} << 48;
}

std::vector<uint8_t> USBHIDDevice::deviceDescriptor() const {
  // The product number follows the order of Kind, keyboard 1 to gamepad 4, so reordering that enum
  // changes the identity the guest sees.
  uint8_t product = static_cast<uint8_t>(static_cast<int>(kind) + 1);
  return {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0x09, 0x12,
          product, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
}

std::vector<uint8_t> USBHIDDevice::configurationDescriptor() const {
  uint8_t subclass = 0, protocol = 0;
  if (kind == Kind::keyboard) subclass = 1, protocol = 1;
  if (kind == Kind::mouse) subclass = 1, protocol = 2;
  // The total length 0x22 is fixed by hand: 18 bytes here, 9 from hidDescriptor and 7 for the
  // endpoint make 34. Adding a descriptor means changing it too.
  std::vector<uint8_t> d{0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0xA0, 0x32,
                         0x09, 0x04, 0x00, 0x00, 0x01, 0x03, subclass, protocol, 0x00};
  auto hid = hidDescriptor();
  d.insert(d.end(), hid.begin(), hid.end());
  // A gamepad report has 13 bytes and needs the 16-byte packet; the reports of the other kinds are
  // 8 bytes or shorter.
  uint8_t maxPacket = kind == Kind::gamepad ? 0x10 : 0x08;
  uint8_t interval = (kind == Kind::keyboard || kind == Kind::tablet) ? 0x0A : 0x01;
  d.insert(d.end(), {0x07, 0x05, 0x81, 0x03, maxPacket, 0x00, interval});
  return d;
}

// Used both on its own and inside the configuration, so the two copies the guest can read agree.
// The report descriptor length goes in low byte first: 63 becomes 0x3F, 0x00.
std::vector<uint8_t> USBHIDDevice::hidDescriptor() const {
  size_t n = reportDescriptor().size();
  return {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, static_cast<uint8_t>(n),
          static_cast<uint8_t>(n >> 8)};
}

std::span<const uint8_t> USBHIDDevice::reportDescriptor() const {
  switch (kind) {
    case Kind::keyboard: return kKeyboardDescriptor;
    case Kind::tablet: return kTabletDescriptor;
    case Kind::mouse: return RelativeMouseReport::reportDescriptor();
    case Kind::gamepad: return GamepadReport::reportDescriptor();
  }
  return {};
}

std::optional<std::vector<uint8_t>> USBHIDDevice::stringDescriptor(uint8_t index) const {
  // Both tables are indexed by Kind and must keep the order of that enum.
  static constexpr std::string_view products[] = {"DAVoz USB Keyboard", "DAVoz USB Tablet",
                                                  "DAVoz USB Mouse", "DAVoz Gamepad"};
  static constexpr std::string_view serials[] = {"DAVOZ-KBD-1", "DAVOZ-TAB-1", "DAVOZ-MOU-1",
                                                 "DAVOZ-PAD-1"};
  switch (index) {
    case 0: return std::vector<uint8_t>{0x04, 0x03, 0x09, 0x04};
    case 1: return utf16Descriptor("DAVoz");
    case 2: return utf16Descriptor(products[static_cast<int>(kind)]);
    case 3: return utf16Descriptor(serials[static_cast<int>(kind)]);
    default: return std::nullopt;
  }
}

// An engaged but empty vector means success without data, while nullopt means a stall; the
// handlers must keep the two apart. Vendor requests reach neither handler and stall.
std::optional<std::vector<uint8_t>> USBHIDDevice::controlRequest(const USBSetup& setup,
                                                                 std::span<const uint8_t> outData) {
  std::optional<std::vector<uint8_t>> answer;
  if (setup.type() == 0) {
    answer = standardRequest(setup);
  } else if (setup.type() == 1) {
    answer = classRequest(setup, outData);
  }
  // Guests often read just the head of a descriptor first: with wLength 9 the 34-byte
  // configuration is cut to 9 bytes. A shorter answer is not padded.
  if (answer && answer->size() > setup.wLength) answer->resize(setup.wLength);
  return answer;
}

std::optional<std::vector<uint8_t>> USBHIDDevice::standardRequest(const USBSetup& s) {
  uint8_t descType = static_cast<uint8_t>(s.wValue >> 8), descIndex = static_cast<uint8_t>(s.wValue);
  switch (s.bRequest) {
    case kGetStatus:
      return std::vector<uint8_t>{static_cast<uint8_t>(s.recipient() == 0 && remoteWakeup ? 2 : 0), 0};
    case kClearFeature:
    case kSetFeature:
      // Feature 1 of the device is remote wake-up. Other features and recipients are acknowledged
      // and change nothing.
      if (s.recipient() == 0 && s.wValue == 1) remoteWakeup = s.bRequest == kSetFeature;
      return std::vector<uint8_t>{};
    case kGetDescriptor:
      if (s.recipient() == 1) {
        if (descType == 0x22) {
          auto r = reportDescriptor();
          return std::vector<uint8_t>(r.begin(), r.end());
        }
        if (descType == 0x21) return hidDescriptor();
        return std::nullopt;
      }
      if (s.recipient() == 0) {
        if (descType == 1) return deviceDescriptor();
        if (descType == 2 && descIndex == 0) return configurationDescriptor();
        if (descType == 3) return stringDescriptor(descIndex);
      }
      return std::nullopt;
    case kGetConfiguration:
      return std::vector<uint8_t>{configuration};
    case kSetConfiguration:
      // There is one configuration, number 1; 0 takes the device back to the unconfigured state.
      if (s.wValue > 1) return std::nullopt;
      configuration = static_cast<uint8_t>(s.wValue);
      // Reports queued under the previous configuration must not show up as fresh input in the new
      // one.
      pending.clear();
      return std::vector<uint8_t>{};
    case kGetInterface:
      return std::vector<uint8_t>{0};
    case kSetInterface:
      if (s.wValue != 0) return std::nullopt;
      return std::vector<uint8_t>{};
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> USBHIDDevice::classRequest(const USBSetup& s,
                                                              std::span<const uint8_t> outData) {
  switch (s.bRequest) {
    case kGetReport:
      // The high byte of wValue is the report type, and 1 is an input report; other types stall.
      if ((s.wValue >> 8) != 1) return std::nullopt;
      return currentReport();
    case kGetIdle:
      return std::vector<uint8_t>{idleRate};
    case kGetProtocol:
      return std::vector<uint8_t>{protocolMode};
    case kSetReport:
      if (kind == Kind::keyboard && !outData.empty()) {
        leds.store(outData[0], std::memory_order_relaxed);
        ledsReported.store(true, std::memory_order_relaxed);
      }
      return std::vector<uint8_t>{};
    case kSetIdle:
      // The rate is kept so that GET_IDLE can return it. Nothing in this class repeats a report on
      // a timer.
      idleRate = static_cast<uint8_t>(s.wValue >> 8);
      return std::vector<uint8_t>{};
    case kSetProtocol:
      protocolMode = static_cast<uint8_t>(s.wValue & 1);
      return std::vector<uint8_t>{};
    default:
      return std::nullopt;
  }
}

void USBHIDDevice::busReset() {
  address = 0;
  configuration = 0;
  idleRate = 0;
  protocolMode = 1;
  remoteWakeup = false;
  pending.clear();
}

std::vector<uint8_t> USBHIDDevice::currentReport() const {
  switch (kind) {
    case Kind::keyboard: {
      std::vector<uint8_t> r(8, 0);
      r[0] = modifiers;
      // The report has room for six keys. A seventh held key turns all six slots into the rollover
      // code while the modifiers stay valid; keys still holds the full list, so releasing one
      // brings the real codes back.
      if (keys.size() > 6) {
        std::fill(r.begin() + 2, r.end(), 0x01);  // ErrorRollOver
      } else {
        std::copy(keys.begin(), keys.end(), r.begin() + 2);
      }
      return r;
    }
    case Kind::tablet:
      return {buttons, static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8),
              static_cast<uint8_t>(y), static_cast<uint8_t>(y >> 8), 0};
    case Kind::mouse: {
      // Motion is relative, so a state report must carry zero movement; otherwise reading it would
      // move the pointer again.
      auto b = RelativeMouseReport::bytes(0, 0, buttons, 0);
      return {b.begin(), b.end()};
    }
    case Kind::gamepad: {
      auto b = pad.bytes();
      return {b.begin(), b.end()};
    }
  }
  return {};
}

void USBHIDDevice::queueReport(std::vector<uint8_t> report) {
  if (configuration == 0) return;
  if (pending.size() < maxPending) {
    pending.push_back(std::move(report));
  } else {
    // Replacing the newest entry keeps the latest state in the queue: with 64 waiting, the 65th
    // report takes the place of the 64th, and the guest still ends on the current state.
    pending.back() = std::move(report);
  }
}

std::optional<std::vector<uint8_t>> USBHIDDevice::popReport() {
  if (pending.empty()) return std::nullopt;
  auto r = std::move(pending.front());
  pending.pop_front();
  return r;
}

void USBHIDDevice::key(uint8_t usage, bool down) {
  if (kind != Kind::keyboard || usage == 0) return;
  // The eight modifier usages map to one bit each: 0xE1 gives bit 1, value 0x02.
  if (usage >= 0xE0 && usage <= 0xE7) {
    uint8_t bit = static_cast<uint8_t>(1u << (usage - 0xE0));
    uint8_t next = down ? static_cast<uint8_t>(modifiers | bit) : static_cast<uint8_t>(modifiers & ~bit);
    if (next == modifiers) return;
    modifiers = next;
  } else {
    auto it = std::find(keys.begin(), keys.end(), usage);
    // Skips a press of a key already held and a release of one that is not. Past this line a
    // release has a valid iterator to erase.
    if (down == (it != keys.end())) return;
    if (down) {
      keys.push_back(usage);
    } else {
      keys.erase(it);
    }
  }
  queueReport(currentReport());
}

void USBHIDDevice::pointer(int px, int py, uint8_t b) {
  if (kind != Kind::tablet) return;
  auto nx = static_cast<uint16_t>(std::clamp(px, 0, 0x7FFF));
  auto ny = static_cast<uint16_t>(std::clamp(py, 0, 0x7FFF));
  auto nb = static_cast<uint8_t>(b & 7);
  // The comparison follows the clamping, so movement beyond an edge queues no duplicates.
  if (nx == x && ny == y && nb == buttons) return;
  x = nx, y = ny, buttons = nb;
  queueReport(currentReport());
}

void USBHIDDevice::wheel(int delta) {
  if (kind != Kind::tablet || delta == 0) return;
  auto r = currentReport();
  // The movement goes into this one report and not into the stored state, so the next report has 0
  // again. A delta of -200 is clamped to -127 and sent as 0x81.
  r[5] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(delta, -127, 127)));
  queueReport(std::move(r));
}

void USBHIDDevice::gamepad(const GamepadReport& report) {
  if (kind != Kind::gamepad || report == pad) return;
  pad = report;
  queueReport(currentReport());
}

}  // namespace davoz
