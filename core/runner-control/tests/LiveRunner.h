#pragma once
// The control centre's VMRunner for a VM "Win" over a child process that only lives: for tests
// that run another part's real side of a runner notification against the application's own
// runner object (which only takes a note about a runner from that runner's live pid). The
// other part posts under `pid()` on an in-process bus, as the runner process itself would, and
// reads its settings from `environment()`, the environment the control centre started it with.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "core/runner-control/VMRunner.h"
#include "platform/runloop/TestLoop.h"

namespace kelto::rctest {

class LiveRunner {
 public:
  explicit LiveRunner(runloop::TestLoop& loop) : loop_(loop) {
    const std::string program = dir_ / "bin/pivla";
    std::filesystem::create_directories(dir_ / "bin");
    std::ofstream(program) << "#!/bin/sh\nenv -0 > '" << envFile_ << ".part' && mv '" << envFile_ << ".part' '"
                           << envFile_ << "'\nexec sleep 600\n";
    ::chmod(program.c_str(), 0755);
    VMConfig config;
    config.name = "Win";
    config.network = VMNetworkMode::none;
    config.autoUpdateTools = false;
    config.extraEnv = {{"KELTO_VM_DOCK_APP", "0"}};
    // A folder name with a blank in it, as the library makes them from VM names.
    VMBundle bundle(dir_ / "store/Benim Win.vm", config);
    bundle.save();
    std::ofstream(bundle.diskURL()) << "disk";
    runner_ = VMRunner::make(bundle, program, std::nullopt);
    runner_->toolsISOProvider = [] { return std::nullopt; };
  }
  ~LiveRunner() {
    runner_->forceStop();
    loop_.runUntil([&] { return runner_->state().kind == RunnerProcessState::stopped; }, 30);
  }
  LiveRunner(const LiveRunner&) = delete;
  LiveRunner& operator=(const LiveRunner&) = delete;

  // Starts the child; its pid is the runner's from then on.
  void start() { runner_->start(); }
  int32_t pid() const { return runner_->state().pid; }
  const std::shared_ptr<VMRunner>& runner() const { return runner_; }
  const std::string& bundlePath() const { return runner_->bundle().url; }
  const base::testing::ScratchDir& dir() const { return dir_; }
  // The child's environment once it has written it (empty when it never does).
  std::map<std::string, std::string> environment() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(envFile_) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream in(envFile_, std::ios::binary);
    std::map<std::string, std::string> env;
    std::string entry;
    while (std::getline(in, entry, '\0')) {
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
  }

 private:
  runloop::TestLoop& loop_;
  base::testing::ScratchDir dir_{"live-runner"};
  std::string envFile_ = dir_ / "environment";
  std::shared_ptr<VMRunner> runner_;
};

}  // namespace kelto::rctest
