#pragma once
// A small NVMe host driver for tests: lays out the admin and I/O queue rings in guest RAM, rings
// doorbells through BAR0, consumes completions by phase tag and builds PRP data pointers over
// scattered pages (with PRP lists, chained when asked), so a controller that assumes contiguous
// buffers reads the wrong bytes.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vmm/storage/NVMeController.h"
#include "vmm/testsupport/GuestRAM.h"

namespace davoz::testsupport {

struct NVMeCompletion {
  uint32_t result = 0;
  uint16_t sqHead = 0;
  uint16_t sqid = 0;
  uint16_t cid = 0;
  uint16_t status = 0;
  bool phase = false;
  bool operator==(const NVMeCompletion&) const = default;
};

// A guest data buffer and the data pointer that describes it.
struct NVMeBuffer {
  uint64_t prp1 = 0;
  uint64_t prp2 = 0;
  size_t length = 0;
  std::vector<std::pair<uint64_t, size_t>> pieces;  // guest address and length, in order
};

class NVMeDriver {
 public:
  using RegisterRead = std::function<uint64_t(uint64_t offset, int size)>;
  using RegisterWrite = std::function<void(uint64_t offset, int size, uint64_t value)>;

  // BAR0 reached directly through the function.
  NVMeDriver(PCIFunction& function, GuestRAM& ram)
      : NVMeDriver([&function](uint64_t o, int s) { return function.barRead(0, o, s); },
                   [&function](uint64_t o, int s, uint64_t v) { function.barWrite(0, o, s, v); },
                   ram) {}
  // BAR0 reached some other way, for example through the PCI memory window.
  NVMeDriver(RegisterRead read, RegisterWrite write, GuestRAM& ram)
      : read_(std::move(read)), write_(std::move(write)), ram_(&ram) {}

  // Called before a completion is looked for a second time; asynchronous controllers set it to
  // their waitForIO so that the test never sleeps.
  std::function<void()> settle;

  uint64_t reg(uint64_t offset, int size = 4) { return read_(offset, size); }
  void setReg(uint64_t offset, uint64_t value, int size = 4) { write_(offset, size, value); }

  // Admin rings of `entries` each, AQA/ASQ/ACQ, CC.EN = 1; returns CSTS.RDY.
  bool enable(int entries = 16);
  // CC.EN = 0; forgets every queue.
  void disable();

  // A completion queue and a submission queue with the same id; the first failing status.
  uint16_t createQueuePair(uint16_t qid, int entries, bool ien = true, uint16_t iv = 0);

  // Writes the command (with a fresh CID in bits 31:16 of CDW0) into the queue; rings the tail
  // doorbell unless told not to. Returns the CID.
  uint16_t submit(uint16_t sq, nvme::Command cmd, bool ring = true);
  void ring(uint16_t sq);
  // The next completion of a completion queue, if its phase tag says it is new; consumes it and
  // writes the head doorbell unless told not to.
  std::optional<NVMeCompletion> poll(uint16_t cq, bool doorbell = true);
  void ringHead(uint16_t cq);
  // Waits (through `settle`) for the next completion of the queue the SQ reports to; fails the
  // test when none arrives.
  NVMeCompletion next(uint16_t sq);

  NVMeCompletion admin(nvme::Command cmd) { return run(0, cmd); }
  NVMeCompletion run(uint16_t sq, nvme::Command cmd);

  // Scattered pages for `length` bytes starting `offset` bytes into the first page; the PRP list
  // (when one is needed) starts `listOffset` bytes into its page, so a small offset chains it.
  NVMeBuffer buffer(size_t length, uint64_t offset = 0, uint64_t listOffset = 0);
  std::vector<uint8_t> read(const NVMeBuffer& buffer);
  void write(const NVMeBuffer& buffer, std::span<const uint8_t> bytes);

  static nvme::Command command(uint8_t opcode, uint32_t nsid = 0,
                               std::array<uint32_t, 6> cdw10to15 = {});
  static void setData(nvme::Command& cmd, const NVMeBuffer& buffer);
  static nvme::Command rw(bool write, uint64_t slba, uint32_t nlb, const NVMeBuffer& buffer,
                          uint32_t nsid = 1);

  NVMeCompletion identify(uint8_t cns, uint32_t nsid, std::vector<uint8_t>* out = nullptr);
  // Reads or writes whole blocks through I/O queue `sq`, reusing one buffer per size.
  NVMeCompletion readBlocks(uint16_t sq, uint64_t slba, uint32_t nlb, int blockSize,
                            std::vector<uint8_t>& out);
  NVMeCompletion writeBlocks(uint16_t sq, uint64_t slba, std::span<const uint8_t> data,
                             int blockSize);

  struct Queue {
    uint64_t sqBase = 0, cqBase = 0;
    uint16_t sqSize = 0, cqSize = 0;
    uint16_t sqTail = 0, cqHead = 0;
    uint16_t cqid = 0;
    bool phase = true;
  };
  Queue& queue(uint16_t id) { return queues_[id]; }
  GuestRAM& ram() { return *ram_; }

 private:
  NVMeBuffer& scratch(size_t length);
  RegisterRead read_;
  RegisterWrite write_;
  GuestRAM* ram_;
  std::map<uint16_t, Queue> queues_;
  std::map<size_t, NVMeBuffer> scratch_;
  uint16_t nextCID_ = 1;
};

}  // namespace davoz::testsupport
