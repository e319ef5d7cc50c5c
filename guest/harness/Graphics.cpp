/*
 * Fakes DXGI, Direct3D 11 and DirectComposition for a test process through three entry points,
 * which the Graphics constructor registers as module exports. An entry point finds its Graphics
 * through a global pointer, and the COM objects it creates carry a reference to that Graphics from
 * then on. A typical API method first calls Graphics::enter, which logs the name and may return an
 * injected failure, then checks its arguments and notes the accepted request in a vector that
 * tests read back. Textures, contexts, swapchains, targets and visuals hold a counted reference on
 * their device. One mutex guards the records and the live-object counts.
 */
#include "guest/harness/Graphics.h"

#include <cstring>
#include <thread>

namespace guestharness {

namespace {

// The entry points are plain function pointers with no context argument, so this is how they reach
// their Graphics. The constructor sets it and the destructor clears it.
Graphics* g_currentGraphics = nullptr;

// The platform's error when a window already has a composition target.
constexpr HRESULT kWindowAlreadyComposed = static_cast<HRESULT>(0x88980800);

// Reference counting shared by every object; the last release deletes it.
class Counted {
 public:
  // Counting the object takes the Graphics lock, so an object must not be created while that lock
  // is held. The kind is kept as a pointer and not copied, so it has to outlive the object; the
  // classes here pass string literals.
  Counted(Graphics& g, const char* kind) : g_(g), kind_(kind) { g_.objectCreated(kind_); }
  virtual ~Counted() { g_.objectDestroyed(kind_); }
  uint32_t ref() { return ++refs_; }
  // The new count is kept in a local because the members are gone after the delete. The virtual
  // destructor lets this delete run the destructor of the derived class. A fresh object goes 1, 2
  // on a ref, 1 on an unref, and is deleted at 0.
  uint32_t unref() {
    uint32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  Graphics& g_;
  const char* kind_;
  // Starts at one, which is the creator's reference, so a method can store the result of new in
  // its out pointer without another AddRef.
  std::atomic<uint32_t> refs_{1};
};

// Gives a class the three IUnknown methods, built on its own query and on Counted. A class with
// two interface bases has both sets of methods overridden by this one set.
#define KOM_UNKNOWN                                                                        \
  HRESULT QueryInterface(REFIID iid, void** out) override { return query(iid, out); }     \
  uint32_t AddRef() override { return ref(); }                                             \
  uint32_t Release() override { return unref(); }

// Callers cast to the wanted interface first, because T decides which base address lands in the
// untyped pointer. The reference added here belongs to whoever receives the pointer.
template <typename T>
HRESULT answer(T* object, void** out) {
  object->AddRef();
  *out = object;
  return S_OK;
}

HRESULT noInterface(void** out) {
  if (out) *out = nullptr;
  return E_NOINTERFACE;
}

// Virgl format numbers of the 3D driver for the DXGI formats textures are made in.
uint32_t virglFormat(DXGI_FORMAT f) {
  switch (f) {
    case DXGI_FORMAT_B8G8R8A8_UNORM: return 1;
    case DXGI_FORMAT_R8G8B8A8_UNORM: return 67;
    // Zero also means unsupported: texture and swapchain creation both refuse a format that maps
    // to it.
    default: return 0;
  }
}

// Carries the index it was enumerated with, which d3d11CreateDevice passes on to the device so
// that it opens the same adapter.
class Adapter final : public IDXGIAdapter1, public Counted {
 public:
  Adapter(Graphics& g, UINT index) : Counted(g, "adapter"), index(index) {}
  KOM_UNKNOWN
  HRESULT query(REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (iid == IID_IDXGIAdapter1 || iid == IID_IUnknown) return answer(static_cast<IDXGIAdapter1*>(this), out);
    return noInterface(out);
  }
  const UINT index;
};

// Texture only needs the name here; its constructor and destructor use members of Device and so
// are defined after it.
class Device;

// Serves both for textures made by CreateTexture2D and for a swapchain's back buffer. Only the
// shared ones get kernel handles.
class Texture final : public ID3D11Texture2D, public IDXGIResource, public Counted {
 public:
  Texture(Graphics& g, Device* device, const D3D11_TEXTURE2D_DESC& desc, bool backBuffer);
  ~Texture() override;
  KOM_UNKNOWN
  HRESULT query(REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (iid == IID_ID3D11Texture2D || iid == IID_IUnknown) return answer(static_cast<ID3D11Texture2D*>(this), out);
    if (iid == IID_IDXGIResource) {
      // The comma expression clears the out pointer through noInterface and then yields hr, so the
      // caller sees the injected error and not E_NOINTERFACE.
      if (HRESULT hr = g_.enter("QueryInterface(IDXGIResource)"); FAILED(hr)) return noInterface(out), hr;
      // IDXGIResource is the second base, so its address differs from the texture's first
      // interface and the cast is what makes the stored pointer right.
      return answer(static_cast<IDXGIResource*>(this), out);
    }
    return noInterface(out);
  }
  HRESULT GetSharedHandle(HANDLE* handle) override {
    if (!handle) return E_INVALIDARG;
    // Asked before the share check, so an injected failure wins even for a texture that is not
    // shared.
    if (HRESULT hr = g_.enter("IDXGIResource::GetSharedHandle"); FAILED(hr)) return hr;
    // Only a legacy shared resource has a global share handle.
    if (!globalShare) return DXGI_ERROR_INVALID_CALL;
    *handle = g_.nullSharedHandle ? nullptr : reinterpret_cast<HANDLE>(uintptr_t{globalShare});
    return S_OK;
  }

