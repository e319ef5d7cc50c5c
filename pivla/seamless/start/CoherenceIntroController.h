#pragma once
// When the seamless-mode introduction opens: by itself a short quiet moment after seamless mode
// has become established (at most once per run, at most three times in all, never after "Bir
// daha gösterme"), or from the menu. It also acts on how the panel was closed. The rule itself
// is the engine's CoherenceIntroScheduler; this object feeds it the runner's conditions.
//
// Main thread only; every closure holds it weakly.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pivla/seamless/start/CoherenceIntroPanel.h"
#include "pivla/seamless/start/SeamlessStartHost.h"
#include "pivla/settings/WindowSettings.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/Timer.h"
#include "vmm/seamless/CoherenceIntro.h"

namespace pivla::seamless {

class CoherenceIntroController : public std::enable_shared_from_this<CoherenceIntroController> {
 public:
  // `settings`: the seamless block's introduction values and the demonstration (which keeps the
  // automatic display away).
  static std::shared_ptr<CoherenceIntroController> make(std::shared_ptr<SeamlessStartHost> host,
                                                        const WindowSettings& settings);
  ~CoherenceIntroController();

  // The menu: opens the panel at a page (or moves the open one there) and keeps the automatic
  // display away for the rest of the run.
  void showIntro(int64_t startIndex);
  // Demonstrations and tests: a new panel every time, with the window-mode button.
  void showDemoIntro(int64_t startIndex);

  // The state below is read by tests.
  const davoz::CoherenceIntroScheduler& scheduler() const { return scheduler_; }
  std::shared_ptr<CoherenceIntroPanel> panel() const { return panel_; }
  bool panelIsAuto() const { return panelIsAuto_; }
  bool autoEnabled() const { return autoEnabled_; }
  bool timerRunning() const { return timer_ && timer_->isValid(); }
  const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

  void evaluate();
  davoz::CoherenceIntroScheduler::Conditions conditions() const;

 private:
  CoherenceIntroController(std::shared_ptr<SeamlessStartHost> host, const WindowSettings& settings);
  void showPanel(bool automatic, int64_t startIndex, bool forceWindowMode);
  void panelClosed(davoz::CoherenceIntro::Close reason, bool dontShowAgain);
  bool active() const;

  std::shared_ptr<SeamlessStartHost> host_;
  std::shared_ptr<UserDefaults> defaults_;
  davoz::CoherenceIntroScheduler scheduler_;
  std::shared_ptr<CoherenceIntroPanel> panel_;
  bool panelIsAuto_ = false;
  std::shared_ptr<runloop::Timer> timer_;
  std::vector<notify::ObserverToken> observers_;
  bool autoEnabled_ = true;
};

}  // namespace pivla::seamless
