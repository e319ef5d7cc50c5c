#include "pivla/seamless/start/SeamlessStart.h"

#include "platform/ui/Application.h"

namespace pivla::seamless {

SeamlessStart installSeamlessStart(std::shared_ptr<SeamlessStartHost> host, const WindowSettings& settings,
                                   std::shared_ptr<CoherenceIntroController> intro) {
  SeamlessStart s;
  s.autoStart = CoherenceAutoStart::make(host, settings);
  // The VM window shows at launch only when no automatic start keeps it hidden.
  if (s.autoStart->decider().revealed())
    if (auto w = host->window->vmWindow()) {
      if (host->noActivate)
        w->orderBack();
      else
        w->makeKeyAndOrderFront();
    }
  s.autoStart->start();
  if (!intro) intro = CoherenceIntroController::make(host, settings);
  s.intro = std::move(intro);
  if (!host->noActivate) ui::NSApplication::shared().activate();
  return s;
}

}  // namespace pivla::seamless
