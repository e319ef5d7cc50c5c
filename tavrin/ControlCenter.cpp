/*
 * Keeps one runner object per VM bundle, shows the VMs as cards in a window, and decides which
 * actions are enabled for the selected one. The store's list is the source: reload brings runners
 * and selection into line with it and then refreshes the cards. Timers and folder watches trigger
 * scans that run on a serial queue and return to the main queue, where they update the runners. A
 * runner's change comes back through a callback that rewrites the status line and the cards.
 * Callbacks hold the window object weakly, so late ones do nothing.
 */
#include "tavrin/ControlCenter.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "base/Log.h"
#include "base/PathRules.h"
#include "core/cli/CLIRunEnd.h"
#include "core/library/AutoSnapshot.h"
#include "core/library/DisposableSession.h"
#include "core/library/SnapshotInfo.h"
#include "core/library/SnapshotTree.h"
#include "core/creation/NetHelperInstaller.h"
#include "core/library/SuspendState.h"
#include "core/library/VMSnapshot.h"
#include "core/runner-control/ProcessQueries.h"
#include "networking/NetdClient.h"
#include "networking/NetdProtocol.h"
#include "platform/ui/KeyEquivalent.h"
#include "platform/ui/VisualEffectView.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/text/Text.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/SymbolImage.h"
#include "platform/workspace/RunningApplication.h"
#include "platform/workspace/Workspace.h"
#include "tavrin/Labels.h"
#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

namespace fs = std::filesystem;
using kelto::RunnerProcessState;
using kelto::VMBundle;
using kelto::VMRunner;

// The one instance is made at the first call and returned by reference, so what one caller sets is
// seen by all the others.
WindowEntryPoints& windowEntryPoints() {
  static WindowEntryPoints points;
  return points;
}

