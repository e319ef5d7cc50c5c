// The commands of the control center on the selected VM, the control of VMs that the
// command-line tool runs, clone and delete, the network helper offer and the guest tools.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/library/SnapshotTree.h"
#include "core/library/SuspendState.h"
#include "core/library/VMSnapshot.h"
#include "core/runner-control/ProcessQueries.h"
#include "core/runner-control/RunnerPauseState.h"
#include "core/runner-control/ToolsISOAttach.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/SymbolImage.h"
#include "tavrin/CloneSheet.h"
#include "tavrin/ControlCenter.h"

#include "core/cli/CLIControlLines.h"
#include "tavrin/assistant/DiskConvertSheet.h"
#include "tavrin/assistant/NewVMAssistant.h"
#include "VMBrand/FolderReveal.h"

namespace tavrin {

namespace fs = std::filesystem;
using kelto::RunnerProcessState;
using kelto::VMBundle;
using kelto::VMRunner;

namespace {
// External and restarting are not live here; canPerform handles external before it asks.
bool runnerIsLive(RunnerProcessState s) {
  return s == RunnerProcessState::running || s == RunnerProcessState::paused || s == RunnerProcessState::shuttingDown;
}
// Prefers the description of the program's own error type and falls back to what() for other
// exceptions, such as those of the standard library.
std::string describe(const std::exception& e) {
  if (auto k = dynamic_cast<const kelto::KeltoCoreError*>(&e)) return k->description();
  return e.what();
}
}  // namespace

// Binds each selector to a method. The handlers hold the controller weakly and do nothing once it
// is gone, and each body runs inside guarded(). The selector is captured as a bare pointer, so
// on() must be given string literals.
void ControlCenter::installActions() {
  auto weak = weakSelf();
  auto on = [&](const char* selector, std::function<void(ControlCenter&, ui::NSObject*)> body) {
    setActionHandler(selector, [weak, body, selector](ui::NSObject* sender) {
      if (auto self = weak.lock()) self->guarded(selector, [&] { body(*self, sender); });
    });
  };
  on("startVM:", [](ControlCenter& c, ui::NSObject*) { c.startVM(); });
  on("pauseVM:", [](ControlCenter& c, ui::NSObject*) { c.pauseVM(); });
  on("suspendVM:", [](ControlCenter& c, ui::NSObject*) { c.suspendVM(); });
  on("stopVM:", [](ControlCenter& c, ui::NSObject*) { c.stopOrRestart("stop"); });
  on("restartVM:", [](ControlCenter& c, ui::NSObject*) { c.stopOrRestart("restart"); });
  on("forceStopVM:", [](ControlCenter& c, ui::NSObject*) { c.forceStopVM(); });
  on("newVM:", [](ControlCenter& c, ui::NSObject*) { c.newVM(); });
  on("settings:", [](ControlCenter& c, ui::NSObject*) { c.settings(); });
  on("snapshots:", [](ControlCenter& c, ui::NSObject*) { c.snapshots(); });
  on("takeSnapshot:", [](ControlCenter& c, ui::NSObject*) { c.takeSnapshot(); });
  on("revertSnapshot:", [](ControlCenter& c, ui::NSObject*) { c.revertSnapshot(); });
  on("revealInFinder:", [](ControlCenter& c, ui::NSObject*) { c.revealInFinder(); });
  on("openLog:", [](ControlCenter& c, ui::NSObject*) { c.openLog(); });
  on("cloneVM:", [](ControlCenter& c, ui::NSObject*) { c.cloneVM(); });
  on("deleteVM:", [](ControlCenter& c, ui::NSObject*) { c.deleteVM(); });
  on("toggleDisposable:", [](ControlCenter& c, ui::NSObject*) { c.toggleDisposable(); });
  on("installTools:", [](ControlCenter& c, ui::NSObject*) {
    if (auto b = c.selectedBundle()) c.installTools(*b, c.window());
  });
  on("reload:", [](ControlCenter& c, ui::NSObject*) { c.reload(); });
  on("focusSearch:", [](ControlCenter& c, ui::NSObject*) { c.focusSearch(); });
  // The search text can come from the toolbar item or from a plain control; a sender of another
  // type changes nothing.
  on("searchChanged:", [](ControlCenter& c, ui::NSObject* sender) {
    if (auto* item = dynamic_cast<ui::NSToolbarItem*>(sender))
      c.searchChanged(item->searchText);
    else if (auto* control = dynamic_cast<ui::NSControl*>(sender))
      c.searchChanged(control->stringValue());
  });
  on("setSortOrder:", [](ControlCenter& c, ui::NSObject* sender) { c.setSortOrder(sender); });
  on("toggleCompactList:", [](ControlCenter& c, ui::NSObject* sender) { c.toggleCompactList(sender); });
  // Once the controller is gone the validators answer false, so no item stays enabled for handlers
  // that would do nothing.
  setMenuItemValidator([weak](ui::NSMenuItem& item) {
    auto self = weak.lock();
    return self ? self->validateMenuItem(item) : false;
  });
  setToolbarItemValidator([weak](ui::NSToolbarItem& item) {
    auto self = weak.lock();
    return self ? self->validateToolbarItem(item) : false;
  });
}

void ControlCenter::guarded(const std::string& selector, const std::function<void()>& body) {
  // Commands run from the event loop, which must never see an exception: a failure the command
  // did not handle itself ends here, in the log and an alert.
  try {
    body();
  } catch (...) {
    reportFailure(selector + " komutu", std::current_exception());
  }
}

// An exception_ptr cannot be inspected directly, so the error is thrown again here to learn its
// type. `error` must not be null, as rethrowing a null pointer is undefined.
void ControlCenter::reportFailure(const std::string& context, const std::exception_ptr& error) {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = describe(e);
  } catch (...) {
    message = "bilinmeyen hata";
  }
  // The context goes to the log alone; the alert shows just the message.
  log("kelto: " + context + " başarısız: " + message);
  showError(message);
}

// ---------------------------------------------------------------------------------------------
// Run commands

