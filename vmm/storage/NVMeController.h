#pragma once
// An NVMe 1.4 controller with one namespace backed by a raw image file.
//
// Threading: BAR accesses arrive on vCPU threads and take `lock_`, which guards registers, queue
// maps and the asynchronous bookkeeping. Completions and interrupt updates always run under
// `lock_`, on a vCPU thread or on the worker's thread (asynchronous completions). With an
// asynchronous worker executeIO runs on the worker without `lock_`; it touches only the image,
// guest memory and the statistics (`statsLock_`). A read or write that finds the worker idle and
// that the page cache can serve without waiting completes inline instead, under `lock_`: a
// thread hand-over would cost more than the copy, and nothing queued can be overtaken. Lock order: `lock_`, then the MSI-X
// capability's lock (and the host bridge's, through the INTx line); never the reverse.
#include <atomic>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/pci/MSIXCapability.h"
#include "vmm/pci/PCIInterrupts.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/storage/BlockIOWorker.h"
#include "vmm/storage/DiskImage.h"
#include "vmm/storage/ImageIO.h"

namespace davoz {

namespace nvme {

// The 16 little-endian dwords of a submission queue entry.
using Command = std::array<uint32_t, 16>;

// Status values: status code type * 0x100 + status code.
namespace status {
constexpr uint16_t success = 0x000;
constexpr uint16_t invalidOpcode = 0x001;
constexpr uint16_t invalidField = 0x002;
constexpr uint16_t dataTransferError = 0x004;
constexpr uint16_t internalError = 0x006;
constexpr uint16_t invalidNamespace = 0x00B;
constexpr uint16_t lbaOutOfRange = 0x080;
constexpr uint16_t completionQueueInvalid = 0x100;
constexpr uint16_t invalidQueueIdentifier = 0x101;
constexpr uint16_t invalidQueueSize = 0x102;
constexpr uint16_t invalidInterruptVector = 0x108;
constexpr uint16_t invalidQueueDeletion = 0x10C;
constexpr uint16_t writeToReadOnly = 0x282;
}  // namespace status

// BAR0 register offsets.
namespace reg {
constexpr uint64_t CAP = 0x00;
constexpr uint64_t VS = 0x08;
constexpr uint64_t INTMS = 0x0C;
constexpr uint64_t INTMC = 0x10;
constexpr uint64_t CC = 0x14;
constexpr uint64_t CSTS = 0x1C;
constexpr uint64_t NSSR = 0x20;
constexpr uint64_t AQA = 0x24;
constexpr uint64_t ASQ = 0x28;
constexpr uint64_t ACQ = 0x30;
constexpr uint64_t doorbells = 0x1000;
constexpr uint64_t msixTable = 0x2000;
constexpr uint64_t msixPBA = 0x3000;
}  // namespace reg

struct Result {
  uint16_t status = status::success;
  uint32_t result = 0;
  bool operator==(const Result&) const = default;
};

}  // namespace nvme

class NVMeController : public PCIFunction, public Snapshotable {
 public:
  // Submission queue; every field but `base`, `size` and `cqid` moves with the guest.
  struct SQ {
    uint64_t base = 0;
    uint16_t size = 0;
    uint16_t head = 0;
    uint16_t tail = 0;
    uint16_t cqid = 0;
    bool operator==(const SQ&) const = default;
  };
  struct CQ {
    uint64_t base = 0;
    uint16_t size = 0;
    uint16_t tail = 0;
    uint16_t head = 0;
    bool phase = true;
    bool ien = true;
    int iv = 0;
    bool operator==(const CQ&) const = default;
  };
  struct Segment {
    uint64_t gpa = 0;
    int len = 0;
    bool operator==(const Segment&) const = default;
  };

  static constexpr uint16_t kVendorID = 0x1234;
  static constexpr uint16_t kDeviceID = 0x0011;
  static constexpr uint32_t kClassCode = 0x010802;
  static constexpr uint32_t kSubsystem = 0x00111234;
  static constexpr uint64_t kBAR0Size = 0x4000;
  static constexpr int kMSIXVectors = 16;
  static constexpr int kMaxQueueID = 15;
  static constexpr int kMinIOQueueEntries = 2;
  static constexpr int kMaxIOQueueEntries = 64;
  static constexpr int kMaxAdminQueueEntries = 4096;
  static constexpr uint64_t kMaxTransfer = 0x20000;

