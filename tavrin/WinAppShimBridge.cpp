/*
 * Turns start requests into ControlCenter calls and hands Windows files opened on the host to the
 * handler application. A request comes either as a distributed notification, which goes from
 * handleStartRequest to startVM, or as launch arguments, which startRequest only parses into the
 * same bundle and view pair. Files take a separate path: windowsFiles picks them by name, then
 * forwardWindowsFiles checks them against the library's shares, installs the handler and opens
 * them with it. That second path uses no member state; what it needs from the machine comes in a
 * Forwarding, which standardForwarding fills with the real process and workspace calls.
 */
#include "tavrin/WinAppShimBridge.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "base/Log.h"
#include "core/library/ShareSettings.h"
#include "core/runner-control/ToolsISOAttach.h"
#include "platform/proc/Process.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/workspace/Workspace.h"
#include "tavrin/ControlCenter.h"
#include "vmm/sharedfs/SharePathMap.h"

namespace tavrin {

namespace fs = std::filesystem;
using kelto::RunnerProcessState;

WinAppShimBridge::WinAppShimBridge(std::weak_ptr<ControlCenter> control, notify::DistributedNotificationCenter& center)
    : control_(std::move(control)), center_(center) {
  // The block holds a plain this and is delivered on the main queue, so the registration must not
  // outlive the bridge; the destructor ends it.
  observer_ = center_.addObserver(AppShim::startVMNotification, std::nullopt, runloop::DispatchQueue::main(),
                                  [this](const notify::DistributedNotification& note) { handleStartRequest(note); });
}

WinAppShimBridge::~WinAppShimBridge() { center_.removeObserver(observer_); }

// A note without a "bundle" text is dropped before any acknowledgement. The acknowledgement
// carries the request's own object back, so a request without an object gets none but is still
// carried out.
void WinAppShimBridge::handleStartRequest(const notify::DistributedNotification& note) {
  const std::string* bundle = notify::textValue(note.userInfo, "bundle");
  if (!bundle) return;
  std::optional<std::string> view;
  if (const std::string* v = notify::textValue(note.userInfo, "view")) view = *v;
  // The acknowledgement only says the request arrived; the requester stops waiting on it.
  if (note.object) center_.post(AppShim::startVMAckNotification, *note.object, {}, true);
  if (auto control = control_.lock()) control->guarded(AppShim::startVMNotification, [&] { startVM(*bundle, view); });
}

void WinAppShimBridge::startVM(const std::string& bundlePath, const std::optional<std::string>& view) {
  auto control = control_.lock();
  if (!control) return;
  // The runner is looked up by the absolute, standardized path first, so that a relative or untidy
  // path still matches; the text as received is the second try.
  auto runner = control->runner(kelto::standardizedPath(fs::absolute(bundlePath).string()));
  if (!runner) runner = control->runner(bundlePath);
  if (!runner) {
    control->services().log("kelto: kısayol bilinmeyen VM paketi istedi: " + bundlePath);
    return;
  }
  // A paused VM is resumed and the view ignored, since the view travels in the environment of a
  // new launch. In a state other than paused or stopped the request changes nothing.
  switch (runner->state().kind) {
    case RunnerProcessState::paused: control->startOrResume(runner->bundle().url); break;
    case RunnerProcessState::stopped:
      // A view that does not parse is left out and the VM starts without it.
      if (view && kelto::parseVMStartupView(*view)) runner->nextLaunchEnvironment["HV_START_VIEW"] = *view;
      control->startOrResume(runner->bundle().url);
      break;
    default: break;
  }
}

// The word after the flag is taken as it stands; the view is checked later, in startVM.
// {"--start-vm", "/a.vm", "--view", "x"} gives "/a.vm" with "x", while a "--start-vm" that ends
// the list gives none.
std::optional<WinAppShimBridge::StartRequest> WinAppShimBridge::startRequest(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), AppShim::startVMArgument);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  StartRequest request{*std::next(it), std::nullopt};
  auto v = std::find(args.begin(), args.end(), "--view");
  if (v != args.end() && std::next(v) != args.end()) request.view = *std::next(v);
  return request;
}

namespace {
bool isWindowsName(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes of
  // UTF-8 text can have as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".exe" || ext == ".msi" || ext == ".lnk" || ext == ".bat" || ext == ".cmd";
}
}  // namespace

