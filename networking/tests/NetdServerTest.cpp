#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "networking/NetdClient.h"
#include "networking/NetdServer.h"
#include "networking/UnixSocket.h"

using namespace vmnetd;

namespace {

// A back end over a record socket pair: it echoes each frame from the guest end back with a
// prefix and reports when every copy of the guest end is gone.
class EchoBackend : public NetdBackend {
 public:
  EchoBackend() {
    auto [own, guest] = UnixSocket::datagramPair();
    own_ = own;
    guest_ = guest;
    thread_ = std::thread([this] { loop(); });
  }
  ~EchoBackend() override {
    if (thread_.joinable()) {
      ::shutdown(own_, SHUT_RDWR);
      thread_.join();
    }
  }
  int guestFD() const override { return guest_; }
  NetdReply reply() const override {
    NetdReply r;
    r.mode = NetdMode::shared;  // the server must override this with the requested mode
    r.start = "192.168.64.1";
    r.subnet = "255.255.255.0";
    r.mtu = 1500;
    r.mac = "aa:bb:cc:dd:ee:ff";
    return r;
  }
  std::function<void()> onPeerClosed() const override {
    std::lock_guard guard(mutex_);
    return onPeerClosed_;
  }
  void setOnPeerClosed(std::function<void()> cb) override {
    std::lock_guard guard(mutex_);
    onPeerClosed_ = std::move(cb);
  }
  void stop() override {
    stops++;
    stopping_ = true;
    ::shutdown(own_, SHUT_RDWR);
    thread_.join();
    ::close(own_);
  }
  std::atomic<int> stops{0};
  std::atomic<bool> peerClosed{false};

