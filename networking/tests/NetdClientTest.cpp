/*
 * Tests NetdClient from both sides: which network plan it derives from environment settings, and
 * how open() behaves against a daemon. The daemon is a separate Python process, so the wire format
 * isn't checked against the same C++ code that produces it. PythonDaemon starts it and reads its
 * reports one line at a time, in the order the steps happen. Error texts are compared in full,
 * because they are what the user gets to see.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "TestSupport.h"
#include "networking/NetdClient.h"
#include "networking/UnixSocket.h"

using namespace vmnetd;
using Plan = NetdClient::Plan;

namespace {

// The python daemon runs in the background; its report lines are read as they come.
class PythonDaemon {
 public:
  // Blocks until the daemon reports that it is ready, so a test can't try to connect too early.
  // The timeout command ends a stuck daemon after 30 seconds, which also releases a next() that is
  // waiting for a line.
  PythonDaemon(const std::string& path, const std::string& mode) {
    std::string cmd = std::string("timeout 30 ") + test::python() + " " + test::peerScript() + " daemon " + path + " " + mode;
    pipe_ = popen(cmd.c_str(), "r");
    auto ready = next();
    EXPECT_EQ(ready.value("step", ""), "ready");
  }
  ~PythonDaemon() {
    if (pipe_) pclose(pipe_);
  }
  // Returns an empty object once the daemon's output has ended, so value() with a default yields a
  // failed comparison instead of an exception. A report must fit into one buffer, because a split
  // line wouldn't parse.
  nlohmann::json next() {
    char buf[4096];
    if (!pipe_ || !fgets(buf, sizeof(buf), pipe_)) return nlohmann::json::object();
    return nlohmann::json::parse(buf);
  }

 private:
  FILE* pipe_ = nullptr;
};

// Returns the error text, or a marker that matches no expected message, so an unexpected success
// shows up as a plain mismatch.
std::string openError(const std::string& path) {
  try {
    NetdClient::open(NetdRequest(NetdMode::shared, std::nullopt), path, 5);
  } catch (const NetdError& e) {
    return e.description();
  }
  return "(no error)";
}

}  // namespace

TEST(NetdClient, PlanFromSettings) {
  struct Case {
    std::map<std::string, std::string> env;
    bool installed;
    std::optional<Plan> plan;
    std::string error;
  };
  const std::string missing = NetdClient::missingMessage("/var/run/kelto-netd.sock");
  // The second helper argument is true when HV_NET names the helper and false when it is chosen by
  // default or by auto. HV_NET_FD wins over HV_VMNET, but an empty one counts as unset. A bad
  // HV_NET_MODE is refused even with HV_NET=none. 4294967296 is 2^32, which would become 0 if it
  // were cut to 32 bits.
  const std::vector<Case> cases = {
      {{}, true, Plan::makeHelper(NetdMode::shared, false), ""},
      {{}, false, Plan::makeNone(), ""},
      {{{"HV_NET", "auto"}, {"HV_NET_MODE", "host"}}, true, Plan::makeHelper(NetdMode::host, false), ""},
      {{{"HV_NET", "helper"}}, true, Plan::makeHelper(NetdMode::shared, true), ""},
      {{{"HV_NET", "netd"}}, false, std::nullopt, missing},
      {{{"HV_NET", "none"}, {"HV_NET_MODE", "bridge"}}, true, std::nullopt, "HV_NET_MODE geçersiz: bridge (shared|host)"},
      {{{"HV_NET", "off"}}, true, Plan::makeNone(), ""},
      {{{"HV_NET", "0"}}, true, Plan::makeNone(), ""},
      {{{"HV_NET", "nat"}}, false, Plan::makeUser(), ""},
      {{{"HV_NET", "usernat"}}, false, Plan::makeUser(), ""},
      {{{"HV_NET_FD", "7"}, {"HV_VMNET", "en0"}}, true, Plan::makeFD(7), ""},
      {{{"HV_NET_FD", "+7"}}, true, Plan::makeFD(7), ""},
      {{{"HV_NET_FD", "-1"}}, true, std::nullopt, "HV_NET_FD geçersiz: -1"},
      {{{"HV_NET_FD", "x"}}, true, std::nullopt, "HV_NET_FD geçersiz: x"},
      {{{"HV_NET_FD", "4294967296"}}, true, std::nullopt, "HV_NET_FD geçersiz: 4294967296"},
      {{{"HV_NET_FD", ""}, {"HV_VMNET", "en0"}}, true, Plan::makeVmnet("en0"), ""},
      {{{"HV_NET", "Auto"}}, true, std::nullopt, "HV_NET geçersiz: Auto (user|helper|none|auto)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.env).dump());
    try {
      // Settings are read inside the try block too, so a case passes whether the error comes from
      // reading them or from planning.
      Plan p = NetdClient::plan(NetworkSettings::fromEnvironment(c.env), c.installed);
      ASSERT_TRUE(c.plan.has_value()) << "no error";
      EXPECT_EQ(p, *c.plan);
    } catch (const NetdError& e) {
      EXPECT_FALSE(c.plan.has_value());
      EXPECT_EQ(e.description(), c.error);
    }
  }
  // The table takes this text from missingMessage() itself, so only this comparison pins the
  // wording.
  EXPECT_EQ(missing,
            "Ağ yardımcısı (kelto-netd) kurulu değil: /var/run/kelto-netd.sock bulunamadı. Bir kez kurun (yönetici "
            "parolası yalnızca kurulumda sorulur): sudo tools/netd/install-netd.sh — ya da ağsız açmak için "
            "HV_NET=none kullanın.");
}

TEST(NetdClient, InstalledMeansASocketFile) {
  test::TempDir dir;
  EXPECT_FALSE(NetdClient::isInstalled(dir / "none.sock"));
  FILE* f = fopen((dir / "plain").c_str(), "w");
  fclose(f);
  EXPECT_FALSE(NetdClient::isInstalled(dir / "plain"));
  // Closing the listener leaves its socket file behind. Installed therefore says nothing about
  // whether a daemon is running.
  close(UnixSocket::listen(dir / "s.sock", 1));
  EXPECT_TRUE(NetdClient::isInstalled(dir / "s.sock"));
}

TEST(NetdClient, OpenAgainstIndependentDaemon) {
  test::TempDir dir;
  std::string path = dir / "netd.sock";
  PythonDaemon daemon(path, "ok");
  NetdRequest request(NetdMode::host, "52:54:00:12:34:56");
  auto session = NetdClient::open(request, path, 10);
  EXPECT_TRUE(session->reply().ok);
  EXPECT_EQ(session->reply().ntp, "192.168.64.1");
  EXPECT_EQ(session->reply().mtu, 1500);
  // Without close-on-exec, a program started later would inherit the descriptor and keep the frame
  // socket open.
  EXPECT_TRUE(fcntl(session->frameFD(), F_GETFD) & FD_CLOEXEC);

  auto req = daemon.next();
  EXPECT_EQ(req.value("step", ""), "request");
  std::string line = req["line"].get<std::string>();
  // The line is compared after parsing, so this checks the values that arrived rather than their
  // formatting.
  EXPECT_EQ(NetdRequest::parse(std::vector<uint8_t>(line.begin(), line.end())), request);
  auto ack = daemon.next();
  EXPECT_EQ(ack["bytes"], nlohmann::json::array({6}));

  // The descriptor is a live record socket bridged by the daemon.
  char buf[64];
  ssize_t n = recv(session->frameFD(), buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "frame-from-daemon");

  // Read before close() so that the descriptor can still be checked afterwards.
  int frameFD = session->frameFD();
  session->close();
  // A second close() must do nothing; closing the same number again could hit a descriptor opened
  // since.
  session->close();
  EXPECT_EQ(daemon.next()["eof"], true);
  EXPECT_EQ(fcntl(frameFD, F_GETFD) >= 0, true) << "the frame descriptor belongs to the caller";
  close(frameFD);
}

// Covers a refusal with a reason, a refusal without one, and an accepting reply that lacks the
// frame descriptor, which must count as a failure too.
TEST(NetdClient, OpenFailuresLeaveNoDescriptorOpen) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fail-x", "Ağ yardımcısı isteği reddetti: x"},
      {"fail-none", "Ağ yardımcısı isteği reddetti: bilinmeyen hata"},
      {"ok-nofd", "Ağ yardımcısı dosya tanıtıcısı göndermedi"},
  };
  for (const auto& [mode, text] : cases) {
    SCOPED_TRACE(mode);
    test::TempDir dir;
    std::string path = dir / "netd.sock";
    PythonDaemon daemon(path, mode);
    // Counted after the daemon has started, because its pipe is a descriptor of this process as
    // well.
    int before = test::openFDCount();
    EXPECT_EQ(openError(path), text);
    EXPECT_EQ(test::openFDCount(), before);
    EXPECT_EQ(daemon.next().value("step", ""), "request");
    if (mode == "ok-nofd") {
      EXPECT_EQ(daemon.next()["eof"], true) << "the client closed its socket";
    }
  }
}

// A missing socket file and one that refuses connections need different advice, install or
// restart, so they must give different messages.
TEST(NetdClient, MissingAndUnreachableDaemon) {
  test::TempDir dir;
  std::string path = dir / "netd.sock";
  EXPECT_EQ(openError(path), NetdClient::missingMessage(path));
  close(UnixSocket::listen(path, 1));  // a socket file nobody listens on
  EXPECT_EQ(openError(path),
            "Ağ yardımcısına (kelto-netd) bağlanılamadı: " + path + " bağlantısı kurulamadı: " +
                UnixSocket::errstr(ECONNREFUSED) +
                ". Hizmet çalışıyor mu? `sudo launchctl kickstart -k system/com.kelto.netd` ya da yeniden kurun: "
                "sudo tools/netd/install-netd.sh");
}

TEST(NetdClient, SilentDaemonTimesOut) {
  test::TempDir dir;
  std::string path = dir / "netd.sock";
  // Nothing ever accepts here. The connection still succeeds through the listen backlog, so the
  // 0.2 s limit runs out while waiting for the reply.
  int listener = UnixSocket::listen(path, 1);
  try {
    NetdClient::open(NetdRequest(NetdMode::shared, std::nullopt), path, 0.2);
    ADD_FAILURE() << "opened";
  } catch (const NetdError& e) {
    EXPECT_EQ(e.description(), "yanıt zaman aşımı");
  }
  close(listener);
}