namespace {

// A VM that runs in another process, or is restarting, is not live in this sense. Callers test for
// the external state separately because such a VM is controlled by other means.
bool isLive(RunnerProcessState s) {
  return s == RunnerProcessState::running || s == RunnerProcessState::paused || s == RunnerProcessState::shuttingDown;
}

// The window's content view, which says when its size changes: the toolbar and the menu bar
// take their strips off the content area without the window itself changing size.
// The sidebar material behind the window, following the window's active state.
class ContentRoot : public ui::NSVisualEffectView {
 public:
  static std::shared_ptr<ContentRoot> make(CGRect frame) {
    auto root = std::shared_ptr<ContentRoot>(new ContentRoot());
    root->init(frame);
    root->attach();
    root->setMaterial(ui::NSVisualEffectMaterial::sidebar);
    root->setBlendingMode(ui::NSVisualEffectBlendingMode::behindWindow);
    root->setState(ui::NSVisualEffectState::followsWindowActiveState);
    return root;
  }
  std::function<void()> onResize;
  void setFrame(CGRect frame) override {
    // The sizes are compared before the base class stores the new frame, as the old size is lost
    // afterwards. A mere move triggers no layout.
    const bool resized = frame.size != this->frame().size;
    ui::NSVisualEffectView::setFrame(frame);
    if (resized && onResize) onResize();
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

ControlCenter::ControlCenter(kelto::VMStore store, std::string runnerURL, std::shared_ptr<kelto::AppPreferences> prefs,
                             Services services)
    : store_(std::move(store)), pivla_(std::move(runnerURL)), prefs_(std::move(prefs)), services_(std::move(services)) {
  // Whatever the caller left empty gets the real implementation here, so the rest of the class
  // calls these services without a check. diskUsers, probe and freeSpace are not filled in here
  // and must arrive callable.
  if (services_.home.empty()) services_.home = base::paths::homeFolder();
  if (!services_.helperInstalled)
    services_.helperInstalled = [] { return vmnetd::NetdClient::isInstalled(vmnetd::NetdProtocol::socketPath); };
  if (!services_.activateProcess)
    services_.activateProcess = [](int32_t pid) {
      auto app = workspace::RunningApplication::withProcessIdentifier(pid);
      return app && app->activateWithAllWindows();
    };
  if (!services_.revealInFinder)
    services_.revealInFinder = [](const std::string& path) {
      return workspace::Workspace::shared()->activateFileViewerSelectingURLs({path});
    };
  if (!services_.openFile)
    services_.openFile = [](const std::string& path) { workspace::Workspace::shared()->openURL(path); };
  if (!services_.installHelper)
    services_.installHelper = [](const std::string& installer, const std::string& netd) {
      return kelto::NetHelperInstaller::run(installer, netd);
    };
  if (!services_.log) services_.log = [](const std::string& line) { base::logLine(line); };
}

std::shared_ptr<ControlCenter> ControlCenter::make(kelto::VMStore store, std::string runnerURL,
                                                   std::shared_ptr<kelto::AppPreferences> prefs, bool importDefaultVM,
                                                   Services services) {
  // Creation takes two steps because initialise needs shared_from_this, which works only once a
  // shared_ptr owns the object. Calling it from the constructor would throw.
  auto cc = std::shared_ptr<ControlCenter>(
      new ControlCenter(std::move(store), std::move(runnerURL), std::move(prefs), std::move(services)));
  cc->initialise(importDefaultVM);
  return cc;
}

ControlCenter::~ControlCenter() {
  // The observer and the timers are registered outside this object and would go on firing after it
  // is gone. A callback already queued finds its weak pointer empty.
  if (openConfigurationObserver_) notifications().removeObserver(*openConfigurationObserver_);
  if (timer_) timer_->invalidate();
  if (previewTimer_) previewTimer_->invalidate();
  if (externalTimer_) externalTimer_->invalidate();
}

std::weak_ptr<ControlCenter> ControlCenter::weakSelf() {
  // The shared ownership base is reached through NSWindowDelegate, so its pointer has to be cast
  // down to this class.
  return std::static_pointer_cast<ControlCenter>(ui::NSWindowDelegate::shared_from_this());
}

notify::DistributedNotificationCenter& ControlCenter::notifications() const {
  return services_.notifications ? *services_.notifications : notify::DistributedNotificationCenter::defaultCenter();
}

void ControlCenter::log(const std::string& line) const { services_.log(line); }

void ControlCenter::initialise(bool importDefaultVM) {
  // The queue is serial, so scans and free-space checks never overlap and their results come back
  // in the order they were asked for. It also keeps slow process lookups off the main thread.
  scanQueue_ = runloop::DispatchQueue::makeSerial("kelto.lsof");
  window_ = ui::NSWindow::make(CGRect(0, 0, 720, 560), ui::NSWindowStyle::titled | ui::NSWindowStyle::closable |
                                                           ui::NSWindowStyle::miniaturizable |
                                                           ui::NSWindowStyle::resizable |
                                                           ui::NSWindowStyle::fullSizeContentView);
  window_->setTitle("Kontrol Merkezi");
  window_->minSize = CGSize{560, 360};
  window_->isReleasedWhenClosed = false;
  window_->setDelegate(std::static_pointer_cast<ui::NSWindowDelegate>(ui::NSWindowDelegate::shared_from_this()));
  window_->setFrameAutosaveName("kelto.ControlCenter");
  // The search item must exist before buildContent, which sets its labels and action.
  searchItem_ = ui::NSSearchToolbarItem::make("search");
  buildContent();
  installActions();

  toolbar_ = ui::NSToolbar::make("kelto.controlcenter.v4");
  toolbar_->allowsUserCustomization = true;
  // The tools show their symbols; the labels are their tooltips and accessibility names.
  toolbar_->setDisplayMode(ui::NSToolbarDisplayMode::iconOnly);
  toolbar_->autosavesConfiguration = true;
  toolbar_->setDelegate(std::static_pointer_cast<ui::NSToolbarDelegate>(
      std::static_pointer_cast<ControlCenter>(ui::NSWindowDelegate::shared_from_this())));
  window_->setToolbar(toolbar_);

  // The import runs before reload so that the imported VM is in the first list. It also needs the
  // status label that buildContent made.
  if (importDefaultVM)
    if (auto imported = store_.importDefaultWin11IfNeeded(services_.home))
      setInfo("Mevcut VM içe aktarıldı: " + imported->config.name + " (dosyalar yerinde bırakıldı).");
  reload();
  // Said once, where the person looks: why snapshots and clones are offered disabled.
  if (!clonesSupported()) setInfo(kelto::CloneSupport::unsupportedText);

  auto weak = weakSelf();
  kelto::RunnerNotificationBridge::Hooks hooks;
  // The bridge may call a hook after this object is gone. Hooks that ask for data then give an
  // empty answer.
  hooks.runners = [weak] {
    std::vector<std::shared_ptr<VMRunner>> out;
    if (auto self = weak.lock())
      for (auto& [path, r] : self->runners_) out.push_back(r);
    return out;
  };
  hooks.library = [weak] { auto self = weak.lock(); return self ? self->store_.list() : std::vector<VMBundle>{}; };
  hooks.toolsISO = [weak] {
    auto self = weak.lock();
    return self ? self->services_.resources.toolsISO() : std::nullopt;
  };
  hooks.saveConfig = [weak](const VMBundle& b, const kelto::VMConfig& c) {
    auto self = weak.lock();
    // Saving must return a bundle, and there is none to give once the window object is gone, so
    // the caller gets an error instead.
    if (!self) throw kelto::KeltoCoreError("Kontrol Merkezi kapandı");
    VMBundle saved = self->store_.save(b, c);
    // The list is read again at once, so cards and stopped runners take up the saved
    // configuration.
    self->reload();
    return saved;
  };
  hooks.showSuspendRefusal = [weak](const std::string& message) {
    if (auto self = weak.lock()) self->showError(message);
  };
  hooks.onUpdateGuard = [weak](const VMBundle& bundle, const kelto::UpdateGuardResponder::Outcome& outcome) {
    auto self = weak.lock();
    // An outcome not marked for notification changes neither the status line nor the cards.
    if (!self || !outcome.notify) return;
    self->setInfo(updateGuardText(bundle.config.name, outcome));
    self->updateCards();
    if (self->windows.refreshSnapshotManagers) self->windows.refreshSnapshotManagers();
  };
  hooks.clonesSupported = [weak](const VMBundle&) {
    auto self = weak.lock();
    return !self || self->clonesSupported();
  };
  hooks.clock = services_.now;
  guestIPC_ = std::make_unique<kelto::RunnerNotificationBridge>(notifications(), std::move(hooks));
  // Taken only from the runner of the VM named: its own process, or one of a VM run elsewhere.
  openConfigurationObserver_ = notifications().addObserver(
      kelto::GuestIPC::openConfiguration, std::nullopt, runloop::DispatchQueue::main(),
      [weak](const notify::DistributedNotification& note) {
        auto self = weak.lock();
        // A note without a VM path or from another user's process is dropped. The sender must then
        // also be one of the processes known for that VM.
        if (!self || !note.object || note.senderUID != ::getuid()) return;
        // Both paths are standardised, so two spellings of the same folder match.
        const std::string wanted = kelto::standardizedPath(*note.object);
        for (const auto& [path, runner] : self->runners_) {
          if (!runner || kelto::standardizedPath(runner->bundle().url) != wanted) continue;
          const auto& state = runner->state();
          // ownPid may be none; wrapping the sender's pid in an optional makes that case compare
          // unequal instead of reading an empty value.
          if (state.ownPid() == std::optional<int32_t>(note.senderPID) ||
              std::find(state.pids.begin(), state.pids.end(), note.senderPID) != state.pids.end()) {
            self->openConfiguration(runner->bundle().url);
            return;
          }
        }
      });

  // An origin of exactly 0, 0 is taken to mean that no saved position was restored. Any other
  // position is left as it is.
  if (window_->frame().origin == CGPoint{0, 0}) window_->center();
  timer_ = runloop::Timer::scheduled(5, true, [weak](runloop::Timer&) {
    if (auto self = weak.lock()) self->pollRunners();
  });
  timer_->setTolerance(1);
  previewTimer_ = runloop::Timer::scheduled(2, true, [weak](runloop::Timer&) {
    if (auto self = weak.lock()) self->refreshPreviews();
  });
  previewTimer_->setTolerance(0.5);
  // A VM run elsewhere can be frozen by a signal, which no file tells of.
  externalTimer_ = runloop::Timer::scheduled(1, true, [weak](runloop::Timer&) {
    // With no VM running elsewhere this costs one test per second and nothing more.
    if (auto self = weak.lock(); self && !self->externalFacts_.empty()) self->refreshExternalPauses();
  });
  externalTimer_->setTolerance(0.2);
  // The library folder and the command-line state folder may come later than this window (a
  // person's first start; the tool makes both): each is watched as soon as it exists.
  libraryWatch_ = FolderWatch::make(store_.root(), runloop::DispatchQueue::main(), [weak] {
    // A bundle copied in arrives as a bare folder first: its files follow a moment later, and a
    // slow copy is taken up by the second look.
    if (auto self = weak.lock()) self->lookAgain(self->libraryLooks_, {0.5, 2.5}, [](ControlCenter& c) { c.reload(); });
  });
  // A runner's records, its pause state and its end are files there: a change is looked at at
  // once, and again a moment later for a runner that opens its disk after writing them.
  runWatch_ = FolderWatch::make(kelto::CLIPaths(store_.root()).runDir(), runloop::DispatchQueue::main(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->refreshExternalPauses();
    self->lookAgain(self->runLooks_, {0.2, 1.2}, [](ControlCenter& c) { c.pollRunners(); });
  });
  // The first scan is asked for now rather than after the timer's first 5 seconds, so VMs already
  // running elsewhere show up early.
  pollRunners();
  window_->makeFirstResponder(list_);
}

void ControlCenter::lookAgain(std::array<bool, 2>& pending, std::array<double, 2> delays,
                              void (*look)(ControlCenter&)) {
  // Each delay has at most one look queued: every change before it is seen by it.
  auto weak = weakSelf();
  // Take delays of 0.5 and 2.5 seconds. A change at 0 queues both looks, and one at 0.1 queues
  // none because both are pending. After the look at 0.5, a change at 0.6 queues a new one for
  // 1.1, while the look at 2.5 still stands.
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i]) continue;
    pending[i] = true;
    // The pointer outlives this call, so `pending` must be a member of this object and not a local
    // array. It is used only after the weak pointer has been locked.
    bool* flag = &pending[i];
    runloop::DispatchQueue::main()->asyncAfter(delays[i], [weak, flag, look] {
      if (auto self = weak.lock()) {
        *flag = false;
        // The flag is cleared before the look, so a change that happens during it can queue
        // another one.
        look(*self);
      }
    });
  }
}

