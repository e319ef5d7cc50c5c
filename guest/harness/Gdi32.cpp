/*
 * Gives a test process a gdi32 of its own: LoadLibraryA and GetProcAddress hand out plain function
 * pointers, and each pointer finds the current Gdi32 object and calls a method on it. The methods
 * check the arguments, turn the process's handles into the driver's through maps, and pass the
 * work to the display kernel; fences and waits are kept here alone. Adapter, device, context,
 * fence and resource handles come from one counter, so no two of them share a value. The maps are
 * guarded by lock_, a mutex that is not recursive: render holds it across its driver calls, while
 * other methods call the display kernel without it. The C functions at the end choose between this
 * object and Win32 by module handle, window or device context.
 */
#include "guest/harness/Gdi32.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "guest/harness/Win32.h"

namespace guestharness {

namespace {

// The exported functions carry no object, so they find it here. Null while no Gdi32 lives, and
// then the thunks answer STATUS_INVALID_PARAMETER.
Gdi32* g_currentGdi32 = nullptr;
// The module handle of gdi32 and the screen's device context: distinct non-null cookies.
HMODULE const kGdi32 = reinterpret_cast<HMODULE>(uintptr_t{0x6D6F64});
HDC const kScreen = reinterpret_cast<HDC>(uintptr_t{0x736372});

// Makes one free function for each method, since a member function has no plain address that
// GetProcAddress could return.
template <typename Args, NTSTATUS (Gdi32::*Method)(Args*)>
NTSTATUS thunk(Args* a) {
  Gdi32* g = Gdi32::current();
  // The methods dereference their argument without a check of their own, so null has to stop here.
  if (!g || !a) return STATUS_INVALID_PARAMETER;
  return (g->*Method)(a);
}

// The function's real type is erased, so a caller must cast fn back to the right signature before
// calling it.
struct Entry {
  const char* name;
  FARPROC fn;
};

// Args must match the method's parameter exactly, const included, or the method does not fit the
// template's parameter.
#define KMT(name, Args, method) \
  Entry { name, reinterpret_cast<FARPROC>(&thunk<Args, &Gdi32::method>) }

// Only entries that take a single argument structure fit this table; lookup handles
// D3DKMTShareObjects apart from it.
const Entry kEntries[] = {
    KMT("D3DKMTOpenAdapterFromHdc", D3DKMT_OPENADAPTERFROMHDC, openAdapterFromHdc),
    KMT("D3DKMTEnumAdapters2", D3DKMT_ENUMADAPTERS2, enumAdapters2),
    KMT("D3DKMTCloseAdapter", const D3DKMT_CLOSEADAPTER, closeAdapter),
    KMT("D3DKMTQueryAdapterInfo", const D3DKMT_QUERYADAPTERINFO, queryAdapterInfo),
    KMT("D3DKMTCreateDevice", D3DKMT_CREATEDEVICE, createDevice),
    KMT("D3DKMTDestroyDevice", const D3DKMT_DESTROYDEVICE, destroyDevice),
    KMT("D3DKMTEscape", const D3DKMT_ESCAPE, escape),
    KMT("D3DKMTCreateAllocation", D3DKMT_CREATEALLOCATION, createAllocation),
    KMT("D3DKMTDestroyAllocation", const D3DKMT_DESTROYALLOCATION, destroyAllocation),
    KMT("D3DKMTCreateContext", D3DKMT_CREATECONTEXT, createContext),
    KMT("D3DKMTDestroyContext", const D3DKMT_DESTROYCONTEXT, destroyContext),
    KMT("D3DKMTRender", D3DKMT_RENDER, render),
    KMT("D3DKMTCreateSynchronizationObject2", D3DKMT_CREATESYNCHRONIZATIONOBJECT2, createSync),
    KMT("D3DKMTDestroySynchronizationObject", const D3DKMT_DESTROYSYNCHRONIZATIONOBJECT, destroySync),
    KMT("D3DKMTSignalSynchronizationObject2", const D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2, signalSync),
    KMT("D3DKMTWaitForSynchronizationObject2", const D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2, waitSync),
    KMT("D3DKMTOpenResourceFromNtHandle", D3DKMT_OPENRESOURCEFROMNTHANDLE, openResourceFromNtHandle),
    KMT("D3DKMTQueryResourceInfo", D3DKMT_QUERYRESOURCEINFO, queryResourceInfo),
    KMT("D3DKMTOpenResource", D3DKMT_OPENRESOURCE, openResource),
};
#undef KMT

// Written by hand because this entry takes five parameters instead of one structure. The other
// arguments are checked in shareObjects.
NTSTATUS shareObjectsThunk(UINT count, const D3DKMT_HANDLE* objects, KMT_OBJECT_ATTRIBUTES* attributes,
                           uint32_t access, HANDLE* shared) {
  Gdi32* g = Gdi32::current();
  if (!g || !shared) return STATUS_INVALID_PARAMETER;
  return g->shareObjects(count, objects, attributes, access, shared);
}

// What an NT handle of a shared allocation holds: a reference the display kernel counts.
struct SharedObject : Win32::Object {
  // Stays null until the share succeeds; the onClose that shareObjects installs gives the
  // reference back.
  HANDLE allocation = nullptr;
};

}  // namespace

// Puts back the process that was current before, not a fixed one, so guards can nest and early
// returns restore it too: with process 1 current, a guard for 2 sets 2 and its end sets 1 again.
struct Gdi32::Guard {
  explicit Guard(uint32_t process) : old(Kernel::currentProcess()) { Kernel::setCurrentProcess(process); }
  ~Guard() { Kernel::setCurrentProcess(old); }
  uint32_t old;
};

// Adapter 0 gets an empty record because its private query goes to the driver. The object made
// last becomes the current one.
Gdi32::Gdi32(DisplayKernel& display, uint32_t process) : display_(display), process_(process) {
  adapters_.push_back(Adapter{{}, false, D3DKMT_LUID{0x1000, 0}});
  g_currentGdi32 = this;
}

Gdi32::~Gdi32() {
  // If a newer object has taken over as current, the end of this one must leave it in place.
  if (g_currentGdi32 == this) g_currentGdi32 = nullptr;
}

Gdi32* Gdi32::current() { return g_currentGdi32; }

void Gdi32::addForeignAdapter(std::vector<uint8_t> record, bool queryFails) {
  std::lock_guard guard(lock_);
  // The size is read before the new entry goes in, so an adapter's LUID follows its index: the
  // first foreign adapter is index 1 and gets 0x1001.
  adapters_.push_back(Adapter{std::move(record), queryFails,
                              D3DKMT_LUID{0x1000u + static_cast<uint32_t>(adapters_.size()), 0}});
}

int Gdi32::openAdapters() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(openAdapters_.size());
}
int Gdi32::liveDevices() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(devices_.size());
}
int Gdi32::liveContexts() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(contexts_.size());
}
int Gdi32::liveSyncObjects() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(fences_.size());
}
// An empty result means there is no such fence, which a plain 0 could not tell from a fence whose
// value is 0.
std::optional<uint64_t> Gdi32::fenceValue(D3DKMT_HANDLE sync) const {
  std::lock_guard guard(lock_);
  auto it = fences_.find(sync);
  if (it == fences_.end()) return std::nullopt;
  return it->second;
}
// An index past the end throws std::out_of_range.
D3DKMT_LUID Gdi32::luid(size_t adapter) const {
  std::lock_guard guard(lock_);
  return adapters_.at(adapter).luid;
}
// Other methods also use this as their check that a device handle is valid. It takes lock_, so
// calling it with the lock held would deadlock.
HANDLE Gdi32::driverDevice(D3DKMT_HANDLE device) const {
  std::lock_guard guard(lock_);
  auto it = devices_.find(device);
  return it == devices_.end() ? nullptr : it->second;
}

