/*
 * Moves Ethernet frames between a caller and either a TAP device or an installed in-process
 * network; the choice is made at start and kept for the life of the handle. In TAP mode a watcher
 * thread polls the device and posts an event to the caller's queue, and the caller then pulls the
 * frames with vmnet_read. The in-process network has no watcher: deliver() stores frames and posts
 * the event itself. Interface and network each have their own mutex, and the two are never held
 * together.
 */
#include "platform/vmnet/Vmnet.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Semaphore.h"
#include "base/Thread.h"
#include "platform/vmnet/VmnetTestControl.h"

std::optional<uint64_t> vmnet_dictionary::uint64(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end() || !std::holds_alternative<uint64_t>(it->second)) return std::nullopt;
  return std::get<uint64_t>(it->second);
}

std::optional<std::string> vmnet_dictionary::string(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
  return std::get<std::string>(it->second);
}

namespace vmnettest {
struct NetworkAccess;
}

struct vmnet_interface {
  std::mutex mutex;
  bool stopped = false;
  // Queue and callback are set and cleared together under the mutex; both empty means that nobody
  // is registered.
  vmnet_queue eventQueue;
  vmnet_event_callback callback;

  // In-process mode.
  std::shared_ptr<vmnettest::InProcessNetwork> network;

  // TAP mode.
  int tapFD = -1;
  // An eventfd that gets the watcher out of poll() at once. Both descriptors are set before the
  // watcher starts and reset only after it is joined, so watch() reads them without the mutex.
  int wakeFD = -1;
  std::atomic<bool> ending{false};
  std::thread watcher;

  ~vmnet_interface() { closeLink(); }

  // Ends the watcher and releases the device; idempotent. Never called on the watcher itself:
  // the watcher holds no reference to the interface.
  void closeLink() {
    // The flag is set before the wake-up is written, so a watcher that wakes finds it set and
    // leaves its loop.
    ending = true;
    if (wakeFD >= 0) {
      uint64_t one = 1;
      (void)!write(wakeFD, &one, sizeof one);
    }
    // Joining comes before closing, or the watcher could poll a descriptor number that has since
    // been reused. On a second call nothing is joinable and both descriptors are -1, so nothing
    // happens.
    if (watcher.joinable()) watcher.join();
    if (tapFD >= 0) close(tapFD);
    if (wakeFD >= 0) close(wakeFD);
    tapFD = wakeFD = -1;
  }

  // Gives copies, so that callers can post the event without holding the mutex. A stopped
  // interface gives an empty pair, just like one without a callback.
  std::pair<vmnet_queue, vmnet_event_callback> registration() {
    std::lock_guard lock(mutex);
    if (stopped) return {};
    return {eventQueue, callback};
  }

  void watch();
};

namespace vmnettest {

namespace {
std::mutex installedMutex;
std::shared_ptr<InProcessNetwork> installed;
}  // namespace

// Affects later starts only: an interface already running keeps its own reference to the network
// it was started on.
void install(std::shared_ptr<InProcessNetwork> network) {
  std::lock_guard lock(installedMutex);
  installed = std::move(network);
}

void uninstall() { install(nullptr); }

// The stand-in's own access to a network's private state.
struct NetworkAccess {
  static std::shared_ptr<InProcessNetwork> current() {
    std::lock_guard lock(installedMutex);
    return installed;
  }

  static InProcessNetwork::Answer start(InProcessNetwork& n, const vmnet_dictionary& description,
                                        const interface_ref& iface) {
    std::lock_guard lock(n.mutex_);
    n.description_ = description;
    ++n.starts_;
    // The description and the count are recorded even for a refused start, but only an accepted
    // one becomes the receiver of events. The reference is weak, so the network does not keep the
    // interface alive.
    if (n.answer_.handle) n.current_ = iface;
    return n.answer_;
  }

  static void stopped(InProcessNetwork& n) {
    std::lock_guard lock(n.mutex_);
    ++n.stops_;
    n.current_.reset();
  }

  // Fills one descriptor per frame, spreading the frame over its buffers. A 100-byte frame with
  // buffers of 14 and 60 bytes puts 14 in the first and 60 in the second; vm_pkt_size becomes 74
  // and the last 26 bytes are dropped with the frame.
  static int read(InProcessNetwork& n, vmpktdesc* packets, int count) {
    std::lock_guard lock(n.mutex_);
    int got = 0;
    while (got < count && !n.pending_.empty()) {
      const auto& frame = n.pending_.front();
      vmpktdesc& p = packets[got];
      size_t done = 0;
      for (uint32_t i = 0; i < p.vm_pkt_iovcnt && done < frame.size(); ++i) {
        size_t take = std::min(p.vm_pkt_iov[i].iov_len, frame.size() - done);
        std::memcpy(p.vm_pkt_iov[i].iov_base, frame.data() + done, take);
        done += take;
      }
      p.vm_pkt_size = done;
      n.pending_.pop_front();
      ++got;
    }
    // Empty reads are recorded as 0, so tests can see how a reader drains: 3 frames read 2 at a
    // time give 2, then 1.
    n.readCounts_.push_back(got);
    return got;
  }

