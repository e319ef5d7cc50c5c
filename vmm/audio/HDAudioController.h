#pragma once
// The guest's sound card: an Intel High Definition Audio controller (PCI 1B36:0030) with one
// codec. BAR 0 holds the global registers, the CORB/RIRB command transport, the immediate
// command registers, the interrupt status and eight stream descriptors (0-3 input, 4-7 output)
// whose DMA engine moves samples between guest memory and the host's two AudioRings.
//
// Threads: vCPU threads call barRead/barWrite; the DMA worker thread ("kelto.hda-dma") runs
// stepStreams every 2 ms while a stream runs, holding the controller only during a pass; shutdown
// or the destructor ends and joins it; suspend and resume call the snapshot operations.
// Locks: irqLock_ before lock_, never after; the ring and MSI locks are innermost; wake_ is never
// held together with lock_. The INTx line is set under irqLock_, onOutputDemand outside every lock.
// The callbacks are wired before the guest runs.
#include <array>
#include <atomic>
#include <map>
#include <string>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/audio/AudioRing.h"
#include "vmm/audio/HDACodec.h"
#include "vmm/audio/OutputBacklogPolicy.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/pci/MSICapability.h"
#include "vmm/pci/PCIInterrupts.h"
#include "vmm/pci/PCIFunction.h"

