#include "pivla/integration/GuestAppsMenu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/Log.h"
#include "base/AtomicFile.h"
#include "base/FileBytes.h"
#include "base/PathRules.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/integration/AgentLink.h"
#include "pivla/integration/GuestURLRouter.h"
#include "pivla/integration/Images.h"
#include "pivla/integration/RunnerLinks.h"
#include "pivla/integration/IntegrationSupport.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/log/RunnerLog.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Alert.h"
#include "vmm/agent/Clipboard.h"
#include "vmm/integration/URLSchemeRoutingTable.h"
#include "vmm/seamless/CoherenceFullscreen.h"
#include "vmm/sharedfs/OpenOnHost.h"
#include "vmm/sharedfs/SharePathMap.h"

namespace fs = std::filesystem;

namespace pivla {
namespace {

const char* const kStubsDefault = "pivla.appStubs";

// The person's own answers: the open panel and a modal alert.
class ModalAppsDialogs final : public GuestAppsMenu::Dialogs {
 public:
  std::optional<std::string> chooseFile(const std::string& folder) override {
    auto panel = ui::NSOpenPanel::openPanel();
    panel->canChooseFiles = true;
    panel->canChooseDirectories = true;
    panel->allowsMultipleSelection = false;
    panel->message = "Windows'ta açılacak dosya (paylaşılan bir klasörde olmalı)";
    panel->prompt = "Windows'ta Aç";
    panel->directoryURL = folder;
    if (panel->runModal() == ui::NSModalResponseOK) return panel->URL();
    return std::nullopt;
  }
  void alert(const std::string& message, const std::string& informative) override {
    auto alert = ui::NSAlert::make();
    alert->messageText = message;
    alert->informativeText = informative;
    alert->runModal();
  }
};

std::shared_ptr<ui::NSImage> menuImage(const std::shared_ptr<ui::NSImage>& image) {
  if (!image) return nullptr;
  auto copy = std::make_shared<ui::NSImage>(*image);
  copy->setSize(CGSize{16, 16});
  return copy;
}

}  // namespace

bool GuestAppsMenu::standardLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t i2 = i, j2 = j;
      while (i2 < a.size() && a[i2] == '0') ++i2;
      while (j2 < b.size() && b[j2] == '0') ++j2;
      size_t ie = i2, je = j2;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      // Longer runs (without leading zeros) are larger numbers; equal lengths compare digit-wise.
      if (ie - i2 != je - j2) return ie - i2 < je - j2;
      int cmp = a.compare(i2, ie - i2, b, j2, je - j2);
      if (cmp != 0) return cmp < 0;
      i = ie;
      j = je;
      continue;
    }
    char ca = a[i], cb = b[j];
    if (ca >= 'A' && ca <= 'Z') ca = char(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = char(cb - 'A' + 'a');
    if (ca != cb) return (unsigned char)ca < (unsigned char)cb;
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

std::shared_ptr<GuestAppsMenu> GuestAppsMenu::make(const std::shared_ptr<GuestWindowController>& gwc, Options options) {
  std::shared_ptr<GuestAppsMenu> menu(new GuestAppsMenu(gwc, std::move(options)));
  menu->install();
  return menu;
}

GuestAppsMenu::GuestAppsMenu(const std::shared_ptr<GuestWindowController>& gwc, Options options)
    : gwc_(gwc), options_(std::move(options)) {
  home_ = options_.home;
  if (home_.empty()) home_ = base::paths::homeFolder();
  if (options_.shims.home.empty()) options_.shims.home = home_;
  if (!options_.workspace) options_.workspace = workspace::Workspace::shared();
  if (!options_.links) options_.links = std::make_shared<integration::RunnerLinks>();
  if (!options_.dialogs) options_.dialogs = std::make_shared<ModalAppsDialogs>();
  menu_ = ui::NSMenu::make("Windows Uygulamaları");
}

GuestAppsMenu::~GuestAppsMenu() {
  auto& center = options_.center ? *options_.center : notify::NotificationCenter::defaultCenter();
  for (auto token : observers_) center.removeObserver(token);
  if (requestWatcher_) requestWatcher_->cancel();
  if (retryTimer_) retryTimer_->invalidate();
  if (shimResync_) shimResync_->cancel();
}

void GuestAppsMenu::install() {
  std::weak_ptr<GuestAppsMenu> weak = self();
  menu_->delegate = std::static_pointer_cast<ui::NSMenuDelegate>(self());
  auto& center = options_.center ? *options_.center : notify::NotificationCenter::defaultCenter();
  // Delivered right where the bridge posts (on the main queue): its message lives only then.
  observers_.push_back(center.addObserver(GuestAgentBridge::integrationMessage, nullptr, nullptr,
                                          [weak](const notify::Notification& n) {
                                            auto s = weak.lock();
                                            if (s && n.object)
                                              s->handleIntegrationMessage(*static_cast<const davoz::AgentMessage*>(n.object));
                                          }));
  observers_.push_back(center.addObserver(GuestAgentBridge::userSessionStarted, nullptr, nullptr,
                                          [weak](const notify::Notification&) {
                                            if (auto s = weak.lock()) s->userSessionStarted();
                                          }));

  setActionHandler("refresh:", [weak](ui::NSObject*) {
    if (auto s = weak.lock()) s->requestApps(true);
  });
  setActionHandler("launchApp:", [weak](ui::NSObject* sender) {
    auto s = weak.lock();
    if (!s) return;
    if (auto i = s->indexOf(sender)) s->launch(s->apps_[*i].target, std::nullopt, s->apps_[*i].name);
  });
  setActionHandler("openInWindows:", [weak](ui::NSObject*) {
    if (auto s = weak.lock()) s->chooseFileToOpen("", "varsayılan uygulama");
  });
  setActionHandler("openInWindowsWith:", [weak](ui::NSObject* sender) {
    auto s = weak.lock();
    if (!s) return;
    if (auto i = s->indexOf(sender)) s->chooseFileToOpen(s->apps_[*i].target, s->apps_[*i].name);
  });
  setActionHandler("toggleStubs:", [weak](ui::NSObject*) {
    if (auto s = weak.lock()) s->toggleShims();
  });
  setActionHandler("revealStubs:", [weak](ui::NSObject*) {
    if (auto s = weak.lock()) s->revealShims();
  });

  // The seamless controller's two window actions, reached through its links.
  windowActions_ = std::make_shared<ui::NSObject>();
  auto idOf = [](ui::NSObject* sender) -> std::optional<int64_t> {
    auto* item = dynamic_cast<ui::NSMenuItem*>(sender);
    if (!item) return std::nullopt;
    if (auto* id = std::any_cast<int64_t>(&item->representedObject)) return *id;
    return std::nullopt;
  };
  windowActions_->setActionHandler("focusWindow:", [idOf, links = options_.links](ui::NSObject* sender) {
    if (auto id = idOf(sender); id && links->dock) links->dock->focusWindow(*id);
  });
  windowActions_->setActionHandler("openNewWindow:", [idOf, links = options_.links](ui::NSObject* sender) {
    if (auto id = idOf(sender); id && links->dock) links->dock->openNewWindow(*id);
  });

  // The items built here carry their own enabled state (agent readiness).
  setMenuItemValidator([](ui::NSMenuItem& item) { return item.isEnabled(); });

  // The Dock menu and reopening go through the application's delegate; a runner without a
  // window has neither and must not start the window system for them.
  if (!options_.links->windowless) {
    auto& app = ui::NSApplication::shared();
    if (!app.delegate()) app.setDelegate(std::static_pointer_cast<ui::NSApplicationDelegate>(self()));
  }
  startRequestWatcher();
  writeAliveFile();
  if (!stubsEnabled()) shims().sync({}, false, {});
}

bool GuestAppsMenu::stubsEnabled() const {
  if (stubsOverride_) return *stubsOverride_;
  if (options_.settings.appShims) return *options_.settings.appShims;
  return UserDefaults::standard()->boolForKey(kStubsDefault);
}

bool GuestAppsMenu::agentReady() const { return options_.links->agent.ready(4); }

bool GuestAppsMenu::guestReadyForRequests() const { return agentReady() && (sessionSeen_ || lastReceived_); }

std::string GuestAppsMenu::vmName() const {
  auto gwc = gwc_.lock();
  return gwc ? gwc->info.name : options_.vmName;
}

std::optional<std::string> GuestAppsMenu::bundlePath() const {
  auto gwc = gwc_.lock();
  return gwc ? gwc->info.bundlePath : options_.bundlePath;
}

void GuestAppsMenu::toast(const std::string& text, const std::string& symbol, double seconds) {
  auto gwc = gwc_.lock();
  if (gwc && gwc->toast) gwc->toast->show(text, symbol, {}, seconds, false);
}

std::vector<davoz::ShareSpec> GuestAppsMenu::shares() const {
  return options_.settings.shares;
}

AppShimSync& GuestAppsMenu::shims() {
  if (!shims_) shims_ = AppShimSync::make(vmName(), bundlePath(), options_.settings, options_.shims);
  return *shims_;
}

GuestURLRouter& GuestAppsMenu::urlRouter() {
  if (!urlRouter_) {
    urlRouter_ = GuestURLRouter::make(vmName(), davoz::URLSchemeRoutingTable::sharedURL(home_),
                                      std::weak_ptr<GuestURLRouter::Owner>(self()), options_.links->agent,
                                      options_.workspace);
  }
  return *urlRouter_;
}

void GuestAppsMenu::urlToast(const std::string& text, const std::string& symbol) { toast(text, symbol, 4.0); }

void GuestAppsMenu::resyncURLShims(std::function<void()> completion) {
  resyncShims([completion](AppShimSync::Counts) {
    if (completion) completion();
  });
}

std::string GuestAppsMenu::openerApp() {
  return (fs::path(shims().vmFolder()) / (davoz::AppShim::fileName(davoz::AppShim::openerName) + ".app")).string();
}

std::string GuestAppsMenu::iconCacheFile(const std::string& home, const std::string& vm, const std::string& target) {
  return (fs::path(home) / "Library/Caches/kelto/appicons" / (davoz::AppShim::fnv(vm + "\n" + target) + ".png"))
      .string();
}

std::string GuestAppsMenu::iconCacheFile(const std::string& target) const {
  return iconCacheFile(home_, vmName(), target);
}

void GuestAppsMenu::requestApps(bool force) {
  if (!agentReady()) return;
  const double now = integration::uptimeSeconds();
  if (!force && lastRequest_ && now - *lastRequest_ < requestInterval) return;
  lastRequest_ = now;
  if (agentReady()) options_.links->agent.send(davoz::AgentMessage{davoz::AgentMessage::AppsRequest{}});
}

void GuestAppsMenu::userSessionStarted() {
  sessionSeen_ = true;
  std::weak_ptr<GuestAppsMenu> weak = self();
  runloop::DispatchQueue::main()->asyncAfter(sessionDelay, [weak] {
    if (auto s = weak.lock()) {
      s->requestApps(true);
      s->processRequests();
    }
  });
}

void GuestAppsMenu::handleIntegrationMessage(const davoz::AgentMessage& message) {
  if (auto* list = message.get<davoz::AgentMessage::Apps>()) {
    lastReceived_ = integration::uptimeSeconds();
    std::vector<davoz::GuestApp> kept;
    for (const auto& a : list->apps)
      if (!a.name.empty() && !a.target.empty()) kept.push_back(a);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const davoz::GuestApp& x, const davoz::GuestApp& y) { return standardLess(x.name, y.name); });
    apps_ = std::move(kept);
    icons_.clear();
    for (const auto& a : apps_)
      if (a.icon)
        if (auto image = integration::decodeBase64Image(*a.icon)) icons_[a.target] = integration::nsImage(*image);
    base::logInfo(base::LogTag::apps, std::to_string(apps_.size()) + " uygulama");
    if (stubsEnabled()) {
      resyncShims();
      requestIcons();
      urlRouter().requestSchemes(false);
    }
    processRequests();
  } else if (auto* icon = message.get<davoz::AgentMessage::AppIcon>()) {
    if (icon->png.empty()) return;
    auto bytes = davoz::Base64::decode(icon->png);
    if (!bytes || !integration::decodeImage(*bytes)) return;
    bool known = std::any_of(apps_.begin(), apps_.end(), [&](const davoz::GuestApp& a) { return a.target == icon->target; });
    if (!known) return;
    bigIcons_[icon->target] = *bytes;
    const std::string file = iconCacheFile(icon->target);
    std::error_code ec;
    fs::create_directories(fs::path(file).parent_path(), ec);
    try {
      base::writeFileAtomically(file, std::span<const uint8_t>(*bytes));
    } catch (const std::exception&) {
      // The cache is a convenience: the icon stays in memory.
    }
    scheduleShimResync();
  } else if (auto* status = message.get<davoz::AgentMessage::Status>()) {
    if (status->kind != "launch") return;
    base::logInfo(base::LogTag::apps, "konuk: " + GuestAgentBridge::guestText(status->detail));
    if (status->detail.rfind("hata", 0) == 0 || status->detail.rfind("gecersiz", 0) == 0)
      toast("Windows'ta açılamadı (" + status->detail + ")", "exclamationmark.triangle", 4.0);
  } else if (auto* scheme = message.get<davoz::AgentMessage::URLScheme>()) {
    urlRouter().handle(scheme->message);
  } else if (auto* open = message.get<davoz::AgentMessage::OpenOnHost>()) {
    openOnHost(open->path);
  }
}