void ControlCenter::startVM() {
  // Checked here as well as in the menus, because primaryAction calls this method directly.
  if (!isActionEnabled("start")) return;
  auto b = selectedBundle();
  auto r = b ? runner(b->url) : nullptr;
  if (!r) return;
  // Start on a VM that is not stopped means resume it or bring its window forward, which
  // primaryAction decides.
  if (r->state().kind != RunnerProcessState::stopped) {
    primaryAction();
    return;
  }
  // Removed behind the window's back (the command-line tool, a file manager): the card goes.
  if (auto gone = VMRunner::bundleGone(r->bundle())) {
    reload();
    showError(*gone);
    return;
  }
  // A preflight message leads to the install offer, not to a refusal. If the offer is shown, this
  // call ends and the start is left to the callback; if the user declines, the VM is not started.
  // If no offer can be made, the start goes ahead below.
  if (r->bundle().networkPreflightMessage(services_.helperInstalled())) {
    // The runner is held weakly because the sheet and the installation can take long, and the VM
    // may have left the library by then.
    std::weak_ptr<VMRunner> weakRunner = r;
    auto weak = weakSelf();
    if (offerNetHelperInstall(false, [weak, weakRunner] {
          auto self = weak.lock();
          if (auto run = weakRunner.lock(); self && run) self->startAfterPreflight(run);
        }))
      return;
  }
  try {
    r->start();
  } catch (const std::exception& e) {
    showError(describe(e) + "\n\npivla'un hipervizör yetkisiyle imzalı olması gerekir (bkz. docs/kelto-app.md).");
    return;
  }
  const std::string& name = r->bundle().config.name;
  // Tells a resumed guest from a fresh boot; asked after start(), so the answer belongs to the run
  // that has just begun.
  if (r->resumingFromSuspend())
    setInfo(name + " askıdan kaldığı yerden sürüyor.");
  else
    setInfo(name + " başlatıldı. Günlük: " + r->bundle().logURL());
}

// The second half of startVM, run once the helper is installed. It makes no new preflight check,
// so the offer cannot come up twice.
void ControlCenter::startAfterPreflight(const std::shared_ptr<VMRunner>& r) {
  // The VM may have been started in another way while the installation ran; then there is nothing
  // left to do.
  if (r->state().kind != RunnerProcessState::stopped) return;
  try {
    r->start();
  } catch (const std::exception& e) {
    showError(describe(e));
    return;
  }
  setInfo(r->bundle().config.name + " başlatıldı.");
}

// Tries the runner's own process, or for a VM run elsewhere each process listed in its state,
// until one comes forward. Other states give no candidates and end at the info line.
void ControlCenter::showRunnerWindow(const VMRunner& r) {
  std::vector<int32_t> candidates;
  const auto& s = r.state();
  if (s.kind == RunnerProcessState::running || s.kind == RunnerProcessState::paused)
    candidates.push_back(s.pid);
  else if (s.kind == RunnerProcessState::external)
    candidates = s.pids;
  for (int32_t pid : candidates)
    if (services_.activateProcess(pid)) return;
  setInfo(r.bundle().config.name + " penceresi bulunamadı.");
}

void ControlCenter::pauseVM() {
  if (!isActionEnabled("pause")) return;
  auto b = selectedBundle();
  auto r = b ? runner(b->url) : nullptr;
  if (!r) return;
  const std::string& name = r->bundle().config.name;
  // For a VM run elsewhere the command is a toggle too: the wish is the opposite of what the last
  // facts say, so a paused guest gets pause = false.
  if (r->state().kind == RunnerProcessState::external) {
    pauseExternally(*b, !externallyPaused(b->url));
    return;
  }
  if (r->state().kind == RunnerProcessState::paused) {
    r->resume();
    setInfo(name + " sürdürüldü.");
  } else {
    r->pause();
    setInfo(name + " duraklatıldı (süreç donduruldu).");
  }
}

// Both routes, the own runner and the VM run elsewhere, word a refusal with
// SuspendState::refusalMessage, so the user reads the same text for the same failure.
void ControlCenter::suspendVM() {
  if (!isActionEnabled("suspend")) return;
  auto b = selectedBundle();
  auto r = b ? runner(b->url) : nullptr;
  if (!r) return;
  if (r->state().kind == RunnerProcessState::external) {
    performExternalAction(ExternalAction::suspend, *b);
    return;
  }
  try {
    r->suspend();
  } catch (const std::exception& e) {
    showError(kelto::SuspendState::refusalMessage(r->bundle().config.name, describe(e)));
    return;
  }
  // Worded as work under way: the state is still being written when this line appears.
  setInfo(r->bundle().config.name + " askıya alınıyor… (bellek ve aygıt durumu diske yazılıyor)");
}

// `action` is "stop" or "restart" and also serves as the identifier for the enablement check. Past
// that check anything other than "stop" is carried out as a restart, so callers must pass one of
// the two.
void ControlCenter::stopOrRestart(const std::string& action) {
  if (!isActionEnabled(action)) return;
  auto b = selectedBundle();
  auto r = b ? runner(b->url) : nullptr;
  if (!r) return;
  if (r->state().kind == RunnerProcessState::external) {
    performExternalAction(action == "stop" ? ExternalAction::stop : ExternalAction::restart, *b);
    return;
  }
  if (action == "stop")
    r->stop();
  else
    r->restart();
}

void ControlCenter::forceStopVM() {
  if (!isActionEnabled("force")) return;
  auto b = selectedBundle();
  auto r = b ? runner(b->url) : nullptr;
  if (!r) return;
  auto alert = ui::NSAlert::make();
  alert->messageText = r->bundle().config.name + " zorla kapatılsın mı?";
  alert->informativeText = "Kaydedilmemiş veriler ve UEFI NVRAM değişiklikleri kaybolur.";
  // The order of the buttons matters: the handler takes the first one as consent.
  alert->addButtonWithTitle("Zorla Kapat");
  alert->addButtonWithTitle("Vazgeç");
  // The sheet hangs on this window, so a hidden window is shown and the application brought
  // forward before the question is asked.
  if (!window_->isVisible()) {
    showWindow();
    ui::NSApplication::shared().activate();
  }
  // The runner itself is captured, not the selection, so the answer applies to the VM named in the
  // question even if another card is selected meanwhile.
  alert->beginSheetModalForWindow(window_, [r](ui::NSModalResponse response) {
    if (response == ui::NSAlertFirstButtonReturn) r->forceStop();
  });
}

