// kelto-exe: the Windows-program opener. Its commands (see ExeCommandLine.h) run and exit; any
// other start runs the opener application, with the files named on the command line as the
// ones the file manager hands over.
#include <unistd.h>

#include <climits>
#include <iostream>
#include <string>
#include <vector>

#include "base/PathRules.h"
#include "helpers/exe/ExeCommandLine.h"
#include "helpers/exe/ExeHandlerBundle.h"
#include "helpers/opener/ExeApp.h"
#include "helpers/opener/ProgramHost.h"
#include "platform/proc/Process.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/workspace/Workspace.h"

namespace {

std::optional<std::string> ownExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, size_t(n));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << keltoexe::kUsage << "\n" << std::flush;
    return 0;
  }
  keltoexe::CommandEnvironment env{
      std::cout, std::cerr,
      std::make_shared<keltoexe::ExeHandlerBundle>(workspace::ApplicationRegistry::shared()),
      ownExecutable};
  if (auto status = keltoexe::runCommandLine(args, env)) return *status;
  // Anything else starts the application, also an argument the launching system adds of its own
  // (such as a process serial number): only file paths and file URLs are handed over as the
  // files to open, and without any the application starts as if launched without files.
  std::vector<std::string> files;
  for (const auto& argument : args) {
    // A relative path from a shell names a file too.
    const std::string a = keltoopener::documentArgument(argument);
    if (workspace::filePathFromURL(a)) files.push_back(a);
  }

  auto& app = ui::NSApplication::shared();
  auto activate = [] { ui::NSApplication::shared().activate(); };
  keltoopener::ExeApp::Environment environment;
  environment.env = proc::currentEnvironment();
  environment.home = base::paths::homeFolder();
  environment.defaults = UserDefaults::suite(keltoexe::ExeHandlerBundle::kBundleID);
  if (!environment.defaults) environment.defaults = UserDefaults::standard();
  environment.handshake = keltoopener::programHandshakeHost(activate);
  environment.optionHeld = [] {
    return (ui::NSApplication::shared().currentModifierFlags() & ui::NSEventModifierFlag::option) != 0;
  };
  environment.terminate = [] { ui::NSApplication::shared().terminate(); };
  environment.startNative = [](const std::string& path, const std::vector<std::string>& a) {
    keltoopener::startDetached(path, a, false);
  };
  environment.activate = activate;
  auto delegate = std::make_shared<keltoopener::ExeApp>(environment);
  app.setDelegate(delegate);
  app.activationPolicy = ui::NSApplicationActivationPolicy::accessory;
  if (!files.empty())
    runloop::DispatchQueue::main()->async([delegate, files] { delegate->applicationOpenURLs(files); });
  app.run();
  return 0;
}
