// The process entry of the control-center application.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/runner-control/VMNameReferenceFiles.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Appearance.h"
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
    ui::NSApplication::shared();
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
  app.activationPolicy = ui::NSApplicationActivationPolicy::regular;
  tavrin::AppDelegate::Options options;
  options.arguments = arguments;
  options.environment = environment;
  std::error_code ec;
  options.temporaryFolder = std::filesystem::temp_directory_path(ec).string();
  options.pid = int(::getpid());
  options.services.resources = resources;
  auto delegate = tavrin::AppDelegate::make(std::move(options));
  app.setDelegate(delegate);
  app.run();
  return 0;
}
