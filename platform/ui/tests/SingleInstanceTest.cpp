// One process per key: a later start hands its arguments to the one that listens, a socket left
// by a process that ended is taken over, and a request that is not one is dropped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "platform/ui/Application.h"
#include "platform/ui/SingleInstance.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using ui::SingleInstance;
using namespace std::string_literals;

class SingleInstanceTest : public uitest::UITest {
 protected:
  // Runs the later start on a thread of its own (it waits for the answer the main loop gives).
  bool laterStart(const std::string& key, const std::vector<std::string>& arguments) {
    std::atomic<bool> done = false;
    bool claimed = true;
    std::thread later([&] {
      SingleInstance second(dir.path(), "kelto-app", key);
      claimed = second.claim(arguments);
      done = true;
    });
    while (!done) ui::NSApplication::shared().pump();
    later.join();
    ui::NSApplication::shared().pump();
    return claimed;
  }
  // A raw client: sends the bytes (from a thread: the listener reads them on this one) and
  // closes; a listener that hung up early is no failure of the sender.
  void send(const std::string& path, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::atomic<bool> done = false;
    std::thread writer([&] {
      size_t at = 0;
      while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
      }
      ::close(fd);
      done = true;
    });
    while (!done) ui::NSApplication::shared().pump();
    writer.join();
    for (int i = 0; i < 20; ++i) ui::NSApplication::shared().pump();
  }

  base::testing::ScratchDir dir{"kelto-single"};
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsOverAndEnds) {
  SingleInstance first(dir.path(), "kelto-app", "/home/u/kelto-vms");
  std::vector<std::vector<std::string>> later;
  first.onLaterStart = [&](const std::vector<std::string>& arguments) { later.push_back(arguments); };
  ASSERT_TRUE(first.claim({"kelto-app"}));
  EXPECT_EQ(first.socketPath().rfind(dir.path() + "/kelto-app-", 0), 0u);

  EXPECT_FALSE(laterStart("/home/u/kelto-vms", {"kelto-app", "--start-vm", "/home/u/kelto-vms/Bir İki.vm"}));
  EXPECT_FALSE(laterStart("/home/u/kelto-vms", {}));
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0], (std::vector<std::string>{"kelto-app", "--start-vm", "/home/u/kelto-vms/Bir İki.vm"}));
  EXPECT_TRUE(later[1].empty());
  // Another library is a program of its own.
  SingleInstance other(dir.path(), "kelto-app", "/mnt/xfs/kelto-vms");
  EXPECT_TRUE(other.claim({"kelto-app"}));
  EXPECT_NE(other.socketPath(), first.socketPath());
}

TEST_F(SingleInstanceTest, ASocketLeftByAnEndedProcessIsTakenOver) {
  std::string path;
  {
    SingleInstance gone(dir.path(), "kelto-app", "/lib");
    path = gone.socketPath();
  }
  std::ofstream(path) << "";  // what a crashed process leaves: a socket file nobody answers on
  SingleInstance first(dir.path(), "kelto-app", "/lib");
  int starts = 0;
  first.onLaterStart = [&](const std::vector<std::string>&) { ++starts; };
  ASSERT_TRUE(first.claim({}));
  EXPECT_FALSE(laterStart("/lib", {"kelto-app"}));
  EXPECT_EQ(starts, 1);
}

TEST_F(SingleInstanceTest, WhatIsNotARequestStartsNothing) {
  SingleInstance first(dir.path(), "kelto-app", "/lib");
  std::vector<std::vector<std::string>> later;
  first.onLaterStart = [&](const std::vector<std::string>& arguments) { later.push_back(arguments); };
  ASSERT_TRUE(first.claim({}));
  send(first.socketPath(), "kelto-app\0--start-vm"s);  // cut off before its end
  send(first.socketPath(), "yarım\n"s);                 // a newline inside an argument
  send(first.socketPath(), std::string(2 << 20, 'x'));  // longer than any command line
  EXPECT_TRUE(later.empty());
  // A whole request still gets through afterwards.
  send(first.socketPath(), "kelto-app\0yarım\0\n"s);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0], (std::vector<std::string>{"kelto-app", "yarım"}));
}

}  // namespace
