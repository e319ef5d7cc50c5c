#include "helpers/opener/StartVMHandshake.h"

#include <system_error>

#include "platform/runloop/DispatchQueue.h"
#include "vmm/integration/AppShim.h"
#include "vmm/integration/OwnedFiles.h"
#include "vmm/runner/identity/ProductIdentity.h"

namespace keltoopener {

using davoz::AppShim;

StartVMHandshake::~StartVMHandshake() {
  if (fallback_) fallback_->cancel();
  if (ackObserver_ && host_.center) host_.center->removeObserver(*ackObserver_);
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
  std::weak_ptr<StartVMHandshake> weak = weak_from_this();
  if (ackObserver_) host_.center->removeObserver(*ackObserver_);
  if (fallback_) fallback_->cancel();
  // Registered before the post, so an immediate answer is not missed.
  ackObserver_ = host_.center->addObserver(AppShim::startVMAckNotification, token_, runloop::DispatchQueue::main(),
                                           [weak](const notify::DistributedNotification&) {
                                             if (auto self = weak.lock()) self->acknowledged();
                                           });
  notify::UserInfo info = {{"bundle", *request.bundlePath}, {"vm", request.vmName}};
  for (const auto& [k, v] : request.extraUserInfo) info[k] = v;
  host_.center->post(AppShim::startVMNotification, token_, info, true);
  fallback_ = runloop::DispatchQueue::main()->asyncAfter(ackTimeout, [weak, request] {
    if (auto self = weak.lock()) self->openControlApp(request);
  });
}

void StartVMHandshake::acknowledged() {
  // The application has the request: no fallback start, and a repeated answer changes nothing.
  if (!fallback_ || fallback_->isCancelled()) return;
  fallback_->cancel();
  // Nothing is left to hear. The handshake may outlive the notification centre at the
  // program's exit (both are kept until static destruction), so it must not hold a
  // registration there.
  if (ackObserver_) {
    host_.center->removeObserver(*ackObserver_);
    ackObserver_.reset();
  }
  host_.scheduleQuit(0);
}

void StartVMHandshake::openControlApp(const StartVMRequest& request) {
  fallback_.reset();
  if (ackObserver_) {
    host_.center->removeObserver(*ackObserver_);
    ackObserver_.reset();
  }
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
