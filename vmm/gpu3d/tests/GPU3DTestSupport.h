/*
 * Builds guest requests byte by byte and runs them through a real layer, so a test can check both
 * the answer and the calls that reached the renderer. A builder fills in a Req, the test may add a
 * fence or ring or overwrite a field, and LayerRig hands the bytes to the layer. The layer then
 * calls CallLogRenderer, which writes the call down before passing most of them on to a loopback
 * renderer. Window does the same for the mapping callbacks, but a test has to install it on the
 * layer itself. The rig and the window are captured by address in callbacks, so they must stay in
 * place while the layer can call them.
 */
#pragma once
// Request builders for the 3D layer's tests, a recording window mapper and a captured log.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vmm/gpu3d/VirtioGPU3DLayer.h"
#include "vmm/gpu3d/GPU3DRenderer.h"

namespace davoz::gpu3dtest {

namespace P = VirtioGPU3DProto;

// A control request: the 24-byte header, then fields at fixed offsets.
class Req {
 public:
  // The buffer starts zeroed, so a field that no builder writes reads as 0.
  explicit Req(uint32_t type, size_t length = 24) : bytes_(length, 0) { put32(0, type); }
  // Cuts or zero-pads the request without touching its count and size fields, which makes it
  // possible to send one that is shorter than it claims.
  Req& length(size_t n) {
    bytes_.resize(n, 0);
    return *this;
  }
  // The flag is added to those already set, so fence and ring can be called in either order. The
  // id is 64 bits wide, at offset 8.
  Req& fence(uint64_t id) {
    put32(4, get32(4) | P::flagFence);
    put64(8, id);
    return *this;
  }
  // The index is a single byte at offset 20. This sets the ring flag but not the fence flag, so a
  // ring fence needs both calls. The checked access throws if the request was cut below 21 bytes.
  Req& ring(uint8_t index) {
    put32(4, get32(4) | P::flagInfoRingIdx);
    bytes_.at(20) = index;
    return *this;
  }
  Req& ctx(uint32_t id) { return put32(16, id); }
  // Writes the low byte first whatever the host's byte order, so 0x105 becomes 05 01 00 00. A
  // write past the end makes the request longer, which the entry loops below rely on.
  Req& put32(size_t at, uint32_t v) {
    if (bytes_.size() < at + 4) bytes_.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) bytes_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  // The low half goes first: 0x100000002 puts 2 at the offset and 1 four bytes later.
  Req& put64(size_t at, uint64_t v) {
    put32(at, static_cast<uint32_t>(v));
    return put32(at + 4, static_cast<uint32_t>(v >> 32));
  }
  // Adds at the current end, so the fixed part must already have its full length or the data lands
  // on top of later fields.
  Req& append(const std::vector<uint8_t>& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  uint32_t get32(size_t at) const { return P::u32(bytes_, at); }
  // Lets a Req be passed straight to run or intercept. The reference points into this object, so
  // with a temporary it is good only until the end of the full expression.
  operator const std::vector<uint8_t>&() const { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The name follows the 32 fixed bytes without padding or a terminator. The default "test" puts 4
// at offset 24 and makes the request 36 bytes long.
inline Req ctxCreate(uint32_t ctx, uint32_t contextInit = 0, const std::string& name = "test") {
  Req r(P::ctxCreate, 32);
  r.ctx(ctx).put32(24, static_cast<uint32_t>(name.size())).put32(28, contextInit);
  return r.append({name.begin(), name.end()});
}
inline Req ctxDestroy(uint32_t ctx) { return Req(P::ctxDestroy).ctx(ctx); }
inline Req ctxAttach(uint32_t ctx, uint32_t res) {
  return Req(P::ctxAttachResource, 32).ctx(ctx).put32(24, res);
}
inline Req ctxDetach(uint32_t ctx, uint32_t res) {
  return Req(P::ctxDetachResource, 32).ctx(ctx).put32(24, res);
}
// The fields a caller can't choose get fixed small values. Offsets 40 to 52 hold width, height,
// depth and array size, followed by the last level and, at 64, the flags.
inline Req create3D(uint32_t res, uint32_t width = 64, uint32_t height = 64, uint32_t depth = 1,
                    uint32_t arraySize = 1, uint32_t lastLevel = 0, uint32_t flags = 0) {
  Req r(P::resourceCreate3D, 72);
  r.put32(24, res).put32(28, 2).put32(32, 1).put32(36, 2).put32(40, width).put32(44, height);
  return r.put32(48, depth).put32(52, arraySize).put32(56, lastLevel).put32(60, 0).put32(64, flags);
}
// Both directions share this layout, so the type argument picks between them. The six box values
// run from 1 to 6 and all differ, so a test that compares them would notice two swapped fields.
inline Req transfer3D(uint32_t type, uint32_t res, uint32_t ctx = 0) {
  Req r(type, 72);
  r.ctx(ctx).put32(24, 1).put32(28, 2).put32(32, 3).put32(36, 4).put32(40, 5).put32(44, 6);
  return r.put64(48, 0x1000).put32(56, res).put32(60, 1).put32(64, 256).put32(68, 4096);
}
// The size at offset 24 is taken from the commands. A test that wants them to disagree overwrites
// it afterwards with put32.
inline Req submit(uint32_t ctx, const std::vector<uint8_t>& commands) {
  Req r(P::submit3D, 32);
  r.ctx(ctx).put32(24, static_cast<uint32_t>(commands.size()));
  return r.append(commands);
}
inline Req unref(uint32_t res) { return Req(P::resourceUnref, 32).put32(24, res); }
// Each entry takes 16 bytes: a 64-bit address, a 32-bit length and 4 bytes of padding. The
// optional count replaces the real number in the header, so the request can promise more or fewer
// entries than it has.
inline Req attachBacking(uint32_t res, const std::vector<std::pair<uint64_t, uint32_t>>& entries,
                         std::optional<uint32_t> count = std::nullopt) {
  Req r(P::attachBacking, 32);
  r.put32(24, res).put32(28, count ? *count : static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    r.put64(32 + 16 * i, entries[i].first).put32(40 + 16 * i, entries[i].second);
  }
  // The last put32 ends 4 bytes short of a whole entry. With one entry the buffer is 44 bytes long
  // at this point, and this pads it to 48.
  return r.length(32 + 16 * entries.size());
}
inline Req detachBacking(uint32_t res) { return Req(P::detachBacking, 32).put32(24, res); }
// Uses the same 16-byte entries as attachBacking, but after 56 fixed bytes. The 64-bit field at
// offset 40 stays 0 and the size follows at 48.
inline Req createBlob(uint32_t res, uint32_t ctx, uint32_t mem, uint32_t flags, uint64_t size,
                      const std::vector<std::pair<uint64_t, uint32_t>>& entries = {},
                      std::optional<uint32_t> count = std::nullopt) {
  Req r(P::resourceCreateBlob, 56);
  r.ctx(ctx).put32(24, res).put32(28, mem).put32(32, flags);
  r.put32(36, count ? *count : static_cast<uint32_t>(entries.size())).put64(40, 0).put64(48, size);
  for (size_t i = 0; i < entries.size(); ++i) {
    r.put64(56 + 16 * i, entries[i].first).put32(64 + 16 * i, entries[i].second);
  }
  return r.length(56 + 16 * entries.size());
}
inline Req mapBlob(uint32_t res, uint64_t offset) {
  return Req(P::resourceMapBlob, 40).put32(24, res).put64(32, offset);
}
inline Req unmapBlob(uint32_t res) { return Req(P::resourceUnmapBlob, 32).put32(24, res); }
inline Req capsetInfo(uint32_t index) { return Req(P::getCapsetInfo, 32).put32(24, index); }
inline Req capset(uint32_t id, uint32_t version) {
  return Req(P::getCapset, 32).put32(24, id).put32(28, version);
}
// Describes a 64 by 32 rectangle at the origin, since the x and y fields keep their zeros.
inline Req setScanout(uint32_t res, uint32_t scanout = 0) {
  return Req(P::setScanout, 48).put32(32, 64).put32(36, 32).put32(40, scanout).put32(44, res);
}
// The resource id is at offset 40 here, where setScanout has the scanout number.
inline Req flush(uint32_t res) {
  return Req(P::resourceFlush, 48).put32(32, 64).put32(36, 32).put32(40, res);
}
// Width and height are written twice, once for the rectangle shown and once for the image itself.
// A test can make the two disagree by overwriting one pair. Just the first plane gets a stride.
inline Req scanoutBlob(uint32_t res, uint32_t width, uint32_t height, uint32_t format,
                       uint32_t stride, uint32_t scanout = 0) {
  Req r(P::setScanoutBlob, 96);
  r.put32(32, width).put32(36, height).put32(40, scanout).put32(44, res);
  return r.put32(48, width).put32(52, height).put32(56, format).put32(64, stride);
}

// Every mapper and unmapper call, answered as told.
struct Window {
  // An unmap is recorded with map false and a null host pointer, because the unmapper is given
  // only the guest address and the size.
  struct Call {
    bool map = true;
    uint8_t* host = nullptr;
    uint64_t gpa = 0;
    int64_t size = 0;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  // Set to false to make the mapper refuse. The refused call is recorded all the same.
  bool succeed = true;
  // Both callbacks keep a pointer to this window, so it has to live as long as the layer may map
  // or unmap.
  void install(VirtioGPU3D& layer) {
    layer.mapper = [this](uint8_t* host, uint64_t gpa, int64_t size) {
      calls.push_back({true, host, gpa, size});
      return succeed;
    };
    layer.unmapper = [this](uint64_t gpa, int64_t size) {
      calls.push_back({false, nullptr, gpa, size});
    };
  }
};

// A loopback renderer that also writes every call into `calls` ("detach 7 1", ...).
class CallLogRenderer final : public GPU3DRenderer {
 public:
  explicit CallLogRenderer(std::vector<GPU3DCapset> capsets, int64_t page = 4096)
      : inner(std::move(capsets), page) {}
  LoopbackGPU3DRenderer inner;
  std::vector<std::string> calls;
  std::optional<uint32_t> failCode;  // every throwing operation fails with it when set

  const std::vector<GPU3DCapset>& capsets() const override { return inner.capsets(); }
  void createContext(uint32_t id, uint32_t capset, const std::string& name) override {
    log("createContext", id, capset);
    inner.createContext(id, capset, name);
  }
  void destroyContext(uint32_t id) override {
    log("destroyContext", id);
    inner.destroyContext(id);
  }
  // Attach and detach are only written down and not passed on, so the log is the one place where a
  // test can see them.
  void attach(uint32_t res, uint32_t ctx) override { log("attach", res, ctx); }
  void detach(uint32_t res, uint32_t ctx) override { log("detach", res, ctx); }
  // The log call comes first and may throw. A call that is made to fail therefore appears in the
  // log but never reaches the loopback renderer.
  void createResource3D(uint32_t id, const GPU3DResource3DArgs& a) override {
    log("createResource3D", id);
    inner.createResource3D(id, a);
  }
  std::shared_ptr<GPU3DHostBlob> createBlob(const GPU3DBlobArgs& a, const GuestRanges& g) override {
    log("createBlob", a.resourceID);
    return inner.createBlob(a, g);
  }
  void unref(uint32_t res) override {
    calls.push_back("unref " + std::to_string(res));
    inner.unref(res);
  }
  void attachBacking(uint32_t res, const GuestRanges& g) override {
    calls.push_back("attachBacking " + std::to_string(res));
    inner.attachBacking(res, g);
  }
  void detachBacking(uint32_t res) override {
    calls.push_back("detachBacking " + std::to_string(res));
    inner.detachBacking(res);
  }
  void transfer(bool toHost, uint32_t res, uint32_t ctx, const GPU3DTransfer& t) override {
    log("transfer", res, ctx);
    inner.transfer(toHost, res, ctx, t);
  }
  void submit(uint32_t ctx, std::span<const uint8_t> bytes) override {
    log("submit", ctx);
    inner.submit(ctx, bytes);
  }
  void createFence(uint32_t ctx, std::optional<uint8_t> ring, uint64_t id) override {
    // A missing ring is written as "-" to keep it apart from ring 0, as in "createFence 1 - 10".
    // The line is written before the inner call because that call may retire the fence at once.
    calls.push_back("createFence " + std::to_string(ctx) + " " +
                    (ring ? std::to_string(*ring) : std::string("-")) + " " + std::to_string(id));
    inner.createFence(ctx, ring, id);
  }
  // The sink lives in the inner renderer, so fences it retires and reports a test sends by hand
  // arrive at the same place.
  FenceSink fenceRetired() const override { return inner.fenceRetired(); }
  void setFenceRetired(FenceSink sink) override { inner.setFenceRetired(std::move(sink)); }

 private:
  // Joins the name and the numbers with spaces, so log("attach", 7, 1) writes "attach 7 1".
  template <class... T>
  void log(const char* what, T... values) {
    std::string line = what;
    ((line += " " + std::to_string(values)), ...);
    calls.push_back(line);
    // Failures are chosen by name. An operation missing from this list ignores failCode, so a new
    // one that should be able to fail has to be added here with the exact text it logs.
    static const std::vector<std::string> throwing = {"createContext", "createResource3D",
                                                      "createBlob", "transfer", "submit"};
    for (const auto& t : throwing) {
      if (failCode && t == what) throw GPU3DFailure(*failCode);
    }
  }
};

// A layer over a call-logging loopback renderer, a 256 MiB window and 4 KiB pages.
struct LayerRig {
  std::shared_ptr<CallLogRenderer> renderer;
  std::shared_ptr<VirtioGPU3DLayer> layer;
  std::vector<std::string> lines;
  // Resource ids that the 2D device is to claim as its own. The layer asks about them through the
  // callback in answer.
  std::set<uint32_t> ids2D;

  explicit LayerRig(std::vector<GPU3DCapset> capsets = {GPU3DCapset{1, 2, {9, 9}},
                                                        GPU3DCapset{4, 0, {1, 2, 3}}},
                    int64_t page = 4096, uint64_t window = 256ull << 20) {
    renderer = std::make_shared<CallLogRenderer>(std::move(capsets), page);
    GPU3DConfig config{window, "loopback", std::nullopt, window > (256ull << 20)};
    layer = VirtioGPU3DLayer::create(config, renderer, page);
    // The log is attached after create, so lines written during creation are not captured.
    layer->log = base::Logger::toLines([this](const std::string& line) { lines.push_back(line); });
  }
  VirtioGPU3D::Answer answer(const std::vector<uint8_t>& req, uint64_t features = 0x9) {
    auto a = layer->intercept(req, features, [this](uint32_t id) { return ids2D.count(id) != 0; });
    // Type 0 stands for a request the layer did not take, which lets a test compare one number
    // instead of unpacking an optional.
    return a ? *a : VirtioGPU3D::Answer{0, {}};
  }
  // The response type, or 0 when the request was left to the 2D device.
  uint32_t run(const std::vector<uint8_t>& req, uint64_t features = 0x9) {
    return answer(req, features).type;
  }
};

inline constexpr uint64_t allFeatures = P::featureVirgl | P::featureResourceBlob;

}  // namespace davoz::gpu3dtest
