#include "vmm/virtio/VirtioFSPCI.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/Log.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/machine/GuestAccess.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace davoz {

namespace {

// Rings are checked entry by entry; a chain is cut at the queue size and ends, keeping what
// came before, at a next index past the table or an entry outside RAM; INDIRECT is not offered
// and not looked at. A head past the table makes a request with no bytes and no buffers.
constexpr VirtQueue::Options kFSQueueOptions{.anySize = true,
                                           .cutLongChains = true,
                                           .endAtBadLink = true,
                                           .ignoreIndirect = true,
                                           .stopAtUnreadableEntry = false};

void standardError(const std::string& text) {
  base::logInfo(base::LogTag::virtioFS, text);
}

}  // namespace

std::shared_ptr<VirtioFSPCI> VirtioFSPCI::make(const VirtioFSSettings& settings, bool trace) {
  if (!settings.enabled || settings.shares.empty()) return nullptr;
  auto fs = std::make_shared<ShareFS>(settings.shares, serverMaxIO, standardError);
  if (fs->shares().empty()) return nullptr;
  if (settings.trace) fs->trace = standardError;
  auto worker = std::make_shared<base::SerialQueue>("kelto.virtio-fs", base::QoS::userInitiated);
  return create("Mac", std::move(fs), std::move(worker), trace);
}

std::shared_ptr<VirtioFSPCI> VirtioFSPCI::create(std::string tag, std::shared_ptr<ShareFS> fs,
                                                 std::shared_ptr<base::SerialQueue> worker, bool trace) {
  auto device =
      std::shared_ptr<VirtioFSPCI>(new VirtioFSPCI(std::move(tag), std::move(fs), std::move(worker), trace));
  std::lock_guard guard(device->lock_);
  device->resetDevice();
  return device;
}

VirtioFSPCI::VirtioFSPCI(std::string tag, std::shared_ptr<ShareFS> fs,
                         std::shared_ptr<base::SerialQueue> worker, bool trace)
    : tag_(std::move(tag)), fs_(std::move(fs)), worker_(std::move(worker)), traceOn_(trace) {
  if (tag_.empty() || tag_.size() > tagLength || !isValidUTF8(std::span(
          reinterpret_cast<const uint8_t*>(tag_.data()), tag_.size()))) {
    base::logError(base::LogTag::none, "virtio-fs: invalid tag");
    std::abort();
  }
}

VirtioDeviceShape VirtioFSPCI::virtioShape() const {
  return {.lock = &lock_, .deviceType = deviceType, .numQueues = numQueues, .maxQueueSize = maxQueue,
          .queueSizes = std::vector<uint32_t>(numQueues, maxQueue), .configSize = static_cast<int>(configLength)};
}

VirtioFSPCI::~VirtioFSPCI() = default;

std::vector<uint8_t> VirtioFSPCI::configBytes() {
  std::vector<uint8_t> image(configLength, 0);
  std::memcpy(image.data(), tag_.data(), tag_.size());
  image[36] = 1;  // num_request_queues
  return image;
}

void VirtioFSPCI::drainWorker() { worker_->sync([] {}); }

VirtioFSPCI::Request VirtioFSPCI::takeLocked(int qi, DescriptorChain&& chain) {
  Request r;
  r.qi = qi;
  r.head = chain.head();
  // The readable parts are gathered first and copied into one buffer sized for all of them: a
  // 1 MiB write arrives in 256 page-sized descriptors, and growing the buffer page by page
  // copied it again at every doubling.
  struct Part {
    const uint8_t* from;
    uint64_t n;
  };
  std::vector<Part> parts;
  uint64_t readable = 0;
  for (const VirtDescriptor& d : chain.descriptors()) {
    if (d.writable) {
      r.out.push_back({d.address, static_cast<int64_t>(d.length)});
    } else if (readable < maxRequestBytes) {
      const uint64_t n = std::min<uint64_t>(d.length, maxRequestBytes - readable);
      // A buffer outside RAM adds nothing; the ones after it still count.
      if (auto p = guestBytes(*memory(), d.address, n)) {
        parts.push_back({*p, n});
        readable += n;
      }
    }
  }
  if (!spareBytes_.empty()) {
    r.bytes = std::move(spareBytes_.back());
    spareBytes_.pop_back();
    r.bytes.clear();
  }
  r.bytes.reserve(readable);
  for (const auto& part : parts) r.bytes.insert(r.bytes.end(), part.from, part.from + part.n);
  return r;
}

void VirtioFSPCI::notifyQueue(int qi) {
  if (qi < 0 || qi >= numQueues) return;
  pumpLocked(qi);
}

