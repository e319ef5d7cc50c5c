#pragma once
// The paravirtual display adapter: one head scanning out a linear 32-bit framebuffer in its own
// 128 MiB VRAM (BAR2), a ring of dirty rectangles announced by one doorbell write, a hardware
// cursor, an EDID and a host-chosen preferred mode, interrupts over MSI-X or INTx. Registers live
// in BAR0 (8 KiB); the guest driver keltovd is written against this map.
//
// Threading: barRead/barWrite run on the trapping vCPU thread, decodeChanged on the PCI layer's
// thread, setPreferredSize and the getters on runner threads. lock_ guards every register and
// head field; presentLock_ orders everything that talks to the sink (doorbell, apply, reset and
// resume notifications); irqLock_ serialises interrupt delivery. Order: presentLock_, irqLock_,
// lock_. mapLock_ guards the guest mapping and is never held with the others. The sink and
// onModeChange are called with presentLock_ held and lock_ released and must not call back into
// the register interface; onCursor is called with no device lock held.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/pci/MSIXCapability.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/pci/PCIInterrupts.h"
#include "vmm/display/vdisplay/VDisplayStatsSettings.h"

namespace davoz {

class VDisplaySink;
class VDisplayStats;

class VDisplayPCI : public PCIFunction, public Snapshotable {
 public:
  static constexpr uint16_t vendor = 0x1AF4;
  static constexpr uint16_t device = 0x10F7;
  static constexpr uint32_t magic = 0x50444D56;  // "VMDP"
  static constexpr uint32_t version = 0x00010000;
  static constexpr uint32_t bar0Size = 0x2000;
  static constexpr uint32_t vramSize = 0x8000000;
  static constexpr uint32_t fbAreaSize = 0x7800000;
  static constexpr uint32_t ringOffset = 0x7800000;
  static constexpr uint32_t ringEntries = 256;
  static constexpr int ringEntrySize = 16;
  static constexpr uint32_t cursorOffset = 0x7810000;
  static constexpr uint32_t cursorMax = 256;
  static constexpr uint32_t maxDimension = 8192;
  static constexpr int edidSize = 256;
  static constexpr uint32_t formatXR24 = 0x34325258;
  static constexpr uint32_t formatAR24 = 0x34325241;
  static constexpr int headCount = 1;

  enum class ErrorCode : uint32_t { none = 0, badMode = 1, ringOverflow = 2, badCursor = 3, badAccess = 4 };

  struct Mode {
    int width = 0;
    int height = 0;
    int stride = 0;
    uint32_t format = 0;
    int offset = 0;
    bool operator==(const Mode&) const = default;
    // The mode when the values describe a picture wholly inside the framebuffer area.
    static std::optional<Mode> validated(int64_t width, int64_t height, int64_t stride,
                                         uint32_t format, int64_t offset);
  };
  struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
  };
  struct Cursor {
    bool visible = false;
    int x = 0;
    int y = 0;
    int hotX = 0;
    int hotY = 0;
    int width = 0;
    int height = 0;
    std::optional<std::vector<uint8_t>> pixels;
    bool operator==(const Cursor&) const = default;
  };

  struct Reg {
    static constexpr int magic = 0x000, version = 0x004, caps = 0x008, headCount = 0x00C,
                         vramSize = 0x010, fbAreaSize = 0x014, ringOffset = 0x018,
                         ringEntries = 0x01C, cursorOffset = 0x020, cursorMax = 0x024,
                         maxWidth = 0x028, maxHeight = 0x02C, irqStatus = 0x040, irqAck = 0x044,
                         irqMask = 0x048, configGen = 0x04C, vsyncCount = 0x050, error = 0x054,
                         reset = 0x058, presentCount = 0x05C, prefWidth = 0x080,
                         prefHeight = 0x084, prefScale = 0x088, edidSize = 0x08C,
                         headBase = 0x100, doorbell = 0x180, ringConsumed = 0x184,
                         presentBegin = 0x188, cursorCtrl = 0x200, cursorX = 0x204,
                         cursorY = 0x208, cursorHot = 0x20C, cursorSize = 0x210,
                         cursorCommit = 0x214, edid = 0x400;
  };
  struct HeadReg {
    static constexpr int enable = 0, width = 4, height = 8, stride = 12, format = 16,
                         fbOffset = 20, apply = 24, status = 28, curWidth = 32, curHeight = 36;
  };
  struct Caps {
    static constexpr uint32_t cursor = 1, vsyncIRQ = 2, edid = 4, prefMode = 8;
  };
  struct IRQ {
    static constexpr uint32_t config = 1, vsync = 2, error = 8;
  };

  using Mapper = std::function<bool(uint8_t* host, uint64_t gpa, int length)>;
  using Unmapper = std::function<void(uint64_t gpa, int length)>;

  // Width and height are clamped into 1...8192. The clock supplies uptime (vsyncCount, snapshot).
  // Throws std::bad_alloc when the VRAM cannot be had; the machine assembly reports it.
  // `stats`: the measurements, summed up on standard error when switched on. `interrupts`: the
  // slot's INTx line and, with `msix`, the MSI-X target.
  VDisplayPCI(int width, int height, bool msix, bool cursor, bool trace,
              base::Clock& clock = base::HostClock::shared(), VDisplayStatsSettings stats = {},
              PCIInterrupts interrupts = {});
  ~VDisplayPCI() override;
  VDisplayPCI(const VDisplayPCI&) = delete;
  VDisplayPCI& operator=(const VDisplayPCI&) = delete;

