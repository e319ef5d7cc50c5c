#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "networking/NetdProtocol.h"
#include "TestSupport.h"
#include "networking/UnixSocket.h"

using namespace vmnetd;

namespace {

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const NetdError& e) {
    return e.description();
  }
  return "(no error)";
}

bool isCloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

struct StreamPair {
  int a, b;
  StreamPair() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    a = sv[0];
    b = sv[1];
  }
  ~StreamPair() {
    close(a);
    if (b >= 0) close(b);
  }
};

void sendWithFDs(int fd, const std::string& data, std::vector<int> fds) {
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  ASSERT_EQ(sendmsg(fd, &msg, 0), ssize_t(data.size()));
}

}  // namespace

TEST(UnixSocket, PathLengthLimitIsCheckedBeforeAnySocket) {
  test::TempDir dir;
  std::string base = dir.path() + "/";
  std::string ok = base + std::string(103 - base.size(), 's');
  int fd = UnixSocket::listen(ok, 4);
  EXPECT_TRUE(isCloexec(fd));
  close(fd);
  std::string tooLong = ok + "x";
  int before = test::openFDCount();
  EXPECT_EQ(errorOf([&] { UnixSocket::listen(tooLong, 4); }), "soket yolu çok uzun: " + tooLong);
  EXPECT_EQ(errorOf([&] { UnixSocket::connect(tooLong); }), "soket yolu çok uzun: " + tooLong);
  EXPECT_EQ(test::openFDCount(), before);
}

TEST(UnixSocket, ListenReplacesStaleSocketAndConnectReportsFailures) {
  test::TempDir dir;
  std::string path = dir / "s.sock";
  close(UnixSocket::listen(path, 4));  // leaves a stale socket file behind
  int before = test::openFDCount();
  std::string refused = errorOf([&] { UnixSocket::connect(path); });
  EXPECT_EQ(refused, path + " bağlantısı kurulamadı: " + UnixSocket::errstr(ECONNREFUSED));
  EXPECT_EQ(test::openFDCount(), before);
  int fd = UnixSocket::listen(path, 4);
  int c = UnixSocket::connect(path);
  EXPECT_TRUE(isCloexec(c));
  close(c);
  close(fd);
  EXPECT_EQ(errorOf([&] { UnixSocket::listen(dir / "missing/s.sock", 4); }),
            "bind " + dir / "missing/s.sock" + ": " + UnixSocket::errstr(ENOENT));
  EXPECT_EQ(UnixSocket::errstr(ENOENT), "No such file or directory (errno 2)");
}

