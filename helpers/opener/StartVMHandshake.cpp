#include "helpers/opener/StartVMHandshake.h"

#include <system_error>

#include "platform/runloop/DispatchQueue.h"
#include "vmm/integration/AppShim.h"
#include "vmm/integration/OwnedFiles.h"
#include "vmm/runner/identity/ProductIdentity.h"

namespace keltoopener {

using davoz::AppShim;

StartVMHandshake::~StartVMHandshake() {
  while (!waiting_.empty()) forget(waiting_.begin()->first);
}

bool StartVMHandshake::forget(const std::string& token) {
  auto it = waiting_.find(token);
  if (it == waiting_.end()) return false;
  if (it->second.fallback) it->second.fallback->cancel();
  // The handshake may outlive the notification centre at the program's exit (both are kept
  // until static destruction), so it must not hold a registration there.
  if (host_.center) host_.center->removeObserver(it->second.ackObserver);
  waiting_.erase(it);
  return true;
}

StartVMRequest StartVMHandshake::forOpener(const std::optional<std::string>& bundle, const std::string& vm,
                                           const std::optional<std::string>& controlApp) {
  return {bundle,
          vm,
          controlApp,
          {},
          {},
          "Bu VM'i Tavrin Kontrol Merkezi'nden başlatın; program Windows oturumu açılınca başlar.",
          " VM'ini Tavrin Kontrol Merkezi'nden başlatın; program Windows oturumu açılınca başlar."};
}

StartVMRequest StartVMHandshake::forShim(const std::optional<std::string>& bundle, const std::string& vm,
                                         const std::optional<std::string>& controlApp) {
  return {bundle,
          vm,
          controlApp,
          {{"view", "coherence"}},
          {"--view", "coherence"},
          "Bu VM'i Tavrin Kontrol Merkezi'nden başlatın; uygulama, Windows oturumu açılınca başlar.",
          " VM'ini Tavrin Kontrol Merkezi'nden başlatın."};
}

void StartVMHandshake::requestVMStart(const StartVMRequest& request) {
  if (!request.bundlePath || request.bundlePath->empty()) {
    host_.alert(request.vmName + " çalışmıyor", request.notRunningText);
    host_.scheduleQuit(0);
    return;
  }
  token_ = davoz::ownedfiles::uuidString();
  const std::string token = token_;
  std::weak_ptr<StartVMHandshake> weak = weak_from_this();
  Waiting& w = waiting_[token];
  // Registered before the post, so an immediate answer is not missed.
  w.ackObserver = host_.center->addObserver(AppShim::startVMAckNotification, token, runloop::DispatchQueue::main(),
                                            [weak, token](const notify::DistributedNotification&) {
                                              if (auto self = weak.lock()) self->acknowledged(token);
                                            });
  notify::UserInfo info = {{"bundle", *request.bundlePath}, {"vm", request.vmName}};
  for (const auto& [k, v] : request.extraUserInfo) info[k] = v;
  host_.center->post(AppShim::startVMNotification, token, info, true);
  // The answer may have come during the post; then nothing is waiting any more.
  auto it = waiting_.find(token);
  if (it == waiting_.end()) return;
  it->second.fallback = runloop::DispatchQueue::main()->asyncAfter(ackTimeout, [weak, request, token] {
    if (auto self = weak.lock()) self->openControlApp(request, token);
  });
}

void StartVMHandshake::acknowledged(const std::string& token) {
  // The application has the request: no fallback start, and a repeated answer changes nothing.
  if (!forget(token)) return;
  host_.scheduleQuit(0);
}

void StartVMHandshake::openControlApp(const StartVMRequest& request, const std::string& token) {
  if (!forget(token)) return;
  std::vector<std::string> args = {AppShim::startVMArgument, *request.bundlePath};
  args.insert(args.end(), request.extraArguments.begin(), request.extraArguments.end());
  auto ws = host_.workspace;
  auto path = davoz::ControlAppResolver::resolve(request.recordedControlApp, host_.fileExists,
                                                 [ws](const std::string& id) {
                                                   return ws ? ws->urlForApplicationWithBundleIdentifier(id)
                                                             : std::nullopt;
                                                 });
  if (!path) {
    host_.alert("Tavrin bulunamadı", request.vmName + request.notFoundText);
    host_.scheduleQuit(0);
    return;
  }
  std::weak_ptr<StartVMHandshake> weak = weak_from_this();
  if (path->size() >= 4 && path->compare(path->size() - 4, 4, ".app") == 0) {
    ws->openApplication(*path, {args, false},
                        [weak](std::optional<workspace::RunningApplication>, std::optional<std::string> error) {
                          runloop::DispatchQueue::main()->async([weak, error] {
                            auto self = weak.lock();
                            if (!self) return;
                            if (error) self->host_.alert("Tavrin açılamadı", *error);
                            self->host_.scheduleQuit(0);
                          });
                        });
    return;
  }
  try {
    host_.startProcess(*path, args);
  } catch (const std::exception& e) {
    host_.alert("Tavrin açılamadı", e.what());
  }
  host_.scheduleQuit(0.5);
}

}  // namespace keltoopener