  Device* device;
  D3D11_TEXTURE2D_DESC desc;
  // CopyResource puts this in its record, so a test can tell a copy to the screen from other
  // copies.
  bool backBuffer;
  // Both stay 0 unless the texture was created with the shared flag; 0 tells the destructor that
  // there is nothing to destroy.
  D3DKMT_HANDLE allocation = 0, globalShare = 0;
};

class Device final : public ID3D11Device, public Counted {
 public:
  Device(Graphics& g, UINT adapterIndex) : Counted(g, "device"), adapterIndex(adapterIndex) {}
  // Undoes open in reverse order. Each handle is tested because open may have stopped after the
  // adapter, leaving the device handle at 0.
  ~Device() override {
    if (kmtDevice) {
      D3DKMT_DESTROYDEVICE d{kmtDevice};
      g_.gdi().destroyDevice(&d);
    }
    if (kmtAdapter) {
      D3DKMT_CLOSEADAPTER c{kmtAdapter};
      g_.gdi().closeAdapter(&c);
    }
  }
  KOM_UNKNOWN
  HRESULT query(REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (iid == IID_ID3D11Device || iid == IID_IUnknown) return answer(static_cast<ID3D11Device*>(this), out);
    return noInterface(out);
  }
  // The device's own D3DKMT device on the guest adapter.
  HRESULT open() {
    // A failure here or below leaves the cleanup to the destructor, so the caller only has to
    // release the object.
    if (!NT_SUCCESS(g_.gdi().openAdapter(adapterIndex, &kmtAdapter))) return E_FAIL;
    D3DKMT_CREATEDEVICE c{};
    c.hAdapter = kmtAdapter;
    if (!NT_SUCCESS(g_.gdi().createDevice(&c))) return E_FAIL;
    kmtDevice = c.hDevice;
    return S_OK;
  }
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void*, ID3D11Texture2D** out) override {
    if (!desc || !out) return E_INVALIDARG;
    *out = nullptr;
    // The out pointer is already null at this point, so a failing call cannot leave a stale one
    // with the caller. Calls with a null argument return earlier and are not logged.
    if (HRESULT hr = g_.enter("ID3D11Device::CreateTexture2D"); FAILED(hr)) return hr;
    // Accepts one mip level, one layer and one sample, in a format that virglFormat knows.
    if (!desc->Width || !desc->Height || desc->MipLevels != 1 || desc->ArraySize != 1 || desc->SampleDesc.Count != 1 ||
        !virglFormat(desc->Format))
      return E_INVALIDARG;
    {
      // The scope ends before the texture is built, since its constructor takes the same lock. The
      // request is noted before the kernel allocation, so it shows up in textures() even if that
      // allocation fails.
      std::lock_guard guard(g_.lock);
      g_.textures_.push_back(*desc);
    }
    auto* t = new Texture(g_, this, *desc, false);
    // A texture without the shared flag exists only as this object and has no kernel allocation.
    if (desc->MiscFlags & D3D11_RESOURCE_MISC_SHARED) {
      // The 3D driver's record of a 2D texture: target, format, bind, size, depth, layers.
      std::vector<uint8_t> record(72, 0);
      // A texture that is both render target and shader resource gets 0x2 | 0x8 = 0xa.
      const uint32_t bind = (desc->BindFlags & D3D11_BIND_RENDER_TARGET ? 0x2u : 0) |
                            (desc->BindFlags & D3D11_BIND_SHADER_RESOURCE ? 0x8u : 0);
      // Seven 32-bit fields fill the first 28 of the 72 bytes and the rest stays zero. A 64x32
      // B8G8R8A8 render target gives 2, 1, 0x2, 64, 32, 1, 1.
      const uint32_t fields[] = {2, virglFormat(desc->Format), bind, desc->Width, desc->Height, 1, 1};
      std::memcpy(record.data(), fields, sizeof fields);
      if (!NT_SUCCESS(g_.gdi().createSharedAllocation(kmtDevice, record, &t->allocation, &t->globalShare))) {
        // This is the only reference, so the texture is deleted and its hold on the device is
        // given back.
        t->Release();
        return E_OUTOFMEMORY;
      }
    }
    *out = t;
    return S_OK;
  }

