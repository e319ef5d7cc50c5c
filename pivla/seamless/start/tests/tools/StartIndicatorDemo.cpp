// The seamless start indicator on the display it is started on, for its real-display test.
// Prints "ready" once it is presented, "show window" when its button is pressed.
#include <cstdio>

#include "pivla/seamless/start/CoherenceStartIndicator.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"

int main() {
  auto& app = ui::NSApplication::shared();
  auto target = std::make_shared<ui::NSObject>();
  auto indicator = pivla::seamless::CoherenceStartIndicator::make("Ofis", target);
  indicator->onShowWindow = [] {
    std::printf("show window\n");
    std::fflush(stdout);
  };
  indicator->present();
  runloop::DispatchQueue::main()->asyncAfter(1.0, [] {
    std::printf("ready\n");
    std::fflush(stdout);
  });
  app.run();
  return 0;
}