void ControlCenter::newVM() {
  if (windows.showNewVMAssistant) windows.showNewVMAssistant(*this);
}

// Converting a disk ends later, in the sheet's callback, so that route returns false although
// nothing has failed; finishCreate then closes the assistant. The sheet needs a window: without an
// assistant window the request is created directly even if it asks for a conversion.
bool ControlCenter::createVM(const kelto::NewVMRequest& request, const std::shared_ptr<NewVMAssistant>& assistant) {
  std::shared_ptr<ui::NSWindow> window = assistant ? assistant->window() : nullptr;
  if (request.source.kind == kelto::NewVMSource::Kind::existingDisk && request.convertExistingDisk && window) {
    std::weak_ptr<ControlCenter> weak = weakSelf();
    std::weak_ptr<NewVMAssistant> weakAssistant = assistant;
    DiskConvertSheet::confirm(request, store_, window,
                              [weak, weakAssistant](std::optional<DiskConvertSheet::Result> result) {
                                auto self = weak.lock();
                                // An empty result ends here without an alert and leaves the
                                // assistant open.
                                if (!self || !result) return;
                                self->finishCreate(result->error, result->bundle, weakAssistant.lock());
                              });
    return false;
  }
  try {
    didCreateVM(request.create(store_));
    return true;
  } catch (const std::exception& e) {
    showCreationError(describe(e), assistant);
    return false;
  }
}

// Ends a conversion in one of three ways: an error is shown and the assistant stays open for
// another try, no bundle means nothing to do, and a bundle is taken into the library before the
// assistant closes.
void ControlCenter::finishCreate(std::exception_ptr error, const std::optional<VMBundle>& bundle,
                                 const std::shared_ptr<NewVMAssistant>& assistant) {
  if (error) {
    // The result type is filled in just for its errorDescription(), which turns the stored
    // exception into text.
    DiskConvertSheet::Result failed;
    failed.error = error;
    showCreationError(failed.errorDescription(), assistant);
    return;
  }
  if (!bundle) return;
  didCreateVM(*bundle);
  if (assistant)
    if (auto w = assistant->window()) w->close();
}

// With no assistant, or one without a window, the alert is presented with a null parent.
void ControlCenter::showCreationError(const std::string& description,
                                      const std::shared_ptr<NewVMAssistant>& assistant) {
  auto alert = ui::NSAlert::make();
  alert->alertStyle = ui::NSAlertStyle::warning;
  alert->messageText = "Sanal makine oluşturulamadı";
  alert->informativeText = description;
  std::shared_ptr<ui::NSWindow> parent = assistant ? assistant->window() : nullptr;
  presentAlert(alert, parent, nullptr);
}

void ControlCenter::didCreateVM(const VMBundle& bundle) {
  // Set before the reload, because refreshList keeps a selected path that is in the visible list
  // and otherwise falls back to the first card.
  selectedURL_ = bundle.url;
  reload();
  setInfo(bundle.config.name + " oluşturuldu. Başlatmak için ▶ düğmesini kullanın.");
  showWindow();
}

void ControlCenter::settings() {
  if (!isActionEnabled("settings")) return;
  auto b = selectedBundle();
  if (!b || !windows.showSettings) return;
  auto r = runner(b->url);
  // The last argument says whether the settings may be edited: yes for a stopped VM or one without
  // a runner.
  windows.showSettings(*this, *b, !r || r->state().kind == RunnerProcessState::stopped);
}

// Works on a path instead of the selection, which it leaves alone. Both sides are standardized
// before they are compared, since the caller may spell the same folder differently from the
// library.
bool ControlCenter::openConfiguration(const std::string& bundlePath) {
  const std::string wanted = kelto::standardizedPath(bundlePath);
  for (const auto& b : bundles_) {
    if (kelto::standardizedPath(b.url) != wanted) continue;
    if (!windows.showSettings) return false;
    auto r = runner(b.url);
    ui::NSApplication::shared().activate();
    windows.showSettings(*this, b, !r || r->state().kind == RunnerProcessState::stopped);
    return true;
  }
  return false;
}

// Saves a configuration and returns the bundle as it now stands, which can have a new path. After
// a refusal the user has already seen the alert and the caller gets nothing back.
std::optional<VMBundle> ControlCenter::saveConfig(const VMBundle& bundle, const kelto::VMConfig& config,
                                                  const std::shared_ptr<ui::NSWindow>& parent) {
  auto refuse = [&](const std::string& text) {
    auto alert = ui::NSAlert::make();
    alert->alertStyle = ui::NSAlertStyle::warning;
    alert->messageText = "Kaydedilemedi";
    alert->informativeText = text;
    presentAlert(alert, parent, nullptr);
  };
  // Tested at the moment of saving, since the VM can have been started after its settings were
  // opened.
  auto r = runner(bundle.url);
  if (r && r->state().kind != RunnerProcessState::stopped) {
    refuse("Yapılandırma yalnızca VM kapalıyken değiştirilebilir.");
    return std::nullopt;
  }
  VMBundle saved;
  try {
    saved = store_.save(bundle, config);
  } catch (const std::exception& e) {
    refuse(describe(e));
    return std::nullopt;
  }
  // If saving moved the bundle, a selection that pointed at the old path moves along. This must
  // come before the reload, which would otherwise look for a path that no longer exists.
  if (saved.url != bundle.url && selectedURL_ == bundle.url) selectedURL_ = saved.url;
  reload();
  setInfo(saved.config.name + " yapılandırması kaydedildi.");
  return saved;
}

void ControlCenter::snapshots() {
  if (!isActionEnabled("snapshots")) return;
  auto b = selectedBundle();
  if (!b || !windows.showSnapshotManager) return;
  auto weak = weakSelf();
  std::string url = b->url;
  // The manager gets two callbacks instead of the controller. The first looks up by path, at each
  // call, whether the VM is not stopped, so a start while the manager is open is noticed; the
  // second reports a text and refreshes the cards. Both hold the controller weakly.
  windows.showSnapshotManager(
      *this, *b,
      [weak, url] {
        auto self = weak.lock();
        return self && self->state(url).kind != RunnerProcessState::stopped;
      },
      [weak](const std::string& text) {
        if (auto self = weak.lock()) {
          self->setInfo(text);
          self->updateCards();
        }
      });
}

