/*
 * Builds usbmon packets in memory and serializes them as a pcap file. Each recorded transfer
 * becomes two packets, a submission 'S' and a completion 'C', which share an ID taken from nextID_
 * so that a decoder can pair them. Both go through add(), which lays out the 64-byte header,
 * advances the shared clock and appends the data. pcap() then puts the file header before the
 * packets in the order they were added, and writeTo() stores the result.
 */
#include "vmm/usb/tests/UsbmonCapture.h"

#include <cstdio>

namespace davoz {

namespace {

// Appends the low n bytes of v, lowest first, whatever the host's byte order: put(b, 0x1234, 2)
// appends 34 12.
void put(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr int32_t kInProgress = -115;  // -EINPROGRESS on submission

}  // namespace

void UsbmonCapture::add(uint64_t id, char type, uint8_t xferType, uint8_t ep, uint8_t device,
                        const uint8_t* setup, uint32_t length, std::span<const uint8_t> data,
                        int32_t status, int32_t interval, char noDataFlag) {
  std::vector<uint8_t> b;
  // Each packet is 125 microseconds after the last, so timestamps strictly increase and are the
  // same on every run.
  clock_ += 125;
  put(b, id, 8);
  b.push_back(static_cast<uint8_t>(type));
  b.push_back(xferType);
  b.push_back(ep);
  b.push_back(device);
  put(b, 1, 2);                                               // bus 1
  // For both flags 0 means present: setup bytes are valid, or data follows the header. Any other
  // character means absent.
  b.push_back(setup ? 0 : static_cast<uint8_t>('-'));        // flag_setup
  b.push_back(data.empty() ? static_cast<uint8_t>(noDataFlag) : 0);  // flag_data
  put(b, clock_ / 1'000'000, 8);
  put(b, clock_ % 1'000'000, 4);
  put(b, static_cast<uint32_t>(status), 4);
  put(b, length, 4);
  put(b, data.size(), 4);                                     // len_cap
  // Eight zero bytes stand in for a missing setup packet, since the header must stay 64 bytes
  // long.
  for (int i = 0; i < 8; ++i) b.push_back(setup ? setup[i] : 0);
  put(b, static_cast<uint32_t>(interval), 4);
  put(b, 0, 4);                                               // start_frame
  put(b, 0, 4);                                               // xfer_flags
  put(b, 0, 4);                                               // ndesc
  b.insert(b.end(), data.begin(), data.end());
  packets_.push_back({std::move(b), clock_});
}

void UsbmonCapture::control(uint8_t device, const USBSetup& setup, std::span<const uint8_t> out,
                            std::span<const uint8_t> in, int32_t status) {
  uint64_t id = nextID_++;
  uint8_t raw[8];
  uint64_t packet = setup.encode();
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(packet >> (8 * i));
  uint8_t ep = setup.deviceToHost() ? 0x80 : 0x00;
  add(id, 'S', 2, ep, device, raw, setup.wLength, setup.deviceToHost() ? std::span<const uint8_t>{} : out,
      kInProgress, 0, setup.deviceToHost() ? '<' : '>');
  // IN data exists only once the device has answered, so it goes with the completion, while OUT
  // data went with the submission.
  auto data = setup.deviceToHost() ? in : std::span<const uint8_t>{};
  add(id, 'C', 2, ep, device, nullptr, static_cast<uint32_t>(setup.deviceToHost() ? in.size() : out.size()),
      data, status, 0, setup.deviceToHost() ? '<' : '>');
}

void UsbmonCapture::interruptIn(uint8_t device, uint32_t length, std::span<const uint8_t> data,
                                int interval) {
  uint64_t id = nextID_++;
  add(id, 'S', 1, 0x81, device, nullptr, length, {}, kInProgress, interval, '<');
  add(id, 'C', 1, 0x81, device, nullptr, static_cast<uint32_t>(data.size()), data, 0, interval, '<');
}

std::vector<uint8_t> UsbmonCapture::pcap() const {
  std::vector<uint8_t> f;
  // Written lowest byte first, this magic number tells readers that the file is little-endian with
  // microsecond timestamps.
  put(f, 0xA1B2C3D4, 4);
  put(f, 2, 2);
  put(f, 4, 2);
  put(f, 0, 4);
  put(f, 0, 4);
  put(f, 65535, 4);
  put(f, 220, 4);  // LINKTYPE_USB_LINUX_MMAPPED
  for (const auto& p : packets_) {
    put(f, p.micros / 1'000'000, 4);
    put(f, p.micros % 1'000'000, 4);
    // Captured and original length are equal because packets are never truncated.
    put(f, p.bytes.size(), 4);
    put(f, p.bytes.size(), 4);
    f.insert(f.end(), p.bytes.begin(), p.bytes.end());
  }
  return f;
}

bool UsbmonCapture::writeTo(const std::string& path) const {
  auto bytes = pcap();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs first, so the file is closed even after a short write, and an error while flushing
  // also makes the result false.
  return std::fclose(f) == 0 && ok;
}

}  // namespace davoz