std::vector<std::string> WinAppShimBridge::windowsFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    // The empty test must come before front(). The link's own name has to match as well, so a link
    // "tool" leading to "setup.exe" is left out.
    if (p.empty() || p.front() != '/' || !isWindowsName(p)) continue;
    // A link named like a program must lead to one too.
    auto real = davoz::SharePathMap::realPath(p);
    // "/a/tool.exe" leading to "/b/notes.txt" is dropped. A path that cannot be resolved is kept
    // on the strength of its name.
    if (real && !isWindowsName(*real)) continue;
    out.push_back(p);
  }
  return out;
}

std::string WinAppShimBridge::handlerLocation(const std::string& home) {
  return (fs::path(home) / "Applications" / "kelto Windows Programları.app").string();
}

WinAppShimBridge::Forwarding WinAppShimBridge::standardForwarding(const std::string& helper, const std::string& home,
                                                                  std::vector<kelto::VMBundle> library) {
  Forwarding f;
  f.helper = helper;
  f.home = home;
  f.library = std::move(library);
  f.run = [](const std::string& exe, const std::vector<std::string>& args) -> std::optional<int> {
    proc::Spec spec;
    spec.executable = exe;
    spec.arguments = args;
    spec.output = proc::Stream::nullDevice();
    spec.error = proc::Stream::nullDevice();
    try {
      // Blocks the calling thread until the helper ends.
      return proc::runAndWait(spec).termination.code();
    } catch (const std::exception&) {
      // A helper that cannot be started becomes "no status", which forwardWindowsFiles treats like
      // a non-zero exit.
      return std::nullopt;
    }
  };
  f.open = [](const std::vector<std::string>& files, const std::string& app) -> std::optional<std::string> {
    std::optional<std::string> failure;
    bool done = false;
    workspace::OpenConfiguration configuration;
    configuration.activates = true;
    workspace::Workspace::shared()->openURLs(files, app, configuration,
                                             [&](std::optional<workspace::RunningApplication>, std::optional<std::string> error) {
                                               failure = error;
                                               done = true;
                                             });
    (void)done;
    return failure;
  };
  return f;
}

void WinAppShimBridge::forwardWindowsFiles(const Forwarding& f, const std::vector<std::string>& files,
                                           std::function<void(std::optional<std::string>)> completion) {
  // Every way out below calls this once and then ends. Completion and message are copied into the
  // block because it runs after this function may have returned.
  auto finish = [completion](std::optional<std::string> message) {
    runloop::DispatchQueue::main()->async([completion, message] { completion(message); });
  };
  // Only files a guest can reach through a share are handed over: the handler writes a request
  // naming the file for the guest, and a file outside every share (after its links are
  // resolved) would name something the guest cannot open, or that it must not see.
  std::vector<davoz::ShareSpec> shares;
  // The shares of all VMs go into one list, so a file passes when a single VM shares it.
  for (const auto& bundle : f.library) {
    auto specs = kelto::ShareSettings::shares(bundle.pivlaEnvironment({}), f.home);
    shares.insert(shares.end(), specs.begin(), specs.end());
  }
  std::vector<std::string> inside;
  for (const auto& file : files) {
    if (davoz::SharePathMap::guestPath(file, shares))
      inside.push_back(file);
    else
      base::logWarning(base::LogTag::none, "kelto: file outside the shares not forwarded: " + file);
  }
  // Failure is reported only when no file is left. With two files of three inside, those two go on
  // and the third is merely logged.
  if (inside.empty()) {
    finish("Dosya Windows'a iletilemedi: hiçbir sanal makinenin paylaşımında değil.");
    return;
  }
  auto status = f.run(f.helper, {"--install-handler", "--quiet"});
  const std::string handler = handlerLocation(f.home);
  std::error_code ec;
  // A failed installation is tolerated when a handler already exists at that place. The error code
  // keeps exists from throwing; a path it cannot examine counts as absent.
  if ((!status || *status != 0) && !fs::exists(handler, ec)) {
    finish("Windows programları işleyicisi kurulamadı (" + handler + ").");
    return;
  }
  if (auto error = f.open(inside, handler))
    finish("Dosya Windows'a iletilemedi: " + *error);
  else
    finish(std::nullopt);
}

}  // namespace tavrin
