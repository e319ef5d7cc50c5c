#pragma once
// The one entry of the seamless start for the runner window: made right after the window
// controller exists, it shows the VM window at launch unless an automatic seamless start keeps
// it hidden, starts the auto-start, and makes the run's introduction controller.
//
// Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pivla/seamless/start/CoherenceAutoStart.h"
#include "pivla/seamless/start/CoherenceIntroController.h"
#include "pivla/seamless/start/SeamlessStartHost.h"

namespace pivla::seamless {

struct SeamlessStart {
  std::shared_ptr<CoherenceAutoStart> autoStart;
  std::shared_ptr<CoherenceIntroController> intro;
};

// Fills what the runner left empty of `host->controller` through the controller binder (when one
// is set), then starts. The seamless-mode controller's side sets the binder
// (installSeamlessHooks), so the runner calls that first and leaves `controller` empty. `intro`:
// the run's introduction controller of an earlier start, which is kept; none: a new one.
SeamlessStart installSeamlessStart(std::shared_ptr<SeamlessStartHost> host, const Environment& env,
                                   std::shared_ptr<CoherenceIntroController> intro = nullptr);

// Connects the seamless start to the seamless-mode controller without this library linking to
// it. The binder fills the empty members of a host's `controller`; a host installed before the
// binder is set gets its state callbacks filled now (the agent-loss hook only at installation).
using ControllerBinder = std::function<void(SeamlessStartHost::Controller&)>;
void setControllerBinder(ControllerBinder binder);

}  // namespace pivla::seamless
