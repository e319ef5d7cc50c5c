#pragma once
// gdi32 of a fake user process: the D3DKMT thunks over the display kernel, found by name through
// LoadLibraryA/GetProcAddress as user-mode components find them. Adapter 0 is the driver the
// display kernel runs; further adapters are foreign ones that answer the private query with a
// record the test gives. Devices, contexts, allocations and monitored fences get handles of the
// process, and every open handle is counted so a test can demand that nothing was left open.
//
// Contexts: a render calls the driver's render DDI on the context's device and submits the DMA
// buffer at once with the next fence id. Monitored fences: a signal on a context sets the value
// (never lower unless rewinding is allowed); a wait on a context queues nothing and succeeds.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guest/harness/DisplayKernel.h"
#include "guest/include/d3dkmt/D3DKMT.h"

namespace guestharness {

class Gdi32 {
 public:
  Gdi32(DisplayKernel& display, uint32_t process);
  ~Gdi32();
  Gdi32(const Gdi32&) = delete;
  Gdi32& operator=(const Gdi32&) = delete;
  static Gdi32* current();

  // Failure injection and the machine's other adapters.
  std::set<std::string> missing;  // entry points GetProcAddress does not find
  bool loadable = true;           // LoadLibraryA("gdi32.dll") succeeds
  bool screenDC = true;           // GetDC(nullptr) gives a device context
  std::optional<NTSTATUS> failOpenFromHdc;
  std::optional<NTSTATUS> failCreateDevice;
  std::optional<NTSTATUS> failCreateContext;
  std::optional<NTSTATUS> failRender;
  std::optional<NTSTATUS> failEscape;  // every escape of this type (`failEscapeType`)
  uint32_t failEscapeType = 0;
  std::optional<NTSTATUS> failCreateSync;
  std::optional<NTSTATUS> failSignal;
  // Set up by tests: a foreign adapter answering the private query with `record` (or failing it); index 0 is
  // ours. The screen's adapter is `screenAdapter`.
  void addForeignAdapter(std::vector<uint8_t> record, bool queryFails = false);
  size_t screenAdapter = 0;
  // Edits the record our driver answers the private query with (a driver offering less).
  std::function<void(uint8_t* record, UINT size)> editAdapterInfo;
  // Runs after each escape the driver answered, with the private data as the process sent it.
  std::function<void(const std::vector<uint8_t>& request, NTSTATUS status)> afterEscape;
  // The private data of the last escape as the process sent it.
  std::vector<uint8_t> lastEscape() const;

  // What the process holds and what it asked, read by tests.
  int openAdapters() const;
  int liveDevices() const;
  int liveContexts() const;
  int liveSyncObjects() const;
  int loadedModules() const { return loaded_; }
  std::optional<uint64_t> fenceValue(D3DKMT_HANDLE sync) const;
  std::vector<uint64_t> waitsQueued() const { return waits_; }
  // Drops the waits queued so far: a fuzz harness that runs without end keeps only each input's.
  void forgetRecords();
  D3DKMT_LUID luid(size_t adapter) const;
  HANDLE driverDevice(D3DKMT_HANDLE device) const;
  uint32_t rendersSubmitted() const { return renders_; }

  // The thunks.
  NTSTATUS openAdapterFromHdc(D3DKMT_OPENADAPTERFROMHDC* a);
  NTSTATUS enumAdapters2(D3DKMT_ENUMADAPTERS2* a);
  NTSTATUS closeAdapter(const D3DKMT_CLOSEADAPTER* a);
  NTSTATUS queryAdapterInfo(const D3DKMT_QUERYADAPTERINFO* a);
  NTSTATUS createDevice(D3DKMT_CREATEDEVICE* a);
  NTSTATUS destroyDevice(const D3DKMT_DESTROYDEVICE* a);
  NTSTATUS escape(const D3DKMT_ESCAPE* a);
  NTSTATUS createAllocation(D3DKMT_CREATEALLOCATION* a);
  NTSTATUS destroyAllocation(const D3DKMT_DESTROYALLOCATION* a);
  NTSTATUS createContext(D3DKMT_CREATECONTEXT* a);
  NTSTATUS destroyContext(const D3DKMT_DESTROYCONTEXT* a);
  NTSTATUS render(D3DKMT_RENDER* a);
  NTSTATUS createSync(D3DKMT_CREATESYNCHRONIZATIONOBJECT2* a);
  NTSTATUS destroySync(const D3DKMT_DESTROYSYNCHRONIZATIONOBJECT* a);
  NTSTATUS signalSync(const D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2* a);
  NTSTATUS waitSync(const D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2* a);
  // Sharing: NT handles live in kernel32's handle table (Win32), global share handles are the
  // display kernel's. Opening makes new allocation handles and a resource handle of this
  // process; destroying the resource handle destroys its allocations.
  NTSTATUS shareObjects(UINT count, const D3DKMT_HANDLE* objects, KMT_OBJECT_ATTRIBUTES* attributes, uint32_t access,
                        HANDLE* shared);
  NTSTATUS openResourceFromNtHandle(D3DKMT_OPENRESOURCEFROMNTHANDLE* a);
  NTSTATUS queryResourceInfo(D3DKMT_QUERYRESOURCEINFO* a);
  NTSTATUS openResource(D3DKMT_OPENRESOURCE* a);
  int liveResources() const;  // read by tests
  std::optional<NTSTATUS> failOpenResource;  // both opens
  // Resources of other components may hold several allocations: the count queries report.
  std::optional<UINT> reportedAllocations;
  // For the process's Direct3D 11: an adapter handle of adapter `index`, and a shared resource
  // of the 3D driver with one allocation made from `data`.
  NTSTATUS openAdapter(size_t index, D3DKMT_HANDLE* adapter);
  NTSTATUS createSharedAllocation(D3DKMT_HANDLE device, const std::vector<uint8_t>& data, D3DKMT_HANDLE* handle,
                                  D3DKMT_HANDLE* globalShare);
  FARPROC lookup(const char* name) const;
  HMODULE load(const char* name);
  void unload();

 private:
  struct Adapter {
    std::vector<uint8_t> record;
    bool queryFails = false;
    D3DKMT_LUID luid{};
  };
  struct Context {
    D3DKMT_HANDLE device = 0;
    std::vector<uint8_t> commands;
    std::vector<DXGK_ALLOCATIONLIST> allocations;
    std::vector<D3DDDI_PATCHLOCATIONLIST> patches;
  };
  struct Guard;  // makes this the current process while a thunk runs

  DisplayKernel& display_;
  uint32_t process_;
  mutable std::mutex lock_;
  std::vector<Adapter> adapters_;
  std::map<D3DKMT_HANDLE, size_t> openAdapters_;  // handle -> adapter index
  std::map<D3DKMT_HANDLE, HANDLE> devices_;
  std::map<D3DKMT_HANDLE, Context> contexts_;
  std::map<D3DKMT_HANDLE, uint64_t> fences_;
  std::map<D3DKMT_HANDLE, std::vector<D3DKMT_HANDLE>> resources_;  // resource → its allocations
  NTSTATUS openObject(HANDLE object, D3DKMT_HANDLE device, D3DKMT_HANDLE* allocation, D3DKMT_HANDLE* resource);
  std::vector<uint64_t> waits_;
  std::vector<uint8_t> lastEscape_;
  D3DKMT_HANDLE next_ = 0x100;
  uint32_t fenceId_ = 0;
  uint32_t renders_ = 0;
  int loaded_ = 0;
};

}  // namespace guestharness
