#include "vmm/virtio/VirtioFSPCI.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "vmm/machine/MonitorSettings.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/machine/GuestAccess.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace davoz {

namespace {

constexpr uint16_t kDescNext = 1, kDescWrite = 2;

void standardError(const std::string& text) {
  std::fprintf(stderr, "[virtio-fs] %s\n", text.c_str());
}

bool envIs(const std::map<std::string, std::string>& env, const char* key, const char* value) {
  auto it = env.find(key);
  return it != env.end() && it->second == value;
}

bool virtioTraceOn() { return MonitorSettings::current().traceVirtio; }

VirtQueueState freshQueue() {
  VirtQueueState q;
  q.num = VirtioFSPCI::maxQueue;
  return q;
}

}  // namespace

std::shared_ptr<VirtioFSPCI> VirtioFSPCI::fromEnvironment(
    const std::map<std::string, std::string>& env, GuestMemory& memory, bool msix) {
  if (envIs(env, "HV_VIRTIOFS", "0")) return nullptr;
  auto specs = ShareSpec::fromEnvironment(env, expandTilde("~"));
  if (specs.empty()) return nullptr;
  auto fs = std::make_shared<ShareFS>(specs, serverMaxIO, standardError);
  if (fs->shares().empty()) return nullptr;
  if (envIs(env, "HV_TRACE_FS", "1")) fs->trace = standardError;
  auto worker = std::make_shared<base::SerialQueue>("kelto.virtio-fs", base::QoS::userInitiated);
  return create(memory, msix, "Mac", std::move(fs), std::move(worker));
}

std::shared_ptr<VirtioFSPCI> VirtioFSPCI::create(GuestMemory& memory, bool msix, std::string tag,
                                                 std::shared_ptr<ShareFS> fs,
                                                 std::shared_ptr<base::SerialQueue> worker) {
  auto device = std::shared_ptr<VirtioFSPCI>(
      new VirtioFSPCI(memory, msix, std::move(tag), std::move(fs), std::move(worker)));
  device->transport_->setBackend(device);
  std::lock_guard guard(device->lock_);
  device->resetDevice();
  return device;
}

VirtioFSPCI::VirtioFSPCI(GuestMemory& memory, bool msix, std::string tag,
                         std::shared_ptr<ShareFS> fs, std::shared_ptr<base::SerialQueue> worker)
    : tag_(std::move(tag)), fs_(std::move(fs)), mem_(memory),
      queues_(numQueues, freshQueue()), worker_(std::move(worker)) {
  if (tag_.empty() || tag_.size() > tagLength || !isValidUTF8(std::span(
          reinterpret_cast<const uint8_t*>(tag_.data()), tag_.size()))) {
    std::fprintf(stderr, "virtio-fs: geçersiz etiket\n");
    std::abort();
  }
  VirtioPCITransport::Options o;
  o.deviceFeatures = deviceFeatures;
  o.numQueues = numQueues;
  o.maxQueueSize = maxQueue;
  o.configSize = static_cast<int>(configLength);
  o.msixVectors = msix ? 3 : 0;
  o.noMSIX = !msix;
  o.layout = VirtioPCILayout::compact;
  transport_ = std::make_unique<VirtioPCITransport>(lock_, o);
  if (virtioTraceOn()) {
    transport_->setTraceTag("fs");
    traceOn_ = true;
  }
}

VirtioFSPCI::~VirtioFSPCI() = default;

std::vector<uint8_t> VirtioFSPCI::configBytes() {
  std::vector<uint8_t> image(configLength, 0);
  std::memcpy(image.data(), tag_.data(), tag_.size());
  image[36] = 1;  // num_request_queues
  return image;
}

void VirtioFSPCI::drainWorker() { worker_->sync([] {}); }

