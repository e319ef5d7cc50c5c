#pragma once
// The runner's half of opening a Windows program from the file manager in this VM: picks up the
// opener's request files for this VM from the exe-run folder (only this user's plain files, read
// without following links and size-limited), sends them to the guest agent as "run-exe", reports
// the guest's answers as toasts and tells game mode when a game starts and ends. It also queues
// the runner's own run requests until the guest is ready, publishes this VM's record for the
// opener, and installs and registers the file manager's handler bundle on every start.
//
// Main thread, except the handler installation (once, on a global utility queue).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/integration/AgentLink.h"
#include "pivla/settings/IntegrationSettings.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchSource.h"
#include "platform/runloop/Timer.h"
#include "platform/workspace/ApplicationRegistry.h"
#include "vmm/agent/AgentMessage.h"
#include "vmm/integration/ExeRunRequest.h"

namespace pivla {

class GuestWindowController;

class ExeRunHost : public std::enable_shared_from_this<ExeRunHost> {
 public:
  // The VM as this runner knows it.
  struct VM {
    std::string name;
    std::optional<std::string> bundlePath;
  };
  // What the host needs of game mode, which owns it (or of the runner without a window).
  class Owner {
   public:
    virtual ~Owner() = default;
    // The VM window's controller (the window's toast); none without a window or once it is
    // gone: toasts then go nowhere.
    virtual std::shared_ptr<GuestWindowController> controller() const = 0;
    // The VM's name and bundle path; none while they are not known.
    virtual std::optional<VM> vm() const = 0;
    // A program started as a game runs (the game-launch reason goes on) / ended.
    virtual void gameStarted(int64_t seq) = 0;
    virtual void gameEnded(int64_t seq) = 0;
    // The VM's game-mode preference.
    virtual bool vmPreference() const = 0;
  };
  struct Options {
    IntegrationSettings settings;  // the run's integration settings
    std::string home;  // empty: $HOME
    std::string executable;  // the running program; empty: /proc/self/exe
    notify::NotificationCenter* center = nullptr;
    std::shared_ptr<workspace::ApplicationRegistry> registry;  // none: the user's
    integration::AgentLink agent;  // the guest's agent; none: no agent
  };
  struct Pending {
    std::string name;
    std::string file;
    bool game = false;
    bool answered = false;
    bool local = false;
  };
  static constexpr double retryDelay = 2.0;
  static constexpr double sessionDelay = 2.0;
  static constexpr double answerDelay = 3.0;

  static std::shared_ptr<ExeRunHost> make(std::unique_ptr<Owner> owner, Options options);
  ~ExeRunHost();

  void start();
  void dispatch(const davoz::ExeRunRequest& request);
  void enqueue(const davoz::ExeRunRequest& request);
  void writeRecord();
  void scan();
  void sessionStarted();
  void integrationMessage(const davoz::AgentMessage& message);
  void handleStatus(int64_t seq, davoz::GameRunState state, std::optional<int64_t> pid, std::optional<int64_t> code,
                    const std::string& detail);
  void checkAnswer(int64_t seq);
  // Runs on the utility queue in start(); public for tests.
  void installHandler();
  static std::optional<std::string> handlerBinary(const IntegrationSettings& settings, const std::string& executable);

  const std::string& dir() const { return dir_; }
  bool sessionSeen() const { return sessionSeen_; }
  int64_t seq() const { return seq_; }
  const std::map<int64_t, Pending>& pending() const { return pending_; }
  bool retryScheduled() const { return retry_ != nullptr; }  // for tests

 private:
  ExeRunHost(std::unique_ptr<Owner> owner, Options options);
  void scheduleRetry();
  void toast(const std::string& text, const std::string& symbol, double seconds);
  std::shared_ptr<GuestWindowController> controller() const;
  std::optional<VM> vm() const;

  std::unique_ptr<Owner> owner_;
  Options options_;
  std::string home_;
  std::string dir_;
  std::shared_ptr<runloop::DispatchSource> watcher_;
  std::shared_ptr<runloop::Timer> retry_;
  bool sessionSeen_ = false;
  std::vector<notify::ObserverToken> observers_;
  int64_t seq_ = 0;
  std::map<int64_t, Pending> pending_;
};

}  // namespace pivla
