#pragma once
// The one entry of the seamless start for the runner window: made right after the window
// controller exists, it shows the VM window at launch unless an automatic seamless start keeps
// it hidden, starts the auto-start, and makes the run's introduction controller.
//
// Main thread only.
#include <functional>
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

// Starts with the roles `host` holds (the seamless-mode controller's side plays
// `host->controller`: SeamlessHooks, which this library does not link to).
// `intro`: the run's introduction controller of an earlier start, which is kept; none: a new one.
// `settings`: what the auto-start and the introduction are made with (the run's window settings).
SeamlessStart installSeamlessStart(std::shared_ptr<SeamlessStartHost> host, const WindowSettings& settings,
                                   std::shared_ptr<CoherenceIntroController> intro = nullptr);

}  // namespace pivla::seamless
