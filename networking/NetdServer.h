#pragma once
// The daemon's side of the helper protocol: a listening local socket, one thread per session,
// a back end per session that owns one network interface, and a cap on concurrent sessions.
// Only root and members of the socket's group are served: the peer is checked with
// SO_PEERCRED when it is accepted, before it counts against the session cap, and refused with a
// failure reply otherwise (at most 8 such refusals at a time; more are closed without one).
// The server owns its threads: the accept thread joins connection threads as they end, stop()
// ends and joins the accept thread, and stopAll() (or the destructor) wakes every one of them
// and joins it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "networking/NetdProtocol.h"
#include "networking/UnixSocket.h"

namespace vmnetd {

// One network interface handed to one runner. Its threads may call onPeerClosed when every
// copy of the guest end has been closed.
class NetdBackend {
 public:
  virtual ~NetdBackend() = default;
  // One end of a local record socket pair carrying Ethernet frames; the server closes it once
  // it has been handed over. The back end keeps and closes only its own end.
  virtual int guestFD() const = 0;
  virtual NetdReply reply() const = 0;
  virtual std::function<void()> onPeerClosed() const = 0;
  virtual void setOnPeerClosed(std::function<void()> callback) = 0;
  // Tears the interface down; called exactly once, after the session is over.
  virtual void stop() = 0;
};

class NetdServer : public std::enable_shared_from_this<NetdServer> {
 public:
  using Factory = std::function<std::shared_ptr<NetdBackend>(const NetdRequest&)>;
  using Log = std::function<void(const std::string&)>;

  NetdServer(std::string socketPath, int maxSessions, Log log, Factory factory);
  ~NetdServer();

  // Listens on the path, then gives the socket file to root and the group (when given) and the
  // mode. Only listening can fail (thrown); an owner or mode that cannot be set is logged as a
  // warning and the socket is served, guarded by the peer check.
  void bind(std::optional<uint32_t> group, uint16_t mode);
  void startAccepting();
  int activeSessions();
  // Connections whose request is still awaited; the tests read it to see the cap hold.
  int pendingRequests();
  // Removes the socket file when it is still the one bind() made, stops accepting and joins
  // the accept thread; sessions go on until their runners leave.
  void stop();
  // stop(), then ends every connection (a session's back end is stopped as when its runner
  // leaves) and joins every thread. Called from one of the server's own threads it joins all
  // the others.
  void stopAll();

  const std::string& socketPath() const { return socketPath_; }
  int maxSessions() const { return maxSessions_; }

 private:
  void acceptLoop(int listenFD);
  void runRequest(int conn);
  void runRefusal(int conn, const std::string& identity);
  void runSession(int conn, int n, const NetdRequest& request, const std::string& identity);
  bool peerQualifies(const UnixSocket::PeerID& peer) const;
  // Starts a connection thread that owns `conn`; lock_ held.
  void spawnLocked(const char* name, int conn, std::function<void()> body);
  // Closes a connection's socket and forgets it, so that stop() never shuts a reused number.
  void closeConnection(int conn);
  // Joins the connection threads that have ended.
  void reapFinished();
  // Wakes every thread and joins it (stopAll() and the destructor).
  void endThreads();
  // Joins `threads`, detaching the caller's own (it is returning).
  static void joinAll(std::vector<std::thread> threads);
  bool loopStarted_ = false;

  std::string socketPath_;
  int maxSessions_;
  Factory factory_;
  Log log_;
  int listenFD_ = -1;
  std::optional<uint32_t> group_;
  // The socket file this server made, so that stop() removes it and never a later one.
  std::optional<std::pair<uint64_t, uint64_t>> socketFile_;
  std::mutex lock_;
  int active_ = 0;
  int reading_ = 0;  // threads awaiting a served peer's request
  int refusing_ = 0;  // threads answering peers that may not be served
  int nextID_ = 0;
  bool stopped_ = false;
  bool ending_ = false;  // stopAll() or the destructor: connections are being ended
  // Threads (lock_ guards everything below).
  int wake_[2] = {-1, -1};  // stop() writes to [1]; the accept loop polls [0]
  std::thread acceptThread_;
  uint64_t nextWorker_ = 0;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finishedWorkers_;
  std::set<int> conns_;  // sockets of live connections
};

}  // namespace vmnetd