std::optional<VirtioFSPCI::Request> VirtioFSPCI::takeLocked(int qi, VirtQueueState& q,
                                                            uint16_t availIdx) {
  if (availIdx == q.lastAvail) return std::nullopt;
  // Ring entries only after the index (virtio 1.2, 2.7.13.2).
  std::atomic_thread_fence(std::memory_order_acquire);
  const uint64_t slot = q.avail + 4 + 2 * static_cast<uint64_t>(q.lastAvail % q.num);
  // An unreadable entry is treated like a head outside the table.
  const uint64_t head = loadGuest(mem_, slot, 2).value_or(0xFFFF);
  ++q.lastAvail;
  Request r;
  r.qi = qi;
  r.head = static_cast<uint16_t>(head);
  if (head >= q.num) return r;  // answered by the server as an empty request
  // The readable parts are gathered first and copied into one buffer sized for all of them: a
  // 1 MiB write arrives in 256 page-sized descriptors, and growing the buffer page by page
  // copied it again at every doubling.
  struct Part {
    const uint8_t* from;
    uint64_t n;
  };
  std::vector<Part> parts;
  uint64_t readable = 0;
  uint64_t index = head;
  for (uint32_t taken = 0; taken < q.num; ++taken) {
    const uint64_t at = q.desc + 16 * index;
    auto d = at < q.desc ? std::nullopt : guestBytes(mem_, at, 16);
    if (!d) break;
    uint64_t address = 0;
    for (int i = 0; i < 8; ++i) address |= static_cast<uint64_t>((*d)[i]) << (8 * i);
    const uint32_t length = static_cast<uint32_t>((*d)[8] | (*d)[9] << 8 | (*d)[10] << 16 |
                                                  static_cast<uint32_t>((*d)[11]) << 24);
    const uint16_t flags = static_cast<uint16_t>((*d)[12] | (*d)[13] << 8);
    const uint16_t next = static_cast<uint16_t>((*d)[14] | (*d)[15] << 8);
    if (flags & kDescWrite) {
      r.out.push_back({address, static_cast<int64_t>(length)});
    } else if (readable < maxRequestBytes) {
      const uint64_t n = std::min<uint64_t>(length, maxRequestBytes - readable);
      if (auto p = guestBytes(mem_, address, n)) {
        parts.push_back({*p, n});
        readable += n;
      }
    }
    if (!(flags & kDescNext) || next >= q.num) break;
    index = next;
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
  if (!(transport_->status() & VirtioPCITransport::DRIVER_OK)) return;
  VirtQueueState& q = queues_[static_cast<size_t>(qi)];
  if (!q.ready || q.num == 0) return;
  uint32_t& inFlight = inFlight_[static_cast<size_t>(qi)];
  if (inFlight >= q.num) return;  // the rest is taken as these complete
  auto availIdx = loadGuestAcquire(mem_, q.avail + 2, 2);
  if (!availIdx) return;
  std::vector<Request> requests;
  while (inFlight + requests.size() < q.num) {
    auto r = takeLocked(qi, q, static_cast<uint16_t>(*availIdx));
    if (!r) break;
    requests.push_back(std::move(*r));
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
  if (generation != generation_ || !(transport_->status() & VirtioPCITransport::DRIVER_OK)) {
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
      std::fprintf(stderr, "[fs] yanıt tampona sığmadı (%zu bayt)\n", reply->size());
    }
    for (const auto& s : r.out) {
      if (written == reply->size()) break;
      const uint64_t n = std::min<uint64_t>(reply->size() - written, static_cast<uint64_t>(s.len));
      auto p = guestBytes(mem_, s.addr, n);
      if (!p) continue;  // skipped without consuming reply bytes
      std::memcpy(*p, reply->data() + written, n);
      written += n;
    }
  }
  VirtQueueState& q = queues_[static_cast<size_t>(r.qi)];
  if (q.num == 0) return;
  if (!q.usedIdx) q.usedIdx = static_cast<uint16_t>(loadGuest(mem_, q.used + 2, 2).value_or(0));
  const uint16_t usedIdx = (*q.usedIdx)++;
  const uint64_t element = q.used + 4 + 8 * static_cast<uint64_t>(usedIdx % q.num);
  storeGuest(mem_, element, 4, r.head);
  storeGuest(mem_, element + 4, 4, written);
  // Element before index (virtio 1.2, 2.7.14).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  storeGuestRelease(mem_, q.used + 2, 2, static_cast<uint16_t>(usedIdx + 1));
  transport_->signalQueue(r.qi);
}

void VirtioFSPCI::resetDevice() {
  std::fill(queues_.begin(), queues_.end(), freshQueue());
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
  StateWriter transportState;
  transport_->snapshotSave(transportState);
  StateWriter serverState;
  onWorker([&] { fs_->snapshotSave(serverState); });
  w.bytes(transportState.data);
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
  // Both blobs are cut out first, so a truncated payload changes nothing.
  StateReader transportState = r.nested();
  StateReader serverState = r.nested();
  transport_->snapshotRestore(transportState);
  expectConsumed(transportState);
  onWorker([&] { fs_->snapshotRestore(serverState); });
  expectConsumed(serverState);
}

void VirtioFSPCI::snapshotResumed() {
  bool level;
  {
    std::lock_guard guard(lock_);
    level = transport_->irqLevel();
  }
  if (level && onIRQChange()) onIRQChange()(true);
}

}  // namespace davoz