void GuestAppsMenu::resyncShims(std::function<void(AppShimSync::Counts)> completion) {
  if (apps_.empty()) return;
  for (const auto& a : apps_) {
    if (bigIcons_.count(a.target)) continue;
    if (auto bytes = base::readFileBytes(iconCacheFile(a.target))) bigIcons_[a.target] = *bytes;
  }
  std::vector<AppShimSync::Entry> entries;
  for (const auto& a : apps_) {
    AppShimSync::Entry e{a, std::nullopt};
    if (auto it = bigIcons_.find(a.target); it != bigIcons_.end())
      e.icon = it->second;
    else if (a.icon)
      e.icon = davoz::Base64::decode(*a.icon);
    entries.push_back(std::move(e));
  }
  std::vector<davoz::URLShimType> urlTypes;
  try {
    urlTypes = davoz::URLSchemeRoutingTable::load(urlRouter().tableURL()).shimURLTypes(urlRouter().vm());
  } catch (const std::exception&) {
    // An unreadable table counts as empty.
  }
  shims().sync(std::move(entries), true, std::move(urlTypes), std::move(completion));
}

void GuestAppsMenu::requestIcons() {
  if (!agentReady()) return;
  for (const auto& a : apps_) {
    if (bigIcons_.count(a.target) || iconsRequested_.count(a.target)) continue;
    iconsRequested_.insert(a.target);
    options_.links->agent.send(davoz::AgentMessage{davoz::AgentMessage::AppIconRequest{a.target, 256}});
  }
}

