// Commands as a guest could queue them: an enabled controller with an admin pair and I/O pair 1
// in a small guest RAM (a plain buffer), then a stream of records from the input: admin or I/O
// commands written into the next submission slot and rung in, register reads and writes, and
// writes into guest RAM (PRP lists, queue entries). Completion heads follow the tails so the
// queues keep moving.
//
// Input: byte 0 flags (bit 0 asynchronous worker, bit 1 MSI-X on, bit 2 4 KiB blocks, bit 3
// read-only), then records: kind byte, then per kind (kind % 5):
//   0 admin command, 1 I/O command on SQ 1, 2 command on SQ (byte) % 16: fix-up byte + 64 bytes
//     (fix-up bit 0 / bit 1 move PRP1 / PRP2 into RAM, bit 2 aligns PRP2 to 8);
//   3 register write: offset (2), size (1), value (8);  4 RAM write: slot (2) + 16 bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vmm/storage/NVMeController.h"
#include "vmm/testsupport/FuzzRAM.h"

namespace {

constexpr uint64_t kBase = 0x4000'0000;
constexpr size_t kSize = 0x40000;
constexpr uint64_t kASQ = kBase, kACQ = kBase + 0x1000, kIOSQ = kBase + 0x2000, kIOCQ = kBase + 0x3000;

using RAM = davoz::fuzz::FuzzRAM<kBase, kSize>;

std::string imagePath;

void removeImage() { ::unlink(imagePath.c_str()); }

using davoz::fuzz::Input;
using davoz::fuzz::le;

void submit(davoz::NVMeController& nvme, RAM& ram, uint16_t q, const davoz::nvme::Command& cmd) {
  auto sqs = nvme.submissionQueues();
  auto it = sqs.find(q);
  if (it == sqs.end()) return;
  const auto& sq = it->second;
  if (auto p = ram.hostPointer(sq.base + uint64_t{sq.tail} * 64, 64)) {
    for (size_t i = 0; i < 16; ++i) {
      for (int b = 0; b < 4; ++b) (*p)[4 * i + static_cast<size_t>(b)] = static_cast<uint8_t>(cmd[i] >> (8 * b));
    }
  }
  nvme.barWrite(0, davoz::nvme::reg::doorbells + 8 * uint64_t{q}, 4, (sq.tail + 1u) % sq.size);
  // Consume every completion so that the queues keep moving.
  for (const auto& [id, cq] : nvme.completionQueues()) {
    nvme.barWrite(0, davoz::nvme::reg::doorbells + 8 * uint64_t{id} + 4, 4, cq.tail);
  }
}

davoz::nvme::Command command(uint32_t cdw0, uint64_t prp1, uint32_t cdw10, uint32_t cdw11) {
  davoz::nvme::Command c{};
  c[0] = cdw0;
  c[6] = static_cast<uint32_t>(prp1);
  c[7] = static_cast<uint32_t>(prp1 >> 32);
  c[10] = cdw10;
  c[11] = cdw11;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char path[] = "/tmp/nvme-fuzz-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0 || ::ftruncate(fd, 1 << 20) != 0) std::abort();
  ::close(fd);
  imagePath = path;
  std::atexit(removeImage);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t flags = data[0];
  RAM ram;
  davoz::NVMeController nvme(
      davoz::DiskImage::open(imagePath, {.blockSize = (flags & 4) ? 4096u : 512u, .readOnly = (flags & 8) != 0}), ram,
      {.msix = true, .asyncIO = (flags & 1) != 0});
  if (flags & 2) nvme.msix()->configWrite32(0, 0x8000u << 16);
  using namespace davoz::nvme;
  nvme.barWrite(0, reg::AQA, 4, 0x003F'003F);
  nvme.barWrite(0, reg::ASQ, 8, kASQ);
  nvme.barWrite(0, reg::ACQ, 8, kACQ);
  nvme.barWrite(0, reg::CC, 4, 0x0046'0001);
  submit(nvme, ram, 0, command(0x05, kIOCQ, 63u << 16 | 1, 3));
  submit(nvme, ram, 0, command(0x01, kIOSQ, 63u << 16 | 1, 1u << 16 | 1));

  Input in{data, size, 1};
  uint8_t kind;
  while (in.take(&kind, 1)) {
    switch (kind % 5) {
      case 0:
      case 1:
      case 2: {
        uint8_t q = kind % 5 == 0 ? 0 : 1;
        if (kind % 5 == 2 && !in.take(&q, 1)) return 0;
        uint8_t fix;
        uint8_t raw[64];
        if (!in.take(&fix, 1) || !in.take(raw, sizeof raw)) break;
        Command cmd;
        for (size_t i = 0; i < 16; ++i) cmd[i] = static_cast<uint32_t>(le(raw + 4 * i, 4));
        uint64_t prp1 = uint64_t{cmd[7]} << 32 | cmd[6];
        uint64_t prp2 = uint64_t{cmd[9]} << 32 | cmd[8];
        if (fix & 1) prp1 = kBase + prp1 % kSize;
        if (fix & 2) prp2 = kBase + prp2 % kSize;
        if (fix & 4) prp2 &= ~uint64_t{7};
        cmd[6] = static_cast<uint32_t>(prp1);
        cmd[7] = static_cast<uint32_t>(prp1 >> 32);
        cmd[8] = static_cast<uint32_t>(prp2);
        cmd[9] = static_cast<uint32_t>(prp2 >> 32);
        submit(nvme, ram, q % 16, cmd);
        break;
      }
      case 3: {
        uint8_t raw[11];
        if (!in.take(raw, sizeof raw)) break;
        static constexpr int kSizes[] = {1, 2, 4, 8};
        uint64_t offset = le(raw, 2) % 0x4000;
        int width = kSizes[raw[2] % 4];
        if (raw[2] & 0x80) {
          nvme.barRead(0, offset, width);
        } else {
          nvme.barWrite(0, offset, width, le(raw + 3, 8));
        }
        break;
      }
      case 4: {
        uint8_t raw[18];
        if (!in.take(raw, sizeof raw)) break;
        size_t slot = le(raw, 2) % (kSize / 16);
        std::memcpy(ram.bytes.data() + 16 * slot, raw + 2, 16);
        break;
      }
    }
    if (flags & 1 && (kind & 0x80)) nvme.waitForIO();
  }
  nvme.waitForIO();
  return 0;
}
