// The process entry of the control-center application.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/library/VMStore.h"
#include "core/runner-control/VMNameReferenceFiles.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/SingleInstance.h"
#include "platform/workspace/Bundle.h"
#include "tavrin/WindowWiring.h"
#include "tavrin/AppDelegate.h"
#include "tavrin/CommandLine.h"
#include "vmm/runner/identity/ProductIdentity.h"

extern char** environ;

int main(int argc, char** argv) {
  const kelto::ResourceLocator resources = kelto::ResourceLocator::current();
  std::vector<std::string> arguments(argv, argv + argc);
  if (auto status = tavrin::handleCommandLine(arguments, resources, std::cout, std::cerr)) return *status;
  tavrin::wireWindowEntryPoints();
  // Renames and deletions in the default library also update the routes, shims and Dock copies.
  kelto::registerRunnerControlHooks();

  std::map<std::string, std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  auto demo = environment.count("KELTO_UI_DEMO") ? std::optional(environment["KELTO_UI_DEMO"]) : std::nullopt;
  if (auto page = tavrin::configDemoPage(demo)) {
    // This demonstration is always drawn in one of the two appearances, light unless asked.
    ui::NSApplication::shared().commandKey = ui::CommandKey::control;
    ui::setAppearance(environment["KELTO_UI_APPEARANCE"] == "dark" ? ui::NSAppearanceName::darkAqua
                                                                   : ui::NSAppearanceName::aqua);
    if (auto& run = tavrin::windowEntryPoints().runConfigDemo)
      run(*page);
    else
      std::cerr << "kelto: ayar penceresi gösterimi bu yapıda yok" << std::endl;
    return 0;
  }

  auto identifier = workspace::Bundle::main().bundleIdentifier();
  UserDefaults::setStandardDomainName(identifier.value_or(davoz::ProductIdentity::bundleID));
  if (auto line = tavrin::migrateLegacyDefaults(identifier)) std::cerr << *line << std::endl;

  auto& app = ui::NSApplication::shared();
  app.applicationName = "Tavrin";
  // The control center has no guest to leave Ctrl to: its shortcuts are Ctrl's, as in every Qt
  // program.
  app.commandKey = ui::CommandKey::control;
  app.activationPolicy = ui::NSApplicationActivationPolicy::regular;
  std::error_code ec;
  const std::string temporaryFolder = std::filesystem::temp_directory_path(ec).string();

  // One control center per library: a second start hands its arguments to the running one
  // (which comes to the front or starts the VM asked for) instead of opening the library again.
  std::string library = environment["KELTO_STORE_ROOT"];
  if (library.empty()) library = kelto::VMStore::defaultRoot();
  if (auto canonical = std::filesystem::weakly_canonical(library, ec); !ec) library = canonical.string();
  std::string runtimeFolder = environment["XDG_RUNTIME_DIR"];
  if (runtimeFolder.empty() || !std::filesystem::is_directory(runtimeFolder, ec)) runtimeFolder = temporaryFolder;
  ui::SingleInstance instance(runtimeFolder, "kelto-app", library);
  // A demonstration scene has a library of its own each time.
  if (!demo && !instance.claim(arguments)) return 0;

  tavrin::AppDelegate::Options options;
  options.arguments = arguments;
  options.environment = environment;
  options.temporaryFolder = temporaryFolder;
  options.pid = int(::getpid());
  options.services.resources = resources;
  auto delegate = tavrin::AppDelegate::make(std::move(options));
  instance.onLaterStart = [weak = std::weak_ptr<tavrin::AppDelegate>(delegate)](const std::vector<std::string>& later) {
    if (auto d = weak.lock()) d->handleLaterStart(later);
  };
  app.setDelegate(delegate);
  app.run();
  // The delegate's objects leave the notification centres while those still exist: the
  // application object itself lives until the very end of the process.
  app.setDelegate(nullptr);
  return 0;
}
