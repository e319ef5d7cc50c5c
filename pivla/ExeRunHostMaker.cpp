/*
 * Builds a run host for a game-mode controller and wraps it in the interface game mode drives.
 * Calls go down through the wrapper to the host, and news of games comes back through an owner
 * object that the host is given. The owner holds the controller and its window weakly, so the host
 * keeps neither alive, and late reports are dropped.
 */
#include "pivla/ExeRunHostMaker.h"

#include "pivla/gamemode/GameModeController.h"
#include "pivla/integration/ExeRunHost.h"
#include "pivla/window/GuestWindowController.h"

namespace pivla {

namespace {

// The integration's run host as game mode drives it.
class ExeRunGameHost : public GameRunHost {
 public:
  explicit ExeRunGameHost(std::shared_ptr<ExeRunHost> host) : host_(std::move(host)) {}
  void start() override { host_->start(); }
  void writeRecord() override { host_->writeRecord(); }
  bool sessionSeen() const override { return host_->sessionSeen(); }
  void dispatch(const davoz::ExeRunRequest& request) override { host_->dispatch(request); }
  void enqueue(const davoz::ExeRunRequest& request) override { host_->enqueue(request); }

 private:
  std::shared_ptr<ExeRunHost> host_;
};

// The run host's owner in window mode: the game-mode controller that made it, held weakly, and
// its window.
class GameModeRunOwner : public ExeRunHost::Owner {
 public:
  // The controller must already be owned by a shared pointer, so this cannot run from its
  // constructor, where shared_from_this throws.
  explicit GameModeRunOwner(GameModeController& gm)
      : gwc_(gm.gwc), game_(std::static_pointer_cast<GameModeController>(gm.shared_from_this())) {}
  std::shared_ptr<GuestWindowController> controller() const override { return gwc_.lock(); }
  std::optional<ExeRunHost::VM> vm() const override {
    auto gwc = gwc_.lock();
    if (!gwc) return std::nullopt;
    return ExeRunHost::VM{gwc->info.name, gwc->info.bundlePath};
  }
  void gameStarted(int64_t seq) override {
    auto c = game_.lock();
    if (!c) return;
    // The game is recorded before apply runs, so apply already finds it among the running games.
    c->runningGames.insert(seq);
    if (c->state.set(GameModeController::Reason::gameLaunch, true)) c->apply();
  }
  void gameEnded(int64_t seq) override {
    if (auto c = game_.lock()) c->gameEnded(seq);
  }
  bool vmPreference() const override {
    auto c = game_.lock();
    return c && c->vmPreference();
  }

 private:
  std::weak_ptr<GuestWindowController> gwc_;
  std::weak_ptr<GameModeController> game_;
};

}  // namespace

std::shared_ptr<GameRunHost> ExeRunHostMaker::makeRunHost(GameModeController& gm) {
  ExeRunHost::Options options;
  // Settings and agent are copied, not moved, so the maker can serve further calls.
  options.settings = settings_;
  options.agent = agent_;
  return std::make_shared<ExeRunGameHost>(ExeRunHost::make(std::make_unique<GameModeRunOwner>(gm), std::move(options)));
}

}  // namespace pivla
