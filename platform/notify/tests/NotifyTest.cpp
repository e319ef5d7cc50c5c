/*
 * Exercises notification delivery at three levels: the local centre, the distributed centre over
 * an in-process bus, and the distributed centre over a real dbus-daemon started for each test.
 * Observers given a null queue are checked straight after the post, so they must run inside it;
 * those on the main queue run only while the TestLoop turns. The bus tests spawn child processes
 * as foreign senders and hold them connected through a pipe until the delivery has been checked.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/notify/SessionBusBackend.h"
#include "platform/notify/tests/PrivateBus.h"
#include "platform/runloop/TestLoop.h"

extern char** environ;

namespace notify {
namespace {

using runloop::DispatchQueue;
using runloop::TestLoop;

TEST(LocalCentre, ObserversMatchByNameAndObjectIdentity) {
  // The two ints serve only as distinct addresses. The first two posts of "x" each reach two
  // observers, in the order they were added, and "y" reaches only the observer without a name.
  // Once byName is removed, the last post of "x" on b yields a single entry.
  NotificationCenter center;
  int a = 0, b = 0;
  std::vector<std::string> seen;
  auto byName = center.addObserver("x", nullptr, nullptr, [&](const Notification& n) {
    seen.push_back("name:" + std::string(n.object == &a ? "a" : "b"));
  });
  center.addObserver("x", &a, nullptr, [&](const Notification&) { seen.push_back("a only"); });
  // An absent name matches every name, just as the null object above matches every object.
  center.addObserver(std::nullopt, &b, nullptr,
                     [&](const Notification& n) { seen.push_back("any name of b:" + n.name); });
  center.post("x", &a);
  center.post("x", &b);
  center.post("y", &b);
  center.removeObserver(byName);
  center.post("x", &b);
  EXPECT_EQ(seen, (std::vector<std::string>{"name:a", "a only", "name:b", "any name of b:x",
                                            "any name of b:y", "any name of b:x"}));
}

TEST(LocalCentre, QueuedDeliveryDroppedWhenRemovedFirst) {
  TestLoop loop;
  NotificationCenter center;
  // The amounts 1 and 10 tell the outcomes apart: 1 means only the first post arrived, while 11
  // would mean the queued one still ran after its observer was removed.
  int delivered = 0;
  auto token = center.addObserver("x", nullptr, DispatchQueue::main(),
                                  [&](const Notification& n) {
                                    delivered += int(std::get<int64_t>(n.userInfo.at("n")));
                                  });
  center.post("x", nullptr, {{"n", int64_t(1)}});
  loop.runUntilIdle();
  center.post("x", nullptr, {{"n", int64_t(10)}});
  // The second post is already queued here, so removal has to cancel a pending delivery and not
  // merely stop later ones.
  center.removeObserver(token);
  loop.runUntilIdle();
  EXPECT_EQ(delivered, 1);
}

TEST(DistributedCentre, InProcessBusCarriesEachSendersIdentityAndFiltersObjects) {
  auto bus = InProcessBus::make();
  // The arguments of connect are the process and user id that this endpoint's posts will carry.
  DistributedNotificationCenter app(bus->connect(100, 501));
  DistributedNotificationCenter runner(bus->connect(200, 501));
  std::vector<std::string> seen;
  app.addObserver("com.kelto.guestPauseChanged", std::nullopt, nullptr,
                  [&](const DistributedNotification& n) {
                    seen.push_back("app " + n.object.value_or("-") + " from " +
                                   std::to_string(n.senderPID));
                  });
  runner.addObserver("com.kelto.guestPauseRequest", "200", nullptr,
                     [&](const DistributedNotification& n) {
                       seen.push_back("runner " + *textValue(n.userInfo, "paused"));
                     });
  // Object "300" does not match the runner's filter "200", so of these two requests only the
  // second is recorded.
  app.post("com.kelto.guestPauseRequest", "300", {{"paused", "1"}});
  app.post("com.kelto.guestPauseRequest", "200", {{"paused", "1"}});
  runner.post("com.kelto.guestPauseChanged", "200", {{"paused", "1"}});
  // In "app 200 from 200" the first number is the posted object and the second is the runner's
  // process id.
  EXPECT_EQ(seen, (std::vector<std::string>{"runner 1", "app 200 from 200"}));
}

TEST(DistributedCentre, WithoutABusPostsAreDropped) {
  // With a null backend both addObserver and post must still be callable; the post simply reaches
  // nobody.
  DistributedNotificationCenter center(nullptr);
  int seen = 0;
  center.addObserver("x", std::nullopt, nullptr, [&](const DistributedNotification&) { ++seen; });
  center.post("x");
  EXPECT_EQ(seen, 0);
}

// Collects deliveries from the bus thread.
struct Inbox {
  std::mutex mutex;
  std::vector<DistributedNotification> notes;
  void add(const DistributedNotification& n) {
    std::lock_guard lock(mutex);
    notes.push_back(n);
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return notes.size();
  }
};

// A child process with a pipe on its standard input (closing it lets the child exit) and, when
// asked, a pipe from its standard output.
struct Child {
  // The value -1 marks a descriptor that is not held, and finish() skips it.
  pid_t pid = -1;
  int stdinWrite = -1;
  int stdoutRead = -1;
  // Reads one byte at a time so that nothing past the newline is consumed. At end of file it
  // returns what it has, so a child that dies early gives an empty or partial line instead of a
  // hang.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(stdoutRead, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Standard input must be closed before waiting: the children used here stay until they see end
  // of file, so waitpid would otherwise never return. The result is the raw wait status, where 0
  // means a normal exit with code 0.
  int finish() {
    if (stdinWrite >= 0) ::close(stdinWrite);
    if (stdoutRead >= 0) ::close(stdoutRead);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

// The env list is the child's whole environment, nothing is inherited, and an empty list means an
// empty environment. The caller owns the returned child and must call finish() to close the pipes
// and reap it.
Child spawnChild(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Child child;
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own standard input, closing ours would never give it end of file. The copies that
  // dup2 makes on 0 and 1 do not carry the flag.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv, envp;
  // The pointers borrow from args and env, which outlive the spawn call; both arrays must end with
  // a null pointer.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  EXPECT_EQ(posix_spawnp(&child.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  child.stdinWrite = in[1];
  child.stdoutRead = out[0];
  return child;
}

// Every test gets its own daemon and loop, so posts from one test cannot show up in another. The
// centres are locals of the test body and are gone before the daemon is stopped.
class SessionBus : public ::testing::Test {
 protected:
  testing::PrivateBus bus;
  TestLoop loop;
};

TEST_F(SessionBus, PostFromAnotherProcessKeepsItsValueTypes) {
  // The address is empty when the daemon could not be started.
  ASSERT_FALSE(bus.address().empty());
  DistributedNotificationCenter center(SessionBusBackend::connect(bus.address()));
  Inbox inbox;
  center.addObserver("com.kelto.test", std::nullopt, DispatchQueue::main(),
                     [&](const DistributedNotification& n) { inbox.add(n); });
  // The observer's match rule is in place once a post of our own comes back.
  center.addObserver("com.kelto.ready", std::nullopt, DispatchQueue::main(),
                     [&](const DistributedNotification& n) { inbox.add(n); });
  center.post("com.kelto.ready");
  ASSERT_TRUE(loop.runUntil([&] { return inbox.size() == 1; }, 5));

  // The value "12" is sent as text although it looks like a number, which shows that the type
  // comes from the sender's tag and not from the content.
  Child poster = spawnChild({NOTIFY_POST_TOOL, bus.address(), "com.kelto.test", "42",
                             "count=i:7", "ratio=d:0.25", "flag=b:1", "text=s:12"},
                            {});
  EXPECT_EQ(poster.readLine(), "posted");
  ASSERT_TRUE(loop.runUntil([&] { return inbox.size() == 2; }, 5));
  // Entry 0 is our own ready post, so the child's post is entry 1. The child is still connected at
  // this point because its standard input is open.
  const DistributedNotification& n = inbox.notes[1];
  EXPECT_EQ(n.object, std::optional<std::string>("42"));
  EXPECT_EQ(n.senderPID, poster.pid);
  EXPECT_EQ(n.senderUID, ::getuid());
  EXPECT_EQ(n.userInfo.at("count"), Value(int64_t(7)));
  EXPECT_EQ(n.userInfo.at("ratio"), Value(0.25));
  EXPECT_EQ(n.userInfo.at("flag"), Value(true));
  EXPECT_EQ(n.userInfo.at("text"), Value(std::string("12")));
  EXPECT_EQ(inbox.notes[0].senderPID, ::getpid());
  EXPECT_EQ(poster.finish(), 0);
}

TEST_F(SessionBus, SenderIdentityComesFromTheBusNotTheMessage) {
  if (::getuid() != 0) GTEST_SKIP() << "posting as another user needs root to switch users";
  ASSERT_FALSE(bus.address().empty());
  DistributedNotificationCenter center(SessionBusBackend::connect(bus.address()));
  Inbox inbox;
  center.addObserver("com.kelto.claim", std::nullopt, DispatchQueue::main(),
                     [&](const DistributedNotification& n) { inbox.add(n); });
  // Our own post coming back shows that the match is in place before the other process sends its
  // single signal.
  center.post("com.kelto.claim", "self");
  ASSERT_TRUE(loop.runUntil([&] { return inbox.size() == 1; }, 5));

  // dbus-send as nobody (on the session bus named by the environment: --address would skip the
  // bus handshake), claiming to be root's process 1 in its user information. It stays
  // connected at exit until we close its standard input, so the bus can still vouch for it.
  Child sender = spawnChild(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dbus-send",
       "--session", "--type=signal", SessionBusBackend::kPath,
       std::string(SessionBusBackend::kInterface) + "." + SessionBusBackend::kMember,
       "string:com.kelto.claim", "boolean:true", "string:forged",
       "dict:string:string:pid,1,uid,0"},
      {"LD_PRELOAD=" NOTIFY_HOLD_AT_EXIT, "KELTO_HOLD_FD=0",
       "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(loop.runUntil([&] { return inbox.size() == 2; }, 5));
  // setpriv replaces itself with dbus-send in the same process, so the spawned process id is also
  // the sender's. The claimed pid 1 and uid 0 must arrive only as ordinary user information.
  const DistributedNotification& n = inbox.notes[1];
  EXPECT_EQ(n.object, std::optional<std::string>("forged"));
  EXPECT_EQ(n.senderUID, 65534u);
  EXPECT_EQ(n.senderPID, sender.pid);
  EXPECT_EQ(*textValue(n.userInfo, "uid"), "0");
  // Closing standard input ends the wait at exit, after which dbus-send should report success.
  int status = sender.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(SessionBus, ObjectFilterSeesOnlyItsOwnObject) {
  ASSERT_FALSE(bus.address().empty());
  DistributedNotificationCenter center(SessionBusBackend::connect(bus.address()));
  std::vector<std::string> seen;
  auto record = [&](const std::string& who) {
    // who is captured by copy because it is a parameter of record and is gone when the returned
    // callback runs; seen lives in the test body and is taken by reference.
    return [&, who](const DistributedNotification& n) {
      seen.push_back(who + ":" + n.object.value_or("-"));
    };
  };
  center.addObserver("com.kelto.guestPauseRequest", "101", DispatchQueue::main(), record("101"));
  center.addObserver("com.kelto.guestPauseRequest", "202", DispatchQueue::main(), record("202"));
  center.addObserver(std::nullopt, std::nullopt, DispatchQueue::main(), record("any"));
  center.post("com.kelto.guestPauseRequest", "202");
  center.post("com.kelto.other", std::nullopt);
  center.post("com.kelto.guestPauseRequest", "101");
  // The posts give two, one and two deliveries: each request reaches its own object's observer and
  // the unfiltered one, while the other name reaches only the latter.
  ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 5; }, 5));
  // Gives an unwanted sixth delivery the chance to show up before the comparison.
  loop.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"202:202", "any:202", "any:-", "101:101",
                                            "any:101"}));
}

}  // namespace
}  // namespace notify