 private:
  void loop() {
    char buf[2048];
    while (true) {
      ssize_t n = recv(own_, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string reply = "echo:" + std::string(buf, size_t(n));
      ::send(own_, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    if (!stopping_) {
      peerClosed = true;
      if (auto cb = onPeerClosed()) cb();
    }
  }
  int own_, guest_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::function<void()> onPeerClosed_;
};

struct Fixture {
  test::TempDir dir;
  std::string path = dir / "netd.sock";
  std::mutex logMutex;
  std::vector<std::string> logLines;
  std::mutex backendsMutex;
  std::vector<std::shared_ptr<EchoBackend>> backends;
  std::shared_ptr<NetdServer> server;

  explicit Fixture(int maxSessions, std::optional<uint32_t> group = std::nullopt, uint16_t mode = 0660) {
    server = std::make_shared<NetdServer>(
        path, maxSessions,
        [this](const std::string& line) {
          std::lock_guard guard(logMutex);
          logLines.push_back(line);
        },
        [this](const NetdRequest&) {
          auto b = std::make_shared<EchoBackend>();
          std::lock_guard guard(backendsMutex);
          backends.push_back(b);
          return b;
        });
    server->bind(group, mode);
    server->startAccepting();
  }
  ~Fixture() {
    // Request threads log through this fixture, so none may still be reading when it goes.
    waitUntil([&] { return server->activeSessions() == 0 && server->pendingRequests() == 0; });
    server->stop();
  }
  static bool waitUntil(const std::function<bool()>& cond, double seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool logged(const std::string& line) {
    std::lock_guard guard(logMutex);
    return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
  }
  std::vector<nlohmann::json> client(const std::string& request, const std::string& action, const std::string& prefix = "") {
    auto r = test::run(prefix + test::python() + " " + test::peerScript() + " client " + path + " '" + request + "' " + action);
    return test::jsonLines(r.out);
  }
};

nlohmann::json replyOf(const std::vector<nlohmann::json>& lines) {
  if (lines.empty()) return nlohmann::json::object();
  return nlohmann::json::parse(lines[0]["line"].get<std::string>());
}

}  // namespace

TEST(NetdServer, ServesAnIndependentClient) {
  Fixture f(4);
  auto lines = f.client(R"({"mode":"host","mac":"52:54:00:12:34:56","v":1})", "frame");
  ASSERT_EQ(lines.size(), 3u) << nlohmann::json(lines).dump();
  EXPECT_EQ(lines[0]["fds"], 1);
  EXPECT_EQ(replyOf(lines), (nlohmann::json{{"ok", true}, {"mode", "host"}, {"start", "192.168.64.1"},
                                            {"subnet", "255.255.255.0"}, {"mtu", 1500}, {"mac", "aa:bb:cc:dd:ee:ff"}}));
  EXPECT_EQ(lines[1]["type"], SOCK_SEQPACKET);
  EXPECT_EQ(lines[2]["data"], "echo:frame-from-runner");
  // The runner closed its connection: the session ends and the back end stops once.
  ASSERT_TRUE(Fixture::waitUntil([&] { return f.server->activeSessions() == 0; }));
  ASSERT_EQ(f.backends.size(), 1u);
  EXPECT_EQ(f.backends[0]->stops, 1);
  std::string id = "uid=" + std::to_string(geteuid()) + " gid=" + std::to_string(getegid());
  EXPECT_TRUE(f.logged("[1] bağlantı " + id));
  EXPECT_TRUE(f.logged("[1] oturum açık: kelto-netd host: başlangıç 192.168.64.1 maske 255.255.255.0 mtu 1500 "
                       "vmnet-mac aa:bb:cc:dd:ee:ff misafir-mac 52:54:00:12:34:56"));
  EXPECT_TRUE(f.logged("[1] oturum kapandı (" + id + "), vmnet arayüzü söküldü"));
}

// The runner's own client against the server: the request it sends is the one the server
// takes, and the reply and frame descriptor it gets back are the session's.
TEST(NetdServer, TheRunnersClientGetsItsSessionFromTheServer) {
  Fixture f(4);
  NetdRequest request(NetdMode::host, "52:54:00:12:34:56");
  auto session = NetdClient::open(request, f.path, 10);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->reply().ok);
  EXPECT_EQ(session->reply().mode, NetdMode::host) << "the mode asked for, not the back end's";
  EXPECT_EQ(session->reply().start, "192.168.64.1");
  EXPECT_EQ(session->reply().subnet, "255.255.255.0");
  EXPECT_EQ(session->reply().mtu, 1500);
  EXPECT_EQ(session->reply().mac, "aa:bb:cc:dd:ee:ff");
  const std::string frame = "frame-from-runner";
  ASSERT_EQ(::send(session->frameFD(), frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
  char buf[64];
  const ssize_t n = ::recv(session->frameFD(), buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "echo:" + frame);
  // The server logs the session once its reply is out, so perhaps after the client has it.
  EXPECT_TRUE(Fixture::waitUntil([&] {
    return f.logged("[1] oturum açık: kelto-netd host: başlangıç 192.168.64.1 maske 255.255.255.0 mtu 1500 "
                    "vmnet-mac aa:bb:cc:dd:ee:ff misafir-mac 52:54:00:12:34:56");
  })) << "the guest's address did not reach the server";
  const int frameFD = session->frameFD();
  session->close();
  ::close(frameFD);
  ASSERT_TRUE(Fixture::waitUntil([&] { return f.server->activeSessions() == 0; }));
  ASSERT_EQ(f.backends.size(), 1u);
  EXPECT_EQ(f.backends[0]->stops, 1);
}

TEST(NetdServer, ClosingTheGuestEndEndsTheSession) {
  Fixture f(4);
  auto lines = f.client("{}", "close-guest");
  ASSERT_EQ(lines.size(), 3u) << nlohmann::json(lines).dump();
  // The server dropped its own copy after the acknowledgment, so the runner's close was the
  // last one; the back end reported it and the server shut the control connection down.
  EXPECT_EQ(lines[2]["eof"], true);
  ASSERT_TRUE(Fixture::waitUntil([&] { return f.server->activeSessions() == 0; }));
  EXPECT_TRUE(f.backends[0]->peerClosed);
  EXPECT_EQ(f.backends[0]->stops, 1);
}

TEST(NetdServer, InvalidRequestsGetTheirErrorAndNoBackend) {
  Fixture f(4);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"mode":"x"})", "geçersiz mod: x (shared|host)"},
      {R"({"v":2})", "desteklenmeyen protokol sürümü: 2"},
      {"nonsense", "istek JSON'u çözülemedi"},
  };
  int n = 0;
  for (const auto& [request, error] : cases) {
    SCOPED_TRACE(request);
    ++n;
    auto lines = f.client(request, "none");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["fds"], 0);
    EXPECT_EQ(replyOf(lines), (nlohmann::json{{"ok", false}, {"error", error}}));
    const std::string line = "[" + std::to_string(n) + "] geçersiz istek: " + error;
    ASSERT_TRUE(Fixture::waitUntil([&] { return f.logged(line); }));
  }
  EXPECT_TRUE(f.backends.empty());
}

TEST(NetdServer, RejectsClientsBeyondTheSessionLimit) {
  Fixture f(1);
  auto first = NetdClient::open(NetdRequest(NetdMode::shared, std::nullopt), f.path, 5);
  auto lines = f.client("{}", "none");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["line"], "{\"error\":\"çok fazla eşzamanlı VM (sınır 1)\",\"ok\":false}");
  EXPECT_EQ(lines[0]["fds"], 0);