void ControlCenter::takeSnapshot() {
  if (!isActionEnabled("snap")) return;
  auto b = selectedBundle();
  if (!b) return;
  try {
    // The time comes from services_.now, so a replaced clock also sets the time of the snapshot.
    auto snap = b->takeSnapshot(services_.now(), "", std::nullopt, "");
    setInfo("Anlık görüntü alındı: " + snap.name);
    updateCards();
  } catch (const std::exception& e) {
    showError(describe(e));
  }
}

void ControlCenter::revertSnapshot() {
  if (!isActionEnabled("revert")) return;
  auto b = selectedBundle();
  if (!b) return;
  // This copy of the list is captured by the sheet's handler below. The popup gets its titles in
  // the same order, so the chosen index refers to this copy even if the snapshots on disk change
  // meanwhile.
  auto list = b->snapshots();
  auto popup = ui::NSPopUpButton::make();
  popup->setFrame(CGRect(0, 0, 260, 26));
  for (const auto& s : list) popup->addItemWithTitle(s.name);
  if (!list.empty()) popup->selectItemAtIndex(0);
  auto alert = ui::NSAlert::make();
  alert->messageText = "Anlık görüntüye geri dön";
  alert->informativeText = b->config.name +
                           " diski ve NVRAM'i seçilen görüntüyle değiştirilecek. Geçerli durum kaybolur (önce yeni bir "
                           "görüntü alabilirsiniz).";
  alert->accessoryView = popup;
  alert->addButtonWithTitle("Geri Dön");
  alert->addButtonWithTitle("Vazgeç");
  auto weak = weakSelf();
  VMBundle bundle = *b;
  alert->beginSheetModalForWindow(window_, [weak, bundle, list, popup](ui::NSModalResponse response) {
    auto self = weak.lock();
    if (!self || response != ui::NSAlertFirstButtonReturn) return;
    // The VM may have been started while the sheet was open, and a revert replaces the disk and
    // NVRAM a running guest would be using.
    auto r = self->runner(bundle.url);
    if (r && r->state().kind != RunnerProcessState::stopped) {
      self->showError("VM çalışırken geri dönülemez.");
      return;
    }
    int index = popup->indexOfSelectedItem();
    // An index outside the list, as when there are no snapshots to choose, ends the command
    // without touching the VM.
    if (index < 0 || size_t(index) >= list.size()) return;
    try {
      bundle.revert(list[size_t(index)]);
      self->setInfo(list[size_t(index)].name + " görüntüsüne geri dönüldü.");
    } catch (const std::exception& e) {
      self->showError(describe(e));
    }
  });
}

void ControlCenter::revealInFinder() {
  if (auto b = selectedBundle()) revealInFinder(b->url);
}

void ControlCenter::revealInFinder(const std::string& path) {
  if (auto why = services_.revealInFinder(path)) showRevealFailure(*why);
}

void ControlCenter::showRevealFailure(const std::string& why) {
  // The failure is shown on this window, so it has to be on screen first.
  if (!window_->isVisible()) showWindow();
  vmbrand::FolderReveal::showFailure(window_, why);
}

void ControlCenter::openLog() {
  auto b = selectedBundle();
  if (!b) return;
  // With an error code exists() does not throw; a log that cannot be examined is reported like one
  // that is not there.
  std::error_code ec;
  if (fs::exists(b->logURL(), ec))
    services_.openFile(b->logURL());
  else
    showError("Henüz günlük yok.");
}

// Whether the runner's state allows an action on the VM at this path. A path without a runner
// allows nothing.
bool ControlCenter::canPerform(const std::string& action, const std::string& url) const {
  auto r = runner(url);
  if (!r) return false;
  const auto s = r->state().kind;
  // Must come before the tests below: runnerIsLive is false for an external VM, which has rules of
  // its own.
  if (s == RunnerProcessState::external) return canControlExternally(action, url);
  // A second suspend is refused while the first is pending. Running, paused and shutting-down VMs
  // pass the state test.
  if (action == "suspend") return s != RunnerProcessState::stopped && s != RunnerProcessState::restarting && !r->suspendPending();
  // A snapshot does not need a live VM, so it is decided by SnapshotActions from two facts:
  // whether the VM runs and whether it has a saved suspend state. It is allowed when no reason
  // against it comes back.
  if (action == "snap")
    return !kelto::SnapshotActions::blockedReason(kelto::SnapshotAction::take, std::nullopt, s != RunnerProcessState::stopped,
                                                  kelto::SuspendState::hasSavedState(r->bundle().url), 0);
  return runnerIsLive(s);
}

// ---------------------------------------------------------------------------------------------
// VMs of the command-line tool

void ControlCenter::applyExternalFacts(
    const std::vector<std::pair<std::string, std::optional<kelto::ExternalKeltoCore::Facts>>>& facts) {
  bool changed = false;
  // Merges one scan into the stored facts: new or different facts replace the old ones, an empty
  // entry removes them, and paths the scan does not name keep theirs.
  for (const auto& [path, fresh] : facts) {
    auto it = externalFacts_.find(path);
    if (fresh) {
      if (it == externalFacts_.end() || !(it->second == *fresh)) {
        externalFacts_[path] = *fresh;
        changed = true;
      }
    } else if (it != externalFacts_.end()) {
      externalFacts_.erase(it);
      changed = true;
    }
  }
  // A scan that finds nothing new ends here, so repeated scans do not redraw the cards or call
  // onStateChange.
  if (!changed) return;
  updateCards();
  if (onStateChange) onStateChange();
}

// Answers for suspend, stop and restart; another action name gives false. So does a VM whose facts
// have not arrived yet, which means its commands stay disabled until the first scan or probe.
bool ControlCenter::canControlExternally(const std::string& action, const std::string& path) const {
  auto r = runner(path);
  if (!r || r->state().kind != RunnerProcessState::external) return false;
  auto it = externalFacts_.find(path);
  if (it == externalFacts_.end()) return false;
  std::optional<ExternalAction> a;
  if (action == "suspend") a = ExternalAction::suspend;
  if (action == "stop") a = ExternalAction::stop;
  if (action == "restart") a = ExternalAction::restart;
  if (!a) return false;
  // Three things go into the answer: whether the process is verified, whether its pipe is ready,
  // and whether an action on this VM is already under way.
  return kelto::ExternalKeltoCore::available(*a, kelto::ExternalKeltoCore::verify(it->second).isVerified(),
                                             it->second.fifoReady, externalPending_.count(path) > 0);
}

