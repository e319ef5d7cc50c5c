// The kelto-netd program itself: its command line and exit statuses, the SNTP-only server
// answering ntpdig, and the daemon as root in a private network namespace serving NetdClient
// with a vmnet session over a TAP device.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "networking/NetdClient.h"
#include "platform/vmnet/tests/TestNamespace.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the file afresh on each call, so polling sees what the program has written since; a file
// that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One run of the program with its output streams in files.
class Program {
 public:
  // Spawns the program with its output sent to files, numbered by a counter so that several runs
  // in one directory keep theirs apart. With a namespace name the command is run through "ip netns
  // exec", which replaces itself with the program, so pid_ is still the program's own and signals
  // reach it.
  Program(const base::testing::ScratchDir& dir, std::vector<std::string> args, const std::string& netns = "")
      : out_(dir / ("out-" + std::to_string(++serial_))), err_(out_ + ".err") {
    std::vector<std::string> all;
    if (!netns.empty()) all = {"/usr/sbin/ip", "netns", "exec", netns};
    all.push_back(KELTO_NETD);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in all, so nothing may be added to it from here on.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn does not search PATH, hence the full path for ip above. After a failed spawn
    // pid_ is -1, which the destructor skips.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    // A test that leaves early on a failed ASSERT still leaves no process behind. Once status_ is
    // set the child has been reaped and its pid may belong to another process, so it must not be
    // signalled.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when it did not end in time or ended by a signal.
  int wait(double seconds = 10) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    // Polls without blocking so that the deadline holds. The status is kept because a child can be
    // reaped only once; a later call returns the stored value at once.
    while (!status_ && Clock::now() < end) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_.value_or(-1);
  }
  void signal(int sig) { kill(pid_, sig); }
  // Waits until the program catches `sig` (its start line comes before its handlers).
  bool waitForHandler(int sig, double seconds = 10) {
    // Tests call this before sending a signal: one that arrives too early would meet the default
    // action or be ignored, and the expected exit status 0 would not come.
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      // SigCgt is a hexadecimal mask with signal n at bit n - 1: for SIGTERM, 15, it is shifted
      // right by 14 and the lowest bit tested. It lists caught signals only, so the SIG_IGN the
      // daemon sets first does not count.
      while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string out() const { return readAll(out_); }
  std::string err() const { return readAll(err_); }
  bool waitForError(const std::string& text, double seconds = 10) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      // The whole log is searched each time, so text written before the call counts as well.
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The messages of the log, after checking that every line carries the stamp and the name.
  std::vector<std::string> messages() const {
    static const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) kelto-netd: (.*))");
    std::vector<std::string> out;
    std::stringstream s(err());
    std::string l;
    while (std::getline(s, l)) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, line)) << l;
      // A match has three parts, the whole line, the stamp and the message; without one m is
      // empty, so the malformed line fails the check above and is left out here.
      if (m.size() == 3) out.push_back(m[2]);
    }
    return out;
  }

 private:
  static inline int serial_ = 0;
  // The order matters: members are initialised as declared, and err_ is built from out_.
  std::string out_, err_;
  pid_t pid_ = -1;
  // Empty until wait() has reaped the child; the destructor goes by this to decide whether a kill
  // is still due.
  std::optional<int> status_;
};

// Spelled out apart from kUsage, so a change there fails the help cases until both agree. The
// final newline comes from runNetd's printf.
const std::string kExpectedUsage =
    "kullanım: kelto-netd [--socket yol] [--group ad] [--max-sessions n] [--no-sntp] "
    "[--sntp-serve ip [--sntp-port n] [--sntp-bind adres]]\n";

}  // namespace