void ControlCenter::buildContent() {
  auto root = ContentRoot::make(CGRect(0, 0, 720, 560));
  window_->setContentView(root);
  scroll_ = ui::NSScrollView::make(CGRect(0, 32, 720, 528));
  list_ = CardListView::make();
  scroll_->setDocumentView(list_);
  auto weak = weakSelf();
  // These handlers hold the window object weakly because it owns the list; a strong capture would
  // keep both alive for good.
  list_->onMove = [weak](int step) {
    if (auto self = weak.lock()) self->moveSelection(step);
  };
  list_->onReturn = [weak] {
    if (auto self = weak.lock()) self->primaryAction();
  };
  // The keys a Linux file manager deletes with ask as "Sil…" does.
  list_->onDelete = [weak] {
    if (auto self = weak.lock()) self->deleteVM();
  };
  emptyIcon_ = ui::NSImageView::make();
  emptyTitle_ = ui::NSTextField::labelWithString("");
  emptyLabel_ = ui::NSTextField::labelWithString("");
  emptyTitle_->setFont(ui::NSFont::systemFontOfSize(15, ui::NSFontWeight::semibold));
  emptyLabel_->setFont(ui::NSFont::systemFontOfSize(13));
  emptyLabel_->setWraps(true);
  for (auto& text : {emptyTitle_, emptyLabel_}) {
    text->setTextColor(SystemColors::secondaryLabel);
    text->setAlignment(ui::NSTextField::Alignment::center);
  }
  emptyStack_ = ui::NSStackView::make(ui::NSStackView::Orientation::vertical);
  emptyStack_->spacing = 8;
  emptyStack_->addArrangedSubview(emptyIcon_);
  emptyStack_->addArrangedSubview(emptyTitle_);
  emptyStack_->addArrangedSubview(emptyLabel_);
  emptyStack_->setCustomSpacing(16, *emptyIcon_);
  footer_ = ui::NSView::make(CGRect(0, 0, 720, 32));
  // The line between the list and the footer, along the footer's top edge.
  footerLine_ = ui::NSView::make(CGRect(0, 31, 720, 1));
  footerLine_->setWantsLayer(true);
  footerLine_->layer()->backgroundColor = SystemColor::separator;
  footer_->addSubview(footerLine_);
  infoLabel_ = ui::NSTextField::labelWithString("");
  freeLabel_ = ui::NSTextField::labelWithString("");
  for (auto& text : {infoLabel_, freeLabel_}) {
    text->setFont(ui::NSFont::systemFontOfSize(11));
    text->setTextColor(SystemColors::secondaryLabel);
  }
  // The status line gives way to the free-space line.
  infoLabel_->setLineBreakMode(ui::NSLineBreakMode::byTruncatingTail);
  footer_->addSubview(infoLabel_);
  footer_->addSubview(freeLabel_);
  root->addSubview(scroll_);
  root->addSubview(emptyStack_);
  root->addSubview(footer_);
  searchItem_->label = searchItem_->paletteLabel = searchItem_->placeholder = "Ara";
  searchItem_->preferredWidthForSearchField = 200;
  searchItem_->toolTip = "Sanal makinelerde ara (" + ui::shortcutText("f") + ")";
  searchItem_->isSearchItem = true;
  searchItem_->action = "searchChanged:";
  // The first layout needs every view made above. Later ones come from the resize callback set
  // next.
  layoutContent();
  root->onResize = [weak] {
    if (auto self = weak.lock()) self->layoutContent();
  };
}