  int frameFD = first->frameFD();
  first->close();
  close(frameFD);
  ASSERT_TRUE(Fixture::waitUntil([&] { return f.server->activeSessions() == 0; }));
  auto again = f.client("{}", "frame");
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(replyOf(again)["ok"], true);
  ASSERT_TRUE(Fixture::waitUntil([&] { return f.server->activeSessions() == 0; }));
  EXPECT_TRUE(f.logged("[2] bağlantı uid=" + std::to_string(geteuid()) + " gid=" + std::to_string(getegid())));
}

TEST(NetdServer, ServesOnlyRootAndMembersOfTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "switching the client's user needs root";
  const uint32_t staff = 50, nobody = 65534;
  Fixture f(4, staff, 0660);
  struct stat st{};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, staff);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // Open the file to everybody, so that only the server's own check stands in the way.
  chmod(f.path.c_str(), 0666);

  struct Case {
    std::string who;
    uint32_t uid, gid;
    std::string groups;  // setpriv's choice of supplementary groups
    bool served;
  };
  // The user database gives nobody no supplementary groups: only the process's own ones can.
  const std::vector<Case> cases = {
      {"nobody", nobody, nobody, "--clear-groups", false},
      {"nobody in the group", nobody, staff, "--clear-groups", true},
      {"nobody with the group as a supplementary group only", nobody, nobody, "--groups=" + std::to_string(staff), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    std::string prefix =
        "setpriv --reuid=" + std::to_string(c.uid) + " --regid=" + std::to_string(c.gid) + " " + c.groups + " ";
    auto lines = f.client("{}", "frame", prefix);
    ASSERT_FALSE(lines.empty());
    auto reply = replyOf(lines);
    EXPECT_EQ(reply["ok"], c.served) << reply.dump();
    if (c.served) {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2]["data"], "echo:frame-from-runner");
    } else {
      std::string id = "uid=" + std::to_string(c.uid) + " gid=" + std::to_string(c.gid);
      EXPECT_EQ(reply["error"], "yetkisiz istemci: " + id);
      EXPECT_EQ(lines[0]["fds"], 0);
    }
    ASSERT_TRUE(Fixture::waitUntil([&] { return f.server->activeSessions() == 0; }));
  }
  EXPECT_EQ(f.backends.size(), 2u) << "no back end for the refused client";
}

// Peers that may not be served, each sending a byte every 0.2 s and never a line, neither take
// the session slots of the ones that may nor keep their own connection past the drain deadline.
TEST(NetdServer, RefusedPeersTakeNoSlotAndAreClosedInBoundedTime) {
  if (geteuid() != 0) GTEST_SKIP() << "switching the client's user needs root";
  const uint32_t staff = 50, nobody = 65534;
  Fixture f(2, staff, 0666);
  chmod(f.path.c_str(), 0666);
  const int drippers = 4;
  std::vector<std::vector<nlohmann::json>> results(drippers);
  std::vector<std::thread> threads;
  for (int i = 0; i < drippers; ++i) {
    threads.emplace_back([&, i] {
      auto r = test::run("setpriv --reuid=" + std::to_string(nobody) + " --regid=" + std::to_string(nobody) +
                         " --clear-groups " + test::python() + " " + test::peerScript() + " drip " + f.path + " 8");
      results[static_cast<size_t>(i)] = test::jsonLines(r.out);
    });
  }
  const std::string refused =
      "yetkisiz istemci reddedildi: uid=65534 gid=65534 (ne root ne de grubun üyesi)";
  ASSERT_TRUE(Fixture::waitUntil([&] {
    std::lock_guard guard(f.logMutex);
    return std::count(f.logLines.begin(), f.logLines.end(), refused) == drippers;
  }));
  // Both slots are still free for a member while the refused peers keep sending.
  auto a = NetdClient::open(NetdRequest(NetdMode::shared, std::nullopt), f.path, 5);
  auto b = NetdClient::open(NetdRequest(NetdMode::shared, std::nullopt), f.path, 5);
  EXPECT_EQ(f.server->activeSessions(), 2);
  for (auto* client : {&a, &b}) {
    int frameFD = (*client)->frameFD();
    (*client)->close();
    close(frameFD);
  }
  for (auto& t : threads) t.join();
  for (const auto& lines : results) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["line"], "{\"error\":\"yetkisiz istemci: uid=65534 gid=65534\",\"ok\":false}");
    ASSERT_FALSE(lines[0]["closed"].is_null()) << "still open after 8 s";
    EXPECT_LT(lines[0]["closed"].get<double>(), 5.0);
  }
}

