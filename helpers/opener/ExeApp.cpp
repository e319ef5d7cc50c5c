#include "helpers/opener/ExeApp.h"

#include <chrono>

#include "base/Environment.h"
#include "helpers/opener/ProgramHost.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Alert.h"
#include "platform/workspace/Workspace.h"
#include "vmm/integration/TextRules.h"

namespace keltoopener {

using namespace davoz;

ExeApp::ExeApp(Environment environment) : environment_(std::move(environment)) {
  auto host = environment_.handshake;
  // Every quit of the handshake goes through this delegate's quit, which waits for work.
  host.scheduleQuit = [this](double s) { scheduleQuit(s); };
  handshake_ = std::make_shared<StartVMHandshake>(host);
}

void ExeApp::applicationDidFinishLaunching() {
  std::weak_ptr<ExeApp> weak = std::static_pointer_cast<ExeApp>(shared_from_this());
  runloop::DispatchQueue::main()->asyncAfter(1.5, [weak] {
    if (auto self = weak.lock()) self->showHintIfIdle();
  });
}

void ExeApp::showHintIfIdle() {
  if (handled_ || !pending_.empty()) return;
  environment_.activate();
  environment_.handshake.alert("kelto Windows Programları",
                               "Bir Windows programını (.exe, .msi) Finder'da çift tıklayın ya da bu uygulamanın "
                               "üzerine sürükleyin; program Tavrin Windows VM'inde açılır.");
  scheduleQuit(0);
}

void ExeApp::applicationOpenURLs(const std::vector<std::string>& urls) {
  if (environment_.optionHeld && environment_.optionHeld()) elevate_ = true;
  for (const auto& u : urls)
    if (auto path = workspace::filePathFromURL(u)) pending_.push_back(*path);
  if (scheduled_) return;
  scheduled_ = true;
  std::weak_ptr<ExeApp> weak = std::static_pointer_cast<ExeApp>(shared_from_this());
  runloop::DispatchQueue::main()->asyncAfter(0.2, [weak] {
    if (auto self = weak.lock()) self->processPending();
  });
}

std::map<std::string, std::string> ExeApp::perFileDefaults() const {
  std::map<std::string, std::string> out;
  auto dict = environment_.defaults->dictionaryForKey("perFile");
  if (!dict || !dict->is_object()) return out;
  for (const auto& [path, value] : dict->items()) {
    if (!value.is_string()) return {};
    out[path] = value.get<std::string>();
  }
  return out;
}

ExeRouter ExeApp::makeRouter() const {
  ExeRouter r;
  std::string native;
  if (auto it = environment_.env.find("KELTO_EXE_NATIVE"); it != environment_.env.end()) {
    native = it->second;
  } else {
    native = environment_.defaults->stringForKey("nativeLauncher").value_or("");
  }
  if (!native.empty()) r.native = std::make_shared<CommandNativeBackend>(native);
  r.preferred = environment_.defaults->stringForKey("route") == "native" ? ExeRoute::native : ExeRoute::vm;
  for (const auto& [path, value] : perFileDefaults())
    if (auto route = parseRoute(value)) r.perFile[path] = *route;
  return r;
}

std::pair<ExeApp::RouteAnswer, bool> ExeApp::askRoute(const std::string& path, const std::string& nativeName) {
  environment_.activate();
  const std::string message = "\u201C" + textrules::lastComponent(path) + "\u201D nerede açılsın?";
  const std::string informative =
      "Windows VM'i en geniş uyumluluğu verir; " + nativeName + " VM açmadan Mac'te doğrudan çalıştırır.";
  // Nobody could answer the question without a display: it is printed and counts as dismissed.
  if (!canAnswerModally()) {
    showAlert(message, informative);
    return {RouteAnswer::cancel, false};
  }
  auto alert = ui::NSAlert::make();
  alert->messageText = message;
  alert->informativeText = informative;
  alert->addButtonWithTitle("Windows VM'inde");
  alert->addButtonWithTitle("Mac'te doğrudan (Wine)");
  alert->addButtonWithTitle("Vazgeç");
  alert->showsSuppressionButton = true;
  alert->suppressionButton()->setTitle("Bu program için hep böyle aç");
  const auto response = alert->runModal();
  const bool remember = alert->suppressionButton()->state() == ui::NSControlStateValue::on;
  if (response == ui::NSAlertFirstButtonReturn) return {RouteAnswer::vm, remember};
  if (response == ui::NSAlertSecondButtonReturn) return {RouteAnswer::native, remember};
  return {RouteAnswer::cancel, false};
}

std::vector<std::pair<ExeVMRecord, bool>> ExeApp::runningVMs(const std::string& folder) const {
  return ExeVMRecord::readFolder(folder);
}

void ExeApp::processPending() {
  scheduled_ = false;
  handled_ = true;
  std::vector<std::string> batch;
  batch.swap(pending_);
  const std::string folder =
      ExeRunRequest::directory(base::envValue(environment_.env, "HV_EXE_REQUEST_DIR"), environment_.home);
  ExeRouter router = makeRouter();
  std::vector<std::string> errors;
  std::optional<ExeVMRecord> toStart;

  for (const auto& path : batch) {
    if (auto kind = WindowsExecutable::kind(path);
        kind && router.native && router.native->canRun(path, *kind) && !router.perFile.count(path)) {
      auto [answer, remember] = askRoute(path, router.native->name());
      if (answer != RouteAnswer::cancel) {
        const ExeRoute route = answer == RouteAnswer::vm ? ExeRoute::vm : ExeRoute::native;
        router.perFile[path] = route;
        if (remember) {
          UserDefaults::Dictionary stored = UserDefaults::Dictionary::object();
          for (const auto& [p, v] : perFileDefaults()) stored[p] = v;
          stored[path] = toString(route);
          environment_.defaults->set(stored, "perFile");
        }
      }
    }
    const auto decision = ExeOpenPlanner::decide(path, router, runningVMs(folder),
                                                 environment_.defaults->stringForKey("preferredVM"), elevate_,
                                                 std::chrono::duration<double>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
    if (auto* vm = std::get_if<ExeOpenDecision::VM>(&decision.value)) {
      try {
        vm->request.write(folder);
        if (vm->startVM) toStart = vm->record;
      } catch (const std::exception& e) {
        errors.push_back(e.what());
      }
    } else if (auto* native = std::get_if<ExeOpenDecision::Native>(&decision.value)) {
      if (auto* command = dynamic_cast<const CommandNativeBackend*>(router.native.get())) {
        try {
          environment_.startNative(command->executable, command->arguments(native->path));
        } catch (const std::exception& e) {
          errors.push_back(command->name() + ": " + e.what());
        }
      }
    } else {
      errors.push_back(std::get<ExeOpenDecision::Reject>(decision.value).reason);
    }
  }

  if (!errors.empty()) {
    std::string text;
    for (size_t i = 0; i < errors.size(); ++i) text += (i ? "\n" : "") + errors[i];
    environment_.handshake.alert("Windows programı açılamadı", text);
  }
  if (toStart) {
    handshake_->requestVMStart(StartVMHandshake::forOpener(toStart->bundlePath, toStart->name, toStart->controlApp));
  } else {
    scheduleQuit(0.3);
  }
}

void ExeApp::scheduleQuit(double seconds) {
  auto self = std::static_pointer_cast<ExeApp>(shared_from_this());
  runloop::DispatchQueue::main()->asyncAfter(seconds, [self] { self->quitIfIdle(); });
}

void ExeApp::quitIfIdle() {
  if (scheduled_) {
    scheduleQuit(0.3);
    return;
  }
  environment_.terminate();
}

}  // namespace keltoopener