// A name in `missing` is refused before the table is searched, so a test can hide an entry that
// exists, D3DKMTShareObjects included.
FARPROC Gdi32::lookup(const char* name) const {
  if (!name || missing.count(name)) return nullptr;
  for (const Entry& e : kEntries)
    if (std::strcmp(e.name, name) == 0) return e.fn;
  if (std::strcmp(name, "D3DKMTShareObjects") == 0) return reinterpret_cast<FARPROC>(&shareObjectsThunk);
  return nullptr;
}

// The name must match exactly, case included: "GDI32.dll" gives null. Only a successful load is
// counted, and each one needs its own FreeLibrary to bring loadedModules back to 0.
HMODULE Gdi32::load(const char* name) {
  if (!loadable || !name || std::strcmp(name, "gdi32.dll") != 0) return nullptr;
  ++loaded_;
  return kGdi32;
}

void Gdi32::unload() { --loaded_; }

NTSTATUS Gdi32::openAdapterFromHdc(D3DKMT_OPENADAPTERFROMHDC* a) {
  // Only the context that GetDC(nullptr) returns is accepted; a window's context is refused.
  if (a->hDc != kScreen) return STATUS_INVALID_PARAMETER;
  if (failOpenFromHdc) return *failOpenFromHdc;
  std::lock_guard guard(lock_);
  D3DKMT_HANDLE h = next_++;
  // Opening the same adapter twice gives two handles, and each has to be closed.
  openAdapters_[h] = screenAdapter;
  a->hAdapter = h;
  a->AdapterLuid = adapters_.at(screenAdapter).luid;
  a->VidPnSourceId = 0;
  return STATUS_SUCCESS;
}