void ControlCenter::layoutContent() {
  auto root = window_->contentView();
  if (!root) return;
  const CGRect b = root->bounds();
  footer_->setFrame(CGRect(0, 0, b.width(), 32));
  layoutFooter();
  // In a very low window the height would go negative, so it stops at 0. The 32 points left out
  // are the footer's.
  scroll_->setFrame(CGRect(0, 32, b.width(), std::max(0.0, b.height() - 32)));
  syncList();
  // At a width of 560 the block is 384 wide and starts at 88. At 400 it is 368 wide, which leaves
  // 16 points on each side.
  const double w = std::min(384.0, b.width() - 32);
  // Centred in all of the content below the toolbar, the footer included.
  emptyStack_->setFrame(CGRect((b.width() - w) / 2, b.height() / 2 - 60, w, 120));
  emptyIcon_->setFrame(CGRect(0, 0, 40, 40));
  emptyTitle_->setFrame(CGRect(0, 0, w, 20));
  emptyLabel_->setFrame(CGRect(0, 0, w, 36));
  emptyStack_->layout();
}

void ControlCenter::layoutFooter() {
  const double width = footer_->frame().width();
  footerLine_->setFrame(CGRect(0, footer_->frame().height() - 1, width, 1));
  // The free-space line keeps its whole text and ends 16 points from the right edge; the status
  // line takes what is left.
  fitLabel(*freeLabel_);
  // With a footer 560 wide and a text of 200, the free-space line starts at 344 and the status
  // line gets 344 − 32 = 312 points. A text wider than the footer is cut to its width less 32,
  // which leaves the status line nothing.
  const double freeWidth = std::min(freeLabel_->frame().width(), std::max(0.0, width - 32));
  freeLabel_->setFrame(CGRect(std::max(16.0, width - 16 - freeWidth), 8, freeWidth, 16));
  infoLabel_->setFrame(CGRect(16, 8, std::max(0.0, freeLabel_->frame().minX() - 16 - 16), 16));
}

void ControlCenter::syncList() {
  const CGRect before = list_->frame();
  list_->layout();
  // The scroll view sizes its document area when the document is set: set it again after the
  // list changed size, keeping the keyboard focus on it.
  if (list_->frame() != before || !list_->superview()) {
    // The focus is noted before the document view is set again, since that step can take it away.
    bool focused = window_->firstResponder() == list_;
    scroll_->setDocumentView(list_);
    if (focused) window_->makeFirstResponder(list_);
  }
}

void ControlCenter::showWindow() {
  window_->makeKeyAndOrderFront();
  updateCards();
}

// ---------------------------------------------------------------------------------------------
// Registry

std::shared_ptr<VMRunner> ControlCenter::runner(const std::string& path) const {
  auto it = runners_.find(path);
  return it == runners_.end() ? nullptr : it->second;
}

std::optional<VMBundle> ControlCenter::selectedBundle() const {
  // The selection is kept as a path and looked up each time, so the result is a copy of the latest
  // listed bundle. None comes back when the path is no longer listed.
  if (!selectedURL_) return std::nullopt;
  for (const auto& b : bundles_)
    if (b.url == *selectedURL_) return b;
  return std::nullopt;
}

std::shared_ptr<VMRunner> ControlCenter::makeRunner(const VMBundle& bundle) {
  auto r = VMRunner::make(bundle, pivla_, services_.resources.firmwareCode());
  auto weak = weakSelf();
  // The runner stores this callback, so a strong pointer to itself inside it would keep it from
  // ever being freed.
  std::weak_ptr<VMRunner> weakRunner = r;
  r->onChange = [weak, weakRunner] {
    auto self = weak.lock();
    auto runner = weakRunner.lock();
    if (self && runner) self->runnerDidChange(*runner);
  };
  r->softPauseHandler = kelto::GuestIPC::softPauseHandler(notifications());
  r->suspendHandler = kelto::GuestIPC::suspendHandler(notifications());
  r->resumesSuspendedState = true;
  r->controlChannel = kelto::CLIPaths(store_.root());
  // The provider gets its own copy of the resources and so does not depend on this object's
  // lifetime.
  auto resources = services_.resources;
  r->toolsISOProvider = [resources] { return resources.toolsISO(); };
  return r;
}

// The order matters: the list is read, runners without a bundle go, leftovers of disposable
// sessions are settled, and only then are stopped runners updated or new ones made. The selection
// is corrected last, before the cards are drawn from it.
void ControlCenter::reload() {
  bundles_ = store_.list();
  std::set<std::string> listed;
  for (const auto& b : bundles_) listed.insert(b.url);
  for (auto it = runners_.begin(); it != runners_.end();) {
    // A runner that is not stopped stays even when its bundle has left the library, so its process
    // is still followed. It goes at the first reload after it has stopped.
    if (!listed.count(it->first) && it->second->state().kind == RunnerProcessState::stopped)
      it = runners_.erase(it);
    else
      ++it;
  }
  recoverDisposableLeftovers();
  for (const auto& b : bundles_) {
    if (auto r = runner(b.url)) {
      // A stopped VM starts with the configuration on disk; an active one keeps its own.
      if (r->state().kind == RunnerProcessState::stopped) r->update(b);
    } else {
      runners_[b.url] = makeRunner(b);
    }
  }
  // The selection survives as long as its VM is listed. Otherwise it falls to the first VM, or to
  // none in an empty library.
  if (!selectedURL_ || std::none_of(bundles_.begin(), bundles_.end(), [&](const VMBundle& b) { return b.url == *selectedURL_; }))
    selectedURL_ = bundles_.empty() ? std::nullopt : std::optional(bundles_.front().url);
  refreshList();
}

void ControlCenter::recoverDisposableLeftovers() {
  for (const auto& b : bundles_) {
    auto r = runner(b.url);
    // A session belonging to a run in progress must not be touched. A VM that has no runner object
    // yet is handled like a stopped one.
    if (r && r->state().kind != RunnerProcessState::stopped) continue;
    kelto::DisposableSession session(b);
    if (!session.exists()) continue;
    // The session itself decides between keeping and discarding its changes; this code only logs
    // which of the two happened.
    auto outcome = session.recoverLeftover();
    if (outcome == kelto::DisposableOutcome::promoted)
      log("kelto: " + b.config.name + " Deneme modu kalıntısı saklandı (asıl diske yazıldı)");
    else if (outcome == kelto::DisposableOutcome::discarded)
      log("kelto: " + b.config.name + " Deneme modu kalıntısı atıldı");
  }
}