bool ControlCenter::externallyPaused(const std::string& path) const {
  auto r = runner(path);
  // The state is tested first, so facts left over from a run that has ended cannot make a VM look
  // paused.
  if (!r || r->state().kind != RunnerProcessState::external) return false;
  auto it = externalFacts_.find(path);
  return it != externalFacts_.end() && kelto::ExternalKeltoCore::isPaused(it->second);
}

std::optional<std::string> ControlCenter::externalRefusal(const std::string& path) const {
  auto r = runner(path);
  if (!r || r->state().kind != RunnerProcessState::external) return std::nullopt;
  auto it = externalFacts_.find(path);
  // Missing facts are a reason of their own, because without them there is nothing to verify.
  if (it == externalFacts_.end()) return std::string("VM başka bir süreçte çalışıyor; denetim bilgisi henüz yok");
  auto verified = kelto::ExternalKeltoCore::verify(it->second);
  if (!verified.isVerified()) return verified.reason;
  return std::nullopt;
}

void ControlCenter::refreshExternalPauses() {
  // The runner's one small state file and its process state, read at once: the full scan
  // takes longer, and a runner frozen by a signal changes no file.
  bool changed = false;
  // Updates the stored facts in place, through a reference, and redraws the cards once at the end
  // however many VMs changed.
  for (auto& [path, facts] : externalFacts_) {
    // With no process on the disk, or with several, it is not clear whose state to read, so such a
    // VM is left as it is.
    if (facts.diskPids.size() != 1) continue;
    const int32_t pid = facts.diskPids[0];
    auto said = kelto::RunnerPauseState::read(kelto::RunnerPauseState::path(facts.fifoPath), pid);
    // Three values are kept apart: paused, not paused, and no statement for this process. Losing
    // the state file therefore counts as a change too.
    std::optional<bool> paused = said ? std::optional<bool>(said->paused) : std::nullopt;
    if (paused != facts.runnerPaused) {
      facts.runnerPaused = paused;
      changed = true;
    }
    auto process = facts.processes.find(pid);
    auto now = kelto::ProcessQueries::processFacts(pid);
    // Compared only when the process was known before and still answers. One that has vanished
    // keeps its old entry here.
    if (process != facts.processes.end() && now && now->stopped != process->second.stopped) {
      process->second.stopped = now->stopped;
      changed = true;
    }
  }
  if (changed) updateCards();
}

// Probes afresh instead of using the stored facts: a signal and a pipe write follow, and they must
// reach the process that runs the VM now. The new facts also replace the stored ones.
void ControlCenter::pauseExternally(const VMBundle& bundle, bool pause) {
  const std::string& name = bundle.config.name;
  auto facts = services_.probe(bundle, kelto::CLIPaths(store_.root()));
  externalFacts_[bundle.url] = facts;
  auto verified = kelto::ExternalKeltoCore::verify(facts);
  // Each obstacle is thrown as a Failure so that a single handler words them all. Exceptions of
  // other types pass on to the caller.
  try {
    if (!verified.isVerified()) throw kelto::ExternalKeltoCore::Failure(verified.reason);
    // A process stopped by a signal cannot read its pipe, so SIGCONT has to go out before the
    // resume line is written. When only the runner has paused the guest, `stopped` is false and no
    // signal is sent.
    if (!pause && kelto::ExternalKeltoCore::isPaused(facts)) {
      auto it = facts.processes.find(verified.pivla);
      // Frozen by a signal: only a signal thaws it; the runner's own pause is lifted through its pipe.
      if (it != facts.processes.end() && it->second.stopped && ::kill(verified.pivla, SIGCONT) != 0)
        throw kelto::ExternalKeltoCore::Failure("pivla'ya SIGCONT gönderilemedi: " + std::string(std::strerror(errno)));
    }
    if (!facts.fifoReady) throw kelto::ExternalKeltoCore::Failure("otomasyon kanalı yok (" + facts.fifoPath + ")");
    kelto::ExternalKeltoCore::writeFIFO(facts.fifoPath,
                                        {pause ? kelto::CLIControlLines::pause() : kelto::CLIControlLines::resume()});
  } catch (const kelto::ExternalKeltoCore::Failure& e) {
    showError(name + " (başka süreçte çalışıyor): " + e.description());
    return;
  }
  // The runner rewrites its state file, which the state folder's watch reads back.
  setInfo(name + (pause ? " duraklatılıyor… (dravo ile başlatılmış VM)" : " sürdürülüyor… (dravo ile başlatılmış VM)"));
}

// Starts the action, marks it as pending and leaves the rest to watchExternalAction;
// finishExternalAction clears the mark on the main queue.
void ControlCenter::performExternalAction(ExternalAction action, const VMBundle& bundle) {
  const std::string path = bundle.url;
  // One action per VM at a time: a second request during the first is dropped without a message.
  if (externalPending_.count(path)) return;
  // Plan, execution and watch all use this one fresh probe, so they mean the same process.
  auto facts = services_.probe(bundle, kelto::CLIPaths(store_.root()));
  externalFacts_[path] = facts;
  const std::string& name = bundle.config.name;
  try {
    // A Failure from planning or from carrying out the plan ends here, before the pending mark is
    // set, so a refused action does not block the next one.
    kelto::ExternalKeltoCore::execute(kelto::ExternalKeltoCore::plan(action, facts), facts.pausedMarker);
  } catch (const kelto::ExternalKeltoCore::Failure& e) {
    if (action == ExternalAction::suspend)
      showError(kelto::SuspendState::refusalMessage(name, e.description()));
    else
      showError(name + " (başka süreçte çalışıyor): " + e.description());
    return;
  }
  int32_t pid = kelto::ExternalKeltoCore::verify(facts).pivla;
  externalPending_[path] = action;
  switch (action) {
    case ExternalAction::suspend: setInfo(name + " askıya alınıyor… (dravo ile başlatılmış VM)"); break;
    case ExternalAction::stop: setInfo(name + " kapatılıyor… (dravo ile başlatılmış VM)"); break;
    case ExternalAction::restart: setInfo(name + " yeniden başlatılıyor… (dravo gözetmeni kapatıp yeniden açar)"); break;
  }
  updateCards();
  if (onStateChange) onStateChange();
  // The suffix is added to the directory's own name, so the error file lies beside that directory
  // and not in it: "/x/state" gives "/x/state.error".
  watchExternalAction(action, bundle, pid, facts.suspendDirectory + ".error");
}

