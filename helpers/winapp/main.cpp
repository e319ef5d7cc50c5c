// kelto-winapp: the launcher inside every application shim (see ShimApp.h). It takes no options
// but --help; the files and URLs it is opened with come as arguments, and so does a Services
// request (platform/ui/Services.h).
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/PathRules.h"
#include "helpers/opener/ProgramHost.h"
#include "helpers/winapp/ShimApp.h"
#include "platform/runloop/DispatchQueue.h"

namespace {

// The shim bundle's manifest: <bundle>/Contents/MacOS/kelto-winapp beside
// <bundle>/Contents/Resources/shim.json.
std::string manifestPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::filesystem::path exe(std::string(buf, size_t(n)));
  return (exe.parent_path().parent_path() / "Resources" / davoz::AppShim::manifestName).string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << "Kullanım: kelto-winapp [DOSYA|URL]...\n"
                 "Bir Windows uygulaması kısayolunun başlatıcısı: kısayolun uygulamasını, verilen dosyaları ya "
                 "da URL'leri VM'deki Windows'a iletir.\n";
    return 0;
  }
  auto& app = ui::NSApplication::shared();
  // A Services request in the arguments is the application's to deliver, not documents.
  std::vector<std::string> urls;
  // A relative path the file manager or a shell hands over is a file, not a URL.
  for (const std::string& a : app.takeLaunchArguments(argc, argv)) urls.push_back(keltoopener::documentArgument(a));
  auto prepare = [] {
    ui::NSApplication::shared().activationPolicy = ui::NSApplicationActivationPolicy::accessory;
    ui::NSApplication::shared().activate();
  };
  keltowinapp::ShimApp::Environment environment;
  environment.home = base::paths::homeFolder();
  environment.manifestPath = manifestPath();
  environment.handshake = keltoopener::programHandshakeHost(prepare);
  environment.terminate = [] { ui::NSApplication::shared().terminate(); };
  environment.prepare = prepare;
  environment.now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  auto delegate = std::make_shared<keltowinapp::ShimApp>(environment);
  app.setDelegate(delegate);
  app.activationPolicy = ui::NSApplicationActivationPolicy::accessory;
  if (!urls.empty()) runloop::DispatchQueue::main()->async([delegate, urls] { delegate->applicationOpenURLs(urls); });
  app.run();
  return 0;
}