void ControlCenter::select(const std::string& url) {
  // A path that is not in the library leaves the selection as it was.
  if (std::none_of(bundles_.begin(), bundles_.end(), [&](const VMBundle& b) { return b.url == url; })) return;
  selectedURL_ = url;
  updateCards();
}

void ControlCenter::startOrResume(const std::string& url) {
  select(url);
  auto b = selectedBundle();
  auto r = b ? runner(b->url) : nullptr;
  // pauseVM works both ways, so calling it for a paused VM resumes it. That covers a VM paused in
  // another process too.
  if (r && (r->state().kind == RunnerProcessState::paused || externallyPaused(r->bundle().url)))
    pauseVM();
  else
    startVM();
}

void ControlCenter::showVM(const std::string& url) {
  select(url);
  auto b = selectedBundle();
  auto r = b ? runner(b->url) : nullptr;
  // Only a running or external VM has its own window brought forward. In every other state, paused
  // included, the control center is shown instead.
  if (r && (r->state().kind == RunnerProcessState::running || r->state().kind == RunnerProcessState::external)) {
    showRunnerWindow(*r);
    return;
  }
  showWindow();
  ui::NSApplication::shared().activate();
}

void ControlCenter::presentAlert(const std::shared_ptr<ui::NSAlert>& alert, const std::shared_ptr<ui::NSWindow>& parent,
                                 std::function<void(ui::NSModalResponse)> completion) {
  // A sheet needs a visible parent. Without one the alert blocks until it is answered, and the
  // completion has then run before this method returns; with a sheet it runs later.
  if (parent && parent->isVisible()) {
    alert->beginSheetModalForWindow(parent, std::move(completion));
  } else {
    auto response = alert->runModal();
    if (completion) completion(response);
  }
}

void ControlCenter::showError(const std::string& message) {
  // The alert is a sheet of this window, so the window has to be on the screen first.
  if (!window_->isVisible()) showWindow();
  auto alert = ui::NSAlert::make();
  alert->alertStyle = ui::NSAlertStyle::warning;
  alert->messageText = "İşlem başarısız";
  alert->informativeText = message;
  alert->beginSheetModalForWindow(window_, nullptr);
  if (prefs_->bounceDockOnAlert() && !ui::NSApplication::shared().isActive())
    ui::NSApplication::shared().requestUserAttention();
}

void ControlCenter::setInfo(const std::string& text) {
  infoLabel_->setStringValue(text);
  // A line too long for the window ends in "…": the pointer on it shows all of it.
  infoLabel_->setToolTip(text);
}

void ControlCenter::updateCards() {
  // The shorter of the two lists sets the limit, so a card without a bundle, or a bundle without a
  // card, is never indexed.
  for (size_t i = 0; i < std::min(visible_.size(), cards_.size()); ++i) {
    const auto& b = visible_[i];
    auto& c = cards_[i];
    c->setExternalControl(externallyPaused(b.url), canControlExternally("suspend", b.url), externalRefusal(b.url));
    c->update(b, state(b.url), activity(b.url));
    c->setSelected(selectedURL_ && b.url == *selectedURL_);
    c->setExternallyControllable(canControlExternally("stop", b.url));
  }
  updateSubtitle();
  // Toolbar items depend on the selected VM's state, so they are checked again whenever the cards
  // change.
  toolbar_->validateVisibleItems();
}

void ControlCenter::pollRunners() {
  scheduleFreeSpaceCheck();
  // What the scan needs is copied here on the main thread. The worker reads only these copies and
  // passes the runners back untouched.
  auto candidates = runnersToScan();
  std::vector<std::string> paths;
  std::vector<VMBundle> copies;
  for (const auto& r : candidates) {
    paths.push_back(r->bundle().diskURL());
    copies.push_back(r->bundle());
  }
  auto self = std::static_pointer_cast<ControlCenter>(ui::NSWindowDelegate::shared_from_this());
  std::weak_ptr<ControlCenter> weak = self;
  auto diskUsers = services_.diskUsers;
  auto probe = services_.probe;
  kelto::CLIPaths cli(store_.root());
  scanQueue_->async([weak, paths, candidates, copies, diskUsers, probe, cli] {
    std::vector<std::vector<int32_t>> pids;
    std::vector<std::optional<kelto::ExternalKeltoCore::Facts>> facts;
    for (size_t i = 0; i < paths.size(); ++i) {
      // Another VM's runner over a shared disk image says nothing about this VM.
      pids.push_back(kelto::ProcessQueries::usersOfBundle(diskUsers(paths[i]), copies[i].url));
      // A VM whose disk nobody uses is not probed. An empty entry takes its place, so that pids
      // and facts keep the same index as the candidates.
      if (pids.back().empty())
        facts.push_back(std::nullopt);
      else
        facts.push_back(probe(copies[i], cli));
    }
    runloop::DispatchQueue::main()->async([weak, candidates, pids, facts] {
      // Runner states change only on the main queue, so the results return there before they are
      // applied.
      if (auto self = weak.lock()) self->applyDiskUserScan(candidates, pids, facts);
    });
  });
}

