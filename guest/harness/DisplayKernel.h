#pragma once
// The display kernel a display miniport runs under, over our own emulated PCI function: the
// driver registers its DDI table through DxgkInitialize; the harness builds the device's
// resources from the BARs and interrupt the PCI firmware assigned, answers the kernel
// callbacks (configuration space, register mapping, DPC and interrupt notification,
// synchronised execution, child status), runs the ISR on an interrupt thread fed by the
// device's INTx line or MSI-X messages and the DPC on a DPC thread, and plays the start, power
// and removal sequence.
//
// The real display kernel's side is played by tests: they make the DDI calls below, read the
// recorded callbacks and counts, and set the failure switches; no driver or product code calls
// them (drivers reach the harness only through the kernel callbacks and C entry points).
//
// Threading: the DDI calls of the sequence run on the test's thread; the interrupt thread calls
// the ISR under the ISR lock at device level, the DPC thread the DPC at dispatch level.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guest/harness/Kernel.h"
#include "guest/harness/VidPn.h"
#include "guest/include/kwdm/DisplayDDI.h"
#include "vmm/pci/MSIXCapability.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/pci/PCIInterrupts.h"
#include "vmm/testsupport/MMIOBus.h"
#include "vmm/testsupport/PCIDriver.h"

namespace guestharness {

class DisplayKernel {
 public:
  // The function's interrupts, made before the function so that it is made with them: the PCI
  // host it sits on, whose shared SPIs come here, and the MSI target. What they deliver reaches
  // the display kernel made with them while it lives, and nothing otherwise.
  class Interrupts final : public davoz::IRQLine::Receiver,
                           public davoz::MSITarget::Receiver,
                           public std::enable_shared_from_this<Interrupts> {
   public:
    static std::shared_ptr<Interrupts> make();
    // The INTx line of `slot` on the host and the MSI target.
    davoz::PCIInterrupts forSlot(int slot);
    const std::shared_ptr<davoz::PCIHost>& host() const { return host_; }

    void setLine(uint32_t spi, bool level) override;
    void sendMSI(uint64_t address, uint32_t data) override;

   private:
    friend class DisplayKernel;
    std::mutex lock_;  // before the kernel's lock
    DisplayKernel* kernel_ = nullptr;
    std::shared_ptr<davoz::PCIHost> host_;
  };

  struct Options {
    bool msix = false;
    int slot = 6;
    // What the function was made with (Interrupts::forSlot(slot)); without them its interrupts
    // reach nothing. With `msix`, vector n arrives as message number n.
    std::shared_ptr<Interrupts> interrupts;
    int msixVectors = 3;
    // DxgkInitialize refuses the table with this status when set (failure injection).
    std::optional<NTSTATUS> failInitialize;
    // DxgkCbGetDeviceInformation fails with this status when set.
    std::optional<NTSTATUS> failDeviceInformation;
    // BARs that are plain memory (video memory, a host-visible window): the backing store of
    // BAR n, or null where BAR n holds registers. Mappings of such a BAR point into it.
    std::function<uint8_t*(int bar)> ramBar;
    // What DxgkCbAcquirePostDisplayOwnership hands over: the firmware's display (all zero
    // when none preceded the driver), or the failure it returns.
    DXGK_DISPLAY_INFORMATION postDisplay{};
    std::optional<NTSTATUS> failPostDisplay;
  };

  DisplayKernel(Kernel& kernel, std::shared_ptr<davoz::PCIFunction> function, Options options);
  ~DisplayKernel();
  DisplayKernel(const DisplayKernel&) = delete;
  DisplayKernel& operator=(const DisplayKernel&) = delete;

  static DisplayKernel& current();

  // What the driver registered (tests read which kind).
  NTSTATUS initialize(const DRIVER_INITIALIZATION_DATA* data);
  // A display-only driver's registration: its own interface version and the present DDI.
  NTSTATUS initializeDisplayOnly(const KMDDOD_INITIALIZATION_DATA* data);
  bool displayOnly() const { return displayOnly_; }
  const DRIVER_INITIALIZATION_DATA& ddi() const { return ddi_; }
  bool registered() const { return registered_; }

