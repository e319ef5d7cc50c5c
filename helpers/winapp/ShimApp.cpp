/*
 * Collects files and URLs in pending lists and turns them into requests on disk from main-queue
 * timers. What arrives goes through addFiles or the URL list to scheduleFlush; flush then passes
 * the batch to send, which either quits soon or leaves the rest to the handshake. A second timer,
 * set by start, covers a launch that was handed nothing. The flags flushScheduled_ and dispatched_
 * keep the timers from working against each other. A shared_ptr must own the object before any
 * timer is set, because the timers use shared_from_this.
 */
#include "helpers/winapp/ShimApp.h"

#include "helpers/opener/ProgramHost.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Alert.h"
#include "platform/workspace/Workspace.h"
#include "vmm/integration/OwnedFiles.h"
#include "vmm/integration/RunnerProcess.h"

namespace keltowinapp {

using davoz::AppShim;

ShimApp::ShimApp(Environment environment) : environment_(std::move(environment)) {
  // The host is copied so that its scheduleQuit can be this object's own: a quit the handshake
  // asks for then also waits for a pending batch.
  auto host = environment_.handshake;
  host.scheduleQuit = [this](double s) { scheduleQuit(s); };
  handshake_ = std::make_shared<keltoopener::StartVMHandshake>(host);
}

const std::optional<AppShim::Manifest>& ShimApp::manifest() {
  if (!manifestLoaded_) {
    // Set before the read, so a failed read is not tried again and the answer stays the same for
    // the whole run.
    manifestLoaded_ = true;
    if (auto text = davoz::ownedfiles::read(environment_.manifestPath, 1 << 20))
      manifest_ = AppShim::Manifest::decode(*text);
  }
  return manifest_;
}

void ShimApp::start() {
  // Both delays outlast the 0.2 s of a batch. Documents that come at once are sent at 0.2 s, and
  // the flush at 0.4 s then finds dispatched_ set and launches nothing more.
  const double delay = manifest() && manifest()->kind == AppShim::Kind::opener ? 1.5 : 0.4;
  std::weak_ptr<ShimApp> weak = std::static_pointer_cast<ShimApp>(shared_from_this());
  runloop::DispatchQueue::main()->asyncAfter(delay, [weak] {
    if (auto self = weak.lock()) self->flush(true);
  });
}

void ShimApp::applicationWillFinishLaunching() {
  ui::NSApplication::shared().setServicesProvider(std::static_pointer_cast<ShimApp>(shared_from_this()));
}

void ShimApp::performService(const std::string& message, ui::NSPasteboard& pasteboard) {
  if (message == "openInWindows") openInWindows(pasteboard);
  else if (message == "sendToWindows") sendToWindows(pasteboard);
}

void ShimApp::openInWindows(ui::NSPasteboard& pasteboard) {
  addFiles(pasteboard.readFileURLs(), AppShim::Mode::open);
}

void ShimApp::sendToWindows(ui::NSPasteboard& pasteboard) {
  addFiles(pasteboard.readFileURLs(), AppShim::Mode::send);
}

void ShimApp::applicationOpenURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> files, others;
  for (const auto& u : urls) {
    if (auto path = workspace::filePathFromURL(u)) files.push_back(*path);
    else others.push_back(u);
  }
  addFiles(files, AppShim::Mode::open);
  if (!others.empty()) {
    pendingURLs_.insert(pendingURLs_.end(), others.begin(), others.end());
    scheduleFlush();
  }
}

// One mode covers the whole batch: a.txt opened and b.txt sent within the same 0.2 s both go out
// as send.
void ShimApp::addFiles(const std::vector<std::string>& paths, AppShim::Mode mode) {
  if (paths.empty()) return;
  pendingFiles_.insert(pendingFiles_.end(), paths.begin(), paths.end());
  // A send stays a send: files to copy are never opened in place by a later open.
  if (pendingMode_ != AppShim::Mode::send) pendingMode_ = mode;
  scheduleFlush();
}

// The wait runs from the first arrival and later ones do not extend it; they join the batch
// already scheduled.
void ShimApp::scheduleFlush() {
  if (flushScheduled_) return;
  flushScheduled_ = true;
  std::weak_ptr<ShimApp> weak = std::static_pointer_cast<ShimApp>(shared_from_this());
  runloop::DispatchQueue::main()->asyncAfter(0.2, [weak] {
    if (auto self = weak.lock()) self->flush(false);
  });
}

