#pragma once
// The firmware's boot framebuffer: the firmware announces a plain framebuffer in guest RAM by
// writing a 28-byte configuration into the writable fw_cfg file "etc/ramfb"; a scan-out thread
// copies the frame out of guest memory at a fixed rate and hands each changed frame to the frame
// sink; stopScanning or the destructor ends it and joins it. When the guest's own display driver
// takes the screen, handover() makes it stand aside.
//
// Threads: the fw_cfg write callback runs on a vCPU thread (or the restoring thread) with the
// fw_cfg lock held and then takes lock (order: fw_cfg, then Ramfb). The scan-out thread "ramfb"
// takes lock only to read and clear the flags; it reads guest memory and writes the shadow
// without it, and hands the shadow to the sink holding scanLock_ only. handover, paused and
// invalidate may come from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "vmm/machine/HVPerf.h"
#include "vmm/machine/DisplaySource.h"
#include "vmm/machine/MMIODevice.h"

namespace davoz {

class FwCfg;

class Ramfb : public DisplaySource, public std::enable_shared_from_this<Ramfb> {
 public:
  struct Config {
    uint64_t addr = 0;
    uint32_t fourcc = 0;
    int64_t width = 0, height = 0, stride = 0;  // pixels, pixels, bytes per row
    bool operator==(const Config&) const = default;
  };
  static constexpr const char* fileName = "etc/ramfb";
  static constexpr int configSize = 28;
  // 32-bit pixels laid out in memory as blue, green, red and one ignored byte.
  static constexpr uint32_t fourccXRGB8888 = 0x34325258;

  struct Options {
    bool changeDetection = true;  // off with "HV_FB_ALWAYS" = "1": every scan is a frame
    bool trace = false;           // HV_TRACE: each configuration the guest writes is logged
    // The run's frame-path counters, whose "scan" stage times each pass (none: not timed). They
    // outlive the device.
    HVPerf::Counters* perf = nullptr;
  };
  // The memory is held weakly.
  explicit Ramfb(std::weak_ptr<GuestMemory> memory) : Ramfb(std::move(memory), Options{}) {}
  Ramfb(std::weak_ptr<GuestMemory> memory, Options options);
  ~Ramfb() override;

  // Publishes "etc/ramfb" (28 zero bytes) with a write callback that holds this Ramfb weakly.
  void install(FwCfg& fwcfg);

  // A valid configuration (every field big-endian) with the effective stride, or nothing.
  static std::optional<Config> parse(std::span<const uint8_t> bytes);

  std::optional<Config> config() const;
  bool paused() const;
  // Un-pausing forces the next frame out.
  void setPaused(bool paused);
  bool changeDetection() const { return changeDetection_.load(); }
  void setChangeDetection(bool on) { changeDetection_.store(on); }
  // Frames delivered, and passes that delivered nothing; tests read them to see what a pass did.
  int64_t framesSent() const { return framesSent_.load(); }
  int64_t framesSkipped() const { return framesSkipped_.load(); }
  void invalidate();
  void handover(bool headActive, bool driverSeen);

  // Copies every row of src that differs from the packed dst into dst; the first and last
  // changed rows, or nothing.
  static std::optional<std::pair<int64_t, int64_t>> syncRows(const uint8_t* src, int64_t srcStride,
                                                             uint8_t* dst, int64_t rowBytes,
                                                             int64_t height);

  // One scan pass; whether there was something to scan.
  bool scanOut();
  // Starts the scan-out thread once.
  void startScanning(double hz);
  // Ends the scan-out thread and joins it (unless called on it); no frame is delivered after.
  // The destructor does the same.
  void stopScanning();

 private:
  struct Wake {
    std::mutex lock;
    std::condition_variable cv;
    bool released = false;
  };
  void configWritten(const std::vector<uint8_t>& contents);
  static void scanLoop(std::weak_ptr<Ramfb> weak, std::shared_ptr<Wake> wake, uint32_t interval);

  const std::weak_ptr<GuestMemory> mem_;
  mutable std::mutex lock_;
  std::optional<Config> config_;
  bool paused_ = false;
  bool forceNext_ = false;
  bool quietNext_ = false;
  std::atomic<bool> changeDetection_;
  const bool trace_;
  HVPerf::Counters* const perf_;
  std::atomic<int64_t> framesSent_{0};
  std::atomic<int64_t> framesSkipped_{0};
  std::once_flag started_;
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::mutex threadLock_;
  std::thread scanThread_;
  // Touched only by the pass that holds scanLock_ (the scan-out thread in the runner).
  std::mutex scanLock_;
  std::vector<uint8_t> shadow_;
  int64_t shadowW_ = 0, shadowH_ = 0;
};

}  // namespace davoz
