#pragma once
// What the 3D command layer asks of a renderer. The layer serialises every operation; only the
// fence sink may be called from another thread (the renderer's), and a report may arrive before
// createFence returns. Failures are GPU3DFailure values carrying the response type for the guest.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmm/gpu3d/GPU3DProtocol.h"

namespace davoz {

class GPU3DRenderer {
 public:
  // (context id, ring or none for a global fence, fence id).
  using FenceSink = std::function<void(uint32_t, std::optional<uint8_t>, uint64_t)>;

  virtual ~GPU3DRenderer() = default;

  // In the order they are offered to the guest (the capset index).
  virtual const std::vector<GPU3DCapset>& capsets() const = 0;
  virtual void createContext(uint32_t id, uint32_t capsetID, const std::string& name) = 0;
  virtual void destroyContext(uint32_t id) = 0;
  virtual void attach(uint32_t resource, uint32_t context) = 0;
  virtual void detach(uint32_t resource, uint32_t context) = 0;
  virtual void createResource3D(uint32_t id, const GPU3DResource3DArgs& args) = 0;
  // The blob's host memory when it has some the guest may map; the caller owns it.
  virtual std::shared_ptr<GPU3DHostBlob> createBlob(const GPU3DBlobArgs& args,
                                                    const GuestRanges& guestBacking) = 0;
  virtual void unref(uint32_t resource) = 0;
  virtual void attachBacking(uint32_t resource, const GuestRanges& ranges) = 0;
  virtual void detachBacking(uint32_t resource) = 0;
  virtual void transfer(bool toHost, uint32_t resource, uint32_t context,
                        const GPU3DTransfer& t) = 0;
  virtual void submit(uint32_t context, std::span<const uint8_t> commands) = 0;
  // Global fences are reported once each, in creation order; a report of a ring fence vouches
  // for every earlier fence of that ring.
  virtual void createFence(uint32_t context, std::optional<uint8_t> ring, uint64_t fenceID) = 0;
  virtual FenceSink fenceRetired() const = 0;
  virtual void setFenceRetired(FenceSink sink) = 0;
};

// Executes nothing: records every request, gives host blobs anonymous memory and retires fences
// at once (or when told to). Not thread-safe; its caller serialises it.
//
// It is also what the runner falls back to, so the guest decides how many submissions and
// transfers arrive: only the newest of them are kept (at most keptRecords of each, and
// submissions' bytes up to keptSubmissionBytes, the newest always whole), and the counts tell
// how many there were in all.
class LoopbackGPU3DRenderer final : public GPU3DRenderer {
 public:
  struct Context {
    uint32_t capset = 0;
    std::string name;
    bool operator==(const Context&) const = default;
  };
  struct Submission {
    uint32_t context = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const Submission&) const = default;
  };
  struct Transfer {
    bool toHost = false;
    uint32_t resource = 0;
    GPU3DTransfer t;
    bool operator==(const Transfer&) const = default;
  };
  struct Fence {
    uint32_t context = 0;
    std::optional<uint8_t> ring;
    uint64_t id = 0;
    bool operator==(const Fence&) const = default;
  };

  static constexpr size_t keptRecords = 64;
  static constexpr size_t keptSubmissionBytes = size_t{4} << 20;

  LoopbackGPU3DRenderer(std::vector<GPU3DCapset> capsets, int64_t pageSize)
      : capsets_(std::move(capsets)), pageSize_(pageSize) {}

  const std::vector<GPU3DCapset>& capsets() const override { return capsets_; }
  void setCapsets(std::vector<GPU3DCapset> capsets) { capsets_ = std::move(capsets); }

  void createContext(uint32_t id, uint32_t capsetID, const std::string& name) override;
  void destroyContext(uint32_t id) override { contexts.erase(id); }
  void attach(uint32_t, uint32_t) override {}
  void detach(uint32_t, uint32_t) override {}
  void createResource3D(uint32_t id, const GPU3DResource3DArgs& args) override;
  std::shared_ptr<GPU3DHostBlob> createBlob(const GPU3DBlobArgs& args,
                                            const GuestRanges& guestBacking) override;
  void unref(uint32_t resource) override;
  void attachBacking(uint32_t resource, const GuestRanges& ranges) override;
  void detachBacking(uint32_t resource) override { backings.erase(resource); }
  void transfer(bool toHost, uint32_t resource, uint32_t context,
                const GPU3DTransfer& t) override;
  void submit(uint32_t context, std::span<const uint8_t> commands) override;
  void createFence(uint32_t context, std::optional<uint8_t> ring, uint64_t fenceID) override;
  FenceSink fenceRetired() const override { return sink_; }
  void setFenceRetired(FenceSink sink) override { sink_ = std::move(sink); }

  // Reports every queued fence, in creation order.
  void retireAll();

  bool retireImmediately = true;
  std::map<uint32_t, Context> contexts;
  std::deque<Submission> submissions;  // the newest, oldest first
  std::deque<Transfer> transfers;      // the newest, oldest first
  uint64_t submitCount = 0;            // every submission, kept or not
  uint64_t transferCount = 0;          // every transfer, kept or not
  std::map<uint32_t, GPU3DResource3DArgs> resources3D;
  std::map<uint32_t, GPU3DBlobArgs> blobs;
  std::map<uint32_t, GuestRanges> backings;
  std::vector<Fence> fences;  // queued, not yet reported

 private:
  std::vector<GPU3DCapset> capsets_;
  int64_t pageSize_;
  FenceSink sink_;
};

}  // namespace davoz
