#include "helpers/opener/ProgramHost.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/proc/Process.h"
#include "platform/ui/Alert.h"

namespace keltoopener {

namespace {

// Taken before main, so before the window layer falls back to an off-screen platform when the
// session has no display (started from a text console or over ssh).
const bool startedWithDisplay = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") ||
                                std::getenv("QT_QPA_PLATFORM");

}  // namespace

std::string documentArgument(const std::string& argument) {
  std::error_code ec;
  if (argument.empty() || argument[0] == '/' || argument.find(':') != std::string::npos ||
      !std::filesystem::exists(argument, ec))
    return argument;
  const auto absolute = std::filesystem::absolute(argument, ec);
  return ec ? argument : absolute.lexically_normal().string();
}

bool canAnswerModally() { return startedWithDisplay || ui::modalAnswerer() != nullptr; }

void showAlert(const std::string& message, const std::string& informative) {
  // Nobody could answer a modal alert that no screen shows: its text goes to standard error.
  if (!canAnswerModally()) {
    std::cerr << message << ": " << informative << "\n" << std::flush;
    return;
  }
  auto alert = ui::NSAlert::make();
  alert->messageText = message;
  alert->informativeText = informative;
  alert->runModal();
}

void startDetached(const std::string& path, const std::vector<std::string>& args, bool quiet) {
  proc::Spec spec;
  spec.executable = path;
  spec.arguments = args;
  spec.input = proc::Stream::nullDevice();
  if (quiet) {
    spec.output = proc::Stream::nullDevice();
    spec.error = proc::Stream::nullDevice();
  }
  proc::Child::spawn(spec).detach();  // its reaper ends when the program does
}

HandshakeHost programHandshakeHost(std::function<void()> prepare) {
  HandshakeHost host;
  host.center = &notify::DistributedNotificationCenter::defaultCenter();
  host.workspace = workspace::Workspace::shared();
  host.alert = [prepare](const std::string& m, const std::string& i) {
    prepare();
    showAlert(m, i);
  };
  host.startProcess = [](const std::string& path, const std::vector<std::string>& args) {
    startDetached(path, args, true);
  };
  host.fileExists = [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; };
  return host;
}

}  // namespace keltoopener