  // The sequence a test plays, each step a DDI call returning its status.
  NTSTATUS addDevice();
  NTSTATUS startDevice();
  NTSTATUS stopDevice();
  NTSTATUS removeDevice();
  NTSTATUS setPowerState(ULONG uid, DEVICE_POWER_STATE state, POWER_ACTION action);
  // Per-process device handles, as the display kernel keeps them for each process.
  NTSTATUS createDevice(uint32_t process, HANDLE* device);
  NTSTATUS destroyDevice(HANDLE device);
  NTSTATUS escape(HANDLE device, std::vector<uint8_t>& buffer);
  NTSTATUS escapeRaw(HANDLE device, void* data, UINT size);
  NTSTATUS stopDeviceAndReleasePostDisplay(UINT target, DXGK_DISPLAY_INFORMATION* info);
  NTSTATUS queryChildStatus(DXGK_CHILD_STATUS* status, bool nonDestructive = false);
  NTSTATUS queryChildRelations(std::vector<DXGK_CHILD_DESCRIPTOR>& children);

  // VidPN DDIs. Each checks afterwards that the driver gave back every VidPN object it took
  // and records an assertion when it did not.
  NTSTATUS isSupportedVidPn(VidPn* desired, bool* supported);
  NTSTATUS recommendFunctionalVidPn();
  NTSTATUS enumCofuncModality(VidPn& vidPn, D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE pivot = D3DKMDT_EPT_NOPIVOT,
                              UINT source = 0, UINT target = 0);
  NTSTATUS commitVidPn(VidPn& vidPn, UINT source, bool poweredOff = false);
  NTSTATUS recommendMonitorModes(MonitorModeSet& set, ULONG childUid = 0);
  NTSTATUS updateActivePath(const D3DKMDT_VIDPN_PRESENT_PATH& path);
  NTSTATUS queryVidPnHWCapability(UINT* caps);
  NTSTATUS setSourceVisibility(UINT source, bool visible);
  NTSTATUS setSourceAddress(PHYSICAL_ADDRESS address, HANDLE allocation = nullptr);
  NTSTATUS systemDisplayEnable(UINT target, UINT* width, UINT* height, D3DDDIFORMAT* format);
  void systemDisplayWrite(const void* pixels, UINT width, UINT height, UINT stride, INT x, INT y);
  // The negotiation the display kernel runs to set a desktop mode on source 0 / target 0: ask
  // whether one path is supported, enumerate without pivot, pin the source mode, enumerate
  // with the source as pivot, pin the target mode, enumerate with the target as pivot, pin
  // identity scaling and rotation, then commit. A size the driver does not offer ends it with
  // STATUS_GRAPHICS_MODE_NOT_IN_MODESET.
  NTSTATUS setDisplayMode(UINT width, UINT height, D3DDDIFORMAT format = D3DDDIFMT_A8R8G8B8);
  NTSTATUS presentDisplayOnly(const DXGKARG_PRESENT_DISPLAYONLY& args);
  NTSTATUS setPointerShape(const DXGKARG_SETPOINTERSHAPE& args);
  NTSTATUS setPointerPosition(const DXGKARG_SETPOINTERPOSITION& args);
  NTSTATUS queryAdapterInfo(DXGK_QUERYADAPTERINFOTYPE type, void* output, UINT size);
  NTSTATUS dispatchIoRequest();
  NTSTATUS queryDeviceDescriptor(ULONG child, ULONG offset, std::vector<uint8_t>& out);
  // DxgkCbQueryVidPnInterface fails once with this status when set.
  std::optional<NTSTATUS> failQueryVidPnInterface;
  // DxgkCbSynchronizeExecution for `message` fails with `status` while it is not a success
  // (failure injection); the routine does not run.
  void failSynchronize(ULONG message, NTSTATUS status);
  // DxgkCbAcquirePostDisplayOwnership fails with this status from now on (none: it answers).
  void failPostDisplay(std::optional<NTSTATUS> status);
  // Mappings of RAM-like BARs still held; tests demand zero after removal.
  int liveRamMappings() const;

  // The host-visible window: the 3D layer maps host memory at guest-physical addresses inside
  // its BAR; kernel and user mappings of such an address reach that host memory itself. A test
  // connects the layer's mapper and unmapper to the first two.
  bool mapWindow(uint8_t* host, uint64_t gpa, int64_t size);
  void unmapWindow(uint64_t gpa, int64_t size);
  void* windowPointer(uint64_t pa, uint64_t length);
  // Kernel (user = false) or user mappings into the window still held (read by tests).
  int liveWindowMappings(bool user) const;