// Follows an action until its process ends, it is refused or the time limit passes. It returns at
// once; the outcome goes to finishExternalAction on the main queue.
void ControlCenter::watchExternalAction(ExternalAction action, const VMBundle& bundle, int32_t pid, const std::string& errorPath) {
  const double limit = kelto::ExternalKeltoCore::watchLimit(action);
  // A serial queue runs one check at a time, so `finished` needs no lock and two triggers close
  // together cannot report twice.
  auto queue = runloop::DispatchQueue::makeSerial("kelto.external-watch");
  // Everything of one watch runs on its own queue: the first check, a timer every 0.5 s and the
  // runner's exit, whichever comes first. The first check that is not "waiting" ends the watch.
  struct Watch {
    bool finished = false;
    std::shared_ptr<runloop::DispatchSource> timer;
    std::shared_ptr<runloop::DispatchSource> exit;
  };
  auto watch = std::make_shared<Watch>();
  auto weak = weakSelf();
  // The clock is copied because the checks run off the main thread and must not reach into the
  // controller.
  auto now = services_.now;
  const auto start = now();
  // The check holds the watch weakly, while the two event handlers hold it strongly. Those
  // handlers are what keeps it alive after this function returns, up to the cancel calls.
  std::weak_ptr<Watch> weakWatch = watch;
  auto check = [weakWatch, action, bundle, pid, errorPath, limit, start, now, weak] {
    auto watch = weakWatch.lock();
    if (!watch || watch->finished) return;
    std::optional<std::string> errorText;
    // Only a suspend has an error file to look at. Without the file errorText stays unset, which
    // differs from an empty file, whose text is an empty string.
    if (action == ExternalAction::suspend) {
      std::ifstream in(errorPath, std::ios::binary);
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        errorText = ss.str();
      }
    }
    bool alive = kelto::ExternalKeltoCore::isAlive(pid);
    double elapsed = std::chrono::duration<double>(now() - start).count();
    auto result = kelto::ExternalKeltoCore::watchStep(action, errorText, alive, elapsed, limit);
    if (result.result == kelto::ExternalKeltoCore::WatchResult::waiting) return;
    watch->finished = true;
    // The sources hold the watch through their handlers; cancelling them lets it go.
    watch->timer->cancel();
    if (watch->exit) watch->exit->cancel();
    // The controller belongs to the main thread, so the outcome is handed over there, and dropped
    // if the controller is gone.
    runloop::DispatchQueue::main()->async([weak, action, bundle, result, errorPath, limit] {
      if (auto self = weak.lock()) self->finishExternalAction(action, bundle, result, errorPath, limit);
    });
  };
  watch->timer = runloop::DispatchSource::makeTimerSource(queue);
  watch->exit = runloop::DispatchSource::makeProcessSource(pid_t(pid), queue);
  // There may be no exit source for the process. The timer then finds the end by itself, up to
  // half a second later.
  if (watch->exit) {
    watch->exit->setEventHandler([watch, check] { check(); });
    watch->exit->resume();
  }
  watch->timer->schedule(0.5, 0.5, 0);
  // `watch` is captured although the body does not use it: the capture holds the watch until the
  // source is cancelled.
  watch->timer->setEventHandler([watch, check] { check(); });
  watch->timer->resume();
  // The first check does not wait for the timer, so a process that has already ended is noticed at
  // once. It is queued last because a check that ends the watch cancels the timer, which must
  // exist by then.
  queue->async(check);
}

void ControlCenter::finishExternalAction(ExternalAction action, const VMBundle& bundle,
                                         const kelto::ExternalKeltoCore::Watch& result, const std::string& errorPath,
                                         double limit) {
  // Removed first, so that the card update and onStateChange below already see the VM without an
  // action under way.
  externalPending_.erase(bundle.url);
  const std::string& name = bundle.config.name;
  using WR = kelto::ExternalKeltoCore::WatchResult;
  switch (result.result) {
    case WR::finished:
      // That the process ended does not prove a suspend worked; the saved state on disk decides
      // which of the two texts appears.
      if (action == ExternalAction::suspend)
        setInfo(kelto::SuspendState::hasSavedState(bundle.url)
                    ? name + " askıya alındı. Başlat (ya da dravo start) kaldığı yerden sürer."
                    : name + ": pivla çıktı ama askı kaydı yok.");
      else if (action == ExternalAction::stop)
        setInfo(name + " kapatıldı.");
      else
        setInfo(name + " yeniden başlatıldı.");
      break;
    case WR::timedOut:
      // The cast drops the fraction, so a limit of 90.0 reads as "90 sn". Nothing is stopped here;
      // the pending mark is gone and the user may try again.
      setInfo(name + ": " + std::to_string(int64_t(limit)) + " sn içinde tamamlanmadı (günlük: " + bundle.logURL() + ")");
      break;
    case WR::refused: {
      std::error_code ec;
      // The first check of a later suspend reads this file at once, so an old one left in place
      // would be taken for a new refusal.
      fs::remove(errorPath, ec);
      // Clears the line that says the suspend is under way, since the alert now tells the outcome.
      setInfo("");
      showError(kelto::SuspendState::refusalMessage(name, result.text));
      break;
    }
    case WR::waiting: break;
  }
  updateCards();
  if (onStateChange) onStateChange();
  // The action has probably changed how the VM runs, so the runners are asked now instead of at
  // the next regular poll.
  pollRunners();
}

// ---------------------------------------------------------------------------------------------
// Clone and delete