void GuestAppsMenu::scheduleShimResync() {
  if (!stubsEnabled()) return;
  if (shimResync_) shimResync_->cancel();
  std::weak_ptr<GuestAppsMenu> weak = self();
  shimResync_ = std::make_shared<base::WorkItem>([weak] {
    if (auto s = weak.lock()) s->resyncShims();
  });
  runloop::DispatchQueue::main()->asyncAfter(resyncDelay, shimResync_);
}

std::optional<size_t> GuestAppsMenu::indexOf(ui::NSObject* sender) const {
  auto* item = dynamic_cast<ui::NSMenuItem*>(sender);
  if (!item) return std::nullopt;
  const int64_t* i = std::any_cast<int64_t>(&item->representedObject);
  if (!i || *i < 0 || size_t(*i) >= apps_.size()) return std::nullopt;
  return size_t(*i);
}

void GuestAppsMenu::build(ui::NSMenu& m, bool dock) {
  m.removeAllItems();
  const bool ready = agentReady();
  auto me = self();
  auto add = [&](ui::NSMenu& into, const std::string& title, const ui::Selector& action = {}) {
    auto item = ui::NSMenuItem::make(title, action);
    if (!action.empty()) item->target = me;
    into.addItem(item);
    return item;
  };

  const auto& links = *options_.links;
  std::vector<davoz::GuestWindowInfo> windows = links.dock ? links.dock->dockWindows() : std::vector<davoz::GuestWindowInfo>{};
  const bool grouped = links.dock && links.dock->groupDockWindows();
  auto groups = davoz::CoherenceDock::groups(windows, grouped);
  if (!groups.empty()) {
    add(m, "Açık Pencereler");
    for (size_t g = 0; g < groups.size(); ++g) {
      const auto& group = groups[g];
      if (grouped) {
        if (g > 0) m.addItem(ui::NSMenuItem::separatorItem());
        auto head = add(m, group.name);
        if (!group.windows.empty() && links.dock) head->image = menuImage(links.dock->windowIcon(group.windows[0].id));
      }
      for (const auto& w : group.windows) {
        auto item = ui::NSMenuItem::make(
            w.title + (w.state == davoz::GuestWindowState::minimized ? " (simge durumunda)" : ""), "focusWindow:");
        item->target = windowActions_;
        item->representedObject = w.id;
        if (grouped)
          item->indentationLevel = 1;
        else if (links.dock)
          item->image = menuImage(links.dock->windowIcon(w.id));
        m.addItem(item);
      }
      auto version = options_.links->agent.version();
      if (grouped && group.canOpenNew && links.seamless() && version && *version >= 5 && !group.windows.empty()) {
        auto item = ui::NSMenuItem::make("Yeni pencere", "openNewWindow:");
        item->target = windowActions_;
        item->representedObject = group.windows[0].id;
        item->indentationLevel = 1;
        item->image = integration::symbolImage("plus.rectangle.on.rectangle");
        m.addItem(item);
      }
    }
    m.addItem(ui::NSMenuItem::separatorItem());
  }

  auto appItem = [&](ui::NSMenu& into, size_t i, const ui::Selector& action) {
    auto item = add(into, apps_[i].name, action);
    item->representedObject = int64_t(i);
    if (auto it = icons_.find(apps_[i].target); it != icons_.end()) item->image = menuImage(it->second);
  };
  if (ready) {
    for (size_t i = 0; i < apps_.size(); ++i) appItem(m, i, "launchApp:");
    if (apps_.empty()) add(m, lastReceived_ ? "Uygulama bulunamadı" : "Yükleniyor…");
  } else {
    add(m, "Windows araçları bağlı değil");
  }
  if (dock) return;

  m.addItem(ui::NSMenuItem::separatorItem());
  add(m, "Windows'ta Aç…", "openInWindows:")->setEnabled(ready);
  if (ready && !apps_.empty()) {
    auto holder = ui::NSMenuItem::make("Windows'ta Birlikte Aç");
    auto sub = ui::NSMenu::make("Windows'ta Birlikte Aç");
    for (size_t i = 0; i < apps_.size(); ++i) appItem(*sub, i, "openInWindowsWith:");
    holder->setSubmenu(sub);
    m.addItem(holder);
  }
  m.addItem(ui::NSMenuItem::separatorItem());
  add(m, "Listeyi Yenile", "refresh:")->setEnabled(ready);
  auto toggle = add(m, "Mac'te Uygulama Kısayolları Oluştur", "toggleStubs:");
  toggle->state = stubsEnabled() ? ui::NSControlStateValue::on : ui::NSControlStateValue::off;
  toggle->toolTip =
      "~/Applications/kelto Windows Uygulamaları altında her Windows uygulaması için bir .app (Launchpad/Spotlight'ta "
      "görünür)";
  if (stubsEnabled()) {
    add(m, "Kısayol Klasörünü Göster", "revealStubs:");
    m.addItem(urlRouter().menuItem(ready));
  }
}