// A daemon that cannot give its socket to root and the group warns and serves: root is still
// served, and anybody else who can reach the file is still refused by the peer check.
TEST(NetdServer, BindWarnsAndServesWhenOwnershipCannotBeSet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const uint32_t staff = 50, nobody = 65534;
  test::TempDir dir;
  chmod(dir.path().c_str(), 0777);
  const std::string path = dir / "netd.sock";
  int logPipe[2];
  ASSERT_EQ(pipe(logPipe), 0);
  pid_t child = fork();
  if (child == 0) {
    ::close(logPipe[0]);
    const int out = logPipe[1];
    auto say = [out](const std::string& line) {
      const std::string text = line + "\n";
      (void)!::write(out, text.data(), text.size());
    };
    // An unprivileged daemon: chown to root is refused.
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(10);
    auto server = std::make_shared<NetdServer>(path, 2, say, [](const NetdRequest&) -> std::shared_ptr<NetdBackend> {
      return std::make_shared<EchoBackend>();
    });
    try {
      server->bind(staff, 0660);
    } catch (const NetdError& e) {
      say("bind threw: " + e.description());
      _exit(11);
    }
    server->startAccepting();
    say("ready");
    while (true) pause();
  }
  ::close(logPipe[1]);
  std::string daemonLog;
  auto readUntil = [&](const std::string& text) {
    char buf[512];
    while (daemonLog.find(text) == std::string::npos) {
      ssize_t n = ::read(logPipe[0], buf, sizeof buf);
      if (n <= 0) return false;
      daemonLog.append(buf, size_t(n));
    }
    return true;
  };
  const bool ready = readUntil("ready\n");
  EXPECT_TRUE(ready) << daemonLog;
  if (ready) {
    EXPECT_NE(daemonLog.find("uyarı: chown " + path + " başarısız: " + UnixSocket::errstr(EPERM) + "\n"), std::string::npos)
        << daemonLog;
    auto client = [&](const std::string& prefix) {
      auto r = test::run(prefix + test::python() + " " + test::peerScript() + " client " + path + " '{}' frame");
      return test::jsonLines(r.out);
    };
    auto served = client("");
    ASSERT_EQ(served.size(), 3u) << nlohmann::json(served).dump();
    EXPECT_EQ(replyOf(served)["ok"], true);
    EXPECT_EQ(served[2]["data"], "echo:frame-from-runner");
    // The file is the daemon's own user's now, so that user can connect; the peer check refuses it.
    auto refused = client("setpriv --reuid=" + std::to_string(nobody) + " --regid=" + std::to_string(nobody) +
                          " --clear-groups ");
    ASSERT_EQ(refused.size(), 1u) << nlohmann::json(refused).dump();
    EXPECT_EQ(replyOf(refused), (nlohmann::json{{"ok", false}, {"error", "yetkisiz istemci: uid=65534 gid=65534"}}));
    EXPECT_EQ(refused[0]["fds"], 0);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ::close(logPipe[0]);
}

TEST(NetdServer, StopUnlinksThePathOnce) {
  Fixture f(1);
  EXPECT_TRUE(NetdClient::isInstalled(f.path));
  f.server->stop();
  EXPECT_FALSE(NetdClient::isInstalled(f.path));
  close(UnixSocket::listen(f.path, 1));  // someone else's socket now
  f.server->stop();
  EXPECT_TRUE(NetdClient::isInstalled(f.path));
}

// Whatever already sits at the socket path is the user's or another server's: bind refuses it and
// leaves it as it was. Only a socket nobody answers on is taken over.
TEST(NetdServer, BindLeavesEverythingButAStaleSocketAlone) {
  test::TempDir dir;
  const std::string target = dir / "program";
  {
    FILE* f = fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("keep me", f);
    fclose(f);
  }
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string error;  // after the path
  };
  const std::vector<Case> cases = {
      {"regular file", [&](const std::string& p) { ASSERT_EQ(link(target.c_str(), p.c_str()), 0); }, " bir soket değil; dokunulmadı"},
      {"link to a file", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }, " bir soket değil; dokunulmadı"},
      {"dangling link", [&](const std::string& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); }, " bir soket değil; dokunulmadı"},
      {"directory", [&](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, " bir soket değil; dokunulmadı"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (c.name.substr(0, 4) + ".sock");
    c.make(path);
    struct stat before{};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    auto server = std::make_shared<NetdServer>(path, 1, [](const std::string&) {}, [](const NetdRequest&) -> std::shared_ptr<NetdBackend> { return nullptr; });
    try {
      server->bind(std::nullopt, 0660);
      ADD_FAILURE() << "bound over a " << c.name;
    } catch (const NetdError& e) {
      EXPECT_EQ(e.description(), path + c.error);
    }
    server->stop();
    struct stat after{};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
}

TEST(NetdServer, ASecondServerOnALivePathRefusesAndLeavesTheFirstReachable) {
  Fixture f(2);
  auto second = std::make_shared<NetdServer>(f.path, 1, [](const std::string&) {}, [](const NetdRequest&) -> std::shared_ptr<NetdBackend> { return nullptr; });
  try {
    second->bind(std::nullopt, 0660);
    ADD_FAILURE() << "took the live socket over";
  } catch (const NetdError& e) {
    EXPECT_EQ(e.description(), f.path + " zaten başka bir süreç tarafından dinleniyor");
  }
  second->stop();
  auto lines = f.client("{}", "frame");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(replyOf(lines)["ok"], true);
}

// Connections that have sent nothing yet are not sessions: they must not lock a runner out.
TEST(NetdServer, IdleConnectionsTakeNoSessionSlot) {
  Fixture f(1);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(UnixSocket::connect(f.path));
  auto client = NetdClient::open(NetdRequest(NetdMode::shared, std::nullopt), f.path, 5);
  EXPECT_EQ(f.server->activeSessions(), 1);
  // The slot is the client's now; a further request, once it arrives, is turned away.
  auto lines = f.client("{}", "none");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(replyOf(lines)["error"], "çok fazla eşzamanlı VM (sınır 1)");
  for (int fd : idle) close(fd);
  int frameFD = client->frameFD();
  client->close();
  close(frameFD);
}

// The request's five seconds are for the whole line: a client that sends a valid request a byte
// a second, each byte well inside five seconds of the last, is still timed out.
TEST(NetdServer, ARequestDrippedByteByByteTimesOut) {
  Fixture f(4);
  int sock = UnixSocket::connect(f.path);
  std::thread drip([sock] {
    const std::string request = "{\"v\":1}\n";
    for (char c : request) {
      if (::send(sock, &c, 1, MSG_NOSIGNAL) != 1) return;  // the server has given up
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  UnixSocket::Line got;
  try {
    got = UnixSocket::recvLine(sock, NetdProtocol::maxReplyBytes);
  } catch (const NetdError& e) {
    ADD_FAILURE() << e.description();
  }
  if (got.fd) ::close(*got.fd);
  EXPECT_EQ(NetdReply::parse(got.line).error, "yanıt zaman aşımı");
  ::shutdown(sock, SHUT_RDWR);
  drip.join();
  ::close(sock);
  std::lock_guard guard(f.backendsMutex);
  EXPECT_TRUE(f.backends.empty());
}

TEST(NetdServer, StopEndsEveryConnectionAndJoinsItsThreads) {
  // Several servers in one process, each stopped with a session open, a peer idle and a peer
  // halfway through its request: when stop() returns nothing of the server runs any more.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Fixture f(4);
    auto client = NetdClient::open(NetdRequest(NetdMode::shared, std::nullopt), f.path, 5);
    ASSERT_EQ(f.server->activeSessions(), 1);
    const int idle = UnixSocket::connect(f.path);
    const int partial = UnixSocket::connect(f.path);
    ASSERT_EQ(::send(partial, "{\"mode\":", 8, MSG_NOSIGNAL), 8);
    ASSERT_TRUE(Fixture::waitUntil([&] { return f.server->pendingRequests() == 2; }));

    f.server->stopAll();
    EXPECT_EQ(f.server->activeSessions(), 0);
    EXPECT_EQ(f.server->pendingRequests(), 0);
    {
      std::lock_guard guard(f.backendsMutex);
      ASSERT_EQ(f.backends.size(), 1u);
      EXPECT_EQ(f.backends[0]->stops.load(), 1) << "the session's interface was not taken down";
    }
    EXPECT_TRUE(f.logged("[1] oturum kapandı (uid=" + std::to_string(geteuid()) + " gid=" + std::to_string(getegid()) +
                         "), vmnet arayüzü söküldü"));
    // Every peer of the server reads an end rather than waiting on.
    for (int fd : {idle, partial}) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      char byte;
      EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
      ::close(fd);
    }
    EXPECT_FALSE(std::filesystem::exists(f.path));
    const int frameFD = client->frameFD();
    client->close();
    ::close(frameFD);
  }
}
