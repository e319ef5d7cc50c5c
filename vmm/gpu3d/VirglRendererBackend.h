#pragma once
// The renderer that runs the guest's Venus command streams in virglrenderer, through a table of
// entry points resolved at run time. Classic virgl resources and transfers are refused.
//
// Threading: every library call after construction is made under callLock, including those of
// the poll thread. mappedLock guards the mapping generations and is never held across a library
// call; fenceLock guards the global fence queue, the sink and the warnings. callLock may be held
// when fenceLock is taken (a callback inside a library call), never the reverse.
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vmm/gpu3d/GPU3DRenderer.h"
#include "vmm/gpu3d/PollThread.h"
#include "vmm/gpu3d/VirglBinding.h"

namespace davoz {

class VirglRendererBackend final : public GPU3DRenderer,
                                   public std::enable_shared_from_this<VirglRendererBackend> {
 public:
  using GuestMemoryTranslator = std::function<std::optional<uint8_t*>(uint64_t gpa, int64_t length)>;
  using Log = std::function<void(const std::string&)>;
  // The process environment as the render-server set-up sees it.
  struct EnvironmentAccess {
    std::function<std::optional<std::string>(const std::string&)> get;
    std::function<void(const std::string&, const std::string&)> set;
  };

  // Lines a guest can trigger on every request stop after this many, so a guest cannot flood the log.
  static constexpr int maxEveryTimeLines = 500;
  static constexpr uint32_t maxCapsetBytes = 0x100000;

  static std::variant<std::shared_ptr<VirglRendererBackend>, VirglBackendError> create(
      VirglSymbols symbols, int32_t flags, std::vector<uint32_t> capsetIDs, int64_t hostPageSize,
      std::optional<std::string> libraryPath, GuestMemoryTranslator guestMemory,
      std::optional<std::chrono::nanoseconds> pollInterval, Log log);
  ~VirglRendererBackend() override;

  // The render server's variables for a library inside a packaged Contents/Frameworks folder.
  static std::map<std::string, std::string> packagedEnvironment(
      const std::string& libraryPath, const std::function<bool(const std::string&)>& fileExists);
  static void prepareRenderServerEnvironment(
      const std::string& libraryPath, int32_t flags, const EnvironmentAccess& env,
      const std::function<bool(const std::string&)>& fileExists, const Log& log);

  const std::vector<GPU3DCapset>& capsets() const override { return capsets_; }
  int32_t flags() const { return flags_; }
  int64_t hostPageSize() const { return hostPageSize_; }
  const std::optional<std::string>& libraryPath() const { return libraryPath_; }
  // How the back end came up and what it holds, as tests read it.
  bool usesCtx0Fences() const { return useCtx0Fences_; }
  bool hasPollTimer() const { return poller_ != nullptr; }
  std::set<uint32_t> contexts() const;
  size_t mappedCount() const;
  size_t queuedGlobalFences() const;

  void createContext(uint32_t id, uint32_t capsetID, const std::string& name) override;
  void destroyContext(uint32_t id) override;
  void attach(uint32_t resource, uint32_t context) override;
  void detach(uint32_t resource, uint32_t context) override;
  void createResource3D(uint32_t id, const GPU3DResource3DArgs& args) override;
  std::shared_ptr<GPU3DHostBlob> createBlob(const GPU3DBlobArgs& args,
                                            const GuestRanges& guestBacking) override;
  void unref(uint32_t resource) override;
  void attachBacking(uint32_t, const GuestRanges&) override {}
  void detachBacking(uint32_t) override {}
  void transfer(bool toHost, uint32_t resource, uint32_t context,
                const GPU3DTransfer& t) override;
  void submit(uint32_t context, std::span<const uint8_t> commands) override;
  void createFence(uint32_t context, std::optional<uint8_t> ring, uint64_t fenceID) override;
  FenceSink fenceRetired() const override;
  void setFenceRetired(FenceSink sink) override;

  // Polls the library once (the poll thread calls it every period).
  void poll();

  // The library's callbacks; the cookie is the back end's address.
  static void writeFence(void* cookie, uint32_t fence);
  static void writeContextFence(void* cookie, uint32_t context, uint32_t ring, uint64_t fence);

 private:
  struct GlobalFence {
    uint64_t id = 0;
    uint32_t ctx = 0;
    bool done = false;
  };

  VirglRendererBackend(VirglSymbols symbols, int32_t flags, int64_t hostPageSize,
                       std::optional<std::string> libraryPath, GuestMemoryTranslator guestMemory,
                       Log log);
  void warnOnce(const std::string& key, const std::string& message);
  void logEveryTime(const std::string& message);
  void unmapIfCurrent(uint32_t resource, uint64_t generation, bool force);
  void destroyResource(uint32_t resource);
  void retireLeadingGlobalsLocked();
  void reportContextFence(uint32_t context, uint8_t ring, uint64_t fence);

  std::vector<GPU3DCapset> capsets_;
  int32_t flags_;
  int64_t hostPageSize_;
  std::optional<std::string> libraryPath_;
  VirglSymbols sym_;
  GuestMemoryTranslator guestMemory_;
  Log log_;
  mutable std::mutex callLock_;
  mutable std::mutex fenceLock_;
  FenceSink retiredSink_;
  alignas(8) std::array<uint8_t, VirglABI::callbacksSize> callbacks_{};
  bool initialized_ = false;
  std::unique_ptr<PollThread> poller_;
  std::set<uint32_t> contexts_;
  std::map<uint32_t, uint32_t> blobContext_;
  std::map<uint32_t, std::vector<iovec>> guestIovecs_;
  std::map<uint32_t, uint64_t> mapped_;
  uint64_t mapGeneration_ = 0;
  mutable std::mutex mappedLock_;
  std::deque<GlobalFence> globalFences_;
  bool useCtx0Fences_ = false;
  std::set<std::string> warned_;
  int everyTimeLines_ = 0;
};

}  // namespace davoz