  // Allocations, with the D3DKMT handles the display kernel keeps per process (for the
  // current process of the calling thread).
  // `shared`: a legacy shared resource, named by the global share handle that comes back.
  // The driver's allocation lives while any handle of any process or any sharing reference
  // names it; the last one going destroys it.
  NTSTATUS createAllocation(const std::vector<uint8_t>& privateData, D3DKMT_HANDLE* handle,
                            const std::vector<uint8_t>& resourceData = {}, bool resource = false,
                            bool shared = false, D3DKMT_HANDLE* globalShare = nullptr,
                            const std::vector<uint8_t>& runtimeData = {});
  NTSTATUS destroyAllocation(D3DKMT_HANDLE handle);
  // Sharing: a reference on the driver allocation behind a handle of the current process
  // (what an NT handle holds); only allocations made as resources can be shared.
  NTSTATUS shareAllocation(D3DKMT_HANDLE handle, HANDLE* object);
  void releaseShare(HANDLE object);
  // The object a global share handle names, or null.
  HANDLE globalShareObject(D3DKMT_HANDLE globalShare) const;
  struct SharedData {
    std::vector<uint8_t> runtime, resource, allocation;
  };
  std::optional<SharedData> sharedData(HANDLE object) const;
  // Opens the object for `device` (the driver's device) in the current process: the driver's
  // DxgkDdiOpenAllocation runs and a new allocation handle comes back.
  NTSTATUS openShared(HANDLE object, HANDLE device, D3DKMT_HANDLE* handle);
  // Read by tests: driver allocations alive and global share handles still naming one, the
  // driver's handle behind a D3DKMT handle, and what the last allocation was described with.
  int liveAllocations() const;
  HANDLE driverAllocation(D3DKMT_HANDLE handle) const;
  DXGK_ALLOCATIONINFO lastAllocationInfo() const;
  PVOID acquireHandleData(const DXGKARGCB_GETHANDLEDATA* args, HANDLE* cookie);
  void releaseHandleData(DXGKARGCB_RELEASEHANDLEDATA args);
  // Handle data the driver acquired and has not released (tests demand zero).
  int liveHandleHolds() const;

  PVOID context() const { return context_; }
  ULONG sources() const { return sources_; }
  ULONG children() const { return children_; }

  // Runs inside DxgkCbIndicateChildStatus on the driver's thread before the status is recorded
  // (a test holds a driver thread there). Set before the driver starts.
  std::function<void(const DXGK_CHILD_STATUS&)> onChildStatus;

  // Recorded callbacks, read by tests.
  std::vector<DXGKARGCB_NOTIFY_INTERRUPT_DATA> interrupts() const;
  std::vector<DXGK_CHILD_STATUS> childStatuses() const;
  int dpcsRun() const { return dpcsRun_; }  // DPCs started
  // While held, requested DPCs stay pending and run once the hold is let go: what the device
  // completed is not taken back by the driver meanwhile. Holding waits for a DPC that is already
  // running to return; it must not be called from the DPC.
  void holdDpcs(bool held);
  int isrsClaimed() const { return isrsClaimed_; }
  // Waits (bounded) until `pred` holds over the recorded interrupt notifications.
  bool waitForInterrupts(size_t count, int seconds = 10);
  // Forgets the recorded interrupt notifications, child statuses and synchronized messages: a
  // harness that runs without end keeps only each input's.
  void clearRecords();

  davoz::PCIHost& host() { return *host_; }
  davoz::testsupport::PCIDeviceInfo& info() { return info_; }
  Kernel& kernel() { return kernel_; }

