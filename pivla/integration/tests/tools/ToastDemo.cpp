// One toast banner of the runner on the display it is started on, for the real-display toast
// test: a toast with a long body, in the top right corner of a 1280 × 1024 screen. Prints
// "ready" once it is ordered in, "clicked" when the person clicks it.
#include <cstdio>
#include <optional>

#include "pivla/integration/ToastBanner.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"

namespace {
void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}
}  // namespace

int main() {
  auto& app = ui::NSApplication::shared();
  davoz::GuestToast toast{1, "Posta", std::nullopt, "Yeni ileti geldi",
                          "Toplantı yarın sabah dokuzda başlıyor; gündem ve belgeler ekte, lütfen gelmeden önce okuyun "
                          "ve sorularınızı yazın",
                          std::nullopt};
  auto banner = pivla::ToastBanner::make(toast, "Posta · Windows", nullptr,
                                         [](pivla::ToastBanner&, bool clicked) { say(clicked ? "clicked" : "closed"); });
  banner->setFrameOrigin({1280 - 10 - pivla::ToastBanner::width, 1024 - 10 - pivla::ToastBanner::height});
  banner->orderFrontRegardless();
  runloop::DispatchQueue::main()->asyncAfter(1.0, [] { say("ready"); });
  app.run();
  return 0;
}