  static void write(InProcessNetwork& n, std::vector<uint8_t> frame) {
    {
      std::lock_guard lock(n.mutex_);
      n.written_.push_back(std::move(frame));
    }
    n.changed_.notify_all();
  }
};

void InProcessNetwork::setAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::optional<vmnet_dictionary> InProcessNetwork::lastDescription() const {
  std::lock_guard lock(mutex_);
  return description_;
}

int InProcessNetwork::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

int InProcessNetwork::stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

void InProcessNetwork::deliver(std::vector<std::vector<uint8_t>> frames) {
  std::shared_ptr<vmnet_interface> iface;
  size_t estimate = frames.size();
  {
    std::lock_guard lock(mutex_);
    // Frames are stored before the event is posted, so the reader finds them when it is called.
    // Without a started interface or a callback they stay here for a later read, with no event of
    // their own.
    for (auto& f : frames) pending_.push_back(std::move(f));
    iface = current_.lock();
  }
  if (!iface) return;
  auto [queue, callback] = iface->registration();
  if (!queue || !callback) return;
  // The estimate counts this batch only, not frames left over from earlier ones.
  queue->async([callback = callback, estimate] {
    vmnet_dictionary info;
    info.setUInt64(vmnet_estimated_packets_available_key, estimate);
    callback(VMNET_INTERFACE_PACKETS_AVAILABLE, info);
  });
}

std::vector<int> InProcessNetwork::readCounts() const {
  std::lock_guard lock(mutex_);
  return readCounts_;
}

std::vector<std::vector<uint8_t>> InProcessNetwork::written(size_t count, double seconds) const {
  std::unique_lock lock(mutex_);
  // Returns everything written so far, which can be more than count, or fewer when the time runs
  // out.
  changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return written_.size() >= count; });
  return written_;
}

void InProcessNetwork::settle() const {
  std::shared_ptr<vmnet_interface> iface;
  {
    std::lock_guard lock(mutex_);
    iface = current_.lock();
  }
  if (!iface) return;
  vmnet_queue queue;
  {
    std::lock_guard lock(iface->mutex);
    queue = iface->eventQueue;
  }
  // The empty job is queued behind events already posted, so when it has run their callbacks have
  // finished.
  if (queue) queue->sync([] {});
}

}  // namespace vmnettest

