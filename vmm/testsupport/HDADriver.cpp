/*
 * Drives an HD Audio controller through BAR 0, with its command rings, descriptor lists and sample
 * buffers in guest RAM. startRings() has to precede commands(), which relies on the ring addresses
 * and positions set there. Responses are collected straight after the CORBWP write, so the device
 * must have answered by the time that write returns. For a stream, allocBuffers() feeds
 * setUpStream(), and run() then starts it.
 */
#include "vmm/testsupport/HDADriver.h"

#include <gtest/gtest.h>

namespace davoz::testsupport {

uint16_t HDADriver::reset() {
  write(0x08, 0);
  write(0x08, 1);
  return static_cast<uint16_t>(read(0x0E, 2));
}

void HDADriver::startRings(uint8_t rintcnt) {
  corb_ = ram_->alloc(1024, 128, true);
  rirb_ = ram_->alloc(2048, 128, true);
  write(0x40, static_cast<uint32_t>(corb_));
  write(0x44, static_cast<uint32_t>(corb_ >> 32));
  write(0x50, static_cast<uint32_t>(rirb_));
  write(0x54, static_cast<uint32_t>(rirb_ >> 32));
  // HD Audio 1.0a, 3.3.21: CORBRP is reset by writing 1 to bit 15 and then 0.
  write(0x4A, 0x8000, 2);
  write(0x4A, 0, 2);
  write(0x58, 0x8000, 2);  // RIRBWP reset
  write(0x5A, rintcnt, 2);
  write(0x48, 0, 2);
  corbWP_ = 0;
  rirbRead_ = 0;
  write(0x5C, 0x3, 1);  // RIRBCTL: DMAEN | RINTCTL
  write(0x4C, 0x2, 1);  // CORBCTL: RUN
}

// A batch must stay within 255 verbs: 256 would bring the write pointer back to where it began,
// and the ring would look empty.
std::vector<uint32_t> HDADriver::commands(std::span<const uint32_t> verbs) {
  for (uint32_t v : verbs) {
    // The pointer names the last entry written, so it moves before the store: after startRings()
    // the first verb goes to entry 1.
    corbWP_ = (corbWP_ + 1) & 0xFF;
    ram_->write(corb_ + 4ull * corbWP_, 4, v);
  }
  write(0x48, corbWP_, 2);
  std::vector<uint32_t> responses;
  auto wp = static_cast<uint16_t>(read(0x58, 2) & 0xFF);
  while (rirbRead_ != wp) {
    rirbRead_ = (rirbRead_ + 1) & 0xFF;
    responses.push_back(static_cast<uint32_t>(ram_->read(rirb_ + 8ull * rirbRead_, 4)));
  }
  return responses;
}

uint32_t HDADriver::command(uint32_t v) {
  auto r = commands(std::span<const uint32_t>(&v, 1));
  EXPECT_EQ(r.size(), 1u) << std::hex << v;
  return r.empty() ? 0 : r[0];
}

uint32_t HDADriver::immediate(uint32_t v) {
  write(0x60, v);
  write(0x68, 1, 2);
  EXPECT_EQ(read(0x68, 2) & 3, 2u) << "IRV set, ICB clear";
  uint32_t r = static_cast<uint32_t>(read(0x64));
  // IRV is cleared by writing 1, so the next call cannot mistake this response for its own.
  write(0x68, 2, 2);
  return r;
}

std::vector<HDADriver::Buffer> HDADriver::allocBuffers(int count, uint32_t length, bool ioc) {
  std::vector<Buffer> out;
  for (int i = 0; i < count; ++i) out.push_back({ram_->alloc(length, 128, true), length, ioc});
  return out;
}

void HDADriver::setUpStream(int n, std::span<const Buffer> buffers, uint16_t format, uint8_t tag) {
  write(sd(n), 1, 1);  // SRST
  write(sd(n), 0, 1);
  uint64_t bdl = ram_->alloc(16 * buffers.size(), 128, true);
  uint32_t total = 0;
  for (size_t i = 0; i < buffers.size(); ++i) {
    ram_->write(bdl + 16 * i, 8, buffers[i].address);
    ram_->write(bdl + 16 * i + 8, 4, buffers[i].length);
    ram_->write(bdl + 16 * i + 12, 4, buffers[i].ioc ? 1 : 0);
    total += buffers[i].length;
  }
  bdl_[n] = bdl;
  write(sd(n) + 0x18, static_cast<uint32_t>(bdl));
  write(sd(n) + 0x1C, static_cast<uint32_t>(bdl >> 32));
  write(sd(n) + 0x08, total);
  // LVI is the index of the last entry, so the list must not be empty; four buffers give 3.
  write(sd(n) + 0x0C, static_cast<uint32_t>(buffers.size() - 1), 2);
  write(sd(n) + 0x12, format, 2);
  // The tag is the high nibble of the third control byte: tag 1 is written as 0x10.
  write(sd(n) + 2, uint32_t(tag) << 4, 1);
}

void HDADriver::run(int n, bool on, uint32_t extraCtl) {
  uint32_t ctl = static_cast<uint32_t>(read(sd(n), 1));
  ctl = (ctl & ~2u) | (on ? 2u : 0u) | extraCtl;
  write(sd(n), ctl, 1);
}

}  // namespace davoz::testsupport