TEST(UnixSocket, EmptyPayloadCarriesOneLineFeedAndTheDescriptor) {
  StreamPair p;
  int passed = open("/dev/null", O_RDONLY);
  UnixSocket::send(p.a, {}, passed);
  close(passed);
  auto got = UnixSocket::recvLine(p.b, 100);
  EXPECT_TRUE(got.line.empty());
  ASSERT_TRUE(got.fd.has_value());
  EXPECT_TRUE(isCloexec(*got.fd));
  struct stat st{};
  ASSERT_EQ(fstat(*got.fd, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  close(*got.fd);
}

TEST(UnixSocket, LineAssemblyFromPiecesAndDiscardAfterLineFeed) {
  StreamPair p;
  std::thread writer([&] {
    for (const char* piece : {"ab", "c", "d\nrest"}) {
      ::send(p.a, piece, strlen(piece), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto got = UnixSocket::recvLine(p.b, 100);
  writer.join();
  EXPECT_EQ(std::string(got.line.begin(), got.line.end()), "abcd");
  EXPECT_FALSE(got.fd.has_value());

  ::send(p.a, "abc\ndef", 7, 0);
  got = UnixSocket::recvLine(p.b, 100);
  EXPECT_EQ(std::string(got.line.begin(), got.line.end()), "abc");
  // "def" went with the read that brought the line feed.
  UnixSocket::setRecvTimeout(p.b, 0.05);
  EXPECT_EQ(errorOf([&] { UnixSocket::recvLine(p.b, 100); }), "yanıt zaman aşımı");
}

TEST(UnixSocket, KeepsAtMostOneReceivedDescriptor) {
  StreamPair p;
  int before = test::openFDCount();
  int a = open("/dev/null", O_RDONLY), b = open("/dev/null", O_RDONLY), c = open("/dev/null", O_RDONLY);
  sendWithFDs(p.a, "x", {a, b, c});
  sendWithFDs(p.a, "y\n", {a});
  close(a);
  close(b);
  close(c);
  auto got = UnixSocket::recvLine(p.b, 100);
  EXPECT_EQ(std::string(got.line.begin(), got.line.end()), "xy");
  ASSERT_TRUE(got.fd.has_value());
  EXPECT_EQ(test::openFDCount(), before + 1);
  close(*got.fd);
}

TEST(UnixSocket, ReceiveFailuresCloseTheKeptDescriptor) {
  struct Case {
    std::string name;
    std::string sent;
    bool closePeer;
    int maxBytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"closed before a line", "", true, 100, "bağlantı yanıt gelmeden kapandı"},
      {"closed mid line", "partial", true, 100, "bağlantı yanıt gelmeden kapandı"},
      {"no line feed past the limit", std::string(5000, 'a'), false, 4096, "satır çok uzun (> 4096 bayt)"},
      {"partial line, then silence", "", false, 100, "yanıt zaman aşımı"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair p;
    int before = test::openFDCount();
    int fd = open("/dev/null", O_RDONLY);
    sendWithFDs(p.a, c.sent.empty() ? std::string(1, 'z') : c.sent, {fd});
    close(fd);
    if (c.closePeer) {
      close(p.a);
      p.a = open("/dev/null", O_RDONLY);  // keeps the destructor's close harmless
    }
    UnixSocket::setRecvTimeout(p.b, 0.2);
    EXPECT_EQ(errorOf([&] { UnixSocket::recvLine(p.b, c.maxBytes); }), c.error);
    EXPECT_EQ(test::openFDCount(), before);
  }
}

TEST(UnixSocket, ReceiveTimeoutTakesAboutTheSetTime) {
  StreamPair p;
  UnixSocket::setRecvTimeout(p.b, 1.0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { UnixSocket::recvLine(p.b, 100); }), "yanıt zaman aşımı");
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(elapsed, 0.9);
  EXPECT_LT(elapsed, 2.0);
}

TEST(UnixSocket, DatagramPairKeepsRecordsAndReportsPeerClose) {
  auto [a, b] = UnixSocket::datagramPair();
  EXPECT_TRUE(isCloexec(a));
  EXPECT_TRUE(isCloexec(b));
  int size = 0;
  socklen_t len = sizeof(size);
  getsockopt(a, SOL_SOCKET, SO_SNDBUF, &size, &len);
  EXPECT_GE(size, 1048576);
  // More than ten frames queue up, each arriving whole.
  for (int i = 0; i < 64; ++i) {
    std::string frame(1514, static_cast<char>('a' + i % 26));
    ASSERT_EQ(::send(a, frame.data(), frame.size(), MSG_NOSIGNAL), 1514) << i;
  }
  char buf[2048];
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(recv(b, buf, sizeof(buf), 0), 1514);
    EXPECT_EQ(buf[1513], static_cast<char>('a' + i % 26));
  }
  close(a);
  EXPECT_EQ(recv(b, buf, sizeof(buf), 0), 0);
  close(b);
}

TEST(UnixSocket, PeerIDReportsTheConnectedProcess) {
  StreamPair p;
  auto id = UnixSocket::peerID(p.b);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->uid, geteuid());
  EXPECT_EQ(id->gid, getegid());
  int notSocket = open("/dev/null", O_RDONLY);
  EXPECT_FALSE(UnixSocket::peerID(notSocket).has_value());
  close(notSocket);
}