namespace {

size_t capacity(const vmpktdesc& p) {
  size_t total = 0;
  for (uint32_t i = 0; i < p.vm_pkt_iovcnt; ++i) total += p.vm_pkt_iov[i].iov_len;
  return total;
}

// The frame a descriptor holds: vm_pkt_size bytes gathered from its buffers.
std::vector<uint8_t> gather(const vmpktdesc& p) {
  // The size is limited to what the buffers hold, as the frame would otherwise end in zeros that
  // the caller never supplied. With a size of 60 and buffers of 14 and 1500 bytes, the loop takes
  // 14 and then 46.
  std::vector<uint8_t> frame(std::min(p.vm_pkt_size, capacity(p)));
  size_t done = 0;
  for (uint32_t i = 0; i < p.vm_pkt_iovcnt && done < frame.size(); ++i) {
    size_t take = std::min(p.vm_pkt_iov[i].iov_len, frame.size() - done);
    std::memcpy(frame.data() + done, p.vm_pkt_iov[i].iov_base, take);
    done += take;
  }
  return frame;
}

std::string randomMAC() {
  uint8_t b[6] = {};
  if (getrandom(b, sizeof b, 0) != sizeof b) {
    for (auto& x : b) x = static_cast<uint8_t>(std::rand());
  }
  // A first byte of 0x01 becomes 0x02, and 0xFF becomes 0xFE.
  b[0] = static_cast<uint8_t>((b[0] & 0xFE) | 0x02);  // locally administered, unicast
  // Six pairs of digits, five colons and the terminator make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

// Opens (or creates) the TAP device in the caller's network namespace and brings it up.
// Fills the MTU; returns the descriptor or -1.
int openTap(uint64_t* mtu) {
  const char* env = std::getenv("VMNET_TAP");
  std::string name = env && *env ? env : "vmnet%d";
  // IFNAMSIZ counts the terminator, so a name may have 15 characters at most. The zeroed ifreq
  // supplies the terminator after the copy.
  if (name.size() >= IFNAMSIZ) return -1;
  // Non-blocking, so that vmnet_read can take frames until the device is empty and then return.
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  // Without IFF_NO_PI the kernel would put a 4-byte header in front of each frame.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool up = false;
  if (sock >= 0) {
    ifreq req{};
    // Copied from ifr and not from name: the kernel has replaced a pattern such as "vmnet%d" with
    // the real name, for example "vmnet0".
    std::memcpy(req.ifr_name, ifr.ifr_name, IFNAMSIZ);
    if (ioctl(sock, SIOCGIFFLAGS, &req) == 0) {
      // The current flags are read first so that setting IFF_UP leaves the others as they were.
      req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
      up = ioctl(sock, SIOCSIFFLAGS, &req) == 0;
    }
    // A fresh request, because the flags and the MTU share a union in ifreq. A failed MTU query
    // falls back to 1500, while failing to bring the device up fails the whole open.
    ifreq m{};
    std::memcpy(m.ifr_name, ifr.ifr_name, IFNAMSIZ);
    *mtu = ioctl(sock, SIOCGIFMTU, &m) == 0 && m.ifr_mtu > 0 ? static_cast<uint64_t>(m.ifr_mtu) : 1500;
    close(sock);
  }
  if (!up) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// TAP mode: announces readable frames one event at a time, waiting for the event to be handled
// before looking again, so that a reader that drains the device sees one event per burst.
void vmnet_interface::watch() {
  while (!ending) {
    auto [queue, callback] = registration();
    if (!queue || !callback) {
      // With nobody registered the device is not polled, since a waiting frame would make poll()
      // return at once, over and over. The registration is looked at again after 100 ms at most.
      pollfd p{wakeFD, POLLIN, 0};
      poll(&p, 1, 100);
      continue;
    }
    pollfd p[2] = {{tapFD, POLLIN, 0}, {wakeFD, POLLIN, 0}};
    int n = poll(p, 2, 250);
    if (n < 0 && errno != EINTR) return;
    // The wake-up is never read back; it is written only after ending is set, so the loop
    // condition stops the thread.
    if (n <= 0 || (p[1].revents & POLLIN)) continue;
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLNVAL)) return;
      continue;
    }
    // Shared with the posted job, which may still run after the watcher has given up waiting.
    auto done = std::make_shared<base::Semaphore>();
    queue->async([callback = callback, done] {
      vmnet_dictionary info;
      info.setUInt64(vmnet_estimated_packets_available_key, 1);
      callback(VMNET_INTERFACE_PACKETS_AVAILABLE, info);
      done->signal();
    });
    // Waits in steps of 50 ms so that a stop is noticed even while the callback has not returned.
    // This lets a callback stop its own interface: closeLink() joins the watcher, which leaves
    // here without the signal.
    while (!ending && !done->waitFor(0.05)) {
    }
  }
}

interface_ref vmnet_start_interface(const vmnet_dictionary& description, vmnet_queue queue,
                                    vmnet_start_handler handler) {
  if (!queue || !handler) return nullptr;
  auto mode = description.uint64(vmnet_operation_mode_key);
  auto iface = std::make_shared<vmnet_interface>();

  if (auto network = vmnettest::NetworkAccess::current()) {
    auto answer = vmnettest::NetworkAccess::start(*network, description, iface);
    // A refused start gives no handle and drops the handler uncalled. The operation mode is not
    // checked for an in-process network.
    if (!answer.handle) return nullptr;
    iface->network = network;
    queue->async([handler, answer] { handler(answer.status, answer.params); });
    return iface;
  }

  if (mode != VMNET_HOST_MODE && mode != VMNET_SHARED_MODE) return nullptr;
  uint64_t mtu = 1500;
  iface->tapFD = openTap(&mtu);
  if (iface->tapFD < 0) return nullptr;
  iface->wakeFD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Dropping iface here closes the TAP descriptor through its destructor.
  if (iface->wakeFD < 0) return nullptr;
  // A shared reference in the thread would keep the interface alive, and its destructor, which
  // ends the thread, would never run. The raw pointer stays valid because the destructor joins the
  // watcher first.
  vmnet_interface* raw = iface.get();
  iface->watcher = base::startThread("vmnet-tap", base::QoS::defaultQoS, [raw] { raw->watch(); });

  vmnet_dictionary params;
  params.setUInt64(vmnet_mtu_key, mtu);
  params.setString(vmnet_mac_address_key, randomMAC());
  // Posted to the queue, so the handler may run before the caller has stored the returned handle.
  queue->async([handler, params] { handler(VMNET_SUCCESS, params); });
  return iface;
}

