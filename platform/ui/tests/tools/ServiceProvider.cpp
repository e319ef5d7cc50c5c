// A program that provides Services, for the Services test (which lays out its bundle). Prints
// its document arguments, "launched" at the end of launching, then for each message it receives
// the message, whether it came on the main thread, and the file URLs its pasteboard holds, as
// paths. Quits shortly after launching. With UI_SERVICE_NO_PROVIDER set it sets no provider.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/Services.h"

namespace {

const std::thread::id mainThread = std::this_thread::get_id();

class Provider : public ui::NSApplicationDelegate, public ui::NSServicesProvider {
 public:
  void applicationWillFinishLaunching() override {
    if (!std::getenv("UI_SERVICE_NO_PROVIDER"))
      ui::NSApplication::shared().setServicesProvider(
          std::static_pointer_cast<Provider>(shared_from_this()));
  }
  void applicationDidFinishLaunching() override {
    std::cout << "launched" << std::endl;
    runloop::DispatchQueue::main()->asyncAfter(0.2, [] { ui::NSApplication::shared().terminate(); });
  }
  void performService(const std::string& message, ui::NSPasteboard& pasteboard) override {
    std::cout << message << (std::this_thread::get_id() == mainThread ? " main" : " other") << "\n";
    for (const auto& path : pasteboard.readFileURLs()) std::cout << path << "\n";
    std::cout << std::flush;
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto& app = ui::NSApplication::shared();
  for (const auto& a : app.takeLaunchArguments(argc, argv)) std::cout << "argument " << a << "\n";
  auto provider = std::make_shared<Provider>();
  app.setDelegate(provider);
  app.run();
  return 0;
}