// Each case ends by itself before a helper socket is opened: 0 for help, 64 for a usage error, 1
// for an SNTP server that cannot start.
TEST(NetdProgram, HelpAndUnknownArguments) {
  base::testing::ScratchDir dir("netd-cli");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> messages;
  };
  // In the "--group" case "-h" is taken as the group's name, so "extra" is the first element that
  // matches nothing. In the "çok" case the unreadable number keeps the default 32 with a warning,
  // then the later 0 overrides it and is refused. 70000 is above 65535, so the port stays 123 and
  // the start fails on the address instead.
  const std::vector<Case> cases = {
      {{"-h"}, 0, kExpectedUsage, {}},
      {{"--no-sntp", "--help"}, 0, kExpectedUsage, {}},
      {{"--socket"}, 64, "", {"bilinmeyen argüman: --socket"}},
      {{"--group", "-h", "extra"}, 64, "", {"bilinmeyen argüman: extra"}},
      {{"--sntp-serve", "saat.example", "--sntp-port", "0"}, 1, "", {"HATA: geçersiz adres"}},
      {{"--max-sessions", "0"}, 64, "", {"geçersiz --max-sessions değeri: 0 (en az 1)"}},
      {{"--max-sessions", "-1"}, 64, "", {"geçersiz --max-sessions değeri: -1 (en az 1)"}},
      {{"--max-sessions", "çok", "--max-sessions", "0"}, 64, "",
       {"uyarı: --max-sessions değeri 'çok' okunamadı; 32 kullanılıyor", "geçersiz --max-sessions değeri: 0 (en az 1)"}},
      {{"--sntp-port", "70000", "--sntp-serve", "saat.example"}, 1, "",
       {"uyarı: --sntp-port değeri '70000' okunamadı; 123 kullanılıyor", "HATA: geçersiz adres"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Program p(dir, c.args);
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_EQ(p.messages(), c.messages);
  }
}

TEST(NetdProgram, SocketThatCannotBeOpenedExitsOne) {
  base::testing::ScratchDir dir("netd-nosock");
  // The socket's parent directory does not exist, so binding has to fail whoever runs the test.
  Program p(dir, {"--socket", dir / "missing/netd.sock", "--group", "root"});
  EXPECT_EQ(p.wait(), 1);
  auto m = p.messages();
  ASSERT_FALSE(m.empty());
  // Only the last line is checked, and only its start: a run without root logs a warning first,
  // and the rest is the error's own text.
  EXPECT_EQ(m.back().rfind("HATA: soket açılamadı: ", 0), 0u) << m.back();
}

TEST(NetdProgram, SNTPOnlyModeAnswersNtpdig) {
  // A network namespace has its own ports, so the default port 123 cannot clash with a time
  // service on the host.
  vmnettest::TestNamespace ns("netd-sntp");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces refused here";
  base::testing::ScratchDir dir("netd-sntp");
  // --no-sntp and --socket have no effect in this mode; the server binds the serve address.
  Program p(dir, {"--no-sntp", "--socket", dir / "never.sock", "--sntp-serve", "127.0.0.1"}, ns.name());
  ASSERT_TRUE(p.waitForError("yalnızca SNTP kipi")) << p.err();
  auto dig = ns.exec("ntpdig -j -t 3 127.0.0.1");
  EXPECT_EQ(dig.status, 0) << dig.out;
  EXPECT_NE(dig.out.find("\"stratum\":3"), std::string::npos) << dig.out;
  // The SNTP branch is taken before the daemon creates its socket, so the given path stays unused.
  EXPECT_EQ(access((dir / "never.sock").c_str(), F_OK), -1);
  ASSERT_TRUE(p.waitForHandler(SIGTERM));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  // A single line is expected: the counters are first logged after 60 seconds, and the plain
  // signal handler exits without logging.
  EXPECT_EQ(p.messages(),
            std::vector<std::string>{"sntp: yalnızca SNTP kipi, 127.0.0.1:123 (alt ağ 127.0.0.1/255.255.255.0)"});
}

TEST(NetdProgram, SNTPOnlyStartLineShowsTheChosenPort) {
  base::testing::ScratchDir dir("netd-sntp0");
  // Port 0 lets the system choose a free, unprivileged port, so this test needs neither root nor a
  // namespace.
  Program p(dir, {"--sntp-serve", "127.0.0.1", "--sntp-port", "0"});
  ASSERT_TRUE(p.waitForError("yalnızca SNTP kipi")) << p.err();
  ASSERT_TRUE(p.waitForHandler(SIGINT));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  auto m = p.messages();
  ASSERT_EQ(m.size(), 1u);
  std::smatch port;
  ASSERT_TRUE(std::regex_match(m[0], port, std::regex(R"(sntp: yalnızca SNTP kipi, 127\.0\.0\.1:(\d+) \(alt ağ 127\.0\.0\.1/255\.255\.255\.0\))")))
      << m[0];
  // The pattern would accept a logged 0 as well, so the chosen port is checked on its own.
  EXPECT_NE(port[1], "0");
}

namespace {

// An ARP request for `target` from a made-up station (RFC 826).
std::vector<uint8_t> arpRequest(const std::array<uint8_t, 6>& mac, std::array<uint8_t, 4> sender, std::array<uint8_t, 4> target) {
  // A 14-byte Ethernet header and a 28-byte ARP body make 42 bytes. Bytes 32 to 37, the target's
  // hardware address, stay zero because that is what the request asks for.
  std::vector<uint8_t> f(42, 0);
  std::fill(f.begin(), f.begin() + 6, 0xFF);
  std::copy(mac.begin(), mac.end(), f.begin() + 6);
  f[12] = 0x08, f[13] = 0x06;
  const uint8_t head[] = {0, 1, 8, 0, 6, 4, 0, 1};
  std::copy(std::begin(head), std::end(head), f.begin() + 14);
  std::copy(mac.begin(), mac.end(), f.begin() + 22);
  std::copy(sender.begin(), sender.end(), f.begin() + 28);
  std::copy(target.begin(), target.end(), f.begin() + 38);
  return f;
}

// Waits for the ARP reply from `from`; other frames (the kernel's own chatter) are passed over.
bool arpReplyArrives(int fd, std::array<uint8_t, 4> from, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // A timeout goes back to the deadline check; waiting 100 ms at a time keeps the overrun small.
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // The length is tested first, so the bytes read after it were really received. Byte 21 tells a
    // reply (2) from a request, and the sender address at 28 must be the one that was asked for.
    if (n >= 42 && buf[12] == 0x08 && buf[13] == 0x06 && buf[21] == 2 && std::equal(from.begin(), from.end(), buf + 28))
      return true;
  }
  return false;
}

// What the child saw: served with the reply's summary, or not served with the error text. Both
// defaults together also stand for a child that sent nothing.
struct ChildResult {
  bool served = false;
  std::string text;
};

// Opens a session as another user in a child process and reports what the client saw.
ChildResult openAs(uid_t uid, gid_t gid, const std::string& socketPath) {
  int pipeFD[2];
  if (pipe(pipeFD) != 0) return {};
  // The switch of user gives up root for good, and the test still needs root afterwards, so it
  // happens in a child.
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFD[0]);
    std::string text;
    char served = 0;
    // Groups and gid have to change while the process is still root; after setresuid it may no
    // longer do so. Clearing the supplementary groups makes the gid argument alone decide whether
    // the child is in the socket's group.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
      text = "user switch failed";
    } else {
      try {
        auto session = vmnetd::NetdClient::open(vmnetd::NetdRequest(vmnetd::NetdMode::shared, std::nullopt), socketPath, 5);
        served = session->frameFD() >= 0 ? 1 : 0;
        text = session->reply().summary();
      } catch (const vmnetd::NetdError& e) {
        text = e.description();
      }
    }
    // The first byte carries the flag and the text follows, so a message is never empty and an
    // empty read means that the child failed.
    std::string msg = std::string(1, served) + text;
    if (write(pipeFD[1], msg.data(), msg.size()) < 0) _exit(2);
    // _exit keeps the child from running the test program's exit handlers and from flushing output
    // buffers copied from the parent.
    _exit(0);
  }
  // While the parent held its own write end, read would never report the end. Reading to the end
  // before waitpid also keeps a child from blocking on a full pipe while the parent waits for it.
  close(pipeFD[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(pipeFD[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  close(pipeFD[0]);
  waitpid(pid, nullptr, 0);
  if (got.empty()) return {};
  return {got[0] == 1, got.substr(1)};
}

}  // namespace

TEST(NetdProgram, DaemonServesAVmnetSessionOverTAPAndStopsOnSIGTERM) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon's TAP devices and user switches need root";
  vmnettest::TestNamespace ns("netd-tap");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces refused here";
  base::testing::ScratchDir dir("netd-tap");
  const std::string socketPath = dir / "netd.sock";
  // The daemon is started without --group, so its default, staff, is the group the socket must
  // get.
  group* staff = getgrnam("staff");
  ASSERT_NE(staff, nullptr) << "Debian has the staff group";
  const gid_t staffGID = staff->gr_gid;

  Program daemon(dir, {"--socket", socketPath, "--max-sessions", "4"}, ns.name());
  ASSERT_TRUE(daemon.waitForError("dinleniyor: ")) << daemon.err();
  // The start line is logged after bind() has returned, so the socket file already has its group
  // and mode.
  struct stat st{};
  ASSERT_EQ(stat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one would fail
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, staffGID);

  std::shared_ptr<vmnetd::NetdSession> session;
  try {
    session = vmnetd::NetdClient::open(vmnetd::NetdRequest(vmnetd::NetdMode::host, "52:54:00:12:34:56"), socketPath, 10);
  } catch (const vmnetd::NetdError& e) {
    // Where TAP devices cannot be used, the interface start fails in the daemon and its text comes
    // back over the socket; that skips the test, while any other error fails it.
    if (e.description().find("vmnet başlatılamadı") != std::string::npos) GTEST_SKIP() << "TAP devices refused here";
    FAIL() << e.description();
  }
  const vmnetd::NetdReply& reply = session->reply();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.mode, vmnetd::NetdMode::host);
  EXPECT_EQ(reply.mtu, 1500);
  ASSERT_TRUE(reply.mac);
  EXPECT_NE(*reply.mac, "52:54:00:12:34:56") << "the interface's own address, not the requested one";
  EXPECT_FALSE(reply.ntp) << "the TAP stand-in reports no gateway to serve time on";

  // The frames reach the TAP device in the daemon's namespace: the kernel answers ARP there.
  ASSERT_EQ(ns.exec("ip addr add 10.78.0.1/24 dev vmnet0").status, 0);
  auto request = arpRequest({0x02, 0, 0, 0, 0, 0x99}, {10, 78, 0, 2}, {10, 78, 0, 1});
  bool answered = false;
  // Up to five requests with a second's wait for each, so one lost frame does not fail the test.
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    ASSERT_EQ(send(session->frameFD(), request.data(), request.size(), 0), ssize_t(request.size()));
    answered = arpReplyArrives(session->frameFD(), {10, 78, 0, 1}, 1);
  }
  EXPECT_TRUE(answered);

  // Another user outside the socket's group is refused by the socket's mode; a member is served.
  ChildResult outsider = openAs(65534, 65534, socketPath);
  EXPECT_FALSE(outsider.served);
  EXPECT_NE(outsider.text.find("(errno " + std::to_string(EACCES) + ")"), std::string::npos) << outsider.text;
  // The same user with only the gid changed, so group membership alone makes the difference.
  ChildResult member = openAs(65534, staffGID, socketPath);
  EXPECT_TRUE(member.served) << member.text;

  session->close();
  // Both sessions' ends are logged by their own threads; the shutdown's line is to come last.
  ASSERT_TRUE(daemon.waitForError("[1] oturum kapandı", 60)) << daemon.err();
  ASSERT_TRUE(daemon.waitForError("[2] oturum kapandı", 60)) << daemon.err();
  ASSERT_TRUE(daemon.waitForHandler(SIGTERM));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_NE(access(socketPath.c_str(), F_OK), 0) << "the socket file is removed";
  auto messages = daemon.messages();
  ASSERT_FALSE(messages.empty());
  // As root and with a known group the daemon has nothing to warn about, so the start line comes
  // first.
  EXPECT_EQ(messages.front(), "dinleniyor: " + socketPath + " (grup staff, 0660, en çok 4 VM)");
  EXPECT_EQ(messages.back(), "sinyal 15: kapanıyor");
}