  const UINT adapterIndex;
  D3DKMT_HANDLE kmtAdapter = 0, kmtDevice = 0;
};

Texture::Texture(Graphics& g, Device* d, const D3D11_TEXTURE2D_DESC& desc, bool backBuffer)
    : Counted(g, "texture"), device(d), desc(desc), backBuffer(backBuffer) {
  // Keeps the device, and with it the D3DKMT device handle, alive until the texture has destroyed
  // its allocation.
  device->AddRef();
}

Texture::~Texture() {
  if (allocation) {
    D3DKMT_DESTROYALLOCATION a{device->kmtDevice, 0, &allocation, 1};
    g_.gdi().destroyAllocation(&a);
  }
  // Must come last: if this is the final reference it destroys the D3DKMT device that the call
  // above names.
  device->Release();
}

class Context final : public ID3D11DeviceContext, public Counted {
 public:
  Context(Graphics& g, Device* d) : Counted(g, "context"), device(d) { device->AddRef(); }
  ~Context() override { device->Release(); }
  KOM_UNKNOWN
  HRESULT query(REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (iid == IID_IUnknown) return answer(static_cast<ID3D11DeviceContext*>(this), out);
    return noInterface(out);
  }
  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override {
    // The method returns nothing, so an injected failure cannot be reported; the call is logged
    // and the copy goes on.
    g_.enter("ID3D11DeviceContext::CopyResource");
    // The cast also gives null for a null argument, so null and foreign resources leave through
    // the same early return.
    auto* dst = dynamic_cast<Texture*>(destination);
    auto* src = dynamic_cast<Texture*>(source);
    // The platform ignores copies between unlike resources; so does this.
    if (!dst || !src || dst == src || dst->desc.Width != src->desc.Width || dst->desc.Height != src->desc.Height ||
        dst->desc.Format != src->desc.Format)
      return;
    std::lock_guard guard(g_.lock);
    // No pixels move. The record is the source's share handle, 0 if it has none, and whether the
    // copy went to a back buffer.
    g_.copies_.emplace_back(src->globalShare, dst->backBuffer);
  }
  Device* device;
};

class SwapChain final : public IDXGISwapChain3, public Counted {
 public:
  SwapChain(Graphics& g, Device* d, const DXGI_SWAP_CHAIN_DESC1& desc) : Counted(g, "swapchain"), device(d), desc(desc) {
    device->AddRef();
    // The back buffer takes its size and format from the swapchain. It is built directly and not
    // through CreateTexture2D, so it appears neither in calls() nor in textures().
    D3D11_TEXTURE2D_DESC t{};
    t.Width = desc.Width;
    t.Height = desc.Height;
    t.MipLevels = t.ArraySize = 1;
    t.Format = desc.Format;
    t.SampleDesc = {1, 0};
    t.BindFlags = D3D11_BIND_RENDER_TARGET;
    back = new Texture(g, d, t, true);
  }
  ~SwapChain() override {
    // Drops only the swapchain's own reference. A caller that still holds the back buffer keeps it
    // alive, and the buffer in turn keeps the device.
    back->Release();
    device->Release();
  }
  KOM_UNKNOWN
  HRESULT query(REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (iid == IID_IDXGISwapChain3) {
      if (HRESULT hr = g_.enter("QueryInterface(IDXGISwapChain3)"); FAILED(hr)) return noInterface(out), hr;
      return answer(static_cast<IDXGISwapChain3*>(this), out);
    }
    // This path does not go through enter, so only the step up to IDXGISwapChain3 is logged and
    // can be made to fail.
    if (iid == IID_IDXGISwapChain1 || iid == IID_IUnknown) return answer(static_cast<IDXGISwapChain3*>(this), out);
    return noInterface(out);
  }
  HRESULT GetBuffer(UINT buffer, REFIID riid, void** surface) override {
    if (!surface) return E_INVALIDARG;
    *surface = nullptr;
    if (HRESULT hr = g_.enter("IDXGISwapChain::GetBuffer"); FAILED(hr)) return hr;
    // A flip-discard swapchain gives out its current back buffer only.
    if (buffer != 0) return DXGI_ERROR_INVALID_CALL;
    // The query adds a reference for the caller, who must release the buffer. It also decides
    // which interfaces are possible, and asking for IDXGIResource passes through enter a second
    // time under its own name.
    return back->QueryInterface(riid, surface);
  }
  HRESULT Present1(UINT interval, UINT flags, const DXGI_PRESENT_PARAMETERS* params) override {
    if (HRESULT hr = g_.enter("IDXGISwapChain::Present1"); FAILED(hr)) return hr;
    // Intervals 0 to 4 are accepted, and the parameters are required. Refused presents are not
    // recorded.
    if (interval > 4 || !params) return DXGI_ERROR_INVALID_CALL;
    // Tearing needs a swapchain made for it and no synchronisation.
    if ((flags & DXGI_PRESENT_ALLOW_TEARING) && (!(desc.Flags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING) || interval != 0))
      return DXGI_ERROR_INVALID_CALL;
    std::lock_guard guard(g_.lock);
    g_.presents_.push_back({interval, flags});
    return S_OK;
  }
  Device* device;
  DXGI_SWAP_CHAIN_DESC1 desc;
  Texture* back;
};

class Factory final : public IDXGIFactory5, public Counted {
 public:
  explicit Factory(Graphics& g) : Counted(g, "factory") {}
  KOM_UNKNOWN
  HRESULT query(REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (iid == IID_IDXGIFactory4 || iid == IID_IUnknown) return answer(static_cast<IDXGIFactory5*>(this), out);
    // With factory5 off this falls through to E_NOINTERFACE, while IDXGIFactory4 is still answered
    // by the same object.
    if (iid == IID_IDXGIFactory5 && g_.factory5) return answer(static_cast<IDXGIFactory5*>(this), out);
    return noInterface(out);
  }
  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (HRESULT hr = g_.enter("IDXGIFactory::EnumAdapters1"); FAILED(hr)) return hr;
    // This is how a caller's enumeration ends: with one adapter, index 0 succeeds and index 1
    // gives DXGI_ERROR_NOT_FOUND.
    if (index >= g_.adapters) return DXGI_ERROR_NOT_FOUND;
    *out = new Adapter(g_, index);
    return S_OK;
  }
  HRESULT CheckFeatureSupport(UINT feature, void* data, UINT size) override {
    if (HRESULT hr = g_.enter("IDXGIFactory5::CheckFeatureSupport"); FAILED(hr)) return hr;
    // The size must match BOOL exactly, because the answer is written through the untyped pointer.
    if (feature != DXGI_FEATURE_PRESENT_ALLOW_TEARING || !data || size != sizeof(BOOL)) return E_INVALIDARG;
    *static_cast<BOOL*>(data) = g_.tearing ? 1 : 0;
    return S_OK;
  }
  HRESULT CreateSwapChainForComposition(IUnknown* device, const DXGI_SWAP_CHAIN_DESC1* desc, IDXGIOutput*,
                                        IDXGISwapChain1** out) override {
    if (!out || !desc) return DXGI_ERROR_INVALID_CALL;
    *out = nullptr;
    if (HRESULT hr = g_.enter("IDXGIFactory::CreateSwapChainForComposition"); FAILED(hr)) return hr;
    // Recognises a device of this harness behind the IUnknown pointer; null or any other object
    // gives null and is refused.
    auto* d = dynamic_cast<Device*>(device);
    if (!d) return DXGI_ERROR_INVALID_CALL;
    const bool flip = desc->SwapEffect == 3 || desc->SwapEffect == DXGI_SWAP_EFFECT_FLIP_DISCARD;
    // Refused descriptions are not recorded. The tearing flag passes only while the factory also
    // reports tearing support, so callers have to ask before they set it.
    if (!desc->Width || !desc->Height || desc->BufferCount < 2 || desc->BufferCount > 16 || !flip ||
        desc->SampleDesc.Count != 1 || desc->Scaling != DXGI_SCALING_STRETCH || !virglFormat(desc->Format) ||
        desc->AlphaMode > DXGI_ALPHA_MODE_IGNORE || desc->Stereo ||
        ((desc->Flags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING) && !g_.tearing))
      return DXGI_ERROR_INVALID_CALL;
    {
      // Released before the swapchain is built, because the swapchain and its back buffer each
      // take this lock when they are counted.
      std::lock_guard guard(g_.lock);
      g_.swapchains_.push_back(*desc);
    }
    *out = new SwapChain(g_, d, *desc);
    return S_OK;
  }
};

// One DirectComposition call: it notes a call that overlaps it, and gives other threads room to
// run inside it so that unserialised callers do overlap.
class CompositionCall {
 public:
  CompositionCall(Graphics& g, const char* name) : g_(g) {
    // fetch_add returns the count before this call, so anything but 0 means another call is
    // inside. If A enters and then B, A sees 0, B sees 1, and one overlap is counted.
    if (g_.compositionCallsRunning.fetch_add(1) != 0) ++g_.overlaps_;
    result = g_.enter(name);
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
  }
  // Runs on every return path of the method, so the object has to be a named local that lives
  // until the method ends.
  ~CompositionCall() { --g_.compositionCallsRunning; }
  // A constructor cannot return the injected failure, so the methods check this right after
  // creating the object.
  HRESULT result;

