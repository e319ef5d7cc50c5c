/*
 * Plays the display port driver of Windows for a miniport that runs inside an ordinary test
 * process. The constructor puts a PCI function on a bus, has its BARs assigned and fills the
 * callback table. The driver then registers its DDI table, and tests drive it through wrappers:
 * first addDevice, then startDevice, then the rest. Driver callbacks come back through free
 * functions to the one current instance. One thread delivers interrupts and another DPCs. lock_
 * guards their state, isrLock_ excludes interrupt code, handleLock_ covers allocations and
 * windowLock_ the host-visible window.
 */
#include "guest/harness/DisplayKernel.h"

#include <chrono>
#include <cstring>

namespace guestharness {

namespace {

// The instance that callbacks and driver entry points reach, since several of them carry no
// handle. The newest instance takes the place, and a destructor clears it only if it still points
// to itself.
DisplayKernel* g_display = nullptr;
// Every MSI-X entry gets this same address. The messages differ in their data, which is the vector
// number.
constexpr uint64_t kMSIAddress = 0xFEE0'0000;

// The handle is ignored, so a callback with a wrong handle still reaches the current instance.
DisplayKernel& self(HANDLE) { return DisplayKernel::current(); }

NTSTATUS cbGetDeviceInformation(HANDLE h, DXGK_DEVICE_INFO* info) { return self(h).deviceInformation(info); }
// Only PCI configuration space is served; any other space is refused before the buffer is touched.
NTSTATUS cbReadDeviceSpace(HANDLE h, ULONG space, PVOID buffer, ULONG offset, ULONG length, ULONG* read) {
  if (space != DXGK_WHICHSPACE_CONFIG) return STATUS_INVALID_PARAMETER;
  return self(h).readConfig(buffer, offset, length, read);
}
NTSTATUS cbWriteDeviceSpace(HANDLE h, ULONG space, PVOID buffer, ULONG offset, ULONG length, ULONG* written) {
  if (space != DXGK_WHICHSPACE_CONFIG) return STATUS_INVALID_PARAMETER;
  return self(h).writeConfig(buffer, offset, length, written);
}
// Port I/O is refused, and the caching type has no effect here.
NTSTATUS cbMapMemory(HANDLE h, PHYSICAL_ADDRESS a, ULONG length, BOOLEAN io, BOOLEAN user,
                     MEMORY_CACHING_TYPE, PVOID* va) {
  if (io) return STATUS_NOT_SUPPORTED;
  return self(h).mapMemory(a, length, va, user != 0);
}
PVOID cbAcquireHandleData(const DXGKARGCB_GETHANDLEDATA* args, HANDLE* cookie) {
  return DisplayKernel::current().acquireHandleData(args, cookie);
}
void cbReleaseHandleData(DXGKARGCB_RELEASEHANDLEDATA args) { DisplayKernel::current().releaseHandleData(args); }
// The driver's callback prefers a user mapping when one address has both kinds, while the kernel's
// unmapIo hook prefers the kernel mapping.
NTSTATUS cbUnmapMemory(HANDLE h, PVOID va) { return self(h).unmapMemory(va, true); }
NTSTATUS cbSynchronize(HANDLE h, PKSYNCHRONIZE_ROUTINE r, PVOID c, ULONG message, BOOLEAN* result) {
  return self(h).synchronize(r, c, message, result);
}
void cbNotifyInterrupt(HANDLE h, const DXGKARGCB_NOTIFY_INTERRUPT_DATA* d) { self(h).notifyInterrupt(d); }
void cbNotifyDpc(HANDLE h) { self(h).notifyDpc(); }
// A request made while another is pending also returns TRUE; the two merge into one run.
BOOLEAN cbQueueDpc(HANDLE h) {
  self(h).queueDpc();
  return TRUE;
}
NTSTATUS cbIndicateChildStatus(HANDLE h, DXGK_CHILD_STATUS* s) { return self(h).indicateChildStatus(s); }
NTSTATUS cbAcquirePostDisplay(HANDLE h, DXGK_DISPLAY_INFORMATION* info) { return self(h).acquirePostDisplay(info); }
NTSTATUS cbQueryVidPnInterface(D3DKMDT_HVIDPN v, ULONG version, const DXGK_VIDPN_INTERFACE** out) {
  return DisplayKernel::current().queryVidPnInterface(v, version, out);
}

}  // namespace

// The order matters: the function must be on the host before the firmware sets it up, the BAR
// addresses found there go into the resource list, and the threads start last, when what they read
// is in place.
DisplayKernel::DisplayKernel(Kernel& kernel, std::shared_ptr<davoz::PCIFunction> function, Options options)
    : kernel_(kernel), options_(std::move(options)), function_(std::move(function)),
      lines_(options_.interrupts ? options_.interrupts : Interrupts::make()),
      host_(lines_->host()) {
  bus_.attach(host_);
  bus_.attach(std::make_shared<davoz::PCIMemoryWindow>(*host_, davoz::PCIHost::mmioBase,
                                                       davoz::PCIHost::mmioSize));
  bus_.attach(std::make_shared<davoz::PCIMemoryWindow>(
      *host_, davoz::PCIHost::mmio64Base, davoz::PCIHost::mmio64End - davoz::PCIHost::mmio64Base));
  host_->add(function_, options_.slot);
  {
    // Set under the same lock as the destructor's reset, so code that holds this lock sees either
    // a live kernel or null.
    std::lock_guard guard(lines_->lock_);
    lines_->kernel_ = this;
  }
  firmware_ = std::make_unique<davoz::testsupport::PCIDriver>(bus_);
  info_ = firmware_->setUp(options_.slot);
  if (options_.msix) {
    // Each vector gets its entry, with its own number as data, before the control call that
    // follows.
    for (int v = 0; v < options_.msixVectors; ++v)
      firmware_->msixProgram(info_, v, kMSIAddress, static_cast<uint32_t>(v), false);
    firmware_->msixControl(info_, true, false);
  }
  buildResources();

  interface_.Size = sizeof interface_;
  interface_.Version = DXGKDDI_INTERFACE_VERSION_WDDM2_0;
  interface_.DeviceHandle = this;
  interface_.DxgkCbGetDeviceInformation = cbGetDeviceInformation;
  interface_.DxgkCbReadDeviceSpace = cbReadDeviceSpace;
  interface_.DxgkCbWriteDeviceSpace = cbWriteDeviceSpace;
  interface_.DxgkCbMapMemory = cbMapMemory;
  interface_.DxgkCbUnmapMemory = cbUnmapMemory;
  interface_.DxgkCbSynchronizeExecution = cbSynchronize;
  interface_.DxgkCbNotifyInterrupt = cbNotifyInterrupt;
  interface_.DxgkCbNotifyDpc = cbNotifyDpc;
  interface_.DxgkCbQueueDpc = cbQueueDpc;
  interface_.DxgkCbIndicateChildStatus = cbIndicateChildStatus;
  interface_.DxgkCbAcquirePostDisplayOwnership = cbAcquirePostDisplay;
  interface_.DxgkCbQueryVidPnInterface = cbQueryVidPnInterface;
  interface_.DxgkCbAcquireHandleData = cbAcquireHandleData;
  interface_.DxgkCbReleaseHandleData = cbReleaseHandleData;

  // Gives the kernel's general I/O mapping the same lookup as the display callback; a failed
  // status turns into null.
  kernel_.mapIo = [this](uint64_t pa, size_t length) -> void* {
    PHYSICAL_ADDRESS a;
    a.QuadPart = static_cast<LONGLONG>(pa);
    PVOID va = nullptr;
    return NT_SUCCESS(mapMemory(a, static_cast<ULONG>(length), &va)) ? va : nullptr;
  };
  kernel_.unmapIo = [this](void* va) { return NT_SUCCESS(unmapMemory(va, false)); };
  // Waits until no DPC is pending or running. While DPCs are held with one pending, this blocks
  // until the hold ends or the kernel stops.
  kernel_.flushDpcs = [this] {
    std::unique_lock guard(lock_);
    dpcIdle_.wait(guard, [&] { return stopping_ || (!dpcPending_ && !dpcRunning_); });
  };
  g_display = this;
  interruptThread_ = std::thread([this] { interruptLoop(); });
  dpcThread_ = std::thread([this] { dpcLoop(); });
}

DisplayKernel::~DisplayKernel() {
  {
    // The flag changes under the lock, so a thread between its check and its wait cannot miss the
    // wake-up.
    std::lock_guard guard(lock_);
    stopping_ = true;
    wake_.notify_all();
  }
  interruptThread_.join();
  dpcThread_.join();
  {
    // Done after both threads have ended, so that a later interrupt on these lines no longer
    // reaches this object.
    std::lock_guard guard(lines_->lock_);
    lines_->kernel_ = nullptr;
  }
  // The Kernel is only borrowed and can outlive this object. The hooks capture this and have to go
  // first.
  kernel_.flushDpcs = nullptr;
  kernel_.mapIo = nullptr;
  kernel_.unmapIo = nullptr;
  if (g_display == this) g_display = nullptr;
}

// Throws if no instance exists, instead of letting a callback follow a null pointer.
DisplayKernel& DisplayKernel::current() {
  if (!g_display) throw std::logic_error("no display kernel is current");
  return *g_display;
}

// Builds the list a driver reads in its start routine: one interrupt, then one memory entry for
// each BAR in use. The bytes live in resources_, because deviceInformation hands out a pointer
// into them.
void DisplayKernel::buildResources() {
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> parts;
  CM_PARTIAL_RESOURCE_DESCRIPTOR irq{};
  irq.Type = CmResourceTypeInterrupt;
  irq.Flags = options_.msix ? CM_RESOURCE_INTERRUPT_MESSAGE : 0;
  // A line interrupt carries the number that the host derives from the slot. A message interrupt
  // carries 0 and is marked by its flag.
  irq.u.Interrupt.Level = options_.msix ? 0 : davoz::PCIHost::irq(options_.slot, 1);
  irq.u.Interrupt.Vector = irq.u.Interrupt.Level;
  irq.u.Interrupt.Affinity = 1;
  parts.push_back(irq);
  for (int i = 0; i < 6; ++i) {
    const auto& bar = info_.bars[i];
    if (!bar.size) continue;
    CM_PARTIAL_RESOURCE_DESCRIPTOR m{};
    m.Type = CmResourceTypeMemory;
    m.u.Memory.Start.QuadPart = static_cast<LONGLONG>(bar.address);
    m.u.Memory.Length = static_cast<ULONG>(bar.size);
    parts.push_back(m);
    // A 64-bit BAR takes two registers. If BAR 2 is one, index 3 holds its upper half and is
    // skipped.
    if (bar.is64) ++i;
  }
  // The descriptors follow the list header in the same block, so their size is added to that of
  // the header struct.
  size_t bytes = sizeof(CM_RESOURCE_LIST) + parts.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  resources_.assign(bytes, 0);
  auto* list = reinterpret_cast<CM_RESOURCE_LIST*>(resources_.data());
  list->Count = 1;
  list->List[0].PartialResourceList.Count = static_cast<ULONG>(parts.size());
  std::memcpy(list->List[0].PartialResourceList.PartialDescriptors, parts.data(),
              parts.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
}

NTSTATUS DisplayKernel::initialize(const DRIVER_INITIALIZATION_DATA* data) {
  // An injected failure wins over any check of the table.
  if (options_.failInitialize) return *options_.failInitialize;
  if (!data || data->Version < DXGKDDI_INTERFACE_VERSION_WDDM2_0) return STATUS_INVALID_PARAMETER;
  // These entries are called later without a null test, so a table lacking one is refused here.
  // Most of the optional ones are tested in their wrappers, which then return
  // STATUS_NOT_SUPPORTED.
  if (!data->DxgkDdiAddDevice || !data->DxgkDdiStartDevice || !data->DxgkDdiStopDevice ||
      !data->DxgkDdiRemoveDevice || !data->DxgkDdiInterruptRoutine || !data->DxgkDdiDpcRoutine)
    return STATUS_INVALID_PARAMETER;
  // The table is copied, so the driver may have built it on its stack.
  ddi_ = *data;
  registered_ = true;
  return STATUS_SUCCESS;
}

NTSTATUS DisplayKernel::initializeDisplayOnly(const KMDDOD_INITIALIZATION_DATA* data) {
  if (options_.failInitialize) return *options_.failInitialize;
  // A display-only driver may register with the older Windows 8 version, but must bring the
  // present routine.
  if (!data || data->Version < DXGKDDI_INTERFACE_VERSION_WIN8) return STATUS_INVALID_PARAMETER;
  if (!data->DxgkDdiAddDevice || !data->DxgkDdiStartDevice || !data->DxgkDdiStopDevice ||
      !data->DxgkDdiRemoveDevice || !data->DxgkDdiInterruptRoutine || !data->DxgkDdiDpcRoutine ||
      !data->DxgkDdiPresentDisplayOnly)
    return STATUS_INVALID_PARAMETER;
  // Both kinds of table end up in ddi_, so the same wrappers serve full and display-only drivers.
  ddi_ = *data;
  registered_ = true;
  displayOnly_ = true;
  return STATUS_SUCCESS;
}

NTSTATUS DisplayKernel::presentDisplayOnly(const DXGKARG_PRESENT_DISPLAYONLY& args) {
  return ddi_.DxgkDdiPresentDisplayOnly(context_, &args);
}

NTSTATUS DisplayKernel::setPointerShape(const DXGKARG_SETPOINTERSHAPE& args) {
  if (!ddi_.DxgkDdiSetPointerShape) return STATUS_NOT_SUPPORTED;
  return ddi_.DxgkDdiSetPointerShape(context_, &args);
}

NTSTATUS DisplayKernel::setPointerPosition(const DXGKARG_SETPOINTERPOSITION& args) {
  if (!ddi_.DxgkDdiSetPointerPosition) return STATUS_NOT_SUPPORTED;
  return ddi_.DxgkDdiSetPointerPosition(context_, &args);
}

NTSTATUS DisplayKernel::queryAdapterInfo(DXGK_QUERYADAPTERINFOTYPE type, void* output, UINT size) {
  if (!ddi_.DxgkDdiQueryAdapterInfo) return STATUS_NOT_SUPPORTED;
  DXGKARG_QUERYADAPTERINFO args{};
  args.Type = type;
  args.pOutputData = output;
  args.OutputDataSize = size;
  return ddi_.DxgkDdiQueryAdapterInfo(context_, &args);
}

NTSTATUS DisplayKernel::dispatchIoRequest() {
  if (!ddi_.DxgkDdiDispatchIoRequest) return STATUS_NOT_SUPPORTED;
  return ddi_.DxgkDdiDispatchIoRequest(context_, 0, nullptr);
}

NTSTATUS DisplayKernel::queryDeviceDescriptor(ULONG child, ULONG offset, std::vector<uint8_t>& out) {
  if (!ddi_.DxgkDdiQueryDeviceDescriptor) return STATUS_NOT_SUPPORTED;
  // The driver sees a zeroed buffer of 256 bytes and its size. The length it reports back cuts the
  // result: 128 leaves 128 bytes, and a failure leaves none.
  out.assign(256, 0);
  DXGK_DEVICE_DESCRIPTOR d{offset, static_cast<ULONG>(out.size()), out.data()};
  NTSTATUS s = ddi_.DxgkDdiQueryDeviceDescriptor(context_, child, &d);
  out.resize(NT_SUCCESS(s) ? d.DescriptorLength : 0);
  return s;
}

NTSTATUS DisplayKernel::addDevice() {
  static int pdoStorage;
  PVOID context = nullptr;
  NTSTATUS s = ddi_.DxgkDdiAddDevice(reinterpret_cast<DEVICE_OBJECT*>(&pdoStorage), &context);
  // Taken only after the driver has returned, so its callbacks can take the lock themselves. The
  // interrupt and DPC threads read context_ under it.
  std::lock_guard guard(lock_);
  context_ = context;
  return s;
}

NTSTATUS DisplayKernel::startDevice() {
  DXGK_START_INFO start{};
  // The driver gets the address of a local copy. It must save the table during the call, and
  // changing it leaves interface_ alone.
  DXGKRNL_INTERFACE copy = interface_;
  return ddi_.DxgkDdiStartDevice(context_, &start, &copy, &sources_, &children_);
}

NTSTATUS DisplayKernel::stopDevice() { return ddi_.DxgkDdiStopDevice(context_); }

NTSTATUS DisplayKernel::removeDevice() {
  // The interrupt is disconnected first: no ISR or DPC may run on a device being removed.
  PVOID context;
  {
    std::unique_lock guard(lock_);
    context = context_;
    // From here on a new interrupt or DPC finds no context and skips the driver. The wait covers a
    // DPC already running, and taking the ISR lock for a moment below covers an interrupt routine
    // that had read the old context.
    context_ = nullptr;
    dpcIdle_.wait(guard, [&] { return !dpcRunning_; });
  }
  { std::lock_guard isr(isrLock_); }
  return ddi_.DxgkDdiRemoveDevice(context);
}

NTSTATUS DisplayKernel::setPowerState(ULONG uid, DEVICE_POWER_STATE state, POWER_ACTION action) {
  return ddi_.DxgkDdiSetPowerState(context_, uid, state, action);
}

NTSTATUS DisplayKernel::createDevice(uint32_t process, HANDLE* device) {
  if (!ddi_.DxgkDdiCreateDevice) return STATUS_NOT_SUPPORTED;
  // The driver is called as if from the given process, and the old one is put back afterwards. On
  // failure *device stays as it was.
  uint32_t old = Kernel::currentProcess();
  Kernel::setCurrentProcess(process);
  DXGKARG_CREATEDEVICE args{};
  NTSTATUS s = ddi_.DxgkDdiCreateDevice(context_, &args);
  Kernel::setCurrentProcess(old);
  if (NT_SUCCESS(s)) *device = args.hDevice;
  return s;
}

NTSTATUS DisplayKernel::destroyDevice(HANDLE device) {
  if (!ddi_.DxgkDdiDestroyDevice) return STATUS_NOT_SUPPORTED;
  // Allocations opened for the device go with it; a component that left one open leaked it.
  std::vector<HandleEntry> opened;
  {
    // The entries are moved out under the lock and the driver is called after it is released,
    // since the driver may look up handles, which takes the same lock.
    std::lock_guard guard(handleLock_);
    for (auto it = handles_.begin(); it != handles_.end();) {
      if (it->second.device == device) {
        opened.push_back(it->second);
        it = handles_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The leak is reported and then cleaned up: close first, then drop the reference that the open
  // had taken.
  for (HandleEntry& e : opened) {
    kernel_.assertion("a device was destroyed with an allocation still opened for it");
    DXGKARG_CLOSEALLOCATION close{1, &e.deviceAllocation};
    if (ddi_.DxgkDdiCloseAllocation) ddi_.DxgkDdiCloseAllocation(device, &close);
    releaseAllocation(e.driver);
  }
  return ddi_.DxgkDdiDestroyDevice(device);
}

NTSTATUS DisplayKernel::escape(HANDLE device, std::vector<uint8_t>& buffer) {
  return escapeRaw(device, buffer.data(), static_cast<UINT>(buffer.size()));
}

// Takes any pointer and size, so a test can also send a null or odd-sized buffer. The driver works
// on the caller's bytes, and its answer appears in them.
NTSTATUS DisplayKernel::escapeRaw(HANDLE device, void* data, UINT size) {
  if (!ddi_.DxgkDdiEscape) return STATUS_NOT_SUPPORTED;
  DXGKARG_ESCAPE args{};
  args.hDevice = device;
  args.pPrivateDriverData = data;
  args.PrivateDriverDataSize = size;
  return ddi_.DxgkDdiEscape(context_, &args);
}

NTSTATUS DisplayKernel::deviceInformation(DXGK_DEVICE_INFO* info) {
  if (options_.failDeviceInformation) return *options_.failDeviceInformation;
  // Fields not set below read as zero. The resource pointer stays valid as long as this object
  // lives.
  std::memset(info, 0, sizeof *info);
  info->MiniportDeviceContext = context_;
  info->TranslatedResourceList = reinterpret_cast<CM_RESOURCE_LIST*>(resources_.data());
  return STATUS_SUCCESS;
}

// Copies byte by byte out of aligned dword reads: offset 14 reads the dword at 12 and shifts it by
// 16. Reading stops at 256, so 4 bytes from offset 254 give 2, with success and the count in
// *read.
NTSTATUS DisplayKernel::readConfig(void* buffer, ULONG offset, ULONG length, ULONG* read) {
  auto* out = static_cast<uint8_t*>(buffer);
  ULONG n = 0;
  for (; n < length && offset + n < 256; ++n) {
    uint32_t dword = firmware_->cfgRead(options_.slot, static_cast<int>((offset + n) & ~3u));
    out[n] = static_cast<uint8_t>(dword >> (8 * ((offset + n) & 3)));
  }
  if (read) *read = n;
  return STATUS_SUCCESS;
}

NTSTATUS DisplayKernel::writeConfig(const void* buffer, ULONG offset, ULONG length, ULONG* written) {
  auto* in = static_cast<const uint8_t*>(buffer);
  ULONG n = 0;
  // Single-byte writes leave the neighbours alone. That matters in configuration space, where
  // writing back a 1 clears some status bits.
  for (; n < length && offset + n < 256; ++n) firmware_->cfgWrite(options_.slot, static_cast<int>(offset + n), in[n], 1);
  if (written) *written = n;
  return STATUS_SUCCESS;
}

// Tries three kinds of memory in turn. The host-visible window comes first, as its ranges would
// otherwise be treated like the rest of a BAR. Then a BAR backed by RAM gives a direct pointer,
// and any other BAR gets a register mapping that turns each access into a bus access.
NTSTATUS DisplayKernel::mapMemory(PHYSICAL_ADDRESS address, ULONG length, PVOID* va, bool user) {
  uint64_t pa = static_cast<uint64_t>(address.QuadPart);
  if (void* p = windowPointer(pa, length)) {
    std::lock_guard guard(windowLock_);
    // Each mapping gets its own record, since one host address can be mapped several times, by the
    // kernel and by processes. Kernel mappings are filed under process 0.
    windowMappings_[p].push_back({pa, length, user ? Kernel::currentProcess() : 0u, user});
    if (user) kernel_.addUserRange(Kernel::currentProcess(), p, length);
    *va = p;
    return STATUS_SUCCESS;
  }
  // Only host-visible memory can be given to a process here.
  if (user) return STATUS_INVALID_PARAMETER;
  for (int i = 0; i < 6; ++i) {
    const auto& bar = info_.bars[i];
    // The whole range must lie in one BAR. With a BAR of 0x1000 bytes, offset 0x800 with length
    // 0x1000 matches none and ends in STATUS_INVALID_PARAMETER.
    if (!bar.size || pa < bar.address || pa + length > bar.address + bar.size) continue;
    if (uint8_t* ram = options_.ramBar ? options_.ramBar(i) : nullptr) {
      void* p = ram + (pa - bar.address);
      std::lock_guard guard(lock_);
      // Equal addresses give equal pointers, so mappings are counted and not just remembered.
      ++ramMappings_[p];
      *va = p;
      return STATUS_SUCCESS;
    }
    auto* bus = &bus_;
    // Accesses arrive as offsets from the start of the mapping. A mapping that starts 0x100 into a
    // BAR turns offset 4 into BAR offset 0x104.
    void* p = kernel_.mapRegisters(length, {
        [bus, pa](uint64_t off, int size) { return bus->read(pa + off, size); },
        [bus, pa](uint64_t off, int size, uint64_t v) { bus->write(pa + off, size, v); }});
    if (!p) return STATUS_NO_MEMORY;
    *va = p;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

// Looks the address up in the order mapMemory tries: window, RAM, registers. preferUser matters
// only where both kinds of window mapping share the address.
NTSTATUS DisplayKernel::unmapMemory(PVOID va, bool preferUser) {
  {
    std::lock_guard guard(windowLock_);
    if (auto it = windowMappings_.find(va); it != windowMappings_.end()) {
      // A user and a kernel mapping of one window address share the host address here: take
      // the kind the caller unmaps when both exist.
      auto& list = it->second;
      // The list is never empty, because an entry goes with its last mapping. The newest mapping
      // is the fallback; among several of the preferred kind the loop ends on the newest.
      auto pick = list.end() - 1;
      for (auto m = list.begin(); m != list.end(); ++m)
        if (m->user == preferUser) pick = m;
      // Copied, because the erase below destroys the record while its process and kind are still
      // needed.
      const WindowMapping m = *pick;
      // A user address means something only in its own process: unmapped from another, it is
      // not this mapping that goes (the platform unmaps whatever that process has there).
      if (m.user && m.process != Kernel::currentProcess()) {
        kernel_.assertion("user mapping of process " + std::to_string(m.process) + " unmapped from process " +
                          std::to_string(Kernel::currentProcess()));
        return STATUS_INVALID_PARAMETER;
      }
      list.erase(pick);
      if (it->second.empty()) windowMappings_.erase(it);
      if (m.user) kernel_.removeUserRange(m.process, va);
      return STATUS_SUCCESS;
    }
  }
  {
    std::lock_guard guard(lock_);
    if (auto it = ramMappings_.find(va); it != ramMappings_.end()) {
      if (--it->second == 0) ramMappings_.erase(it);
      return STATUS_SUCCESS;
    }
  }
  // An address in neither table is taken for a register mapping.
  kernel_.unmapRegisters(va);
  return STATUS_SUCCESS;
}

// Makes host memory visible at a guest address. The memory stays the caller's and must last until
// unmapWindow.
bool DisplayKernel::mapWindow(uint8_t* host, uint64_t gpa, int64_t size) {
  if (!host || size <= 0) return false;
  std::lock_guard guard(windowLock_);
  window_[gpa] = {host, static_cast<uint64_t>(size)};
  return true;
}

void DisplayKernel::unmapWindow(uint64_t gpa, int64_t size) {
  std::lock_guard guard(windowLock_);
  // The range is found by its start address alone; size serves just the overlap check. An unknown
  // start is ignored.
  auto it = window_.find(gpa);
  if (it == window_.end()) return;
  // A mapping still pointing into the range would reach host memory the renderer frees next.
  for (auto& [p, list] : windowMappings_)
    for (auto& m : list)
      if (m.pa < gpa + static_cast<uint64_t>(size) && m.pa + m.length > gpa)
        kernel_.assertion("host-visible range unmapped while still mapped at pa " + std::to_string(m.pa));
  window_.erase(it);
}

void* DisplayKernel::windowPointer(uint64_t pa, uint64_t length) {
  std::lock_guard guard(windowLock_);
  // upper_bound gives the first range that starts after pa, so one step back is the last that
  // starts at or before it. With 0x1000-byte ranges at 0x1000 and 0x3000, pa 0x3800 lands 0x800
  // into the second, while 0x2800 falls back to the first and fails its end check.
  auto it = window_.upper_bound(pa);
  if (it == window_.begin()) return nullptr;
  --it;
  const auto& [gpa, range] = *it;
  // The first comparison catches a sum that wraps around, which would otherwise pass as a small
  // end address.
  if (pa + length < pa || pa + length > gpa + range.size) return nullptr;
  return range.host + (pa - gpa);
}

// Counts one kind at a time, so a test can tell a leaked user mapping from a leaked kernel one.
int DisplayKernel::liveWindowMappings(bool user) const {
  std::lock_guard guard(windowLock_);
  int n = 0;
  for (auto& [p, list] : windowMappings_)
    for (auto& m : list) n += m.user == user;
  return n;
}

NTSTATUS DisplayKernel::createAllocation(const std::vector<uint8_t>& privateData, D3DKMT_HANDLE* handle,
                                         const std::vector<uint8_t>& resourceData, bool resource, bool shared,
                                         D3DKMT_HANDLE* globalShare, const std::vector<uint8_t>& runtimeData) {
  if (!ddi_.DxgkDdiCreateAllocation) return STATUS_NOT_SUPPORTED;
  // The DDI takes writable pointers, so the driver works on copies. What is stored for later opens
  // is these copies, with whatever the driver wrote into them.
  std::vector<uint8_t> data = privateData, resourceCopy = resourceData;
  DXGK_ALLOCATIONINFO info{};
  info.pPrivateDriverData = data.empty() ? nullptr : data.data();
  info.PrivateDriverDataSize = static_cast<UINT>(data.size());
  DXGKARG_CREATEALLOCATION args{};
  args.pPrivateDriverData = resourceCopy.empty() ? nullptr : resourceCopy.data();
  args.PrivateDriverDataSize = static_cast<UINT>(resourceCopy.size());
  args.NumAllocations = 1;
  args.pAllocationInfo = &info;
  // Sharing works on resources only, so shared sets the resource flag even if resource is false.
  args.Flags = resource || shared ? DXGK_CREATEALLOCATIONFLAGS_RESOURCE : 0;
  NTSTATUS s = ddi_.DxgkDdiCreateAllocation(context_, &args);
  if (!NT_SUCCESS(s)) return s;
  std::lock_guard guard(handleLock_);
  D3DKMT_HANDLE h = nextHandle_;
  nextHandle_ += 0x40;
  // The key includes the process, so a handle used from another process does not resolve.
  handles_[{Kernel::currentProcess(), h}] = {info.hAllocation, info};
  Allocation& a = allocations_[info.hAllocation];
  a.data = SharedData{runtimeData, resourceCopy, data};
  a.resource = resource || shared;
  // This one reference belongs to the new handle. Shares and further opens add their own.
  a.refs = 1;
  if (shared) {
    a.globalShare = nextGlobalShare_;
    nextGlobalShare_ += 4;
    globalShares_[a.globalShare] = info.hAllocation;
    if (globalShare) *globalShare = a.globalShare;
  }
  lastAllocationInfo_ = info;
  *handle = h;
  return s;
}

// Drops one reference and destroys the driver's allocation with the last one. With the creating
// handle, one share and one open there are three, and only the third release calls the DDI. The
// lock is free again by then, so the driver may call back.
void DisplayKernel::releaseAllocation(HANDLE driver) {
  {
    std::lock_guard guard(handleLock_);
    auto it = allocations_.find(driver);
    if (it == allocations_.end()) {
      kernel_.assertion("release of an allocation that is not alive");
      return;
    }
    if (--it->second.refs > 0) return;
    globalShares_.erase(it->second.globalShare);
    allocations_.erase(it);
  }
  DXGKARG_DESTROYALLOCATION args{};
  args.NumAllocations = 1;
  args.pAllocationList = &driver;
  ddi_.DxgkDdiDestroyAllocation(context_, &args);
}

NTSTATUS DisplayKernel::destroyAllocation(D3DKMT_HANDLE handle) {
  HandleEntry entry;
  {
    std::lock_guard guard(handleLock_);
    auto it = handles_.find({Kernel::currentProcess(), handle});
    if (it == handles_.end()) return STATUS_INVALID_HANDLE;
    // The handle stops resolving before the driver is called, so a second destroy of it gets
    // STATUS_INVALID_HANDLE.
    entry = it->second;
    handles_.erase(it);
  }
  // Only handles from openShared have a per-device part. It is closed before the reference goes,
  // as that release may destroy the allocation beneath it.
  if (entry.deviceAllocation && ddi_.DxgkDdiCloseAllocation) {
    DXGKARG_CLOSEALLOCATION close{1, &entry.deviceAllocation};
    ddi_.DxgkDdiCloseAllocation(entry.device, &close);
  }
  releaseAllocation(entry.driver);
  return STATUS_SUCCESS;
}

NTSTATUS DisplayKernel::shareAllocation(D3DKMT_HANDLE handle, HANDLE* object) {
  std::lock_guard guard(handleLock_);
  auto it = handles_.find({Kernel::currentProcess(), handle});
  if (it == handles_.end()) return STATUS_INVALID_HANDLE;
  Allocation& a = allocations_.at(it->second.driver);
  if (!a.resource) return STATUS_INVALID_PARAMETER;
  // The share holds its own reference until releaseShare, so the allocation outlives the handle it
  // came from.
  ++a.refs;
  *object = it->second.driver;
  return STATUS_SUCCESS;
}

void DisplayKernel::releaseShare(HANDLE object) { releaseAllocation(object); }

// Only looks the object up and takes no reference, unlike shareAllocation.
HANDLE DisplayKernel::globalShareObject(D3DKMT_HANDLE globalShare) const {
  std::lock_guard guard(handleLock_);
  auto it = globalShares_.find(globalShare);
  return it == globalShares_.end() ? nullptr : it->second;
}

std::optional<DisplayKernel::SharedData> DisplayKernel::sharedData(HANDLE object) const {
  std::lock_guard guard(handleLock_);
  auto it = allocations_.find(object);
  if (it == allocations_.end()) return std::nullopt;
  // Returned as a copy, which stays valid after the lock is released and the allocation is gone.
  return it->second.data;
}

NTSTATUS DisplayKernel::openShared(HANDLE object, HANDLE device, D3DKMT_HANDLE* handle) {
  if (!ddi_.DxgkDdiOpenAllocation || !device) return STATUS_INVALID_PARAMETER;
  DXGK_ALLOCATIONINFO info;
  std::vector<uint8_t> data;
  D3DKMT_HANDLE h;
  {
    std::lock_guard guard(handleLock_);
    auto it = allocations_.find(object);
    if (it == allocations_.end()) return STATUS_INVALID_PARAMETER;
    // Taken before the lock is dropped, so the allocation cannot be destroyed while the driver
    // opens it.
    ++it->second.refs;
    data = it->second.data.allocation;
    h = nextHandle_;
    nextHandle_ += 0x40;
    info = DXGK_ALLOCATIONINFO{};
    info.hAllocation = object;
    // The new handle resolves before the open runs, as the driver looks it up through it.
    handles_[{Kernel::currentProcess(), h}] = {object, info};
  }
  DXGK_OPENALLOCATIONINFO open{};
  // The driver receives the new runtime handle, not its own object, and gets from one to the other
  // through acquireHandleData.
  open.hAllocation = h;
  open.pPrivateDriverData = data.empty() ? nullptr : data.data();
  open.PrivateDriverDataSize = static_cast<UINT>(data.size());
  DXGKARG_OPENALLOCATION args{};
  args.NumAllocations = 1;
  args.pOpenAllocation = &open;
  NTSTATUS s = ddi_.DxgkDdiOpenAllocation(device, &args);
  // Undoes both steps from above, the handle and the reference. Leaving either would show up as a
  // live allocation.
  if (!NT_SUCCESS(s)) {
    {
      std::lock_guard guard(handleLock_);
      handles_.erase({Kernel::currentProcess(), h});
    }
    releaseAllocation(object);
    return s;
  }
  std::lock_guard guard(handleLock_);
  // Looked up again because the lock was released during the call. The device and its part of the
  // allocation are what destroyAllocation and destroyDevice need to close it.
  HandleEntry& e = handles_.at({Kernel::currentProcess(), h});
  e.device = device;
  e.deviceAllocation = open.hDeviceSpecificAllocation;
  *handle = h;
  return STATUS_SUCCESS;
}

int DisplayKernel::liveAllocations() const {
  std::lock_guard guard(handleLock_);
  return static_cast<int>(allocations_.size());
}

HANDLE DisplayKernel::driverAllocation(D3DKMT_HANDLE handle) const {
  std::lock_guard guard(handleLock_);
  auto it = handles_.find({Kernel::currentProcess(), handle});
  return it == handles_.end() ? nullptr : it->second.driver;
}

DXGK_ALLOCATIONINFO DisplayKernel::lastAllocationInfo() const {
  std::lock_guard guard(handleLock_);
  return lastAllocationInfo_;
}

// Resolves a handle of the current process to the driver's allocation and records the hold. Each
// hold gets a new cookie, so a second release of the same one is noticed even while others are
// open.
PVOID DisplayKernel::acquireHandleData(const DXGKARGCB_GETHANDLEDATA* args, HANDLE* cookie) {
  if (!args || !cookie || args->Type != DXGK_HANDLE_ALLOCATION) return nullptr;
  std::lock_guard guard(handleLock_);
  auto it = handles_.find({Kernel::currentProcess(), args->hObject});
  if (it == handles_.end()) return nullptr;
  uintptr_t c = ++nextCookie_;
  holds_.insert(c);
  *cookie = reinterpret_cast<HANDLE>(c);
  return it->second.driver;
}

void DisplayKernel::releaseHandleData(DXGKARGCB_RELEASEHANDLEDATA args) {
  std::lock_guard guard(handleLock_);
  if (!holds_.erase(reinterpret_cast<uintptr_t>(args.ReleaseCookie)))
    kernel_.assertion("release of a handle-data cookie that is not held");
}

int DisplayKernel::liveHandleHolds() const {
  std::lock_guard guard(handleLock_);
  return static_cast<int>(holds_.size());
}

int DisplayKernel::liveRamMappings() const {
  std::lock_guard guard(const_cast<std::mutex&>(lock_));
  int n = 0;
  // An address mapped twice counts as two.
  for (auto& [p, c] : ramMappings_) n += c;
  return n;
}

// The failure stays in force for every call until nullopt clears it.
void DisplayKernel::failPostDisplay(std::optional<NTSTATUS> status) {
  std::lock_guard guard(lock_);
  options_.failPostDisplay = status;
}

NTSTATUS DisplayKernel::acquirePostDisplay(DXGK_DISPLAY_INFORMATION* info) {
  {
    std::lock_guard guard(lock_);
    if (options_.failPostDisplay) return *options_.failPostDisplay;
  }
  if (!info) return STATUS_INVALID_PARAMETER;
  *info = options_.postDisplay;
  return STATUS_SUCCESS;
}

NTSTATUS DisplayKernel::queryVidPnInterface(D3DKMDT_HVIDPN vidPn, ULONG version, const DXGK_VIDPN_INTERFACE** out) {
  // This failure works once: it is cleared before returning, so the next query succeeds again.
  if (failQueryVidPnInterface) {
    NTSTATUS s = *failQueryVidPnInterface;
    failQueryVidPnInterface.reset();
    return s;
  }
  if (!out || version != DXGK_VIDPN_INTERFACE_VERSION_V1 || !VidPn::fromHandle(vidPn)) return STATUS_INVALID_PARAMETER;
  *out = VidPn::interface();
  return STATUS_SUCCESS;
}

// Run after a DDI that was given a VidPN. The driver must have released all it acquired from it by
// then; leftovers and recorded misuse become assertions that name the DDI.
void DisplayKernel::checkVidPnReleased(const VidPn& vidPn, const char* ddi) {
  if (int n = vidPn.outstanding())
    kernel_.assertion(std::string(ddi) + " left " + std::to_string(n) + " VidPN objects held");
  for (auto& m : vidPn.misuse()) kernel_.assertion(std::string(ddi) + ": " + m);
}

NTSTATUS DisplayKernel::stopDeviceAndReleasePostDisplay(UINT target, DXGK_DISPLAY_INFORMATION* info) {
  if (!ddi_.DxgkDdiStopDeviceAndReleasePostDisplayOwnership) return STATUS_NOT_SUPPORTED;
  return ddi_.DxgkDdiStopDeviceAndReleasePostDisplayOwnership(context_, target, info);
}

NTSTATUS DisplayKernel::queryChildStatus(DXGK_CHILD_STATUS* status, bool nonDestructive) {
  if (!ddi_.DxgkDdiQueryChildStatus) return STATUS_NOT_SUPPORTED;
  return ddi_.DxgkDdiQueryChildStatus(context_, status, nonDestructive);
}

NTSTATUS DisplayKernel::queryChildRelations(std::vector<DXGK_CHILD_DESCRIPTOR>& children) {
  if (!ddi_.DxgkDdiQueryChildRelations) return STATUS_NOT_SUPPORTED;
  // One spare, zeroed descriptor ends the list, as the kernel allocates it.
  children.assign(children_ + 1, DXGK_CHILD_DESCRIPTOR{});
  NTSTATUS s = ddi_.DxgkDdiQueryChildRelations(context_, children.data(),
                                               static_cast<ULONG>(children.size() * sizeof(DXGK_CHILD_DESCRIPTOR)));
  // Drops the spare again: with two children the driver is given three descriptors and the caller
  // gets two.
  children.resize(children_);
  return s;
}

NTSTATUS DisplayKernel::isSupportedVidPn(VidPn* desired, bool* supported) {
  if (!ddi_.DxgkDdiIsSupportedVidPn) return STATUS_NOT_SUPPORTED;
  DXGKARG_ISSUPPORTEDVIDPN args{};
  // A null VidPN is passed on as a null handle, so a test can see how the driver answers it. Since
  // args starts zeroed, the answer is "not supported" unless the driver sets it.
  args.hDesiredVidPn = desired ? desired->handle() : nullptr;
  NTSTATUS s = ddi_.DxgkDdiIsSupportedVidPn(context_, &args);
  if (desired) checkVidPnReleased(*desired, "DxgkDdiIsSupportedVidPn");
  if (supported) *supported = args.IsVidPnSupported != 0;
  return s;
}

NTSTATUS DisplayKernel::recommendFunctionalVidPn() {
  if (!ddi_.DxgkDdiRecommendFunctionalVidPn) return STATUS_NOT_SUPPORTED;
  VidPn recommended;
  DXGKARG_RECOMMENDFUNCTIONALVIDPN args{};
  args.hRecommendedFunctionalVidPn = recommended.handle();
  return ddi_.DxgkDdiRecommendFunctionalVidPn(context_, &args);
}

NTSTATUS DisplayKernel::enumCofuncModality(VidPn& vidPn, D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE pivot, UINT source,
                                           UINT target) {
  if (!ddi_.DxgkDdiEnumVidPnCofuncModality) return STATUS_NOT_SUPPORTED;
  DXGKARG_ENUMVIDPNCOFUNCMODALITY args{};
  args.hConstrainingVidPn = vidPn.handle();
  args.EnumPivotType = pivot;
  args.EnumPivot.VidPnSourceId = source;
  args.EnumPivot.VidPnTargetId = target;
  NTSTATUS s = ddi_.DxgkDdiEnumVidPnCofuncModality(context_, &args);
  checkVidPnReleased(vidPn, "DxgkDdiEnumVidPnCofuncModality");
  return s;
}

NTSTATUS DisplayKernel::commitVidPn(VidPn& vidPn, UINT source, bool poweredOff) {
  if (!ddi_.DxgkDdiCommitVidPn) return STATUS_NOT_SUPPORTED;
  DXGKARG_COMMITVIDPN args{};
  args.hFunctionalVidPn = vidPn.handle();
  args.AffectedVidPnSourceId = source;
  args.Flags.PathPoweredOff = poweredOff ? 1 : 0;
  NTSTATUS s = ddi_.DxgkDdiCommitVidPn(context_, &args);
  checkVidPnReleased(vidPn, "DxgkDdiCommitVidPn");
  return s;
}

NTSTATUS DisplayKernel::recommendMonitorModes(MonitorModeSet& set, ULONG childUid) {
  if (!ddi_.DxgkDdiRecommendMonitorModes) return STATUS_NOT_SUPPORTED;
  DXGKARG_RECOMMENDMONITORMODES args{};
  args.ChildUid = childUid;
  args.hMonitorSourceModeSet = set.handle();
  args.pMonitorSourceModeSetInterface = MonitorModeSet::interface();
  NTSTATUS s = ddi_.DxgkDdiRecommendMonitorModes(context_, &args);
  // Mode sets keep their own counters, so the check for VidPNs is repeated here for them.
  if (int n = set.outstanding())
    kernel_.assertion("DxgkDdiRecommendMonitorModes left " + std::to_string(n) + " monitor modes held");
  for (auto& m : set.misuse()) kernel_.assertion("DxgkDdiRecommendMonitorModes: " + m);
  return s;
}

NTSTATUS DisplayKernel::updateActivePath(const D3DKMDT_VIDPN_PRESENT_PATH& path) {
  if (!ddi_.DxgkDdiUpdateActiveVidPnPresentPath) return STATUS_NOT_SUPPORTED;
  DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH args{};
  args.VidPnPresentPathInfo = path;
  return ddi_.DxgkDdiUpdateActiveVidPnPresentPath(context_, &args);
}

NTSTATUS DisplayKernel::queryVidPnHWCapability(UINT* caps) {
  if (!ddi_.DxgkDdiQueryVidPnHWCapability) return STATUS_NOT_SUPPORTED;
  VidPn functional;
  DXGKARG_QUERYVIDPNHWCAPABILITY args{};
  args.hFunctionalVidPn = functional.handle();
  args.VidPnHWCaps = 0xFFFFFFFFu;  // whatever the driver leaves set shows
  NTSTATUS s = ddi_.DxgkDdiQueryVidPnHWCapability(context_, &args);
  if (caps) *caps = args.VidPnHWCaps;
  return s;
}

NTSTATUS DisplayKernel::setSourceVisibility(UINT source, bool visible) {
  if (!ddi_.DxgkDdiSetVidPnSourceVisibility) return STATUS_NOT_SUPPORTED;
  DXGKARG_SETVIDPNSOURCEVISIBILITY args{};
  args.VidPnSourceId = source;
  args.Visible = visible ? TRUE : FALSE;
  return ddi_.DxgkDdiSetVidPnSourceVisibility(context_, &args);
}

NTSTATUS DisplayKernel::setSourceAddress(PHYSICAL_ADDRESS address, HANDLE allocation) {
  if (!ddi_.DxgkDdiSetVidPnSourceAddress) return STATUS_NOT_SUPPORTED;
  DXGKARG_SETVIDPNSOURCEADDRESS args{};
  args.VidPnSourceId = 0;
  args.PrimaryAddress = address;
  args.hAllocation = allocation;
  return ddi_.DxgkDdiSetVidPnSourceAddress(context_, &args);
}

NTSTATUS DisplayKernel::systemDisplayEnable(UINT target, UINT* width, UINT* height, D3DDDIFORMAT* format) {
  if (!ddi_.DxgkDdiSystemDisplayEnable) return STATUS_NOT_SUPPORTED;
  DXGKARG_SYSTEM_DISPLAY_ENABLE_FLAGS flags{};
  return ddi_.DxgkDdiSystemDisplayEnable(context_, target, &flags, width, height, format);
}

void DisplayKernel::systemDisplayWrite(const void* pixels, UINT width, UINT height, UINT stride, INT x, INT y) {
  if (ddi_.DxgkDdiSystemDisplayWrite)
    ddi_.DxgkDdiSystemDisplayWrite(context_, const_cast<void*>(pixels), width, height, stride, x, y);
}

// Goes through a mode change for source 0 and target 0: ask whether the path is supported, let the
// driver fill in modes, pin one on each side, then commit. The first step that fails ends it, so
// nothing is committed after a failure.
NTSTATUS DisplayKernel::setDisplayMode(UINT width, UINT height, D3DDDIFORMAT format) {
  VidPn vidPn;
  vidPn.addPath(0, 0);
  bool supported = false;
  NTSTATUS s = isSupportedVidPn(&vidPn, &supported);
  if (!NT_SUCCESS(s)) return s;
  if (!supported) return STATUS_GRAPHICS_INVALID_VIDPN;
  // Comes before any pinning, because a mode can be pinned only if the driver has offered it. A
  // size it did not offer ends with STATUS_GRAPHICS_MODE_NOT_IN_MODESET.
  if (!NT_SUCCESS(s = enumCofuncModality(vidPn))) return s;
  if (!vidPn.pinSourceMode(0, width, height, format)) return STATUS_GRAPHICS_MODE_NOT_IN_MODESET;
  // Each pin is followed by another enumeration, with the pinned side as pivot, so the driver can
  // fit the other sets to the choice.
  if (!NT_SUCCESS(s = enumCofuncModality(vidPn, D3DKMDT_EPT_VIDPNSOURCE, 0, 0))) return s;
  if (!vidPn.pinTargetMode(0, width, height)) return STATUS_GRAPHICS_MODE_NOT_IN_MODESET;
  if (!NT_SUCCESS(s = enumCofuncModality(vidPn, D3DKMDT_EPT_VIDPNTARGET, 0, 0))) return s;
  // Present because addPath created it above. The commit is given a path with definite scaling,
  // rotation, gamma and colour basis.
  auto* path = vidPn.findPath(0, 0);
  path->ContentTransformation.Scaling = D3DKMDT_VPPS_IDENTITY;
  path->ContentTransformation.Rotation = D3DKMDT_VPPR_IDENTITY;
  path->GammaRamp.Type = D3DDDI_GAMMARAMP_DEFAULT;
  path->VidPnTargetColorBasis = D3DKMDT_CB_SCRGB;
  return commitVidPn(vidPn, 0);
}

std::vector<ULONG> DisplayKernel::synchronizedMessages() const {
  std::lock_guard guard(lock_);
  return synchronized_;
}

// Applies to every call for that message, not just the next. A success status switches it off
// again.
void DisplayKernel::failSynchronize(ULONG message, NTSTATUS status) {
  std::lock_guard guard(lock_);
  failSyncMessage_ = message;
  failSyncStatus_ = status;
}

NTSTATUS DisplayKernel::synchronize(PKSYNCHRONIZE_ROUTINE routine, PVOID context, ULONG message, BOOLEAN* result) {
  NTSTATUS injected = STATUS_SUCCESS;
  {
    std::lock_guard guard(lock_);
    // Recorded ahead of the checks, so synchronizedMessages also lists calls that were refused or
    // made to fail.
    synchronized_.push_back(message);
    if (failSyncMessage_ == message) injected = failSyncStatus_;
  }
  // A line interrupt has only message 0; message-signalled ones as many as the device's vectors.
  const ULONG messages = options_.msix ? ULONG(options_.msixVectors) : 1;
  if (message >= messages) return STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(injected)) return injected;
  // The interrupt thread holds this lock around the driver's interrupt routine, so the two never
  // run at once.
  std::lock_guard guard(isrLock_);
  KIRQL old = KeGetCurrentIrql();
  setCurrentIrql(DEVICE_LEVEL);
  BOOLEAN r = FALSE;
  // A bug check travels as an exception here. The IRQL must be restored on that way out too, or
  // the caller would go on at device level.
  try {
    r = routine(context);
  } catch (...) {
    setCurrentIrql(old);
    throw;
  }
  setCurrentIrql(old);
  if (result) *result = r;
  return STATUS_SUCCESS;
}

void DisplayKernel::notifyInterrupt(const DXGKARGCB_NOTIFY_INTERRUPT_DATA* data) {
  std::lock_guard guard(lock_);
  // The data is copied, since the driver may reuse its own once the callback returns.
  interrupts_.push_back(*data);
  interruptsChanged_.notify_all();
}

std::vector<DXGKARGCB_NOTIFY_INTERRUPT_DATA> DisplayKernel::interrupts() const {
  std::lock_guard guard(const_cast<std::mutex&>(lock_));
  return interrupts_;
}

// Counts all interrupts since the last clearRecords, so it returns at once if enough are already
// there. False means the time ran out.
bool DisplayKernel::waitForInterrupts(size_t count, int seconds) {
  std::unique_lock guard(lock_);
  return interruptsChanged_.wait_for(guard, std::chrono::seconds(seconds),
                                     [&] { return interrupts_.size() >= count; });
}

void DisplayKernel::clearRecords() {
  std::lock_guard guard(lock_);
  interrupts_ = {};
  childStatuses_ = {};
  synchronized_ = {};
}

void DisplayKernel::notifyDpc() {
  // The scheduler's acknowledgement of the interrupts reported so far; it queues nothing.
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) kernel_.assertion("DxgkCbNotifyDpc outside the DPC");
  notifiedDpcs_.fetch_add(1);
}

// Must not be called with true from within a DPC, because it would wait for that same DPC to end.
// Releasing the hold wakes the loop, which then runs a pending DPC.
void DisplayKernel::holdDpcs(bool held) {
  std::unique_lock guard(lock_);
  dpcsHeld_ = held;
  wake_.notify_all();
  // A DPC already running goes on taking back what the device completes (a driver's DPC drains
  // its work until none is left): the hold has begun only once that DPC has returned.
  if (held) dpcIdle_.wait(guard, [&] { return stopping_ || !dpcRunning_; });
}

void DisplayKernel::queueDpc() {
  std::lock_guard guard(lock_);
  // A flag and not a count: several requests before the next run lead to a single DPC.
  dpcPending_ = true;
  wake_.notify_all();
}

NTSTATUS DisplayKernel::indicateChildStatus(const DXGK_CHILD_STATUS* status) {
  // Called before the lock is taken, so the hook itself may use methods that need it.
  if (onChildStatus) onChildStatus(*status);
  std::lock_guard guard(lock_);
  childStatuses_.push_back(*status);
  return STATUS_SUCCESS;
}

std::vector<DXGK_CHILD_STATUS> DisplayKernel::childStatuses() const {
  std::lock_guard guard(const_cast<std::mutex&>(lock_));
  return childStatuses_;
}

// Serves two sources: queued messages, one for each pass, and the interrupt line, which is looked
// at again as long as it is up. The driver is called without lock_, since its interrupt routine
// reports and queues DPCs through functions that take it.
void DisplayKernel::interruptLoop() {
  std::unique_lock guard(lock_);
  while (true) {
    wake_.wait(guard, [&] { return stopping_ || line_ || !messages_.empty(); });
    if (stopping_) return;
    std::optional<uint32_t> message;
    if (!messages_.empty()) {
      message = messages_.front();
      messages_.pop_front();
    }
    guard.unlock();
    bool claimed = false;
    // isrLock_ is taken first and lock_ inside it. Code holding lock_ must not wait for isrLock_,
    // or the two threads could block each other.
    std::unique_lock isr(isrLock_);
    PVOID ctx;
    {
      std::lock_guard again(lock_);
      ctx = context_;  // read under the ISR lock: removal waits on it
    }
    if (ctx) {
      setCurrentIrql(DEVICE_LEVEL);
      try {
        // A line interrupt has no message and is passed on as number 0.
        claimed = ddi_.DxgkDdiInterruptRoutine(ctx, message.value_or(0));
      } catch (const BugCheck&) {
        // Recorded by KeBugCheckEx; the test reads it.
      }
      // Reached after a bug check as well, so the thread does not stay at device level. The
      // interrupt then counts as unclaimed.
      setCurrentIrql(PASSIVE_LEVEL);
    }
    isr.unlock();
    if (claimed) ++isrsClaimed_;
    guard.lock();
    // A level line the driver did not claim stays up: wait for a change instead of spinning.
    if (!claimed && !message && line_)
      wake_.wait_for(guard, std::chrono::milliseconds(1), [&] { return stopping_ || !line_; });
  }
}

// Runs one DPC at a time, at DISPATCH_LEVEL and without lock_, so the driver can queue another or
// report from inside it.
void DisplayKernel::dpcLoop() {
  std::unique_lock guard(lock_);
  while (true) {
    wake_.wait(guard, [&] { return stopping_ || (dpcPending_ && !dpcsHeld_); });
    if (stopping_) return;
    // Cleared before the run, so a request made during it leads to another pass and is not lost.
    dpcPending_ = false;
    PVOID ctx = context_;
    // Set under the same hold of the lock that read context_. removeDevice therefore either
    // cleared the context first or sees this DPC and waits for it.
    dpcRunning_ = true;
    guard.unlock();
    // Without a device the request is used up and no driver code runs.
    if (ctx) {
      ++dpcsRun_;
      setCurrentIrql(DISPATCH_LEVEL);
      try {
        ddi_.DxgkDdiDpcRoutine(ctx);
      } catch (const BugCheck&) {
      }
      setCurrentIrql(PASSIVE_LEVEL);
    }
    guard.lock();
    dpcRunning_ = false;
    // Wakes those waiting for a DPC to end: flushDpcs, holdDpcs and removeDevice.
    dpcIdle_.notify_all();
  }
}

}  // namespace guestharness

// The driver's entry routine calls this by name, like DxgkInitialize below. An instance must exist
// by then, as current() throws without one.
extern "C" NTSTATUS DxgkInitializeDisplayOnlyDriver(DRIVER_OBJECT*, const UNICODE_STRING*,
                                                    KMDDOD_INITIALIZATION_DATA* data) {
  return guestharness::DisplayKernel::current().initializeDisplayOnly(data);
}

extern "C" ULONGLONG RtlCmDecodeMemIoResource(const CM_PARTIAL_RESOURCE_DESCRIPTOR* d, ULONGLONG* start) {
  if (start) *start = static_cast<ULONGLONG>(d->u.Memory.Start.QuadPart);
  // A large descriptor stores its length in units of 256 bytes to fit 32 bits: 0x1000000 stands
  // for 4 GiB.
  if (d->Type == CmResourceTypeMemoryLarge) return static_cast<ULONGLONG>(d->u.Memory40.Length40) << 8;
  return d->u.Memory.Length;
}

extern "C" NTSTATUS DxgkInitialize(DRIVER_OBJECT*, const UNICODE_STRING*, const DRIVER_INITIALIZATION_DATA* data) {
  return guestharness::DisplayKernel::current().initialize(data);
}