void VirtioFSPCI::pumpLocked(int qi) {
  if (!driverActive()) return;
  VirtQueueState& q = *queueState(qi);
  if (!q.ready || q.num == 0) return;
  uint32_t& inFlight = inFlight_[static_cast<size_t>(qi)];
  if (inFlight >= q.num) return;  // the rest is taken as these complete
  auto queue = VirtQueue::open(*memory(), q, kFSQueueOptions);
  if (!queue) return;
  auto offered = queue->available();
  if (!offered) return;
  std::vector<Request> requests;
  while (inFlight + requests.size() < q.num && requests.size() < *offered) {
    auto chain = queue->pop();
    if (!chain) break;
    requests.push_back(takeLocked(qi, std::move(*chain)));
  }
  if (requests.empty()) return;
  inFlight += static_cast<uint32_t>(requests.size());
  std::weak_ptr<VirtioFSPCI> weak = weak_from_this();
  // The reply buffer is only touched on the worker, which runs one batch at a time.
  worker_->async([requests = std::move(requests), fs = fs_, buffer = replyBuffer_, weak,
                  gen = generation_]() mutable {
    for (auto& r : requests) {
      auto reply = fs->handle(r.bytes, *buffer);
      if (auto device = weak.lock()) device->complete(r, reply, gen);
    }
  });
}

void VirtioFSPCI::complete(Request& r, const std::optional<std::span<const uint8_t>>& reply,
                           uint64_t generation) {
  std::lock_guard guard(lock_);
  --inFlight_[static_cast<size_t>(r.qi)];
  // The request's buffer serves a later one: a fresh megabyte for every write costs page faults.
  if (spareBytes_.size() < maxSpareBuffers && r.bytes.capacity() > 0) spareBytes_.push_back(std::move(r.bytes));
  if (generation != generation_ || !driverActive()) {
    // A slot freed by a stale request may let the current rings go on.
    pumpLocked(r.qi);
    return;
  }
  completeLocked(r, reply);
  pumpLocked(r.qi);
}

void VirtioFSPCI::completeLocked(const Request& r,
                                 const std::optional<std::span<const uint8_t>>& reply) {
  uint64_t written = 0;
  if (reply) {
    uint64_t room = 0;
    for (const auto& s : r.out) room += static_cast<uint64_t>(s.len);
    if (traceOn_ && room < reply->size()) {
      base::logInfo(base::LogTag::fs, "yanıt tampona sığmadı (" + std::to_string(reply->size()) + " bayt)");
    }
    for (const auto& s : r.out) {
      if (written == reply->size()) break;
      const uint64_t n = std::min<uint64_t>(reply->size() - written, static_cast<uint64_t>(s.len));
      auto p = guestBytes(*memory(), s.addr, n);
      if (!p) continue;  // skipped without consuming reply bytes
      std::memcpy(*p, reply->data() + written, n);
      written += n;
    }
  }
  auto queue = VirtQueue::open(*memory(), *queueState(r.qi), kFSQueueOptions);
  if (!queue) return;
  // Each request is published and signalled on its own.
  queue->pushHead(r.head, static_cast<uint32_t>(written));
  if (queue->publish()) interrupt()->signalQueue(r.qi);
}

void VirtioFSPCI::resetDevice() {
  ++generation_;
  worker_->async([fs = fs_] {
    fs->closeAll();
    fs->rebuildNodes();
  });
}

void VirtioFSPCI::onWorker(const std::function<void()>& body) const {
  std::exception_ptr failure;
  worker_->sync([&] {
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

std::optional<std::string> VirtioFSPCI::snapshotBlocker() const {
  std::optional<std::string> blocker;
  onWorker([&] { blocker = fs_->snapshotBlocker(); });
  return blocker;
}

void VirtioFSPCI::snapshotQuiesce() { worker_->sync([] {}); }

void VirtioFSPCI::snapshotSave(StateWriter& w) {
  StateWriter serverState;
  onWorker([&] { fs_->snapshotSave(serverState); });
  w.bytes(serverState.data);
}

namespace {
void expectConsumed(StateReader& r) {
  if (!r.atEnd()) {
    throw SuspendError::corrupt(r.context() + ": " + std::to_string(r.remaining()) + " fazla bayt");
  }
}
}  // namespace

void VirtioFSPCI::snapshotRestore(StateReader& r, uint32_t) {
  StateReader serverState = r.nested();
  onWorker([&] { fs_->snapshotRestore(serverState); });
  expectConsumed(serverState);
}

}  // namespace davoz