void ShimApp::flush(bool openPanelIfEmpty) {
  // Cleared first: left set, it would block every later scheduleFlush and keep quitIfIdle waiting
  // for ever.
  flushScheduled_ = false;
  const auto& m = manifest();
  if (!m) {
    // The start's flush and the documents' flush both end here; the user is told once.
    if (toldBroken_) return;
    toldBroken_ = true;
    environment_.prepare();
    keltoopener::showAlert("Kısayol bozuk",
                           "Bu Windows uygulaması kısayolunun bilgileri okunamadı. Tavrin VM'inde Windows "
                           "Uygulamaları menüsünden kısayolları yeniden oluşturun.");
    scheduleQuit(0);
    return;
  }
  const double now = environment_.now();
  if (!pendingURLs_.empty()) {
    // URLs beyond the limit are dropped, not kept for a later request: with a limit of eight, the
    // last two of ten are lost.
    std::vector<std::string> urls(pendingURLs_.begin(),
                                  pendingURLs_.begin() + long(std::min(pendingURLs_.size(), AppShim::maxURLsPerRequest)));
    pendingURLs_.clear();
    send(AppShim::Request{m->vm, "", std::nullopt, AppShim::Mode::url, now, urls}, *m);
  }
  if (!pendingFiles_.empty()) {
    std::vector<std::string> files;
    files.swap(pendingFiles_);
    const AppShim::Mode mode = pendingMode_.value_or(AppShim::Mode::open);
    // Without the reset, a send in this batch would hold for the next one too.
    pendingMode_.reset();
    send(AppShim::Request{m->vm, m->target, files, mode, now, std::nullopt}, *m);
    return;
  }
  // Only the start's flush goes on from here, and only if nothing was sent before, including URLs
  // a few lines above.
  if (!openPanelIfEmpty || dispatched_) return;
  if (m->kind == AppShim::Kind::app) {
    send(AppShim::Request{m->vm, m->target, std::nullopt, AppShim::Mode::launch, now, std::nullopt}, *m);
    return;
  }
  environment_.prepare();
  // Nobody could choose files without a display: the panel's text is printed and it counts as
  // cancelled.
  if (!keltoopener::canAnswerModally()) {
    keltoopener::showAlert("Windows'ta Aç", m->vm + " içinde Windows'ta açılacak dosyalar");
    scheduleQuit(0);
    return;
  }
  auto panel = ui::NSOpenPanel::openPanel();
  panel->canChooseFiles = true;
  panel->canChooseDirectories = true;
  panel->allowsMultipleSelection = true;
  panel->message = m->vm + " içinde Windows'ta açılacak dosyalar";
  panel->prompt = "Windows'ta Aç";
  if (panel->runModal() == ui::NSModalResponseOK && !panel->URLs().empty()) {
    std::vector<std::string> paths;
    for (const auto& u : panel->URLs()) paths.push_back(workspace::filePathFromURL(u).value_or(u));
    send(AppShim::Request{m->vm, "", paths, AppShim::Mode::open, now, std::nullopt}, *m);
    return;
  }
  scheduleQuit(0);
}

void ShimApp::send(const AppShim::Request& request, const AppShim::Manifest& m) {
  // Set before the write, so that after a failed write the start's flush does not add a launch or
  // a panel.
  dispatched_ = true;
  const std::string folder = AppShim::requestDirectory(environment_.home);
  try {
    request.write(folder, environment_.now());
  } catch (const std::exception& e) {
    environment_.prepare();
    keltoopener::showAlert("İstek yazılamadı", e.what());
    scheduleQuit(0);
    return;
  }
  // The request is already on disk here, so a live runner needs no further message. Otherwise the
  // handshake decides when to quit.
  if (isRunnerAlive(m.vm, folder)) {
    scheduleQuit(0.3);
    return;
  }
  handshake_->requestVMStart(keltoopener::StartVMHandshake::forShim(m.bundlePath, m.vm, m.controlApp));
}

// The file alone proves nothing, since it can outlast its runner: the process it names must be
// alive as well. A missing file or text that is no pid counts as no runner.
bool ShimApp::isRunnerAlive(const std::string& vm, const std::string& folder) {
  auto text = davoz::ownedfiles::read(folder + "/" + AppShim::aliveFileName(vm), 64);
  if (!text) return false;
  auto pid = davoz::RunnerProcess::parsePid(*text);
  return pid && davoz::RunnerProcess::isAlive(*pid);
}

void ShimApp::scheduleQuit(double seconds) {
  // A strong reference, unlike the flush timers, so the quit still comes if nobody else holds the
  // object.
  auto self = std::static_pointer_cast<ShimApp>(shared_from_this());
  runloop::DispatchQueue::main()->asyncAfter(seconds, [self] { self->quitIfIdle(); });
}

void ShimApp::quitIfIdle() {
  // The new wait of 0.3 s is longer than the 0.2 s of a batch, so the pending flush gets its turn
  // first.
  if (flushScheduled_) {
    scheduleQuit(0.3);
    return;
  }
  environment_.terminate();
}

}  // namespace keltowinapp