  // What the board chooses for the controller besides its image.
  struct Config {
    bool msix = false;     // an MSI-X capability of kMSIXVectors vectors
    bool asyncIO = false;  // I/O runs on the controller's worker (StorageSettings)
    bool trace = false;    // HV_TRACE: log commands and register accesses
    // The Identify serial number (see serialFor; empty: serialFor(path, 0)).
    std::string serial;
    // The host calls on the image (the kernel's when empty).
    std::shared_ptr<ImageIO> io;
  };

  // Serves `image` (opened for the controller: its block size is the namespace's LBA size and
  // its read-only flag the namespace's), which stays open and locked for the controller's life.
  // A block size other than 512, 2048 or 4096 stops the process. `interrupts`: the slot's INTx
  // line, set under the controller lock on a vCPU or the worker thread, and the MSI-X target.
  NVMeController(DiskImage image, GuestMemory& memory, Config config, PCIInterrupts interrupts = {});
  NVMeController(DiskImage image, GuestMemory& memory) : NVMeController(std::move(image), memory, Config{}) {}
  ~NVMeController() override;
  NVMeController(const NVMeController&) = delete;
  NVMeController& operator=(const NVMeController&) = delete;

  // PCIFunction.
  uint16_t vendorID() const override { return kVendorID; }
  uint16_t deviceID() const override { return kDeviceID; }
  uint32_t classCode() const override { return kClassCode; }
  uint32_t subsystem() const override { return kSubsystem; }
  uint8_t interruptPin() const override { return 1; }
  PCIBars barSizes() const override { return {static_cast<uint32_t>(kBAR0Size), 0, 0, 0, 0, 0}; }
  uint64_t barRead(int bar, uint64_t offset, int size) override;
  void barWrite(int bar, uint64_t offset, int size, uint64_t value) override;
  std::vector<std::shared_ptr<PCICapability>> capabilities() const override;

  // A serial number of 20 characters for the controller of an image at a board's slot: the same
  // on every start of the machine, different for another image or slot. A guest names disks by it
  // (/dev/disk/by-id), so two controllers of one machine must never share one.
  static std::string serialFor(const std::string& imagePath, int slot);
  const std::string& serial() const { return serial_; }

  const std::shared_ptr<MSIXCapability>& msix() const { return msix_; }
  int blockSize() const { return static_cast<int>(image_.blockSize()); }
  uint64_t blocks() const { return image_.blocks(); }
  bool readOnly() const { return image_.readOnly(); }
  // Bytes deallocated since construction, commands still on the worker, and a wait for them
  // (tests and the fuzz harness read these).
  uint64_t trimmedBytes() const;
  uint64_t ioInFlight() const { return worker_->inFlight(); }
  bool asynchronous() const { return !worker_->synchronous(); }
  void waitForIO() { worker_->drain(); }
  // On by default: with an asynchronous worker that is idle, reads and writes the page cache can
  // serve without waiting complete inline. Off, every I/O command goes to the worker (tests that
  // hold the worker inside a command to control what is in flight).
  void setInlineWhenIdle(bool on);

  // Snapshotable.
  std::string snapshotKind() const override { return "nvme"; }
  void snapshotQuiesce() override;
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

  // The command set. executeAdmin runs under the controller lock; executeIO under it
  // (synchronous worker) or on the worker without it. Admin commands that never complete
  // return nothing.
  std::optional<nvme::Result> executeAdmin(const nvme::Command& cmd);
  nvme::Result executeIO(const nvme::Command& cmd);

  // The zero-based number of I/O queue pairs granted (StorageSettings::nvmeQueues, at most 14);
  // set before the guest runs.
  void setGrantedQueues(uint32_t pairs) { grantedQueues_ = std::min<uint32_t>(pairs, kMaxQueueID - 1); }
  // The guest memory segments of a PRP1/PRP2 data pointer for `length` bytes; nothing when the
  // pointer is malformed or a list entry is not guest RAM. `length` is at most 128 KiB or 4 KiB
  // (the callers' limits), so the list stays short.
  std::optional<std::vector<Segment>> segments(uint64_t prp1, uint64_t prp2, uint64_t length);

  // Read-only views for tests and diagnostics (taken under the lock).
  std::map<uint16_t, SQ> submissionQueues() const;
  std::map<uint16_t, CQ> completionQueues() const;