void ControlCenter::cloneVM() {
  if (!isActionEnabled("clone")) return;
  auto b = selectedBundle();
  if (!b) return;
  std::vector<std::string> names;
  // Names come from the whole library, not from the visible cards, so a VM hidden by the search
  // still counts for the suggestion.
  for (const auto& x : bundles_) names.push_back(x.config.name);
  auto suggested = kelto::VMStore::suggestedCloneName(b->config.name, names);
  // A bare pointer into the controller, used by the sheet's name check. It is valid only while the
  // controller lives, which is why the check tests weak.expired() before it follows the pointer.
  const kelto::VMStore* store = &store_;
  auto weak = weakSelf();
  auto sheet = CloneSheet::make(*b, suggested, [weak, store](const std::string& name) -> std::optional<std::string> {
    if (weak.expired()) return std::nullopt;
    return store->cloneNameError(name);
  });
  VMBundle bundle = *b;
  sheet->present(window_, [weak, bundle](const std::optional<std::string>& name) {
    if (auto self = weak.lock()) self->finishClone(bundle, name);
  });
}

void ControlCenter::finishClone(const VMBundle& bundle, const std::optional<std::string>& name) {
  // No name means the sheet ended without a clone being asked for.
  if (!name) return;
  // Asked again because the VM may have been started while the sheet was open.
  auto r = runner(bundle.url);
  if (r && r->state().kind != RunnerProcessState::stopped) {
    showError("“" + bundle.config.name + "” çalışıyor; klonlamak için önce kapatın.");
    return;
  }
  VMBundle made;
  try {
    made = store_.clone(bundle, *name);
  } catch (const std::exception& e) {
    showError(describe(e));
    return;
  }
  // The clone has no card until the library is read again, so the reload comes before the
  // selection.
  reload();
  selectCard(made.url);
}

namespace {
// The slash after the bundle path matters: without it "/v/Win2/disk" would count as inside
// "/v/Win". The path must be normalized beforehand, as the text alone is compared.
bool isOutsideBundle(const std::string& path, const VMBundle& bundle) {
  return path.rfind(bundle.url + "/", 0) != 0;
}
// With the home "/home/u", "/home/u/vm/d.img" becomes "~/vm/d.img", while "/home/u2/d.img" stays
// as it is because of the slash. An empty home or "/" shortens nothing.
std::string abbreviateHome(const std::string& path, const std::string& home) {
  if (!home.empty() && home != "/" && path.rfind(home + "/", 0) == 0) return "~" + path.substr(home.size());
  return path;
}
}  // namespace

void ControlCenter::deleteVM() {
  if (!isActionEnabled("delete")) return;
  auto b = selectedBundle();
  if (!b) return;
  // Already gone (the command-line tool deleted it): the card goes, with the reason.
  if (auto gone = VMRunner::bundleGone(*b)) {
    reload();
    showError(*gone);
    return;
  }
  auto alert = ui::NSAlert::make();
  alert->alertStyle = ui::NSAlertStyle::warning;
  alert->messageText = "“" + b->config.name + "” silinsin mi?";
  alert->icon = ui::systemSymbolImage("trash");
  std::string text =
      "Sanal makine paketi (yapılandırma, anlık görüntüler ve paket içindeki disk/NVRAM) Çöp Sepeti'ne taşınır; Çöp "
      "Sepeti boşaltılana kadar geri alınabilir.";
  std::vector<std::string> outside;
  // Normalizing comes first: "/v/Win/../d.img" begins with the bundle's path but becomes
  // "/v/d.img", which lies outside and is listed as a file that stays.
  for (const auto& p : {b->diskURL(), b->varsURL()})
    if (isOutsideBundle(fs::path(p).lexically_normal().string(), *b)) outside.push_back(abbreviateHome(p, services_.home));
  if (!outside.empty()) {
    text += "\n\nPaket dışındaki dosyalar yerinde kalır:\n";
    for (size_t i = 0; i < outside.size(); ++i) text += (i ? "\n" : "") + outside[i];
  }
  alert->informativeText = text;
  // Must remain the first button, since finishDelete takes the first one as consent.
  alert->addButtonWithTitle("Çöp Sepeti'ne Taşı")->setHasDestructiveAction(true);
  alert->addButtonWithTitle("Vazgeç");
  auto weak = weakSelf();
  // A copy of the bundle goes into the handler, so the answer concerns the VM named in the alert
  // and not whatever is selected by then.
  VMBundle bundle = *b;
  alert->beginSheetModalForWindow(window_, [weak, bundle](ui::NSModalResponse response) {
    if (auto self = weak.lock()) self->finishDelete(bundle, response);
  });
}

void ControlCenter::finishDelete(const VMBundle& bundle, ui::NSModalResponse response) {
  if (response != ui::NSAlertFirstButtonReturn) return;
  // The VM may have been started while the question was open, so its state is read again before
  // the bundle is moved.
  auto r = runner(bundle.url);
  if (r && r->state().kind != RunnerProcessState::stopped) {
    showError("“" + bundle.config.name + "” çalışıyor; silmek için önce kapatın.");
    return;
  }
  try {
    store_.deleteVM(bundle);
  } catch (const std::exception& e) {
    showError(std::string("Çöp Sepeti'ne taşınamadı: ") + describe(e));
    return;
  }
  // The VM's other windows close only after the move has worked; after a failure they stay open
  // with the VM still in the library.
  if (windows.closeWindowsOf) windows.closeWindowsOf(bundle.url);
  reload();
}

// ---------------------------------------------------------------------------------------------
// Network helper