void GuestAppsMenu::menuNeedsUpdate(ui::NSMenu& m) {
  if (&m != menu_.get()) return;
  requestApps(false);
  build(m, false);
}

std::shared_ptr<ui::NSMenu> GuestAppsMenu::dockMenu() {
  auto m = ui::NSMenu::make("Dock");
  build(*m, true);
  auto gwc = gwc_.lock();
  if (gwc && gwc->win && !gwc->win->isVisible()) {
    m->addItem(ui::NSMenuItem::separatorItem());
    auto show = ui::NSMenuItem::make("Pencereyi Göster", "showVMWindow:");
    show->target = gwc;
    m->addItem(show);
  }
  return m;
}

bool GuestAppsMenu::shouldHandleReopen() {
  auto gwc = gwc_.lock();
  const auto& links = *options_.links;
  const bool hidden = gwc && gwc->win && !gwc->win->isVisible();
  if (hidden && !links.seamless() && links.autoStart && links.autoStart->pending()) {
    links.autoStart->windowRequested();
    return false;
  }
  return true;
}

void GuestAppsMenu::launch(const std::string& target, const std::optional<std::string>& file, const std::string& name) {
  bool sent = false;
  if (agentReady())
    sent = options_.links->agent.send(davoz::AgentMessage{davoz::AgentMessage::Launch{target, file}});
  base::logInfo(base::LogTag::apps, "başlat " + name + " " + file.value_or("") + " gönderildi=" + (sent ? "true" : "false"));
  if (!sent) toast("Windows araçları bağlı değil", "exclamationmark.triangle", 3.0);
}

