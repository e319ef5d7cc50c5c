#pragma once
// A named network namespace for tests, and a way to run code inside it: TAP devices and
// sockets made there live in it, and programs started there see only its interfaces.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "networking/tests/TestSupport.h"

namespace vmnettest {

class TestNamespace {
 public:
  explicit TestNamespace(const std::string& prefix) : name_(prefix + "-" + std::to_string(getpid())) {
    made_ = vmnetd::test::run("ip netns add " + name_ + " 2>&1").status == 0;
    if (made_) exec("ip link set lo up");
  }
  ~TestNamespace() {
    for (pid_t pid : pids_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (made_) vmnetd::test::run("ip netns del " + name_);
  }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  // False where the machine refuses network namespaces.
  bool ok() const { return made_; }
  const std::string& name() const { return name_; }

  // Runs body on a thread that has entered the namespace, and waits for it.
  bool inside(const std::function<void()>& body) {
    bool entered = false;
    std::thread([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered) body();
    }).join();
    return entered;
  }

  vmnetd::test::CommandResult exec(const std::string& command, int seconds = 20) {
    return vmnetd::test::run("ip netns exec " + name_ + " " + command + " 2>&1", seconds);
  }

  // Starts a program inside the namespace; it is ended with the namespace.
  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"ip", "netns", "exec", name_};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    pids_.push_back(pid);
    return pid;
  }

 private:
  std::string name_;
  bool made_ = false;
  std::vector<pid_t> pids_;
};

}  // namespace vmnettest
