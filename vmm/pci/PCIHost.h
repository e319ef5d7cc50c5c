#pragma once
// The PCI Express host bridge: bus 0 behind an ECAM window, the bridge function at slot 0, up to
// 31 device functions at slots 1-31 (function 0 only), routing of memory-window accesses to the
// BAR that decodes them, INTx routing, and the bus's section of the suspend image.
//
// Threads: ECAM accesses come from the trapping vCPU thread and hold `lock_` for the whole access
// (observer, decodeChanged, capability calls and line callbacks included; these must not
// re-enter the host). The memory windows publish the decoding BARs into the machine's route
// table, so a BAR access goes straight to its function without the host; accesses the window
// itself gets (misses, or a machine without a table) hold `lock_` only for the route lookup.
// Either way BAR handlers run unlocked and do their own locking. A slot's INTx line (intxLine) may
// be set from any thread, typically with the device's lock held: the order is device lock, then
// `lock_`, then the shared SPIs' lock (SharedINTx.h) or an MSI-X capability's lock.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/ExitStats.h"
#include "vmm/machine/FunctionHost.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/machine/MMIORouteTable.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/pci/SharedINTx.h"

namespace davoz {

class PCIHost final : public MMIODevice,
                      public Snapshotable,
                      public FunctionHost,
                      public IRQLine::Receiver,
                      public std::enable_shared_from_this<PCIHost> {
 public:
  static constexpr uint64_t ecamBase = VirtMap::pciECAM;
  static constexpr uint64_t ecamSize = VirtMap::pciECAMSize;
  static constexpr uint64_t mmioBase = VirtMap::pciMMIO;
  static constexpr uint64_t mmioSize = VirtMap::pciMMIOSize;
  static constexpr uint64_t pioBase = VirtMap::pciPIO;
  static constexpr uint64_t pioSize = VirtMap::pciPIOSize;
  static constexpr uint64_t mmio64Base = VirtMap::pciMMIO64;
  static constexpr uint64_t mmio64End = VirtMap::pciMMIO64End;
  static constexpr uint32_t firstSPI = VirtMap::SPI::pciINTxFirst;

  struct Window {
    uint64_t base = 0;
    uint64_t size = 0;
    bool operator==(const Window&) const = default;
  };

  // A BAR hit: the function, BAR index and offset inside the BAR.
  struct Hit {
    std::shared_ptr<PCIFunction> function;
    int bar = 0;
    uint64_t offset = 0;
  };

  // The monitor's switches the host and its memory windows follow.
  struct Options {
    bool trace = false;        // HV_TRACE: configuration accesses are logged
    bool traceMisses = false;  // HV_TRACE_PCIMISS: accesses no BAR decodes, and config writes
    // HV_EXITSTATS: BAR accesses are timed into the machine's exit statistics (none: not timed).
    // The statistics outlive the host and its routes (the machine owns both).
    ExitStats* exitStats = nullptr;
    // The four INTx SPIs from firstSPI, shared by the slots (none: INTx goes nowhere).
    std::array<IRQLine, 4> intx{};
  };

  PCIHost() : PCIHost(Options{}) {}
  explicit PCIHost(Options options);
  const Options& options() const { return options_; }

  uint64_t base() const override { return ecamBase; }
  uint64_t size() const override { return ecamSize; }
  uint64_t read(uint64_t offset, int size) override;
  void write(uint64_t offset, int size, uint64_t value) override;

  // Puts a function at slot 1...31 (replacing one there) and returns the SPI of its INTA.
  uint32_t add(std::shared_ptr<PCIFunction> function, int slot);
  // The INTx input of the function at a slot, for the device made for that slot; a level on an
  // empty slot is ignored. The host must be held by a shared_ptr (else the line is unconnected).
  IRQLine intxLine(int slot);
  void setLine(uint32_t slot, bool level) override;
  static uint32_t irq(int slot, int pin);
  static std::optional<Window> mmio64Window(uint64_t ramEnd);

  // The BAR that decodes a guest-physical address, from the cached route table.
  std::optional<Hit> lookup(uint64_t address);
  // Every decoding BAR as a device over its own window, in lookup order; the same objects until
  // the routes change.
  std::vector<std::shared_ptr<MMIODevice>> barRoutes();
  // Moves on whenever the routes become stale (an add, a command or BAR write, a restore).
  std::shared_ptr<const std::atomic<uint64_t>> routeGeneration() const { return routeGeneration_; }

  // The functions as PCIMemoryWindow::describeFunction gives them, joined with " | ".
  std::string describeFunctions() const;

  // The functions by devfn in ascending order, copied under the host's lock.
  std::vector<std::pair<int, std::shared_ptr<PCIConfig>>> sortedFunctions() const;

  // "0:HostBridge/3:virtio-net/..." in slot order.
  std::string snapshotTopology() const override;
  // The functions that are network cards, in slot order.
  std::vector<std::shared_ptr<NetworkLinkControl>> networkLinks() const override;

  std::string snapshotKind() const override { return "pcihost"; }
  std::optional<std::string> snapshotBlocker() const override;
  void snapshotQuiesce() override;
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

 private:
  struct Route {
    uint64_t start;
    uint64_t end;
    std::shared_ptr<PCIConfig> config;
    int bar;
    std::shared_ptr<MMIODevice> handler;  // what the route table calls
  };
  void buildRoutesLocked();
  void routesChangedLocked();

  const Options options_;
  const std::shared_ptr<SharedINTx> intxSPIs_;
  mutable std::mutex lock_;
  std::map<int, std::shared_ptr<PCIConfig>> functions_;  // by devfn = slot * 8
  std::optional<std::vector<Route>> routes_;
  std::shared_ptr<std::atomic<uint64_t>> routeGeneration_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// One PCI memory window of the guest address space. It publishes the host's BAR routes to the
// machine's route table and serves what they leave (and every access on a machine without a
// table) through the host's lookup.
class PCIMemoryWindow : public MMIODevice, public MMIORoutePublisher, public Snapshotable {
 public:
  // The machine owns both the host and the window; the window never outlives the host.
  PCIMemoryWindow(PCIHost& host, uint64_t base, uint64_t size)
      : host_(&host), base_(base), size_(size) {}

  uint64_t base() const override { return base_; }
  uint64_t size() const override { return size_; }
  uint64_t read(uint64_t offset, int size) override;
  void write(uint64_t offset, int size, uint64_t value) override;

  // "<devfn>: cmd=0x6 bars=0x10000000,0x0,..."
  static std::string describeFunction(int devfn, const PCIConfig& config);

  std::shared_ptr<const std::atomic<uint64_t>> routesGeneration() const override {
    return host_->routeGeneration();
  }
  std::vector<std::shared_ptr<MMIODevice>> publishedRoutes() const override {
    return host_->barRoutes();
  }

  std::string snapshotKind() const override { return "pcimem"; }
  void snapshotSave(StateWriter&) override {}
  void snapshotRestore(StateReader&, uint32_t) override {}

 private:
  PCIHost* host_;
  uint64_t base_;
  uint64_t size_;
};

}  // namespace davoz