void GuestAppsMenu::chooseFileToOpen(const std::string& target, const std::string& name) {
  if (auto chosen = options_.dialogs->chooseFile(home_)) openInWindows(*chosen, target, name);
}

void GuestAppsMenu::openInWindows(const std::string& file, const std::string& target, const std::string& name) {
  auto guest = davoz::SharePathMap::guestPath(file, shares(), davoz::SharePathMap::defaultDrive,
                                              davoz::SharePathMap::realPath);
  if (guest) {
    launch(target, guest, name);
    return;
  }
  const std::string message = "Dosya Windows ile paylaşılmıyor";
  const std::string informative = "“" + fs::path(file).filename().string() +
                                  "” paylaşılan bir klasörde değil. Ortak profil (Masaüstü, Belgeler, İndirilenler…) "
                                  "ya da paylaşılan klasörlerdeki dosyalar Windows'ta açılabilir.";
  options_.dialogs->alert(message, informative);
}

void GuestAppsMenu::toggleShims() {
  const bool on = !stubsEnabled();
  stubsOverride_ = on;
  UserDefaults::standard()->set(on, kStubsDefault);
  if (on) {
    requestApps(true);
    resyncShims();
  } else {
    shims().sync({}, false, {});
  }
}

void GuestAppsMenu::revealShims() {
  std::error_code ec;
  fs::create_directories(shims().vmFolder(), ec);
  options_.workspace->openURL(shims().vmFolder());
}