TEST(NetdProgram, UnknownGroupKeepsTheOwnerButSetsTheMode) {
  base::testing::ScratchDir dir("netd-nogroup");
  const std::string socketPath = dir / "netd.sock";
  Program daemon(dir, {"--socket", socketPath, "--group", "kelto-no-such-group"});
  ASSERT_TRUE(daemon.waitForError("dinleniyor: ")) << daemon.err();
  struct stat st{};
  ASSERT_EQ(stat(socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // With no gid to apply, the file keeps the group it was created with, here the process's
  // effective one.
  EXPECT_EQ(st.st_gid, getegid());
  ASSERT_TRUE(daemon.waitForHandler(SIGINT));
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_NE(access(socketPath.c_str(), F_OK), 0);
  auto m = daemon.messages();
  // The group warning, the start line and the shutdown line are always expected; a run without
  // root has one more in front, which the index skips.
  ASSERT_GE(m.size(), 3u);
  size_t at = geteuid() == 0 ? 0 : 1;  // a non-root run warns first
  EXPECT_EQ(m[at], "uyarı: 'kelto-no-such-group' grubu bulunamadı; soket grubu değiştirilmeyecek");
  EXPECT_EQ(m[at + 1], "dinleniyor: " + socketPath + " (grup kelto-no-such-group, 0660, en çok 32 VM)");
  EXPECT_EQ(m.back(), "sinyal 2: kapanıyor");
}

TEST(NetdProgram, ASecondDaemonOnTheSamePathRefusesToStart) {
  base::testing::ScratchDir dir("netd-twice");
  const std::string socketPath = dir / "netd.sock";
  Program first(dir, {"--socket", socketPath, "--group", "root"});
  ASSERT_TRUE(first.waitForError("dinleniyor: ")) << first.err();
  // Started only after the first daemon's start line, so the path is certain to be in use.
  Program second(dir, {"--socket", socketPath, "--group", "root"});
  EXPECT_EQ(second.wait(), 1);
  auto m = second.messages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "HATA: soket açılamadı: " + socketPath + " zaten başka bir süreç tarafından dinleniyor");
  // The first daemon still owns its path and still answers.
  int probe = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that is too long for sun_path and still terminates it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  // Connecting works only while a process listens behind the file, so it shows that the second
  // start neither removed nor replaced the socket.
  EXPECT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  close(probe);
  ASSERT_TRUE(first.waitForHandler(SIGTERM));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST(NetdProgram, AFileAtTheSocketPathIsNeitherRemovedNorServed) {
  base::testing::ScratchDir dir("netd-file");
  const std::string socketPath = dir / "netd.sock";
  {
    // The inner block closes the stream, so the content is written out before the daemon starts.
    std::ofstream f(socketPath);
    f << "user data";
  }
  Program p(dir, {"--socket", socketPath, "--group", "root"});
  EXPECT_EQ(p.wait(), 1);
  auto m = p.messages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "HATA: soket açılamadı: " + socketPath + " bir soket değil; dokunulmadı");
  // Comparing the content, not just the file's existence, also rules out a file that was removed
  // and made again.
  EXPECT_EQ(readAll(socketPath), "user data");
}