 private:
  uint32_t readRegisterLocked(uint64_t offset);
  void writeRegisterLocked(uint64_t offset, uint32_t value);
  void drainLocked(std::unique_lock<std::mutex>& held);
  void writeCCLocked(uint32_t value);
  void resetLocked();
  void doorbellLocked(uint32_t index, uint16_t value);
  void processLocked(uint16_t q);
  void submitIOLocked(uint16_t q, uint16_t c, uint16_t head, const nvme::Command& cmd);
  void postLocked(uint16_t c, uint16_t sqid, uint16_t sqHead, uint16_t cid, uint16_t status,
                  uint32_t result);
  void interruptUpdateLocked();
  bool msixEnabled() const;
  void traceLine(const std::string& line) const;

  // Commands (under the lock for admin).
  nvme::Result createIOSQLocked(const nvme::Command& cmd);
  nvme::Result createIOCQLocked(const nvme::Command& cmd);
  nvme::Result deleteIOSQLocked(const nvme::Command& cmd);
  nvme::Result deleteIOCQLocked(const nvme::Command& cmd);
  nvme::Result identify(const nvme::Command& cmd);
  nvme::Result features(const nvme::Command& cmd, bool set);
  // Reads and writes only, when the image can serve them without waiting on the disk (page
  // cache) and a write need not be made stable; nothing otherwise.
  std::optional<nvme::Result> executeIOWithoutWaiting(const nvme::Command& cmd);
  // Nothing only with noWait, when the transfer would have to wait.
  std::optional<nvme::Result> readWrite(const nvme::Command& cmd, bool write, bool noWait);
  nvme::Result writeZeroes(const nvme::Command& cmd);
  // Whether a write must be on stable storage before it completes: Force Unit Access asked
  // for, or the volatile write cache switched off.
  bool mustBeStable(const nvme::Command& cmd) const;
  // fdatasync of the image; false (logged) when it failed.
  bool syncWritten();
  nvme::Result datasetManagement(const nvme::Command& cmd);
  bool copyOut(uint64_t prp1, uint64_t prp2, std::span<const uint8_t> bytes);
  std::optional<std::vector<uint8_t>> readIn(uint64_t prp1, uint64_t prp2, uint64_t length);
  std::vector<uint8_t> identifyController() const;
  std::vector<uint8_t> identifyNamespace() const;

  // First, so that it closes after everything that uses its descriptor. The namespace's size,
  // LBA size and write protection are the image's.
  const DiskImage image_;
  // Constant after construction.
  const IRQLine intx_;
  std::shared_ptr<MSIXCapability> msix_;
  GuestMemory& memory_;
  uint64_t punchGranule_ = 4096;
  bool trace_ = false;
  uint32_t grantedQueues_ = 0;
  // Tells this controller's subsystem from another one's: with the serial and model shared, a
  // host would otherwise take two controllers for one subsystem and reject the second.
  std::string subsystemNQN_;
  const std::string serial_;
  const std::shared_ptr<ImageIO> io_;
  // Host I/O errors go to standard error with the image and errno, each kind at once and its
  // repeats summed up; I/O may run on the worker and the vCPU at once.
  HostIOErrorLog hostErrors_;

  mutable std::mutex lock_;
  uint32_t intms_ = 0;
  uint32_t cc_ = 0;
  uint32_t csts_ = 0;
  uint32_t aqa_ = 0;
  uint64_t asq_ = 0;
  uint64_t acq_ = 0;
  std::map<uint16_t, SQ> sqs_;
  std::map<uint16_t, CQ> cqs_;
  bool irqLevel_ = false;
  // Set under the lock; read by writes on the worker too. Off, every write is made stable
  // before it completes.
  std::atomic<bool> writeCacheEnabled_{true};
  uint64_t epoch_ = 0;
  std::map<uint16_t, uint32_t> sqInflight_;
  std::map<uint16_t, uint32_t> cqReserved_;
  bool adminStalled_ = false;
  bool drainNeeded_ = false;
  // Per direction (read, write): the image's file system cannot transfer without waiting.
  bool noWaitUnsupported_[2] = {false, false};
  bool inlineWhenIdle_ = true;

  mutable std::mutex statsLock_;
  uint64_t trimmedBytes_ = 0;

  std::unique_ptr<IOWorker> worker_;
};

}  // namespace davoz