  // Kernel callbacks (public for the C entry points).
  NTSTATUS readConfig(void* buffer, ULONG offset, ULONG length, ULONG* read);
  NTSTATUS writeConfig(const void* buffer, ULONG offset, ULONG length, ULONG* written);
  NTSTATUS mapMemory(PHYSICAL_ADDRESS address, ULONG length, PVOID* va, bool user = false);
  // `preferUser`: which of a user and a kernel mapping at the same address goes first.
  NTSTATUS unmapMemory(PVOID va, bool preferUser = false);
  NTSTATUS synchronize(PKSYNCHRONIZE_ROUTINE routine, PVOID context, ULONG message, BOOLEAN* result);
  // Recorded for tests: the message numbers DxgkCbSynchronizeExecution was called for, in order,
  // and the DPCs the driver asked for.
  std::vector<ULONG> synchronizedMessages() const;
  void notifyDpc();
  int notifiedDpcs() const { return notifiedDpcs_.load(); }
  void notifyInterrupt(const DXGKARGCB_NOTIFY_INTERRUPT_DATA* data);
  void queueDpc();
  NTSTATUS indicateChildStatus(const DXGK_CHILD_STATUS* status);
  NTSTATUS deviceInformation(DXGK_DEVICE_INFO* info);
  NTSTATUS acquirePostDisplay(DXGK_DISPLAY_INFORMATION* info);
  NTSTATUS queryVidPnInterface(D3DKMDT_HVIDPN vidPn, ULONG version, const DXGK_VIDPN_INTERFACE** out);

 private:
  void interruptLoop();
  void dpcLoop();
  void buildResources();
  void checkVidPnReleased(const VidPn& vidPn, const char* ddi);
  void lineChanged(bool level);
  void messageArrived(uint32_t data);

  Kernel& kernel_;
  Options options_;
  std::shared_ptr<davoz::PCIFunction> function_;
  std::shared_ptr<Interrupts> lines_;
  std::shared_ptr<davoz::PCIHost> host_;
  davoz::testsupport::MMIOBus bus_;
  std::unique_ptr<davoz::testsupport::PCIDriver> firmware_;
  davoz::testsupport::PCIDeviceInfo info_;

  DRIVER_INITIALIZATION_DATA ddi_{};
  std::atomic<bool> registered_{false};
  bool displayOnly_ = false;
  DXGKRNL_INTERFACE interface_{};
  std::vector<uint8_t> resources_;
  PVOID context_ = nullptr;
  ULONG sources_ = 0, children_ = 0;
  std::map<void*, int> mappedBars_;
  std::map<void*, int> ramMappings_;

  struct WindowRange {
    uint8_t* host;
    uint64_t size;
  };
  struct WindowMapping {
    uint64_t pa, length;
    uint32_t process;
    bool user;
  };
  mutable std::mutex windowLock_;
  std::map<uint64_t, WindowRange> window_;
  std::map<void*, std::vector<WindowMapping>> windowMappings_;

  struct HandleEntry {
    HANDLE driver;
    DXGK_ALLOCATIONINFO info;
    HANDLE device = nullptr;            // an opened handle: the device it was opened for
    HANDLE deviceAllocation = nullptr;  // and the driver's handle of that opening
  };
  struct Allocation {
    SharedData data;
    bool resource = false;
    D3DKMT_HANDLE globalShare = 0;
    int refs = 0;
  };
  void releaseAllocation(HANDLE driver);
  std::map<HANDLE, Allocation> allocations_;
  std::map<D3DKMT_HANDLE, HANDLE> globalShares_;
  D3DKMT_HANDLE nextGlobalShare_ = 0xC0000002;
  mutable std::mutex handleLock_;
  std::map<std::pair<uint32_t, D3DKMT_HANDLE>, HandleEntry> handles_;
  D3DKMT_HANDLE nextHandle_ = 0x40000040;
  uintptr_t nextCookie_ = 0;
  std::set<uintptr_t> holds_;
  DXGK_ALLOCATIONINFO lastAllocationInfo_{};

  std::mutex isrLock_;
  mutable std::mutex lock_;
  std::vector<ULONG> synchronized_;
  ULONG failSyncMessage_ = 0;
  NTSTATUS failSyncStatus_ = STATUS_SUCCESS;
  std::atomic<int> notifiedDpcs_{0};
  std::condition_variable wake_;
  bool line_ = false;
  std::deque<uint32_t> messages_;
  bool dpcPending_ = false;
  bool dpcRunning_ = false;
  bool dpcsHeld_ = false;
  std::condition_variable dpcIdle_;
  bool stopping_ = false;
  std::atomic<int> dpcsRun_{0}, isrsClaimed_{0};
  std::vector<DXGKARGCB_NOTIFY_INTERRUPT_DATA> interrupts_;
  std::condition_variable interruptsChanged_;
  std::vector<DXGK_CHILD_STATUS> childStatuses_;
  std::thread interruptThread_, dpcThread_;
};

}  // namespace guestharness