NTSTATUS Gdi32::enumAdapters2(D3DKMT_ENUMADAPTERS2* a) {
  std::lock_guard guard(lock_);
  // Without an array the call only reports how many adapters there are, so that the caller can
  // size one and call again.
  if (!a->pAdapters) {
    a->NumAdapters = static_cast<UINT>(adapters_.size());
    return STATUS_SUCCESS;
  }
  // Checked before the loop so that a short array opens no handles at all.
  if (a->NumAdapters < adapters_.size()) return STATUS_BUFFER_TOO_SMALL;
  for (size_t i = 0; i < adapters_.size(); ++i) {
    D3DKMT_HANDLE h = next_++;
    // Enumerating opens every adapter, so the caller owes a close for each entry, also for the
    // adapters it does not want.
    openAdapters_[h] = i;
    a->pAdapters[i] = D3DKMT_ADAPTERINFO{h, adapters_[i].luid, 1, 0};
  }
  a->NumAdapters = static_cast<UINT>(adapters_.size());
  return STATUS_SUCCESS;
}

NTSTATUS Gdi32::closeAdapter(const D3DKMT_CLOSEADAPTER* a) {
  std::lock_guard guard(lock_);
  // erase returns how many entries it removed, so closing a handle a second time fails.
  return openAdapters_.erase(a->hAdapter) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS Gdi32::queryAdapterInfo(const D3DKMT_QUERYADAPTERINFO* a) {
  size_t index;
  {
    // The lock covers only the handle lookup and is free again before the driver is called.
    std::lock_guard guard(lock_);
    auto it = openAdapters_.find(a->hAdapter);
    if (it == openAdapters_.end()) return STATUS_INVALID_PARAMETER;
    index = it->second;
  }
  if (a->Type != KMTQAITYPE_UMDRIVERPRIVATE || !a->pPrivateDriverData) return STATUS_INVALID_PARAMETER;
  if (index != 0) {
    const Adapter& f = adapters_[index];
    if (f.queryFails) return STATUS_NOT_SUPPORTED;
    // A larger buffer is accepted, and its bytes past the record are left as they were.
    if (a->PrivateDriverDataSize < f.record.size()) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(a->pPrivateDriverData, f.record.data(), f.record.size());
    return STATUS_SUCCESS;
  }
  // The display kernel hands the driver its own (aligned) buffer and copies the answer back.
  std::vector<uint64_t> kernel((a->PrivateDriverDataSize + 7) / 8);
  // The buffer is made of 64-bit words to give the driver 8-byte alignment, with the size rounded
  // up: 13 bytes take 2 words, of which 13 bytes are copied in and out.
  std::memcpy(kernel.data(), a->pPrivateDriverData, a->PrivateDriverDataSize);
  Guard process(process_);
  NTSTATUS s = display_.queryAdapterInfo(DXGKQAITYPE_UMDRIVERPRIVATE, kernel.data(), a->PrivateDriverDataSize);
  // Done whatever the status, so the caller also sees what the driver wrote before it failed.
  std::memcpy(a->pPrivateDriverData, kernel.data(), a->PrivateDriverDataSize);
  // The edit works on the caller's buffer, so it has to follow the copy back or it would be
  // overwritten.
  if (NT_SUCCESS(s) && editAdapterInfo)
    editAdapterInfo(static_cast<uint8_t*>(a->pPrivateDriverData), a->PrivateDriverDataSize);
  return s;
}

std::vector<uint8_t> Gdi32::lastEscape() const {
  std::lock_guard guard(lock_);
  return lastEscape_;
}

NTSTATUS Gdi32::createDevice(D3DKMT_CREATEDEVICE* a) {
  {
    std::lock_guard guard(lock_);
    auto it = openAdapters_.find(a->hAdapter);
    if (it == openAdapters_.end()) return STATUS_INVALID_PARAMETER;
    if (it->second != 0) return STATUS_NOT_SUPPORTED;  // a foreign adapter has no driver here
  }
  if (failCreateDevice) return *failCreateDevice;
  HANDLE device = nullptr;
  NTSTATUS s = display_.createDevice(process_, &device);
  if (!NT_SUCCESS(s)) return s;
  // The handle is made only after the driver has succeeded, so a failure leaves no entry behind.
  std::lock_guard guard(lock_);
  a->hDevice = next_++;
  devices_[a->hDevice] = device;
  return STATUS_SUCCESS;
}

NTSTATUS Gdi32::destroyDevice(const D3DKMT_DESTROYDEVICE* a) {
  HANDLE device;
  {
    std::lock_guard guard(lock_);
    auto it = devices_.find(a->hDevice);
    if (it == devices_.end()) return STATUS_INVALID_PARAMETER;
    // Contexts go before their device: render looks up its context's device with at(), which would
    // throw if a context outlived it.
    for (auto c = contexts_.begin(); c != contexts_.end();)
      c = c->second.device == a->hDevice ? contexts_.erase(c) : std::next(c);
    device = it->second;
    devices_.erase(it);
  }
  // The handle is already out of the map here, so it is no longer valid even if the driver's
  // destroy reports a failure.
  Guard process(process_);
  return display_.destroyDevice(device);
}

NTSTATUS Gdi32::escape(const D3DKMT_ESCAPE* a) {
  // Handle 0 means an escape that belongs to no device, and the display kernel then gets null. A
  // nonzero handle must be known.
  HANDLE device = a->hDevice ? driverDevice(a->hDevice) : nullptr;
  if (a->hDevice && !device) return STATUS_INVALID_PARAMETER;
  if (a->Type != D3DKMT_ESCAPE_DRIVERPRIVATE || !a->pPrivateDriverData) return STATUS_INVALID_PARAMETER;
  // The first two bytes of the private data are taken as the escape's type. Shorter data cannot
  // match and goes on to the driver.
  if (failEscape && a->PrivateDriverDataSize >= 2) {
    uint16_t type;
    std::memcpy(&type, a->pPrivateDriverData, 2);
    if (type == failEscapeType) return *failEscape;
  }
  // The display kernel hands the driver its own copy of the private data and copies it back.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(a->pPrivateDriverData),
                            static_cast<const uint8_t*>(a->pPrivateDriverData) + a->PrivateDriverDataSize);
  {
    std::lock_guard guard(lock_);
    // Recorded before the call because the driver may change the copy. An escape stopped by
    // failEscape returns earlier and is not recorded.
    lastEscape_ = copy;
  }
  Guard process(process_);
  NTSTATUS s = display_.escapeRaw(device, copy.data(), static_cast<UINT>(copy.size()));
  std::memcpy(a->pPrivateDriverData, copy.data(), copy.size());
  // lock_ is free here, so the hook may call this object's methods; it still runs with this
  // process as the current one.
  if (afterEscape) afterEscape(lastEscape(), s);
  return s;
}