 private:
  Graphics& g_;
};

class DCompDevice;
class Visual;

class Target final : public IDCompositionTarget, public Counted {
 public:
  Target(Graphics& g, DCompDevice* d, HWND w);
  ~Target() override;
  KOM_UNKNOWN
  HRESULT query(REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (iid == IID_IUnknown) return answer(static_cast<IDCompositionTarget*>(this), out);
    return noInterface(out);
  }
  HRESULT SetRoot(IDCompositionVisual* visual) override;
  DCompDevice* device;
  HWND window;
  // The root as last set, with a reference held on it. It reaches the window only when the device
  // commits.
  Visual* root = nullptr;
};

class Visual final : public IDCompositionVisual, public Counted {
 public:
  Visual(Graphics& g, DCompDevice* d);
  ~Visual() override;
  KOM_UNKNOWN
  HRESULT query(REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (iid == IID_IUnknown) return answer(static_cast<IDCompositionVisual*>(this), out);
    return noInterface(out);
  }
  HRESULT SetContent(IUnknown* content) override {
    CompositionCall call(g_, "IDCompositionVisual::SetContent");
    if (FAILED(call.result)) return call.result;
    // Content is a composition swapchain or nothing.
    if (content && !dynamic_cast<SwapChain*>(content)) return E_INVALIDARG;
    // The new content is referenced before the old one is released, so setting the same swapchain
    // again cannot delete it in between. Nothing changes on the window until Commit.
    if (content) content->AddRef();
    if (this->content) this->content->Release();
    this->content = content;
    return S_OK;
  }
  DCompDevice* device;
  IUnknown* content = nullptr;
};

class DCompDevice final : public IDCompositionDevice, public Counted {
 public:
  explicit DCompDevice(Graphics& g) : Counted(g, "dcomp-device") {}
  KOM_UNKNOWN
  HRESULT query(REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (iid == IID_IDCompositionDevice || iid == IID_IUnknown) return answer(static_cast<IDCompositionDevice*>(this), out);
    return noInterface(out);
  }
  HRESULT Commit() override {
    CompositionCall call(g_, "IDCompositionDevice::Commit");
    if (FAILED(call.result)) return call.result;
    std::lock_guard guard(g_.lock);
    for (Target* t : targets) {
      // The entry already exists, because a target adds itself to both windows_ and targets under
      // this lock.
      auto& shown = g_.windows_[t->window];
      IUnknown* now = t->root ? t->root->content : nullptr;
      // The window keeps its own reference, apart from the visual's. After SetContent(nullptr) the
      // old content therefore stays shown until the next Commit.
      if (now) now->AddRef();
      if (shown.content) shown.content->Release();
      shown.content = now;
    }
    return S_OK;
  }
  HRESULT CreateTargetForHwnd(HWND window, BOOL topmost, IDCompositionTarget** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    CompositionCall call(g_, "IDCompositionDevice::CreateTargetForHwnd");
    if (FAILED(call.result)) return call.result;
    if (!window || topmost) return E_INVALIDARG;
    {
      // Scoped so that the lock is free again when the Target constructor takes it.
      std::lock_guard guard(g_.lock);
      if (g_.windows_.count(window)) return kWindowAlreadyComposed;
    }
    *out = new Target(g_, this, window);
    return S_OK;
  }
  HRESULT CreateVisual(IDCompositionVisual** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    CompositionCall call(g_, "IDCompositionDevice::CreateVisual");
    if (FAILED(call.result)) return call.result;
    *out = new Visual(g_, this);
    return S_OK;
  }
  // Plain pointers without references: a target holds its device, so a reference back would be a
  // cycle that keeps both alive. A target removes itself in its destructor.
  std::set<Target*> targets;  // guarded by the Graphics lock
};

Target::Target(Graphics& g, DCompDevice* d, HWND w) : Counted(g, "target"), device(d), window(w) {
  device->AddRef();
  std::lock_guard guard(g.lock);
  // The window counts as composed from here on, but shows nothing until the first Commit. Counting
  // the object happened in the base constructor, before this guard was taken.
  g.windows_[w] = Graphics::Shown{this, nullptr};
  device->targets.insert(this);
}

Target::~Target() {
  IUnknown* shown = nullptr;
  {
    std::lock_guard guard(g_.lock);
    device->targets.erase(this);
    auto it = g_.windows_.find(window);
    // The entry is removed only if it still names this target.
    if (it != g_.windows_.end() && it->second.target == this) {
      shown = it->second.content;
      g_.windows_.erase(it);
    }
  }
  // Released after the lock is gone, since a last release calls objectDestroyed, which takes the
  // same non-recursive mutex.
  if (shown) shown->Release();
  if (root) static_cast<IDCompositionVisual*>(root)->Release();
  // Must be last, as the code above still uses the device's target set.
  device->Release();
}

HRESULT Target::SetRoot(IDCompositionVisual* visual) {
  CompositionCall call(g_, "IDCompositionTarget::SetRoot");
    if (FAILED(call.result)) return call.result;
  // A visual of another kind gives null and is refused below; a null argument is allowed and
  // clears the root.
  auto* v = visual ? dynamic_cast<Visual*>(visual) : nullptr;
  // A root comes from the target's own device.
  if (visual && (!v || v->device != device)) return E_INVALIDARG;
  // Referenced before the old root is released, so setting the same root twice keeps it alive.
  if (v) v->AddRef();
  if (root) static_cast<IDCompositionVisual*>(root)->Release();
  root = v;
  return S_OK;
}

Visual::Visual(Graphics& g, DCompDevice* d) : Counted(g, "visual"), device(d) { device->AddRef(); }

Visual::~Visual() {
  if (content) content->Release();
  device->Release();
}

HRESULT createDxgiFactory2(UINT flags, REFIID iid, void** out) {
  Graphics* g = Graphics::current();
  if (!g || !out) return E_INVALIDARG;
  *out = nullptr;
  if (HRESULT hr = g->enter("CreateDXGIFactory2"); FAILED(hr)) return hr;
  if (flags & ~DXGI_CREATE_FACTORY_DEBUG) return DXGI_ERROR_INVALID_CALL;
  {
    std::lock_guard guard(g->lock);
    g->factoryFlags_.push_back(flags);
  }
  auto* f = new Factory(*g);
  // On success the query raises the count to 2 and the release below leaves the caller's 1. For an
  // unsupported interface it adds nothing, and the release deletes the factory.
  HRESULT hr = f->QueryInterface(iid, out);
  f->Release();
  return hr;
}

HRESULT d3d11CreateDevice(IDXGIAdapter1* adapter, D3D_DRIVER_TYPE type, HMODULE software, UINT flags,
                          const D3D_FEATURE_LEVEL* levels, UINT count, UINT sdk, ID3D11Device** device,
                          D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context) {
  Graphics* g = Graphics::current();
  if (!g) return E_FAIL;
  // Cleared before the first failure that can follow, so a caller finds null and not an old
  // pointer. Both outputs are optional.
  if (device) *device = nullptr;
  if (context) *context = nullptr;
  if (HRESULT hr = g->enter("D3D11CreateDevice"); FAILED(hr)) return hr;
  auto* a = dynamic_cast<Adapter*>(adapter);
  // With an adapter the driver type must be unknown, and the software module comes only with
  // the software type.
  if (!a || type != D3D_DRIVER_TYPE_UNKNOWN || software || sdk != D3D11_SDK_VERSION || (levels && !count) ||
      (!levels && count))
    return E_INVALIDARG;
  {
    std::lock_guard guard(g->lock);
    // Without a level list the count is 0 here, so the range is empty and an empty vector is
    // recorded. The record is made even if opening the device then fails.
    g->devices_.push_back({type, flags, std::vector<D3D_FEATURE_LEVEL>(levels, levels + count), sdk});
  }
  auto* d = new Device(*g, a->index);
  if (FAILED(d->open())) {
    d->Release();
    return E_FAIL;
  }
  // Grants the first level of the list without looking at the others, or 11_0 when there is no
  // list.
  if (level) *level = count ? levels[0] : D3D_FEATURE_LEVEL_11_0;
  if (context) *context = new Context(*g, d);
  // The creator's reference goes to the caller if the device was asked for. Otherwise it is
  // dropped, and the device lives on only through the context, if there is one.
  if (device)
    *device = d;
  else
    d->Release();
  return S_OK;
}

HRESULT dcompositionCreateDevice(IUnknown*, REFIID iid, void** out) {
  Graphics* g = Graphics::current();
  if (!g || !out) return E_INVALIDARG;
  *out = nullptr;
  if (HRESULT hr = g->enter("DCompositionCreateDevice"); FAILED(hr)) return hr;
  // Reports success with a null pointer, so a caller has to check the pointer as well as the
  // result.
  if (g->dcompReturnsNull) return S_OK;
  auto* d = new DCompDevice(*g);
  HRESULT hr = d->QueryInterface(iid, out);
  d->Release();
  return hr;
}

}  // namespace

