#include "networking/NetdServer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "base/Thread.h"
#include "base/Worker.h"
#include "networking/UnixSocket.h"

namespace vmnetd {

namespace {

constexpr int kMaxRejecting = 8;
// Connections whose request is still awaited (each for at most the 5 s receive time-out).
constexpr int kMaxReading = 64;
// The whole time a refused peer's input is read before its connection is closed, however the
// peer paces its bytes.
constexpr auto kDrainDeadline = std::chrono::seconds(2);

void sendIgnoringFailure(int conn, const NetdReply& reply) {
  try {
    UnixSocket::send(conn, reply.encodedLine());
  } catch (const NetdError&) {
  }
}

// Reads and discards the peer's input until end of file, a read error, `stopAtNewline` and a line
// feed, or the deadline, whichever comes first. A descriptor the peer passes is dropped by the
// kernel, as nothing asks for it.
void drainUntil(int conn, std::chrono::steady_clock::time_point deadline, bool stopAtNewline) {
  char buf[512];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{conn, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(conn, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    if (stopAtNewline && std::memchr(buf, '\n', static_cast<size_t>(n))) return;
  }
}

}  // namespace

NetdServer::NetdServer(std::string socketPath, int maxSessions, Log log, Factory factory)
    : socketPath_(std::move(socketPath)), maxSessions_(maxSessions), factory_(std::move(factory)), log_(std::move(log)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw NetdError("pipe: " + UnixSocket::errstr(errno));
}

NetdServer::~NetdServer() {
  // Threads hold the server, so this runs once they have all let go (perhaps on the last of
  // them); ending them then only collects them.
  endThreads();
  if (listenFD_ >= 0 && !loopStarted_) ::close(listenFD_);
  for (int fd : wake_) ::close(fd);
}

void NetdServer::bind(std::optional<uint32_t> group, uint16_t mode) {
  listenFD_ = UnixSocket::listen(socketPath_, 16);
  // A socket left with other owners or permissions is still guarded: every connection's peer is
  // checked against root and the group before it is served, so a failure here only warns.
  auto warn = [&](const char* call) {
    const int err = errno;
    log_(std::string("uyarı: ") + call + " " + socketPath_ + " başarısız: " + UnixSocket::errstr(err));
  };
  if (group && ::chown(socketPath_.c_str(), 0, *group) != 0) warn("chown");
  if (::chmod(socketPath_.c_str(), mode) != 0) warn("chmod");
  group_ = group;
  struct stat st{};
  if (::lstat(socketPath_.c_str(), &st) == 0) socketFile_ = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

void NetdServer::startAccepting() {
  int fd = listenFD_;
  loopStarted_ = true;
  auto self = shared_from_this();
  std::lock_guard guard(lock_);
  acceptThread_ = base::startThread("netd.accept", base::QoS::utility, [self, fd] { self->acceptLoop(fd); });
}

int NetdServer::activeSessions() {
  std::lock_guard guard(lock_);
  return active_;
}

int NetdServer::pendingRequests() {
  std::lock_guard guard(lock_);
  return reading_;
}

void NetdServer::stop() {
  bool was;
  {
    std::lock_guard guard(lock_);
    was = stopped_;
    stopped_ = true;
  }
  struct stat st{};
  if (!was && socketFile_ && ::lstat(socketPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      std::pair<uint64_t, uint64_t>{uint64_t(st.st_dev), uint64_t(st.st_ino)} == *socketFile_)
    ::unlink(socketPath_.c_str());
  const uint8_t byte = 1;
  (void)!::write(wake_[1], &byte, 1);  // a full pipe wakes the accept loop just the same
  std::thread accepting;
  {
    std::lock_guard guard(lock_);
    if (acceptThread_.joinable()) accepting = std::move(acceptThread_);
  }
  std::vector<std::thread> threads;
  if (accepting.joinable()) threads.push_back(std::move(accepting));
  joinAll(std::move(threads));
}

void NetdServer::stopAll() {
  stop();
  endThreads();
}

void NetdServer::endThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    ending_ = true;
    // Every blocked read and poll on a connection returns at once; each thread then finishes
    // its connection as when the peer leaves.
    for (int conn : conns_) ::shutdown(conn, SHUT_RDWR);
    if (acceptThread_.joinable()) threads.push_back(std::move(acceptThread_));
    for (auto& [id, thread] : workers_) threads.push_back(std::move(thread));
    workers_.clear();
    finishedWorkers_.clear();
  }
  const uint8_t byte = 1;
  (void)!::write(wake_[1], &byte, 1);  // a full pipe wakes the accept loop just the same
  joinAll(std::move(threads));
}

void NetdServer::joinAll(std::vector<std::thread> threads) {
  for (auto& t : threads) base::joinOrReap(t);
}

void NetdServer::spawnLocked(const char* name, int conn, std::function<void()> body) {
  const uint64_t id = nextWorker_++;
  conns_.insert(conn);
  auto self = shared_from_this();
  workers_[id] = base::startThread(name, base::QoS::utility, [self, id, body = std::move(body)] {
    body();
    std::lock_guard guard(self->lock_);
    self->finishedWorkers_.push_back(id);
  });
}

void NetdServer::closeConnection(int conn) {
  std::lock_guard guard(lock_);
  conns_.erase(conn);
  ::close(conn);
}

void NetdServer::reapFinished() {
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    for (uint64_t id : finishedWorkers_) {
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      threads.push_back(std::move(it->second));
      workers_.erase(it);
    }
    finishedWorkers_.clear();
  }
  joinAll(std::move(threads));
}

void NetdServer::acceptLoop(int listenFD) {
  auto isStopped = [&] {
    std::lock_guard guard(lock_);
    return stopped_;
  };
  bool inTransientRun = false;
  if (isStopped()) {
    ::close(listenFD);
    return;
  }
  while (true) {
    // The period bounds how long ended connection threads wait to be joined.
    pollfd fds[2] = {{listenFD, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    pollfd& p = fds[0];
    int r = ::poll(fds, 2, 250);
    reapFinished();
    if (r < 0 && errno != EINTR) {
      log_("poll: " + UnixSocket::errstr(errno));
      ::close(listenFD);
      return;
    }
    if (r > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP))) {
      int conn = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED) {
        } else if (err == ENOMEM || err == ENFILE || err == EMFILE || err == ENOBUFS) {
          if (!inTransientRun) log_("accept: " + UnixSocket::errstr(err) + " — yeniden denenecek");
          inTransientRun = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
          if (!isStopped()) log_("accept: " + UnixSocket::errstr(err));
          ::close(listenFD);
          return;
        }
      } else {
        inTransientRun = false;
        UnixSocket::setCloexec(conn);
        // The peer is checked before it may count against the session limit, so refused peers
        // cannot crowd out the ones that are served.
        auto peer = UnixSocket::peerID(conn);
        std::string identity = peer ? "uid=" + std::to_string(peer->uid) + " gid=" + std::to_string(peer->gid)
                                    : "uid=? (SO_PEERCRED: " + UnixSocket::errstr(errno) + ")";
        const bool qualifies = peer && peerQualifies(*peer);
        std::lock_guard guard(lock_);
        if (stopped_) {
          ::close(conn);
        } else if (!qualifies) {
          if (refusing_ >= kMaxRejecting) {
            ::close(conn);
          } else {
            ++refusing_;
            spawnLocked("netd.refuse", conn, [this, conn, identity] { runRefusal(conn, identity); });
          }
        } else if (reading_ >= kMaxReading) {
          ::close(conn);
        } else {
          // A session slot is taken only once the request has arrived and parsed, so clients
          // that connect and send nothing (or nonsense) cannot lock the runners out.
          ++reading_;
          spawnLocked("netd.request", conn, [this, conn] { runRequest(conn); });
        }
      }
    }
    if (isStopped()) {
      ::close(listenFD);
      return;
    }
  }
}