NTSTATUS Gdi32::createAllocation(D3DKMT_CREATEALLOCATION* a) {
  if (!driverDevice(a->hDevice) || a->NumAllocations != 1 || !a->pAllocationInfo2) return STATUS_INVALID_PARAMETER;
  D3DDDI_ALLOCATIONINFO2& info = a->pAllocationInfo2[0];
  const auto* p = static_cast<const uint8_t*>(info.pPrivateDriverData);
  // A null pointer gives empty data whatever size came with it.
  std::vector<uint8_t> data(p, p + (p ? info.PrivateDriverDataSize : 0));
  const auto* r = static_cast<const uint8_t*>(a->pPrivateDriverData);
  std::vector<uint8_t> resource(r, r + (r ? a->PrivateDriverDataSize : 0));
  Guard process(process_);
  // The flag decides whether the allocation is made as part of a resource; the handle goes into
  // the caller's own info structure.
  return display_.createAllocation(data, &info.hAllocation, resource,
                                   (a->Flags & D3DKMT_CREATEALLOCATION_CREATERESOURCE) != 0);
}

NTSTATUS Gdi32::destroyAllocation(const D3DKMT_DESTROYALLOCATION* a) {
  if (!driverDevice(a->hDevice)) return STATUS_INVALID_PARAMETER;
  std::vector<D3DKMT_HANDLE> list;
  {
    // The maps are settled first and the handles gathered in `list`, so the display kernel is
    // called without the lock.
    std::lock_guard guard(lock_);
    if (a->hResource) {
      // A resource goes with all its allocations; no list may come with it.
      auto it = resources_.find(a->hResource);
      if (it == resources_.end() || a->AllocationCount) return STATUS_INVALID_PARAMETER;
      list = it->second;
      resources_.erase(it);
    } else {
      if (!a->phAllocationList || !a->AllocationCount) return STATUS_INVALID_PARAMETER;
      list.assign(a->phAllocationList, a->phAllocationList + a->AllocationCount);
      // Allocations destroyed by list also leave the resources that hold them, and a resource left
      // empty goes too: destroying the only allocation of an opened resource lowers liveResources
      // by one.
      for (auto r = resources_.begin(); r != resources_.end();) {
        auto& v = r->second;
        for (D3DKMT_HANDLE h : list) v.erase(std::remove(v.begin(), v.end(), h), v.end());
        r = v.empty() ? resources_.erase(r) : std::next(r);
      }
    }
  }
  Guard process(process_);
  for (D3DKMT_HANDLE h : list) {
    NTSTATUS s = display_.destroyAllocation(h);
    // The first failure ends the loop, and the handles after it are not passed on.
    if (!NT_SUCCESS(s)) return s;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Gdi32::shareObjects(UINT count, const D3DKMT_HANDLE* objects, KMT_OBJECT_ATTRIBUTES* attributes,
                             uint32_t access, HANDLE* shared) {
  Win32* w = Win32::current();
  // The NT handle is made in Win32's table, so sharing needs a current Win32 object.
  if (!w) return STATUS_NOT_SUPPORTED;
  // One allocation at a time is all our components share.
  if (count != 1 || !objects || !attributes || access == 0) return STATUS_INVALID_PARAMETER;
  auto object = std::make_shared<SharedObject>();
  {
    Guard process(process_);
    NTSTATUS s = display_.shareAllocation(objects[0], &object->allocation);
    if (!NT_SUCCESS(s)) return s;
  }
  DisplayKernel* display = &display_;
  HANDLE allocation = object->allocation;
  // The callback captures the display kernel's pointer and the handle, not the shared object: an
  // object that held a shared pointer to itself would never be freed. The display kernel must
  // therefore outlive the handle.
  object->onClose = [display, allocation] { display->releaseShare(allocation); };
  *shared = w->addHandle(object);
  return STATUS_SUCCESS;
}

// The common end of both opens: the display kernel makes the allocation's new handle, and a new
// resource that holds just that allocation is entered for destroyAllocation to find.
NTSTATUS Gdi32::openObject(HANDLE object, D3DKMT_HANDLE device, D3DKMT_HANDLE* allocation,
                           D3DKMT_HANDLE* resource) {
  if (failOpenResource) return *failOpenResource;
  HANDLE driver = driverDevice(device);
  if (!driver) return STATUS_INVALID_PARAMETER;
  Guard process(process_);
  NTSTATUS s = display_.openShared(object, driver, allocation);
  if (!NT_SUCCESS(s)) return s;
  // Taken only now, because driverDevice above takes the same lock.
  std::lock_guard guard(lock_);
  *resource = next_++;
  resources_[*resource] = {*allocation};
  return STATUS_SUCCESS;
}

namespace {

// Copies `data` into the caller's buffer when it gave one, which must then hold all of it.
bool copyOut(const std::vector<uint8_t>& data, void* buffer, UINT size) {
  // No buffer means that the caller does not want this part, which counts as success.
  if (!buffer) return true;
  if (size < data.size()) return false;
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  return true;
}

}  // namespace

NTSTATUS Gdi32::openResourceFromNtHandle(D3DKMT_OPENRESOURCEFROMNTHANDLE* a) {
  Win32* w = Win32::current();
  // The cast turns a handle of another kind of object into null, which is refused below. The
  // shared pointer keeps the object alive during the open even if its handle is closed meanwhile.
  auto object = w ? std::dynamic_pointer_cast<SharedObject>(w->object(a->hNtHandle)) : nullptr;
  if (!object || !a->pOpenAllocationInfo2 || a->NumAllocations < 1) return STATUS_INVALID_PARAMETER;
  auto data = display_.sharedData(object->allocation);
  if (!data) return STATUS_INVALID_PARAMETER;
  // The sizes are checked before anything is opened, so a short buffer leaves no handle behind,
  // though buffers earlier in the chain may already be filled.
  if (!copyOut(data->runtime, a->pPrivateRuntimeData, a->PrivateRuntimeDataSize) ||
      !copyOut(data->resource, a->pResourcePrivateDriverData, a->ResourcePrivateDriverDataSize) ||
      !copyOut(data->allocation, a->pTotalPrivateDriverDataBuffer, a->TotalPrivateDriverDataBufferSize))
    return STATUS_BUFFER_TOO_SMALL;
  D3DDDI_OPENALLOCATIONINFO2& info = a->pOpenAllocationInfo2[0];
  NTSTATUS s = openObject(object->allocation, a->hDevice, &info.hAllocation, &a->hResource);
  if (!NT_SUCCESS(s)) return s;
  // The driver's data lies in the caller's total buffer, so the info points there; without that
  // buffer the size is 0.
  info.pPrivateDriverData = a->pTotalPrivateDriverDataBuffer;
  info.PrivateDriverDataSize = a->pTotalPrivateDriverDataBuffer ? static_cast<UINT>(data->allocation.size()) : 0;
  a->NumAllocations = 1;
  return STATUS_SUCCESS;
}

NTSTATUS Gdi32::queryResourceInfo(D3DKMT_QUERYRESOURCEINFO* a) {
  if (!driverDevice(a->hDevice)) return STATUS_INVALID_PARAMETER;
  HANDLE object = display_.globalShareObject(a->hGlobalShare);
  auto data = object ? display_.sharedData(object) : std::nullopt;
  if (!data) return STATUS_INVALID_PARAMETER;
  // A missing or short buffer is no error here: the sizes are reported all the same, so a caller
  // can ask first and then bring enough room to openResource.
  if (a->pPrivateRuntimeData && a->PrivateRuntimeDataSize >= data->runtime.size() && !data->runtime.empty())
    std::memcpy(a->pPrivateRuntimeData, data->runtime.data(), data->runtime.size());
  a->PrivateRuntimeDataSize = static_cast<UINT>(data->runtime.size());
  a->TotalPrivateDriverDataSize = static_cast<UINT>(data->allocation.size());
  a->ResourcePrivateDriverDataSize = static_cast<UINT>(data->resource.size());
  // A test can claim another count here; openResource still accepts exactly one.
  a->NumAllocations = reportedAllocations.value_or(1);
  return STATUS_SUCCESS;
}

NTSTATUS Gdi32::openResource(D3DKMT_OPENRESOURCE* a) {
  HANDLE object = display_.globalShareObject(a->hGlobalShare);
  auto data = object ? display_.sharedData(object) : std::nullopt;
  if (!data || !a->pOpenAllocationInfo) return STATUS_INVALID_PARAMETER;
  // The opener must take every allocation and room for all the data the query reported.
  if (a->NumAllocations != 1) return STATUS_INVALID_PARAMETER;
  // Stricter than copyOut: with 16 bytes of data and a null buffer this fails, where copyOut would
  // skip the copy and succeed.
  auto fits = [](const std::vector<uint8_t>& d, void* buffer, UINT size) {
    return d.empty() || (buffer && size >= d.size());
  };
  if (!fits(data->runtime, a->pPrivateRuntimeData, a->PrivateRuntimeDataSize) ||
      !fits(data->resource, a->pResourcePrivateDriverData, a->ResourcePrivateDriverDataSize) ||
      !fits(data->allocation, a->pTotalPrivateDriverDataBuffer, a->TotalPrivateDriverDataBufferSize))
    return STATUS_INVALID_PARAMETER;
  // The results can be ignored, since the checks above leave copyOut no way to fail.
  copyOut(data->runtime, a->pPrivateRuntimeData, a->PrivateRuntimeDataSize);
  copyOut(data->resource, a->pResourcePrivateDriverData, a->ResourcePrivateDriverDataSize);
  copyOut(data->allocation, a->pTotalPrivateDriverDataBuffer, a->TotalPrivateDriverDataBufferSize);
  D3DDDI_OPENALLOCATIONINFO& info = a->pOpenAllocationInfo[0];
  NTSTATUS s = openObject(object, a->hDevice, &info.hAllocation, &a->hResource);
  if (!NT_SUCCESS(s)) return s;
  info.pPrivateDriverData = a->pTotalPrivateDriverDataBuffer;
  info.PrivateDriverDataSize = static_cast<UINT>(data->allocation.size());
  return STATUS_SUCCESS;
}

int Gdi32::liveResources() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(resources_.size());
}

// Gives a handle without a device context or an enumeration. It is counted and closed like the
// others.
NTSTATUS Gdi32::openAdapter(size_t index, D3DKMT_HANDLE* adapter) {
  std::lock_guard guard(lock_);
  if (index >= adapters_.size()) return STATUS_INVALID_PARAMETER;
  *adapter = next_++;
  openAdapters_[*adapter] = index;
  return STATUS_SUCCESS;
}

NTSTATUS Gdi32::createSharedAllocation(D3DKMT_HANDLE device, const std::vector<uint8_t>& data, D3DKMT_HANDLE* handle,
                                       D3DKMT_HANDLE* globalShare) {
  if (!driverDevice(device)) return STATUS_INVALID_PARAMETER;
  Guard process(process_);
  // The four zero bytes are the resource's private data, and the first `true` is the flag that
  // createAllocation derives from D3DKMT_CREATEALLOCATION_CREATERESOURCE.
  return display_.createAllocation(data, handle, std::vector<uint8_t>(4, 0), true, true, globalShare);
}

NTSTATUS Gdi32::createContext(D3DKMT_CREATECONTEXT* a) {
  HANDLE device = driverDevice(a->hDevice);
  if (!device) return STATUS_INVALID_PARAMETER;
  if (failCreateContext) return *failCreateContext;
  DXGKARG_CREATECONTEXT args{};
  args.NodeOrdinal = a->NodeOrdinal;
  Guard process(process_);
  NTSTATUS s = display_.ddi().DxgkDdiCreateContext(device, &args);
  if (!NT_SUCCESS(s)) return s;
  std::lock_guard guard(lock_);
  D3DKMT_HANDLE h = next_++;
  // A map's nodes do not move, so the buffer pointers handed out below stay good while other
  // contexts come and go. They end with this context or when a render replaces the buffer.
  Context& c = contexts_[h];
  c.device = a->hDevice;
  c.commands.assign(4096, 0);
  c.allocations.assign(64, DXGK_ALLOCATIONLIST{});
  c.patches.assign(64, D3DDDI_PATCHLOCATIONLIST{});
  a->hContext = h;
  a->pCommandBuffer = c.commands.data();
  // The command buffer's size is in bytes, while the two lists are sized in entries.
  a->CommandBufferSize = static_cast<UINT>(c.commands.size());
  a->pAllocationList = c.allocations.data();
  a->AllocationListSize = static_cast<UINT>(c.allocations.size());
  a->pPatchLocationList = c.patches.data();
  a->PatchLocationListSize = static_cast<UINT>(c.patches.size());
  return STATUS_SUCCESS;
}

NTSTATUS Gdi32::destroyContext(const D3DKMT_DESTROYCONTEXT* a) {
  std::lock_guard guard(lock_);
  // This also frees the context's buffers, so the caller's pointers into them end here.
  return contexts_.erase(a->hContext) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS Gdi32::render(D3DKMT_RENDER* a) {
  std::lock_guard guard(lock_);
  auto it = contexts_.find(a->hContext);
  if (it == contexts_.end()) return STATUS_INVALID_PARAMETER;
  Context& c = it->second;
  if (failRender) return *failRender;
  // Compares the length with what remains after the offset, because a sum of the two could wrap.
  // In a buffer of 4096 bytes, offset 4000 leaves 96: a length of 96 passes and 97 fails.
  if (a->CommandOffset > c.commands.size() || a->CommandLength > c.commands.size() - a->CommandOffset)
    return STATUS_INVALID_PARAMETER;
  // Cannot miss, because destroyDevice removes a device's contexts together with it.
  HANDLE device = devices_.at(c.device);
  std::vector<uint8_t> dma(0x40000);
  void* priv[1] = {nullptr};
  DXGKARG_RENDER r{};
  r.pCommand = c.commands.data() + a->CommandOffset;
  r.CommandLength = a->CommandLength;
  r.pDmaBuffer = dma.data();
  r.DmaSize = static_cast<UINT>(dma.size());
  r.pDmaBufferPrivateData = priv;
  r.DmaBufferPrivateDataSize = 8;
  Guard process(process_);
  // The command buffer is this process's memory: the driver reads it through the user copy.
  display_.kernel().addUserRange(process_, c.commands.data(), c.commands.size());
  NTSTATUS s = display_.ddi().DxgkDdiRender(device, &r);
  // Comes before the status check so that the range is also withdrawn when the render fails.
  display_.kernel().removeUserRange(process_, c.commands.data());
  if (!NT_SUCCESS(s)) return s;
  DXGKARG_SUBMITCOMMAND sub{};
  sub.hContext = device;
  // DmaSize is read after the render as the space left over: if 0x3FF00 of the 0x40000 bytes
  // remain, 0x100 bytes are submitted.
  sub.DmaBufferSubmissionEndOffset = static_cast<UINT>(dma.size() - r.DmaSize);
  sub.pDmaBufferPrivateData = priv;
  sub.DmaBufferPrivateDataSize = 8;
  // Raised before use, so the first submission gets 1. A submission that fails still uses up its
  // id.
  sub.SubmissionFenceId = ++fenceId_;
  s = display_.ddi().DxgkDdiSubmitCommand(display_.context(), &sub);
  if (!NT_SUCCESS(s)) return s;
  ++renders_;
  // Flag bits 1, 2 and 4 ask for a fresh command buffer, allocation list and patch list. A
  // requested size of 0 keeps the command buffer's size and clears it, but makes a list empty.
  if (a->Flags & 1) c.commands.assign(a->NewCommandBufferSize ? a->NewCommandBufferSize : c.commands.size(), 0);
  if (a->Flags & 2) c.allocations.assign(a->NewAllocationListSize, DXGK_ALLOCATIONLIST{});
  if (a->Flags & 4) c.patches.assign(a->NewPatchLocationListSize, D3DDDI_PATCHLOCATIONLIST{});
  // assign may move the storage, so the caller must go on with these pointers and not with the
  // ones it had. They are filled in even when no flag was set.
  a->pNewCommandBuffer = c.commands.data();
  a->NewCommandBufferSize = static_cast<UINT>(c.commands.size());
  a->pNewAllocationList = c.allocations.data();
  a->NewAllocationListSize = static_cast<UINT>(c.allocations.size());
  a->pNewPatchLocationList = c.patches.data();
  a->NewPatchLocationListSize = static_cast<UINT>(c.patches.size());
  return STATUS_SUCCESS;
}

NTSTATUS Gdi32::createSync(D3DKMT_CREATESYNCHRONIZATIONOBJECT2* a) {
  std::lock_guard guard(lock_);
  // Only monitored fences exist here; any other type is refused, and so is an unknown device.
  if (!devices_.count(a->hDevice) || a->Type != D3DDDI_MONITORED_FENCE) return STATUS_INVALID_PARAMETER;
  if (failCreateSync) return *failCreateSync;
  a->hSyncObject = next_++;
  fences_[a->hSyncObject] = a->InitialFenceValue;
  return STATUS_SUCCESS;
}

NTSTATUS Gdi32::destroySync(const D3DKMT_DESTROYSYNCHRONIZATIONOBJECT* a) {
  std::lock_guard guard(lock_);
  return fences_.erase(a->hSyncObject) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS Gdi32::signalSync(const D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2* a) {
  std::lock_guard guard(lock_);
  if (!contexts_.count(a->hContext) || !a->ObjectHandleArray) return STATUS_INVALID_PARAMETER;
  if (failSignal) return *failSignal;
  // Every handle is checked before any value changes, so one bad handle leaves all the fences as
  // they were.
  for (UINT i = 0; i < a->ObjectCount; ++i)
    if (!fences_.count(a->ObjectHandleArray[i])) return STATUS_INVALID_PARAMETER;
  for (UINT i = 0; i < a->ObjectCount; ++i) {
    uint64_t& v = fences_[a->ObjectHandleArray[i]];
    // With the fence at 5, a signal of 3 leaves 5; with the rewind flag it becomes 3.
    if ((a->Flags & D3DDDI_SIGNAL_ALLOW_FENCE_REWIND) || a->FenceValue > v) v = a->FenceValue;
  }
  return STATUS_SUCCESS;
}

void Gdi32::forgetRecords() {
  std::lock_guard guard(lock_);
  waits_ = {};
}

NTSTATUS Gdi32::waitSync(const D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2* a) {
  std::lock_guard guard(lock_);
  if (!contexts_.count(a->hContext) || !a->ObjectHandleArray) return STATUS_INVALID_PARAMETER;
  for (UINT i = 0; i < a->ObjectCount; ++i)
    if (!fences_.count(a->ObjectHandleArray[i])) return STATUS_INVALID_PARAMETER;
  // One entry for each call, however many objects it names, and the fences' values are not looked
  // at.
  waits_.push_back(a->FenceValue);
  return STATUS_SUCCESS;
}

}  // namespace guestharness

extern "C" {

HMODULE LoadLibraryA(const char* name) {
  auto* g = guestharness::Gdi32::current();
  return g ? g->load(name) : nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  auto* g = guestharness::Gdi32::current();
  // The gdi32 handle is settled here even when no Gdi32 is current, so it never reaches Win32's
  // lookup.
  if (module == guestharness::kGdi32) return g ? g->lookup(name) : nullptr;
  auto* w = guestharness::Win32::current();
  return w ? w->lookup(module, name) : nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  auto* g = guestharness::Gdi32::current();
  // Only a gdi32 handle with a live object lowers the load count; other modules go to Win32.
  if (module == guestharness::kGdi32) {
    if (!g) return 0;
    g->unload();
    return 1;
  }
  auto* w = guestharness::Win32::current();
  return w && w->freeLibrary(module);
}

HDC GetDC(HWND window) {
  // A real window's context is Win32's business. The null window means the screen, which a test
  // can take away with screenDC.
  if (window) {
    auto* w = guestharness::Win32::current();
    return w ? w->getDC(window) : nullptr;
  }
  auto* g = guestharness::Gdi32::current();
  return g && g->screenDC ? guestharness::kScreen : nullptr;
}

int ReleaseDC(HWND, HDC dc) {
  // Needs no current object, so the screen's context can still be released after the Gdi32 has
  // gone.
  if (dc == guestharness::kScreen) return 1;
  auto* w = guestharness::Win32::current();
  return w ? w->releaseDC(dc) : 0;
}

uint32_t GetCurrentThreadId(void) {
  // A hash of the C++ thread id cut to 32 bits: the same on every call from one thread, but not
  // the number the host system uses.
  return static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}
}