Graphics::Graphics(Gdi32& gdi, Win32& win32) : gdi_(gdi), win32_(win32) {
  g_currentGraphics = this;
  // The casts erase the signatures, so whoever looks up an export must cast it back to the exact
  // type of the function.
  win32_.addModule("DXGI.DLL", {{"CreateDXGIFactory2", reinterpret_cast<FARPROC>(&createDxgiFactory2)}});
  win32_.addModule("d3d11.dll", {{"D3D11CreateDevice", reinterpret_cast<FARPROC>(&d3d11CreateDevice)}});
  win32_.addModule("DComp.DLL", {{"DCompositionCreateDevice", reinterpret_cast<FARPROC>(&dcompositionCreateDevice)}});
}

Graphics::~Graphics() {
  // Cleared only if it still points here, so destroying an older instance does not detach a newer
  // one.
  if (g_currentGraphics == this) g_currentGraphics = nullptr;
}

Graphics* Graphics::current() { return g_currentGraphics; }

void Graphics::failNext(const std::string& call, HRESULT hr, int count) {
  std::lock_guard guard(lock);
  // Replaces what was set for that name before, including calls not yet used up.
  failures_[call] = {hr, count};
}

HRESULT Graphics::enter(const std::string& call) {
  std::lock_guard guard(lock);
  // Logged before the failure is decided, so failed calls appear in the log too. Names must match
  // those given to failNext exactly.
  calls_.push_back(call);
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second.second <= 0) return S_OK;
  // With a count of 2 the first two calls fail, taking it to 1 and 0, and the third returns S_OK.
  --it->second.second;
  return it->second.first;
}