vmnet_return_t vmnet_interface_set_event_callback(const interface_ref& iface, interface_event_t events,
                                                  vmnet_queue queue, vmnet_event_callback callback) {
  if (!iface) return VMNET_FAILURE;
  std::lock_guard lock(iface->mutex);
  if (iface->stopped) return VMNET_FAILURE;
  // Checked before the events and the queue, so a registration can be removed whatever those hold.
  if (!callback) {
    iface->eventQueue.reset();
    iface->callback = nullptr;
    return VMNET_SUCCESS;
  }
  // A rejected call leaves the earlier registration in place.
  if (!(events & VMNET_INTERFACE_PACKETS_AVAILABLE) || !queue) return VMNET_FAILURE;
  iface->eventQueue = std::move(queue);
  iface->callback = std::move(callback);
  return VMNET_SUCCESS;
}

vmnet_return_t vmnet_read(const interface_ref& iface, vmpktdesc* packets, int* pktcnt) {
  if (!iface || !pktcnt || *pktcnt < 0 || (*pktcnt > 0 && !packets)) return VMNET_FAILURE;
  {
    std::lock_guard lock(iface->mutex);
    if (iface->stopped) {
      *pktcnt = 0;
      return VMNET_FAILURE;
    }
  }
  if (iface->network) {
    *pktcnt = vmnettest::NetworkAccess::read(*iface->network, packets, *pktcnt);
    return VMNET_SUCCESS;
  }
  int got = 0;
  while (got < *pktcnt) {
    vmpktdesc& p = packets[got];
    // One read takes one whole frame from the device, so each descriptor gets exactly one; an
    // interrupted read is retried with the same descriptor.
    ssize_t n = readv(iface->tapFD, p.vm_pkt_iov, static_cast<int>(p.vm_pkt_iovcnt));
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN means that the device is drained, which counts as success even with 0 frames.
      // Another error after some frames also ends as success, so that the frames already taken are
      // reported.
      if (errno == EAGAIN || got > 0) break;
      *pktcnt = 0;
      return VMNET_FAILURE;
    }
    p.vm_pkt_size = static_cast<size_t>(n);
    ++got;
  }
  *pktcnt = got;
  return VMNET_SUCCESS;
}

vmnet_return_t vmnet_write(const interface_ref& iface, vmpktdesc* packets, int* pktcnt) {
  if (!iface || !pktcnt || *pktcnt < 0 || (*pktcnt > 0 && !packets)) return VMNET_FAILURE;
  {
    std::lock_guard lock(iface->mutex);
    if (iface->stopped) {
      *pktcnt = 0;
      return VMNET_FAILURE;
    }
  }
  int sent = 0;
  for (; sent < *pktcnt; ++sent) {
    // Gathered into one block because each write to the device sends one frame.
    std::vector<uint8_t> frame = gather(packets[sent]);
    if (iface->network) {
      vmnettest::NetworkAccess::write(*iface->network, std::move(frame));
      continue;
    }
    ssize_t n;
    do {
      n = write(iface->tapFD, frame.data(), frame.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) break;
  }
  // Only a failure on the very first frame is reported as such. If the second of 3 fails, the call
  // succeeds with a count of 1 and the caller can see that 2 were not sent; a count of 0 on entry
  // succeeds too.
  bool failed = sent < *pktcnt && sent == 0;
  *pktcnt = sent;
  return failed ? VMNET_FAILURE : VMNET_SUCCESS;
}

vmnet_return_t vmnet_stop_interface(const interface_ref& iface, vmnet_queue queue, vmnet_stop_handler handler) {
  if (!iface) return VMNET_FAILURE;
  {
    std::lock_guard lock(iface->mutex);
    if (iface->stopped) return VMNET_FAILURE;
    // Set under the mutex, so of two concurrent stops only one goes on and the other gets a
    // failure. From here on reads, writes and new callbacks are refused.
    iface->stopped = true;
    iface->eventQueue.reset();
    iface->callback = nullptr;
  }
  if (iface->network) vmnettest::NetworkAccess::stopped(*iface->network);
  // Must run without the mutex: the watcher takes it in registration(), and joining it while
  // holding the lock would deadlock.
  iface->closeLink();
  // Posted only after the device is released, so the handler can rely on that. Without a queue or
  // a handler the stop still succeeds, silently.
  if (queue && handler) queue->async([handler] { handler(VMNET_SUCCESS); });
  return VMNET_SUCCESS;
}