// Launch requests and file hand-over.

std::string GuestAppsMenu::requestDirectory() const { return davoz::AppShim::requestDirectory(home_); }

void GuestAppsMenu::writeAliveFile() {
  try {
    std::error_code ec;
    fs::create_directories(requestDirectory(), ec);
    base::writeFileAtomically((fs::path(requestDirectory()) / davoz::AppShim::aliveFileName(vmName())).string(),
                              std::to_string(::getpid()), 0644, base::Flush::none);
  } catch (const std::exception&) {
    // Without the alive file the shims start the VM through the control centre instead.
  }
}

void GuestAppsMenu::startRequestWatcher() {
  std::error_code ec;
  fs::create_directories(requestDirectory(), ec);
  requestWatcher_ = runloop::DispatchSource::makeFileSystemObjectSource(requestDirectory(), runloop::DispatchQueue::main());
  if (!requestWatcher_) return;
  std::weak_ptr<GuestAppsMenu> weak = self();
  requestWatcher_->setEventHandler([weak] {
    if (auto s = weak.lock()) s->processRequests();
  });
  requestWatcher_->resume();
  processRequests();
}

void GuestAppsMenu::processRequests() {
  const bool ready = guestReadyForRequests();
  std::set<std::string> known;
  for (const auto& a : apps_) known.insert(a.target);
  bool waiting = false;
  const std::string folder = requestDirectory();
  std::error_code ec;
  std::vector<fs::path> items;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    items.push_back(it->path());
  for (const auto& path : items) {
    if (path.extension() != ".req") continue;
    // Only this user's regular files, read without following a link, at most 65,535 bytes.
    auto request = davoz::AppShim::Request::readFile(path.string());
    if (!request) {
      ::unlink(path.c_str());
      continue;
    }
    const double now = wallSeconds();
    double created = now;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) created = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
    auto verdict = davoz::AppShim::check(*request, vmName(), now, created, known);
    if (std::holds_alternative<davoz::AppShim::RequestCheck::OtherVM>(verdict.value)) continue;
    if (auto* reject = std::get_if<davoz::AppShim::RequestCheck::Reject>(&verdict.value)) {
      ::unlink(path.c_str());
      base::logInfo(base::LogTag::appShims, "istek reddedildi (" + reject->reason + "): " + request->target + " " +
              std::to_string(request->files ? request->files->size() : 0) + " dosya");
      continue;
    }
    if (ready) {
      ::unlink(path.c_str());
      perform(*request);
    } else {
      waiting = true;
    }
  }
  if (waiting) {
    if (!retryTimer_) {
      std::weak_ptr<GuestAppsMenu> weak = self();
      retryTimer_ = runloop::Timer::make(retryInterval, true, [weak](runloop::Timer&) {
        if (auto s = weak.lock()) s->processRequests();
      });
      runloop::RunLoop::main().add(retryTimer_, runloop::RunLoopMode::common);
      base::logInfo(base::LogTag::appShims, "istek konuk hazır olunca işlenecek");
    }
  } else if (retryTimer_) {
    retryTimer_->invalidate();
    retryTimer_.reset();
  }
}