void ControlCenter::applyDiskUserScan(const std::vector<std::shared_ptr<VMRunner>>& candidates,
                                      const std::vector<std::vector<int32_t>>& pids,
                                      const std::vector<std::optional<kelto::ExternalKeltoCore::Facts>>& facts) {
  std::vector<std::pair<std::string, std::optional<kelto::ExternalKeltoCore::Facts>>> pairs;
  for (size_t i = 0; i < candidates.size(); ++i) {
    std::vector<int32_t> others;
    // The application itself may have the disk open; its own pid must not make the VM look as if
    // another process ran it.
    for (int32_t pid : pids[i])
      if (pid != int32_t(::getpid())) others.push_back(pid);
    // The earlier state has to be read before applyExternalScan, which may change it. Only a step
    // from external to stopped starts the search for an end record.
    const bool wasExternal = candidates[i]->state().kind == RunnerProcessState::external;
    candidates[i]->applyExternalScan(others);
    const VMBundle& b = candidates[i]->bundle();
    const auto kind = candidates[i]->state().kind;
    if (kind == RunnerProcessState::external) awaitingEnd_.erase(b.url);
    // How a run elsewhere ended is in the state folder, written by whoever ran it once it saw the
    // runner go: that may be a moment after the disk was let go, so a few scans look for it.
    if (wasExternal && kind == RunnerProcessState::stopped) awaitingEnd_[b.url] = 3;
    // The count of 3 allows three looks, the first in this very pass: without a record it falls to
    // 2, then 1, then 0, and the entry is dropped. A VM that runs elsewhere again was removed from
    // the map above.
    if (auto it = awaitingEnd_.find(b.url); it != awaitingEnd_.end() && kind == RunnerProcessState::stopped) {
      if (auto end = kelto::CLIRunEnd::read(kelto::CLIPaths(store_.root()), b)) {
        // An ordinary end changes nothing in the status line; only an unexpected one is told, with
        // the log's path at hand.
        if (end->unexpected) setInfo(b.config.name + kelto::CLIRunEnd::crashText(end->status, b.logURL()));
        awaitingEnd_.erase(it);
      } else if (--it->second <= 0) {
        awaitingEnd_.erase(it);
      }
    }
    pairs.emplace_back(candidates[i]->bundle().url, facts[i]);
  }
  // The facts are applied after every runner has taken its new state, so both describe the same
  // scan.
  applyExternalFacts(pairs);
}

void ControlCenter::refreshPreviews() {
  for (size_t i = 0; i < std::min(visible_.size(), cards_.size()); ++i) {
    const auto& b = visible_[i];
    std::optional<State> s;
    // A state set for a demonstration wins over the real runner's.
    if (auto it = demoStates.find(b.url); it != demoStates.end())
      s = it->second;
    else if (auto r = runner(b.url))
      s = r->state();
    // A stopped VM writes no new preview, so its picture is not read again every two seconds.
    if (s && s->kind != RunnerProcessState::stopped) cards_[i]->reloadPreview(b.previewURL());
  }
}

void ControlCenter::toggleDisposable() {
  auto b = selectedBundle();
  if (!b) return;
  auto r = runner(b->url);
  if (r && r->state().kind != RunnerProcessState::stopped) return;
  // Without clone support the mode cannot be switched on, but a VM that already has it on may
  // still leave it.
  if (!b->config.disposable && !clonesSupported()) {
    setInfo(b->config.name + ": " + kelto::CloneSupport::unsupportedText);
    return;
  }
  // The change is made on a copy, so a failed save leaves the bundle as it was. The messages below
  // read the new value from this copy.
  auto config = b->config;
  config.disposable = !config.disposable;
  try {
    store_.save(*b, config);
  } catch (const std::exception& e) {
    setInfo(b->config.name + ": ayar kaydedilemedi — " + e.what());
    // The snapshot windows are refreshed after a failure as well, so what they show follows the
    // saved setting again.
    if (windows.refreshSnapshotManagers) windows.refreshSnapshotManagers();
    return;
  }
  reload();
  setInfo(b->config.name + (config.disposable
                                ? ": Deneme modu açık — bir sonraki açılışta değişiklikler kapanışta atılacak."
                                : ": Deneme modu kapalı."));
  updateCards();
  if (windows.refreshSnapshotManagers) windows.refreshSnapshotManagers();
}

bool ControlCenter::validateDisposableItem(ui::NSMenuItem& item) {
  auto b = selectedBundle();
  // The check mark is set before the early returns, so a disabled item still shows whether the
  // mode is on.
  item.state = b && b->config.disposable ? ui::NSControlStateValue::on : ui::NSControlStateValue::off;
  if (!b) return false;
  // The disposable mode runs on clones: where there are none it can only be switched off.
  const bool cloneless = !clonesSupported();
  item.toolTip = cloneless ? kelto::CloneSupport::unsupportedText : "";
  if (cloneless && !b->config.disposable) return false;
  auto r = runner(b->url);
  return !r || r->state().kind == RunnerProcessState::stopped;
}

void ControlCenter::followMenuTarget() {
  std::vector<kelto::VMMenuTarget::Entry> vms;
  for (const auto& [b, s] : entriesWithState()) vms.push_back({b.url, s.kind != RunnerProcessState::stopped});
  std::optional<std::string> selected;
  if (auto b = selectedBundle()) selected = b->url;
  auto target = kelto::VMMenuTarget::resolve(selected, false, vms);
  // Selecting again would redraw the cards for nothing, so an unchanged target ends here.
  if (!target || target == selected) return;
  select(*target);
}