std::vector<std::string> Graphics::calls() const {
  std::lock_guard guard(lock);
  return calls_;
}

void Graphics::clearCalls() {
  std::lock_guard guard(lock);
  calls_.clear();
}

std::vector<UINT> Graphics::factoryFlags() const {
  std::lock_guard guard(lock);
  return factoryFlags_;
}

std::vector<Graphics::DeviceRecord> Graphics::devices() const {
  std::lock_guard guard(lock);
  return devices_;
}

std::vector<DXGI_SWAP_CHAIN_DESC1> Graphics::swapchains() const {
  std::lock_guard guard(lock);
  return swapchains_;
}

std::vector<D3D11_TEXTURE2D_DESC> Graphics::textures() const {
  std::lock_guard guard(lock);
  return textures_;
}

std::vector<Graphics::PresentRecord> Graphics::presents() const {
  std::lock_guard guard(lock);
  return presents_;
}

std::vector<std::pair<D3DKMT_HANDLE, bool>> Graphics::copies() const {
  std::lock_guard guard(lock);
  return copies_;
}

// The returned pointer is borrowed: no reference is added, so it is good only while the content
// stays committed or is held elsewhere.
IUnknown* Graphics::shownContent(HWND window) const {
  std::lock_guard guard(lock);
  auto it = windows_.find(window);
  return it == windows_.end() ? nullptr : it->second.content;
}

bool Graphics::hasTarget(HWND window) const {
  std::lock_guard guard(lock);
  return windows_.count(window) != 0;
}

void Graphics::objectCreated(const std::string& kind) {
  std::lock_guard guard(lock);
  ++live_[kind];
}

void Graphics::objectDestroyed(const std::string& kind) {
  std::lock_guard guard(lock);
  // Kinds that reach zero are removed, so liveByKind() returns an empty map once everything has
  // been released.
  if (--live_[kind] == 0) live_.erase(kind);
}

int Graphics::liveObjects() const {
  std::lock_guard guard(lock);
  int n = 0;
  for (auto& [k, c] : live_) n += c;
  return n;
}

std::map<std::string, int> Graphics::liveByKind() const {
  std::lock_guard guard(lock);
  return live_;
}

}  // namespace guestharness