void GuestAppsMenu::perform(const davoz::AppShim::Request& request) {
  if (!options_.links->windowless) ui::NSApplication::shared().activate();
  std::string name;
  for (const auto& a : apps_)
    if (a.target == request.target) {
      name = a.name;
      break;
    }
  if (name.empty()) name = request.target.empty() ? "varsayılan uygulama" : request.target;
  switch (request.effectiveMode()) {
    case davoz::AppShim::Mode::launch:
      launch(request.target, std::nullopt, name);
      break;
    case davoz::AppShim::Mode::open:
    case davoz::AppShim::Mode::send: {
      auto list = shares();
      for (const auto& file : request.files.value_or(std::vector<std::string>{})) {
        auto route = davoz::AppShim::route(file, request.effectiveMode(), list, davoz::SharePathMap::realPath);
        if (auto* guest = std::get_if<davoz::AppShim::FileRoute::Guest>(&route.value))
          launch(request.target, guest->path, name);
        else
          sendToWindows(file, request.target, name, list);
      }
      break;
    }
    case davoz::AppShim::Mode::url:
      urlRouter().open(request.urls.value_or(std::vector<std::string>{}));
      break;
  }
}

void GuestAppsMenu::sendToWindows(const std::string& file, const std::string& target, const std::string& name,
                                  const std::vector<davoz::ShareSpec>& shares) {
  auto folder = davoz::AppShim::sendDirectory(shares, [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(p.c_str(), W_OK) == 0;
  });
  if (!folder) {
    toast("Windows ile yazılabilir paylaşılan klasör yok", "exclamationmark.triangle", 4.0);
    base::logInfo(base::LogTag::sendKeys, "yazılabilir paylaşım yok: " + file);
    return;
  }
  // The name the copy will take; the copy itself claims it exclusively and moves on should
  // another file take it first.
  const std::string display = davoz::AppShim::uniqueName(fs::path(file).filename().string(), [&](const std::string& n) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(fs::path(*folder) / n, ec));
  });
  toast("Windows'a gönderiliyor: " + display, "arrow.up.doc", 2.0);
  std::weak_ptr<GuestAppsMenu> weak = self();
  runloop::DispatchQueue::global(base::QoS::userInitiated)->async([weak, file, target, name, shares, folder = *folder,
                                                                     display] {
    std::optional<std::string> copy;
    std::string error;
    try {
      // Created exclusively and never through a link: the share is the guest's to write.
      copy = davoz::AppShim::copyIntoShare(file, folder);
    } catch (const std::system_error& e) {
      error = e.code().message();
    }
    runloop::DispatchQueue::main()->async([weak, file, target, name, shares, copy, error, display] {
      auto s = weak.lock();
      if (!s) return;
      if (!copy) {
        base::logInfo(base::LogTag::sendKeys, "kopyalanamadı " + file + ": " + error);
        s->toast("Kopyalanamadı: " + display, "exclamationmark.triangle", 4.0);
        return;
      }
      auto guest = davoz::SharePathMap::guestPath(*copy, shares, davoz::SharePathMap::defaultDrive,
                                                  davoz::SharePathMap::realPath);
      if (!guest) {
        base::logInfo(base::LogTag::sendKeys, "konuk yolu yok: " + *copy);
        return;
      }
      base::logInfo(base::LogTag::sendKeys, file + " → " + *copy + " (" + *guest + ")");
      s->launch(target, guest, name);
    });
  });
}