std::vector<std::pair<VMBundle, ControlCenter::State>> ControlCenter::entriesWithState() const {
  std::vector<std::pair<VMBundle, State>> out;
  for (const auto& b : bundles_) out.emplace_back(b, state(b.url));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Enablement

bool ControlCenter::clonesSupported() const {
  // With no clone service given, clones count as supported.
  return !services_.clones || services_.clones->supported(store_.root());
}

bool ControlCenter::isActionEnabled(const std::string& id) const {
  auto b = selectedBundle();
  auto r = b ? runner(b->url) : nullptr;
  // Without a selected VM the only possible action is making a new one.
  if (!b || !r) return id == "new";
  // These three actions rest on file clones. The test comes first, so no state of the VM can
  // enable them on a file system without clones.
  if ((id == "snap" || id == "revert" || id == "clone") && !clonesSupported()) return false;
  const auto s = r->state().kind;
  const bool live = isLive(s);
  const bool external = s == RunnerProcessState::external;
  const bool saved = kelto::SuspendState::hasSavedState(r->bundle().url);
  if (id == "new" || id == "settings" || id == "snapshots") return true;
  // Start stays enabled for a VM that already runs, because the same command then brings its
  // window forward. A restart in progress is the only state that blocks it.
  if (id == "start") return s != RunnerProcessState::restarting;
  if (id == "force") return live;
  // A VM run elsewhere pauses through its runner's pipe, as the command-line tool does it.
  if (id == "pause")
    return live || (external && !externalRefusal(b->url) && externalFacts_.at(b->url).fifoReady &&
                    !externalPending_.count(b->url));
  // A live VM can be suspended once; while that request is pending the action is off. A VM run
  // elsewhere is asked through the external control check instead.
  if (id == "suspend") return live ? !r->suspendPending() : external && canControlExternally("suspend", b->url);
  if (id == "stop" || id == "restart") return live || (external && canControlExternally(id, b->url));
  if (id == "snap")
    return !kelto::SnapshotActions::blockedReason(kelto::SnapshotAction::take, std::nullopt, s != RunnerProcessState::stopped,
                                                  saved, 0);
  // Going back needs a stopped VM with no suspended state on disk and at least one snapshot to
  // return to.
  if (id == "revert") return s == RunnerProcessState::stopped && !saved && !b->snapshots().empty();
  if (id == "clone" || id == "delete") return s == RunnerProcessState::stopped;
  return false;
}

bool ControlCenter::validateToolbarItem(ui::NSToolbarItem& item) {
  const std::string& id = item.itemIdentifier();
  if (id == "pause") {
    auto b = selectedBundle();
    auto r = b ? runner(b->url) : nullptr;
    bool paused = r && (r->state().kind == RunnerProcessState::paused || externallyPaused(b->url));
    item.label = paused ? "Sürdür" : "Duraklat";
    // The picture's accessibility text serves as a mark of which symbol is set, so a new image is
    // made only when the label changes and not at every validation.
    if (!item.image || item.image->accessibilityDescription != item.label)
      item.image = ui::systemSymbolImage(paused ? "playpause.fill" : "pause.fill", item.label);
    item.refresh();
  }
  if (id == "search" || id == "view") return true;
  // Disabled for the file system's sake: the button says why.
  if (id == "clone")
    for (const auto& t : tools())
      if (t.id == id) item.toolTip = clonesSupported() ? t.tip : kelto::CloneSupport::unsupportedText;
  return isActionEnabled(id);
}

bool ControlCenter::validateMenuItem(ui::NSMenuItem& item) {
  // With the window hidden nobody sees which VM is selected, so the menu may move the selection to
  // a more fitting one. This has to come first because everything below reads the selection.
  if (!window_->isVisible()) followMenuTarget();
  auto b = selectedBundle();
  auto r = b ? runner(b->url) : nullptr;
  const auto s = r ? r->state().kind : RunnerProcessState::stopped;
  const std::string& a = item.action;
  // A VM run elsewhere that this window cannot steer: its grey items say why.
  if (a == "pauseVM:" || a == "suspendVM:" || a == "stopVM:" || a == "restartVM:" || a == "forceStopVM:") {
    auto refusal = b ? externalRefusal(b->url) : std::nullopt;
    // The text is cleared when there is no refusal; otherwise the reason for an earlier VM would
    // stay on the item.
    item.toolTip = refusal ? b->config.name + " (başka süreçte çalışıyor): " + *refusal : "";
  }
  if (a == "startVM:") {
    item.title = s == RunnerProcessState::stopped ? "Başlat" : "Pencereyi Öne Getir";
    return isActionEnabled("start");
  }
  if (a == "pauseVM:") {
    item.title = s == RunnerProcessState::paused || (b && externallyPaused(b->url)) ? "Sürdür" : "Duraklat";
    return isActionEnabled("pause");
  }
  if (a == "stopVM:") {
    // While the guest is already shutting down, the same command offers to end the VM at once.
    item.title = s == RunnerProcessState::shuttingDown ? "Hemen Kapat" : "Durdur";
    return isActionEnabled("stop");
  }
  // Menu selectors are translated to the toolbar's identifiers, so a command follows one
  // enablement rule in both places.
  static const std::map<std::string, std::string> ids = {
      {"suspendVM:", "suspend"}, {"forceStopVM:", "force"},   {"restartVM:", "restart"},
      {"settings:", "settings"}, {"snapshots:", "snapshots"}, {"takeSnapshot:", "snap"},
      {"revertSnapshot:", "revert"}, {"cloneVM:", "clone"},   {"deleteVM:", "delete"}};
  if (auto it = ids.find(a); it != ids.end()) {
    // Disabled for the file system's sake: the item says why.
    if (a == "takeSnapshot:" || a == "revertSnapshot:" || a == "cloneVM:")
      item.toolTip = clonesSupported() ? "" : kelto::CloneSupport::unsupportedText;
    return isActionEnabled(it->second);
  }
  if (a == "installTools:") return b && b->config.guestOS == kelto::VMGuestOS::windows;
  if (a == "toggleDisposable:") return validateDisposableItem(item);
  if (a == "revealInFinder:" || a == "openLog:") return b.has_value();
  if (a == "setSortOrder:") {
    // The pointer form of any_cast gives null for an item that carries no string, where the other
    // form would throw. Such an item simply gets no mark.
    const auto* raw = std::any_cast<std::string>(&item.representedObject);
    item.state = raw && *raw == kelto::VMSortOrders::rawValue(sortOrder()) ? ui::NSControlStateValue::on
                                                                          : ui::NSControlStateValue::off;
    return true;
  }
  if (a == "toggleCompactList:") {
    bool compact = compactList();
    // Of the items for this action, the one with tag 1 stands for the compact list. With compact
    // off, tag 1 gives true == false and no mark, while tag 0 gives false == false and is marked.
    item.state = (item.tag == 1) == compact ? ui::NSControlStateValue::on : ui::NSControlStateValue::off;
    return true;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Runner changes, activity, free space

void ControlCenter::runnerDidChange(VMRunner& r) {
  // The runner may take up a newer bundle here, so this precedes the references to its bundle and
  // name below.
  r.adoptIfIdle(bundles_);
  notify::NotificationCenter::defaultCenter().post("kelto.statusMenu.runnerStateChanged");
  const VMBundle& b = r.bundle();
  const std::string& name = b.config.name;
  // Several of the lines below may apply to one end of a run, and each setInfo replaces the one
  // before. The later text wins: a forced stop gives way to a crash, that to the disposable
  // outcome, and that to the suspended message.
  if (r.state().kind == RunnerProcessState::stopped) {
    // A line that still tells of this VM's run would go on saying so long after the run ended.
    static const char* const runningTexts[] = {" başlatıldı.", " askıdan kaldığı yerden sürüyor.", " sürdürüldü.",
                                               " duraklatıldı (süreç donduruldu).", " askıya alınıyor…"};
    // The line is compared by its beginning, the VM's name followed by a known text. A message
    // about another VM, or one not listed above, stays.
    const std::string shown = infoText();
    for (const char* text : runningTexts)
      if (shown.rfind(name + text, 0) == 0) {
        setInfo(name + " kapatıldı.");
        break;
      }
    const bool saved = kelto::SuspendState::hasSavedState(b.url);
    // The last picture is kept when the user wants it or when the VM is suspended. Otherwise it is
    // deleted, and a file already missing is ignored through the error code.
    if (!prefs_->keepPreviewOnShutdown() && !saved) {
      std::error_code ec;
      fs::remove(b.previewURL(), ec);
    }
    // The runner stopped the VM itself when the guest did not answer the power button in time.
    if (r.lastShutdownForced() && r.lastExitStatus() == 0)
      setInfo(name + " kapatıldı: konuk kapanma isteğine yanıt vermedi, VM zorla durduruldu.");
    // A runner killed from outside is a crash; a forced stop from here is not.
    if (auto status = r.lastExitStatus(); status && r.lastEndUnexpected())
      setInfo(name + kelto::CLIRunEnd::crashText(*status, b.logURL()));
    if (r.lastDisposableOutcome() == kelto::DisposableOutcome::discarded)
      setInfo(name + ": Deneme modu değişiklikleri atıldı.");
    else if (r.lastDisposableOutcome() == kelto::DisposableOutcome::promoted)
      setInfo(name + ": Deneme modu değişiklikleri saklandı.");
    if (r.lastExitStatus() == 0 && saved) setInfo(name + " askıya alındı. Başlat kaldığı yerden sürer.");
  }
  if (r.suspendNotice) {
    // A notice is shown once and then cleared, or the next state change would show it again.
    // Coming last, it replaces whatever the end of the run wrote.
    setInfo(*r.suspendNotice);
    r.suspendNotice.reset();
  }
  if (windows.setSettingsEditable) windows.setSettingsEditable(b.url, r.state().kind == RunnerProcessState::stopped);
  // Under the sort by state, a change can move the card to another place, so the list is rebuilt.
  // Any other order stays valid and only the cards' contents change.
  if (sortOrder() == kelto::VMSortOrder::state)
    refreshList();
  else
    updateCards();
  if (onStateChange) onStateChange();
}

std::optional<kelto::VMActivity> ControlCenter::activity(const std::string& url) const {
  if (demoStates.count(url)) return std::nullopt;
  // A request sent to a VM run elsewhere comes first, as its own runner object cannot know of it.
  if (auto it = externalPending_.find(url); it != externalPending_.end()) {
    switch (it->second) {
      case ExternalAction::suspend: return kelto::VMActivity::suspending;
      case ExternalAction::stop: return kelto::VMActivity::stopping;
      case ExternalAction::restart: return kelto::VMActivity::restarting;
    }
  }
  auto r = runner(url);
  // A suspend request counts only while the VM is live; one left over after the run ended would
  // otherwise show the VM as suspending.
  if (r && r->suspendPending() && isLive(r->state().kind)) return kelto::VMActivity::suspending;
  return std::nullopt;
}

std::vector<std::shared_ptr<VMRunner>> ControlCenter::runnersToScan() const {
  std::vector<std::shared_ptr<VMRunner>> out;
  for (const auto& [path, r] : runners_)
    if (r->state().kind != RunnerProcessState::running && r->state().kind != RunnerProcessState::paused) out.push_back(r);
  return out;
}

void ControlCenter::scheduleFreeSpaceCheck() {
  auto self = std::static_pointer_cast<ControlCenter>(ui::NSWindowDelegate::shared_from_this());
  // The service and the path are copied because the worker thread must not read this object's
  // members.
  auto freeSpace = services_.freeSpace;
  // The library's disks grow on its own file system, which need not be the home folder's.
  std::string library = store_.root();
  std::weak_ptr<ControlCenter> weak = self;
  scanQueue_->async([weak, freeSpace, library] {
    auto bytes = freeSpace(library);
    runloop::DispatchQueue::main()->async([weak, bytes] {
      // A failed measurement is passed on as a flag. The 0 beside it is a mere filler and must not
      // be shown as a full disk.
      if (auto self = weak.lock()) self->showFreeSpace(bytes.value_or(0), !bytes.has_value());
    });
  });
}

std::string ControlCenter::updateGuardText(const std::string& vmName, const kelto::UpdateGuardResponder::Outcome& outcome) {
  // A successful outcome's text is shown as it stands; a failure gets the VM's name and the backup
  // it belongs to in front.
  if (outcome.ok) return outcome.message;
  return vmName + ": güncelleme öncesi yedek — " + outcome.message;
}

std::pair<std::string, ui::NSColor> ControlCenter::freeSpaceText(int64_t bytes) {
  // The limits are in units of 2^30 bytes: exactly 20 of them still gives the plain line, 12 gives
  // the orange one, and 4 the red one. A negative count is shown as size 0 and falls under red.
  const int64_t gib = int64_t(1) << 30;
  // The measure the new-VM assistant uses for the same volume.
  std::string size = kelto::ExistingDiskImport::sizeText(static_cast<uint64_t>(std::max<int64_t>(bytes, 0)));
  if (bytes >= 20 * gib) return {"Mac'te boş alan: " + size, SystemColors::secondaryLabel};
  if (bytes >= 5 * gib) return {"⚠︎ Mac'te boş alan azalıyor: " + size, SystemColors::orange};
  return {"⚠︎ Mac'te boş alan kritik: " + size + " — VM diski büyüyemezse misafir donabilir", SystemColors::red};
}

void ControlCenter::showFreeSpace(int64_t bytes, bool failed) {
  if (failed) {
    freeLabel_->setStringValue("");
    // The footer is laid out again after each change of the text, since the status line's width
    // depends on it.
    layoutFooter();
    return;
  }
  auto [text, color] = freeSpaceText(bytes);
  freeLabel_->setStringValue(text);
  freeColor_ = color;
  layoutFooter();
}

}  // namespace tavrin