void NetdServer::runRequest(int conn) {
  std::string identity;
  auto peer = UnixSocket::peerID(conn);
  if (peer) identity = "uid=" + std::to_string(peer->uid) + " gid=" + std::to_string(peer->gid);
  else identity = "uid=? (SO_PEERCRED: " + UnixSocket::errstr(errno) + ")";

  NetdRequest request;
  std::optional<std::string> invalid;
  try {
    // Five seconds for the whole request: a peer dripping bytes must not hold a reading slot.
    UnixSocket::setRecvTimeout(conn, 5);
    auto got = UnixSocket::recvLine(conn, NetdProtocol::maxRequestBytes,
                                    std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (got.fd) ::close(*got.fd);
    request = NetdRequest::parse(got.line);
  } catch (const NetdError& e) {
    invalid = e.description();
  }

  int n = 0;
  bool admitted = false;
  {
    std::lock_guard guard(lock_);
    if (ending_) {
      // The server is going: the connection ends without a session or a complaint.
      --reading_;
      conns_.erase(conn);
      ::close(conn);
      return;
    }
    admitted = !invalid && active_ < maxSessions_;
    if (admitted) {
      ++active_;
      --reading_;
    }
    if (admitted || invalid) n = ++nextID_;
  }
  // A turned-away connection counts as still reading until its last log line is out.
  auto doneReading = [this] {
    std::lock_guard guard(lock_);
    --reading_;
  };
  const std::string tag = "[" + std::to_string(n) + "] ";
  if (invalid) {
    log_(tag + "bağlantı " + identity);
    log_(tag + "geçersiz istek: " + *invalid);
    sendIgnoringFailure(conn, NetdReply::failure(*invalid));
    closeConnection(conn);
    doneReading();
    return;
  }
  if (!admitted) {
    sendIgnoringFailure(conn, NetdReply::failure("çok fazla eşzamanlı VM (sınır " + std::to_string(maxSessions_) + ")"));
    closeConnection(conn);
    doneReading();
    return;
  }
  runSession(conn, n, request, identity);
}

void NetdServer::runRefusal(int conn, const std::string& identity) {
  log_("yetkisiz istemci reddedildi: " + identity + " (ne root ne de grubun üyesi)");
  sendIgnoringFailure(conn, NetdReply::failure("yetkisiz istemci: " + identity));
  // Drain what the client sent so that closing does not reset the connection under the reply,
  // for a bounded time in all: a peer dripping bytes must not keep the thread.
  ::shutdown(conn, SHUT_WR);
  drainUntil(conn, std::chrono::steady_clock::now() + kDrainDeadline, false);
  std::lock_guard guard(lock_);
  conns_.erase(conn);
  ::close(conn);
  --refusing_;
}

bool NetdServer::peerQualifies(const UnixSocket::PeerID& peer) const {
  const uint32_t uid = peer.uid;
  if (uid == 0) return true;
  if (!group_) return false;
  if (peer.gid == *group_) return true;
  // The process's own groups, as the socket file's mode saw them when it connected.
  if (peer.groups && std::find(peer.groups->begin(), peer.groups->end(), *group_) != peer.groups->end()) return true;
  // Then the user database, as a login would have set them.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  int count = 64;
  std::vector<gid_t> groups(count);
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(count);
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(count);
  for (gid_t g : groups)
    if (g == *group_) return true;
  return false;
}

void NetdServer::runSession(int conn, int n, const NetdRequest& request, const std::string& identity) {
  std::string tag = "[" + std::to_string(n) + "] ";
  auto finish = [&] {
    std::lock_guard guard(lock_);
    --active_;
  };
  log_(tag + "bağlantı " + identity);

  std::shared_ptr<NetdBackend> backend;
  try {
    backend = factory_(request);
  } catch (const std::exception& e) {
    std::string text = dynamic_cast<const NetdError*>(&e) ? static_cast<const NetdError&>(e).description() : e.what();
    log_(tag + "arka uç açılamadı (" + toString(request.mode) + "): " + text);
    sendIgnoringFailure(conn, NetdReply::failure(text));
    closeConnection(conn);
    finish();
    return;
  }

  // The back end may report the guest end closed from its own thread at any time; the session
  // lock keeps that shutdown from reaching a descriptor number that is closed or reused.
  struct Shared {
    std::mutex lock;
    bool live = true;
  };
  auto shared = std::make_shared<Shared>();
  backend->setOnPeerClosed([shared, conn] {
    std::lock_guard guard(shared->lock);
    if (shared->live) ::shutdown(conn, SHUT_RDWR);
  });
  // Lock order: the session's lock, then the server's.
  auto closeConn = [&] {
    std::lock_guard guard(shared->lock);
    shared->live = false;
    closeConnection(conn);
  };

  NetdReply reply = backend->reply();
  reply.ok = true;
  reply.mode = request.mode;
  int guestFD = backend->guestFD();
  try {
    UnixSocket::send(conn, reply.encodedLine(), guestFD);
  } catch (const NetdError& e) {
    log_(tag + "yanıt gönderilemedi: " + e.description());
    ::close(guestFD);
    closeConn();
    backend->stop();
    finish();
    return;
  }
  log_(tag + "oturum açık: " + reply.summary() + " misafir-mac " + request.mac.value_or("-"));
  UnixSocket::setRecvTimeout(conn, 0);

  bool guestClosed = false;
  uint8_t buf[256];
  while (true) {
    ssize_t got = ::recv(conn, buf, sizeof(buf), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The runner's acknowledgment: it holds the descriptor now, so this copy goes.
    if (!guestClosed) {
      ::close(guestFD);
      guestClosed = true;
    }
  }
  if (!guestClosed) ::close(guestFD);
  closeConn();
  backend->stop();
  log_(tag + "oturum kapandı (" + identity + "), vmnet arayüzü söküldü");
  finish();
}

}  // namespace vmnetd