void GuestAppsMenu::openOnHost(const std::string& guestPath) {
  auto host = davoz::SharePathMap::hostPath(guestPath, shares(), davoz::SharePathMap::defaultDrive,
                                            davoz::SharePathMap::realPath);
  if (!host) {
    base::logInfo(base::LogTag::openOnHost, "reddedildi (paylaşım dışı): " + GuestAgentBridge::guestText(guestPath));
    return;
  }
  auto before = davoz::OpenOnHostSnapshot::take(*host);
  if (!before) return refuseOpenOnHost("dosya bulunamadı", *host);
  auto verdict = before->verdict(*host);
  if (verdict.kind == davoz::OpenOnHostPolicy::Verdict::Kind::deny) return refuseOpenOnHost(verdict.text, *host);
  auto after = davoz::OpenOnHostSnapshot::take(*host);
  if (!davoz::OpenOnHostSnapshot::confirm(*before, after, *host))
    return refuseOpenOnHost("güvenlik: dosya denetim sırasında değişti", *host);
  const bool opened = options_.workspace->openURL(*host);
  base::logInfo(base::LogTag::openOnHost, *host + " açıldı=" + (opened ? "true" : "false"));
}

void GuestAppsMenu::refuseOpenOnHost(const std::string& reason, const std::string& path) {
  base::logInfo(base::LogTag::openOnHost, "reddedildi: " + path + " (" + reason + ")");
  toast("Mac'te açılamadı: " + reason, "lock", 4.0);
}

}  // namespace pivla