bool ControlCenter::offerNetHelperInstall(bool force, std::function<void()> then) {
  // Returns true when the sheet is up and `then` will carry on after a successful installation,
  // and false when the caller has to go on by itself. `force` asks even if the helper is
  // installed.
  if (!force && services_.helperInstalled()) return false;
  auto installer = services_.resources.netdInstaller();
  auto netd = services_.resources.netd();
  if (!installer || !netd) {
    // An unforced offer keeps quiet about a missing installer, so that startVM simply goes on with
    // the start.
    if (force)
      showError("Ağ yardımcısı kurucusu bulunamadı (Tavrin.app/Contents/Resources/install-netd.sh ve Helpers/kelto-netd).");
    return false;
  }
  if (!window_->isVisible()) showWindow();
  auto alert = ui::NSAlert::make();
  alert->alertStyle = ui::NSAlertStyle::informational;
  // The question about installing again can come up only with `force`, since an installed helper
  // has otherwise returned above.
  alert->messageText = services_.helperInstalled() ? "Ağ yardımcısı yeniden kurulsun mu?" : "Ağ yardımcısı kurulu değil";
  alert->informativeText =
      "Sanal makinelerin ağa (vmnet) çıkması için kelto-netd yardımcı servisinin bir kez kurulması gerekir. macOS "
      "yönetici parolanızı soracak; sonra VM'ler parola istemeden ağ alır.";
  alert->addButtonWithTitle("Ağ yardımcısını kur");
  alert->addButtonWithTitle("Vazgeç");
  auto weak = weakSelf();
  // Copied out of the services because it runs on a background queue, where the controller must
  // not be touched.
  auto install = services_.installHelper;
  alert->beginSheetModalForWindow(window_, [weak, install, installer, netd, then](ui::NSModalResponse response) {
    // Declining drops `then` as well, so whatever waited for the helper does not happen.
    if (response != ui::NSAlertFirstButtonReturn) return;
    // The administrator script blocks until it ends: off the main thread.
    runloop::DispatchQueue::global(base::QoS::userInitiated)->async([weak, install, installer, netd, then] {
      auto message = install(*installer, *netd);
      runloop::DispatchQueue::main()->async([weak, message, then] {
        if (auto self = weak.lock()) self->finishNetHelperInstall(message, then);
      });
    });
  });
  return true;
}

// Back on the main queue. `message` is the installer's error, or nothing if it reported none.
void ControlCenter::finishNetHelperInstall(const std::optional<std::string>& message, std::function<void()> then) {
  if (message) {
    showError("Ağ yardımcısı kurulamadı: " + *message);
    return;
  }
  // An installer that reports no error is not enough: the helper itself must be found before the
  // waiting step goes on.
  if (!services_.helperInstalled()) {
    showError("Kurulum bitti ama soket oluşmadı; /var/log/kelto-netd.log dosyasına bakın.");
    return;
  }
  // The callback may be empty, and calling an empty std::function would throw.
  if (then) then();
}

// ---------------------------------------------------------------------------------------------
// Guest tools

void ControlCenter::installTools(const VMBundle& bundle, const std::shared_ptr<ui::NSWindow>& parent) {
  // There are two routes for a Windows guest. A VM that is not stopped gets the request at once by
  // notification; a stopped one gets a request written for its next start, with the tools CD
  // attached first if needed.
  if (bundle.config.guestOS == kelto::VMGuestOS::linux) {
    showToolsAlert("Tavrin Araçları yalnız Windows konuklar içindir.", std::nullopt, nullptr, parent);
    return;
  }
  auto r = runner(bundle.url);
  if (r && r->state().kind != RunnerProcessState::stopped) {
    kelto::GuestIPC::requestToolsInstall(notifications(), *r);
    return;
  }
  std::string cdSentence;
  auto toolsISO = services_.resources.toolsISO();
  bool hasProductCD = std::any_of(bundle.config.isoPaths.begin(), bundle.config.isoPaths.end(),
                                  [](const std::string& p) { return kelto::ToolsAutoAttach::isToolsISO(p); });
  VMBundle current = bundle;
  // The configuration is changed only if it lists no tools CD and the automatic attachment would
  // not supply one either. That is also the only case in which a missing tools image is an error.
  if (!hasProductCD &&
      !kelto::ToolsAutoAttach::isoPath(bundle.config, bundle.pivlaEnvironment({}), toolsISO, false)) {
    if (!toolsISO) {
      showToolsAlert(std::string(kelto::ResourceLocator::toolsISOName) + " bulunamadı.", std::nullopt, nullptr, parent);
      return;
    }
    auto attachment = kelto::attachingISO(bundle.config, *toolsISO);
    try {
      // Saving returns the bundle as it now stands, so the steps below use `current` and not the
      // argument.
      current = store_.save(bundle, attachment.config);
    } catch (const std::exception& e) {
      showToolsAlert("Yapılandırma kaydedilemedi: " + describe(e), std::nullopt, nullptr, parent);
      return;
    }
    reload();
    // Slots are counted from zero but shown from one: slot 0 reads as "CD/DVD 1".
    cdSentence = " Araç CD'si CD/DVD " + std::to_string(attachment.slot + 1) + " yuvasına takıldı.";
  }
  // Written after the save, so that the request goes to the bundle the next start will use.
  kelto::GuestIPC::writeToolsRequest(current);
  auto weak = weakSelf();
  // The callback keeps just the path, and the VM is looked up again when the user chooses to start
  // it.
  std::string url = current.url;
  showToolsAlert("Tavrin Araçları " + current.config.name + " bir sonraki açılışında kendiliğinden kurulacak." +
                     cdSentence + " " +
                     "Konuk ajanı hiç yoksa (çok eski kurulum) Windows'ta CD'deki install.cmd'yi çift tıklayın.",
                 std::string("Şimdi Başlat"),
                 [weak, url] {
                   if (auto self = weak.lock()) self->startOrResume(url);
                 },
                 parent);
}

// Offers a choice only if both a title and an action are given; otherwise the alert is a plain
// notice with one button.
void ControlCenter::showToolsAlert(const std::string& text, const std::optional<std::string>& actionTitle,
                                   std::function<void()> action, const std::shared_ptr<ui::NSWindow>& parent) {
  auto alert = ui::NSAlert::make();
  alert->messageText = "Tavrin Araçlarını Kur / Güncelle";
  alert->informativeText = text;
  if (actionTitle && action) {
    alert->addButtonWithTitle(*actionTitle);
    alert->addButtonWithTitle("Sonra");
  } else {
    alert->addButtonWithTitle("Tamam");
  }
  // Needed because "Tamam" is also a first button: without this flag, dismissing the plain notice
  // would call an empty function.
  bool hasAction = actionTitle && action;
  presentAlert(alert, parent, [hasAction, action](ui::NSModalResponse response) {
    if (hasAction && response == ui::NSAlertFirstButtonReturn) action();
  });
}

}  // namespace tavrin