  // Host-side wiring; set before the guest runs.
  std::weak_ptr<VDisplaySink> sink;
  std::function<void(std::optional<Mode>)> onModeChange;
  std::function<void(const Cursor&)> onCursor;
  Mapper mapper;
  Unmapper unmapper;

  // PCIFunction
  uint16_t vendorID() const override { return vendor; }
  uint16_t deviceID() const override { return device; }
  uint32_t classCode() const override { return 0x030000; }
  uint32_t subsystem() const override { return 0x56441AF4; }
  uint8_t interruptPin() const override { return 1; }
  uint8_t revisionID() const override { return 1; }
  PCIBars barSizes() const override { return {bar0Size, 0, vramSize, 0, 0, 0}; }
  uint64_t barRead(int bar, uint64_t offset, int size) override;
  void barWrite(int bar, uint64_t offset, int size, uint64_t value) override;
  std::vector<std::shared_ptr<PCICapability>> capabilities() const override;
  void decodeChanged(const PCIBars& bars, bool memoryEnabled) override;

  bool setPreferredSize(int width, int height, std::optional<int> scale = std::nullopt);
  static std::vector<uint8_t> makeEDID(int width, int height, double ppi);

  bool driverActivated() const;
  std::pair<int, int> preferredSize() const;
  uint32_t configGeneration() const;
  // The window reads displaySleeping and lastModeSize, both derived from the active mode;
  // activeMode and isMapped are the same state read directly, for tests and the guest driver's
  // harness.
  std::optional<Mode> activeMode() const;
  bool displaySleeping() const;
  std::optional<std::pair<int, int>> lastModeSize() const;
  bool isMapped() const;
  uint8_t* vram() const { return vram_; }
  std::shared_ptr<MSIXCapability> msix() const { return msix_; }
  bool cursorSupported() const { return cursorSupported_; }
  // Host input just went to the guest: the next present measures its latency from here. Any
  // thread; nothing unless the display's measurements are on.
  void noteHostInput();

  // Snapshotable
  std::string snapshotKind() const override { return "vdisplay"; }
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

 private:
  struct Staging {
    uint32_t enable = 0, width = 0, height = 0, stride = 0, format = formatXR24, fbOffset = 0;
    bool operator==(const Staging&) const = default;
  };

  uint32_t readRegisterLocked(int offset);
  void writeRegister(int offset, uint32_t value);
  void updateIRQ(uint32_t raised);
  void resetDevice();
  void applyHead();
  void ringDoorbell(uint32_t producer);
  void commitCursor(uint32_t value);
  std::vector<Rect> readRing(uint32_t consumed, uint32_t count, const Mode& mode) const;
  uint64_t uptime() const { return clock_.nowNanos(); }
  void traceLine(const std::string& text) const;
  std::shared_ptr<VDisplaySink> currentSink() const { return sink.lock(); }

  base::Clock& clock_;
  const IRQLine intx_;
  std::shared_ptr<MSIXCapability> msix_;
  const bool cursorSupported_;
  uint8_t* vram_ = nullptr;
  mutable std::mutex lock_;
  std::mutex presentLock_;
  std::mutex irqLock_;
  mutable std::mutex mapLock_;

  uint32_t irqStatus_ = 0;
  uint32_t irqMask_ = 0;
  uint32_t configGen_ = 0;
  uint32_t errorCode_ = 0;
  uint32_t presentCount_ = 0;
  bool everActivated_ = false;
  uint32_t ringConsumed_ = 0;
  int prefWidth_ = 1;
  int prefHeight_ = 1;
  int prefScale_ = 100;
  std::vector<uint8_t> edid_;
  Staging staging_;
  uint32_t headStatus_ = 0;
  std::optional<Mode> active_;
  uint32_t cursorCtrl_ = 0, cursorX_ = 0, cursorY_ = 0, cursorHot_ = 0, cursorSize_ = 0;
  bool intxLevel_ = false;
  uint64_t start_ = 0;
  std::optional<uint64_t> mappedGPA_;
  const bool trace_;
  std::unique_ptr<VDisplayStats> stats_;  // only with HV_VDISPLAY_STATS=1
};

// The receiver of the device's frames, held weakly by the device. Called on the vCPU thread with
// the device's presentLock_ held; it must not call back into the device's registers.
class VDisplaySink {
 public:
  virtual ~VDisplaySink() = default;
  // nullopt: the head is off (disabled or reset).
  virtual void vdisplayModeChanged(std::optional<VDisplayPCI::Mode> mode) = 0;
  // The first pixel is at vram + mode.offset; rows are mode.stride bytes apart. Every rectangle
  // is non-empty and inside the mode; the list is never empty.
  virtual void vdisplayPresent(const VDisplayPCI::Mode& mode, const uint8_t* vram,
                               const std::vector<VDisplayPCI::Rect>& rects) = 0;
};

}  // namespace davoz