namespace davoz {

struct AudioSettings;

class HDAudioController : public PCIFunction,
                          public Snapshotable,
                          public std::enable_shared_from_this<HDAudioController> {
 public:
  static constexpr int inputStreams = 4;
  static constexpr int outputStreams = 4;
  static constexpr int kStreams = inputStreams + outputStreams;
  // Steady output backlog: 60 ms while set, else 120 ms. The runner's game mode sets it; any
  // thread (the DMA worker reads it on every pass).
  bool lowLatencyOutput() const { return lowLatencyOutput_.load(std::memory_order_relaxed); }
  void setLowLatencyOutput(bool on) { lowLatencyOutput_.store(on, std::memory_order_relaxed); }

  struct Stream {
    uint32_t ctl = 0;
    uint8_t sts = 0;
    uint32_t lpib = 0;
    uint32_t cbl = 0;
    uint16_t lvi = 0;
    uint16_t fmt = 0x0011;
    uint32_t bdpl = 0;
    uint32_t bdpu = 0;
    int64_t bdlIndex = 0;
    uint32_t bdlOffset = 0;
    // The frame clock; not saved.
    uint64_t startNs = 0;
    int64_t framesMoved = 0;
    bool clockRunning = false;

    bool running() const { return (ctl & 2) != 0; }
    uint8_t tag() const { return static_cast<uint8_t>((ctl >> 20) & 0xF); }
  };

  // `clock` gives WALCLK and the worker's pacing; tests pass a TestClock. `trace`
  // (AudioSettings::trace) logs resets and the codec verbs. `interrupts`: the slot's INTx line
  // and, with `msi`, the MSI capability's target.
  HDAudioController(GuestMemory& memory, std::shared_ptr<AudioRing> output,
                    std::shared_ptr<AudioRing> input, bool msi, bool autoClock,
                    base::Clock& clock = base::HostClock::shared(), bool trace = false,
                    PCIInterrupts interrupts = {});
  ~HDAudioController() override;

  // The factory of the machine assembly: none when the settings ask for no audio.
  static std::shared_ptr<HDAudioController> make(const AudioSettings& settings, GuestMemory& memory, bool msi,
                                                  PCIInterrupts interrupts = {});

  // PCIFunction
  uint16_t vendorID() const override { return 0x1B36; }
  uint16_t deviceID() const override { return 0x0030; }
  uint32_t classCode() const override { return 0x040300; }
  uint32_t subsystem() const override { return 0x11001AF4; }
  uint8_t interruptPin() const override { return 1; }
  uint8_t revisionID() const override { return 1; }
  PCIBars barSizes() const override { return {0x4000, 0, 0, 0, 0, 0}; }
  uint64_t barRead(int bar, uint64_t offset, int size) override;
  void barWrite(int bar, uint64_t offset, int size, uint64_t value) override;
  std::vector<std::shared_ptr<PCICapability>> capabilities() const override;

  // Ends the DMA worker (joined unless called from it).
  void shutdown();

  const std::shared_ptr<PCIMSICapability>& msi() const { return msi_; }
  const std::shared_ptr<AudioRing>& outRing() const { return outRing_; }
  const std::shared_ptr<AudioRing>& inRing() const { return inRing_; }
  std::shared_ptr<void> host() const { return host_; }
  void setHost(std::shared_ptr<void> host) { host_ = std::move(host); }
  void setOnOutputDemand(std::function<void(bool)> fn) { onOutputDemand_ = std::move(fn); }
  void setIsPaused(std::function<bool()> fn) { isPaused_ = std::move(fn); }
  // The demand last reported; tests read it, the host engine follows onOutputDemand.
  bool outputDemand() const;

  // One DMA pass at a host uptime in nanoseconds; raises the interrupt itself.
  void stepStreams(uint64_t now);
  // Starts or wakes the worker (nothing without autoClock).
  void startWorker();
  // Whether the worker thread exists (read by tests).
  bool workerStarted() const;

  // Snapshotable ("hda")
  std::string snapshotKind() const override { return "hda"; }
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

  // Test view of a stream under the lock.
  Stream stream(int n) const;
  HDACodec codec() const;

 private:
  struct WriteEffects {
    bool force = false;
    bool started = false;
  };
  void write32(uint64_t offset, uint32_t value, uint32_t mask);
  uint32_t readDwordLocked(uint64_t reg) const;
  void writeGlobalLocked(uint64_t reg, uint32_t merged, uint32_t written, uint32_t mask,
                         WriteEffects& fx);
  uint32_t readStreamLocked(int n, uint64_t r) const;
  void writeStreamLocked(int n, uint64_t r, uint32_t merged, uint32_t written, uint32_t mask,
                         WriteEffects& fx);
  void controllerResetLocked();
  bool processCORBLocked();
  void immediateCommandLocked();
  bool levelLocked() const;
  uint32_t intstsLocked() const;
  void updateIRQ(bool edge);
  void updateOutputDemand();
  uint32_t walclk() const;

  bool transferStreamLocked(int n, int64_t frames, uint32_t rate, int bits, int channels);
  bool walkBDLLocked(int n, size_t bytes, bool toGuest);
  void writePositionBufferLocked();
  struct WakeState {
    std::mutex lock;
    std::condition_variable cv;
    bool started = false;
    bool stopped = false;
  };
  // Holds the controller only for a pass, so that releasing it ends the worker.
  static void workerMain(std::weak_ptr<HDAudioController> weak, std::shared_ptr<WakeState> wake);
  // One pass: steps the streams and paces when one runs; whether one ran.
  bool workerPass();
  void stopWorker();

  GuestMemory& memory_;
  base::Clock& clock_;
  const bool autoClock_;
  const bool trace_;
  std::atomic<bool> lowLatencyOutput_{false};
  const IRQLine intx_;
  std::function<void(bool)> onOutputDemand_;
  std::function<bool()> isPaused_;
  std::shared_ptr<PCIMSICapability> msi_;
  std::shared_ptr<AudioRing> outRing_;
  std::shared_ptr<AudioRing> inRing_;
  std::shared_ptr<void> host_;

  mutable std::mutex lock_;
  std::mutex irqLock_;
  bool intxLevel_ = false;  // irqLock_
  // Written by updateIRQ under irqLock_; the snapshot reads and sets it while no vCPU runs.
  std::atomic<bool> lastLevel_{false};

  // Registers (lock_).
  uint32_t gctl_ = 0;
  uint16_t wakeen_ = 0;
  uint16_t statests_ = 0;
  uint32_t intctl_ = 0;
  uint32_t ssync_ = 0;
  uint64_t corbBase_ = 0;
  uint16_t corbWP_ = 0;
  uint16_t corbRP_ = 0;
  bool corbRPReset_ = false;
  uint8_t corbCtl_ = 0;
  uint8_t corbSts_ = 0;
  uint64_t rirbBase_ = 0;
  uint16_t rirbWP_ = 0;
  uint16_t rintcnt_ = 0;
  int64_t rirbCount_ = 0;
  uint8_t rirbCtl_ = 0;
  uint8_t rirbSts_ = 0;
  uint32_t icoi_ = 0;
  uint32_t icii_ = 0;
  uint16_t icis_ = 0;
  uint64_t dplBase_ = 0;
  HDACodec codec_;
  std::array<Stream, kStreams> streams_{};
  bool outputDemand_ = false;

  // DMA scratch (lock_): grows to the largest chunk, never shrinks.
  std::vector<uint8_t> scratch_;
  std::vector<int16_t> stereo_;
  OutputBacklogPolicy backlog_;

  // Worker: its flags under wake_->lock; the thread is joined by stopWorker.
  const std::shared_ptr<WakeState> wake_ = std::make_shared<WakeState>();
  std::thread worker_;
};

}  // namespace davoz
