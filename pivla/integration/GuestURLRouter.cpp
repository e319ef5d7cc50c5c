/*
 * Hands links opened on the Mac to the guest and maintains the table of schemes routed there. The
 * table file holds routes of several VMs; it is read afresh for each use and changed through
 * URLSchemeRoutingTable::update, so the router itself keeps no copy. requestSchemes() asks the
 * guest for its schemes, and handle() merges the answer into the table. open() sends a link and
 * notes it in pendingOpens_ until handle() gets its status or the timer runs out. When the routes
 * change, the owner is asked to bring the URL shims into line.
 */
#include "pivla/integration/GuestURLRouter.h"

#include <cstdio>

#include "base/Log.h"
#include "pivla/integration/AgentLink.h"
#include "pivla/log/RunnerLog.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/workspace/Bundle.h"
#include "vmm/integration/AppShim.h"
#include "vmm/integration/URLSchemeRegistry.h"
#include "vmm/integration/URLSchemeRoutingTable.h"

namespace pivla {
namespace {

// A table that cannot be read counts as one without routes: the menu then shows its placeholder.
// Writers do not go through here; they catch update()'s exceptions themselves and report them.
davoz::URLSchemeRoutingTable loadTable(const std::string& path) {
  try {
    return davoz::URLSchemeRoutingTable::load(path);
  } catch (const std::exception&) {
    return {};
  }
}

davoz::AgentMessage urlMessage(davoz::URLSchemeMessage message) {
  return davoz::AgentMessage{davoz::AgentMessage::URLScheme{std::move(message)}};
}

// Changes ASCII letters only, whatever the locale: "HTTPS" becomes "https", and the bytes of other
// characters stay as they are.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

std::shared_ptr<GuestURLRouter> GuestURLRouter::make(std::string vm, std::string tableURL, std::weak_ptr<Owner> owner,
                                                     integration::AgentLink agent,
                                                     std::shared_ptr<workspace::Workspace> workspace) {
  std::shared_ptr<GuestURLRouter> router(new GuestURLRouter(std::move(vm), std::move(tableURL), std::move(owner),
                                                            std::move(agent), std::move(workspace)));
  // Weak, because the handlers belong to the router and a shared pointer in them would keep it
  // alive for good.
  std::weak_ptr<GuestURLRouter> weak = router;
  router->setActionHandler("refresh:", [weak](ui::NSObject*) {
    if (auto r = weak.lock()) r->requestSchemes(true);
  });
  router->setActionHandler("toggle:", [weak](ui::NSObject* sender) {
    auto r = weak.lock();
    auto* item = dynamic_cast<ui::NSMenuItem*>(sender);
    if (!r || !item) return;
    // The item's state is the one set when the menu was built, that is, before this click;
    // setRoute() switches to the opposite.
    if (auto* scheme = std::any_cast<std::string>(&item->representedObject))
      r->setRoute(*scheme, item->state == ui::NSControlStateValue::on);
  });
  return router;
}

// Without a workspace the process's shared one is used, so the other methods need no null check
// for it.
GuestURLRouter::GuestURLRouter(std::string vm, std::string tableURL, std::weak_ptr<Owner> owner,
                               integration::AgentLink agent, std::shared_ptr<workspace::Workspace> workspace)
    : vm_(std::move(vm)), tableURL_(std::move(tableURL)), owner_(std::move(owner)), agent_(std::move(agent)),
      workspace_(workspace ? std::move(workspace) : workspace::Workspace::shared()) {}

void GuestURLRouter::toast(const std::string& text, const std::string& symbol) {
  if (auto owner = owner_.lock()) owner->urlToast(text, symbol);
}

// Builds a new item from the table on each call, so an item made earlier does not show later
// changes. Routes of other VMs are not listed; they matter just for the tool tip.
std::shared_ptr<ui::NSMenuItem> GuestURLRouter::menuItem(bool guestReady) {
  auto holder = ui::NSMenuItem::make("Bağlantı Türleri (URL)");
  auto sub = ui::NSMenu::make("Bağlantı Türleri (URL)");
  auto table = loadTable(tableURL_);
  auto self = std::static_pointer_cast<GuestURLRouter>(shared_from_this());
  bool any = false;
  for (const auto& route : table.routes) {
    if (route.vm != vm_) continue;
    any = true;
    auto item = ui::NSMenuItem::make(route.title() + " — " + route.scheme + ":", "toggle:");
    item->target = self;
    // Must hold a std::string: the toggle handler's any_cast asks for exactly that type, and with
    // another one the click would do nothing.
    item->representedObject = route.scheme;
    item->state = route.enabled ? ui::NSControlStateValue::on : ui::NSControlStateValue::off;
    const davoz::URLSchemeRoute* elsewhere = nullptr;
    // Looks for another VM that has this scheme switched on. If this VM's "mailto" is off and VM
    // B's is on, the tool tip names B and warns that switching it on here takes it from B. The
    // pointer refers into the local table, which is not changed meanwhile.
    for (const auto& other : table.routes)
      if (other.scheme == route.scheme && other.vm != vm_ && other.enabled) {
        elsewhere = &other;
        break;
      }
    item->toolTip = elsewhere ? "Şu an " + elsewhere->vm + " VM'ine yönlendiriliyor; açarsanız oradan kapanır."
                              : "Mac'te tıklanan " + route.scheme + ": bağlantıları " + vm_ + " içinde açılır (" +
                                    route.command + ")";
    sub->addItem(item);
  }
  if (!any) {
    auto none = ui::NSMenuItem::make(guestReady ? "Windows'ta bağlantı türü bulunamadı" : "Windows araçları bekleniyor");
    none->setEnabled(false);
    sub->addItem(none);
  }
  sub->addItem(ui::NSMenuItem::separatorItem());
  auto refresh = ui::NSMenuItem::make("Bağlantı Türlerini Yenile", "refresh:");
  refresh->target = self;
  refresh->setEnabled(guestReady);
  sub->addItem(refresh);
  holder->setSubmenu(sub);
  return holder;
}

// While the agent is not ready, neither the time nor the number moves, so the next call is not
// held back by one that sent nothing. The first request passes, since there is no earlier time,
// and force skips the interval but not the readiness check.
void GuestURLRouter::requestSchemes(bool force) {
  if (!agent_.ready(4)) return;
  const double now = integration::uptimeSeconds();
  if (!force && lastRequest_ && now - *lastRequest_ < requestInterval) return;
  lastRequest_ = now;
  // Requests and opened links draw from the same counter: if a request takes 7, the next link gets
  // 8.
  ++seq_;
  if (agent_.ready(4)) agent_.send(urlMessage({davoz::URLSchemeMessage::Request{seq_}}));
}

void GuestURLRouter::handle(const davoz::URLSchemeMessage& message) {
  if (auto* schemes = std::get_if<davoz::URLSchemeMessage::Schemes>(&message.value)) {
    // Text that does not begin with the export's heading, empty text included, leaves before the
    // merge, so a failed listing cannot alter the saved routes.
    if (schemes->text.rfind("Windows Registry Editor", 0) != 0) {
      base::logInfo(base::LogTag::url, "konuk şema listesi boş/geçersiz; tablo değişmedi");
      return;
    }
    auto handlers = davoz::URLSchemeRegistry::parseRegExport(schemes->text);
    // Read before the update, because the comparison below needs the shim types as they stood
    // before the merge.
    auto before = loadTable(tableURL_).shimURLTypes(vm_);
    davoz::URLSchemeRoutingTable saved;
    try {
      saved = davoz::URLSchemeRoutingTable::update(tableURL_, [&](davoz::URLSchemeRoutingTable& table) {
        table.merge(handlers, vm_, [this](const std::string& scheme) { return hasMacHandler(scheme); });
      });
    } catch (const std::exception& e) {
      base::logInfo(base::LogTag::url, std::string("tablo yazılamadı: ") + e.what());
      return;
    }
    int64_t mine = 0, on = 0;
    for (const auto& r : saved.routes)
      if (r.vm == vm_) {
        ++mine;
        if (r.enabled) ++on;
      }
    base::logInfo(base::LogTag::url, "konukta " + std::to_string(handlers.size()) + " şema; yönlendirilebilir " + std::to_string(mine) +
            ", açık " + std::to_string(on) + (schemes->truncated ? " (liste kırpıldı)" : ""));
    // The shims are brought into line only when this VM's URL types differ, so a repeated,
    // unchanged list costs no resync.
    if (saved.shimURLTypes(vm_) != before) {
      if (auto owner = owner_.lock()) owner->resyncURLShims(nullptr);
    }
  } else if (auto* status = std::get_if<davoz::URLSchemeMessage::OpenStatus>(&message.value)) {
    std::string scheme;
    // Taking the entry out also silences the link's timer, as openTimedOut() speaks up only for a
    // number it can still erase.
    if (auto it = pendingOpens_.find(status->seq); it != pendingOpens_.end()) {
      scheme = it->second;
      pendingOpens_.erase(it);
    }
    switch (status->state) {
      case davoz::URLOpenState::opened:
        base::logInfo(base::LogTag::url, "#" + std::to_string(status->seq) + " " + scheme + ": açıldı");
        break;
      case davoz::URLOpenState::invalid:
        toast("Bağlantı Windows'ta reddedildi (" + status->detail + ")");
        break;
      case davoz::URLOpenState::unregistered:
        toast("Windows'ta " + scheme + ": bağlantılarını açan uygulama yok");
        break;
      case davoz::URLOpenState::failed:
      case davoz::URLOpenState::other:
        toast("Windows bağlantıyı açamadı (" + status->detail + ")");
        break;
    }
  }
}

// An application whose bundle identifier starts with the shim prefix does not count. Otherwise a
// scheme already routed to the guest would look as if the Mac had a handler of its own for it.
bool GuestURLRouter::hasMacHandler(const std::string& scheme) const {
  if (scheme.empty()) return false;
  auto app = workspace_->urlForApplicationToOpenURL(scheme + ":");
  if (!app) return false;
  auto bundle = workspace::Bundle::application(*app);
  std::string id = bundle ? bundle->bundleIdentifier().value_or("") : "";
  return id.rfind(davoz::AppShim::bundleIDPrefix, 0) != 0;
}

// Links are handled one by one, and a refused one does not stop the rest. Those beyond maxURLs are
// passed over without a message.
void GuestURLRouter::open(const std::vector<std::string>& urls) {
  auto table = loadTable(tableURL_);
  for (size_t i = 0; i < urls.size() && i < maxURLs; ++i) {
    const std::string& text = urls[i];
    // Used for messages and the pending entry; the routing decision works on the full text.
    // Without a colon the whole text is taken.
    const std::string scheme = lower(text.substr(0, text.find(':')));
    auto result = table.route(text);
    if (auto* rejected = std::get_if<davoz::URLRouteResult::Rejected>(&result.value)) {
      base::logInfo(base::LogTag::url, "reddedildi: " + rejected->reason);
      toast(rejected->reason);
      continue;
    }
    auto* launch = std::get_if<davoz::URLRouteResult::Launch>(&result.value);
    if (!launch) {
      toast(scheme + ": bağlantıları Windows'a yönlendirilmiyor (Windows Uygulamaları › Bağlantı Türleri)");
      continue;
    }
    // The table covers all VMs, so a valid route may lead to another one. Such a link is not
    // passed on, and the toast names the VM.
    if (launch->launch.vm != vm_) {
      toast(scheme + ": bağlantıları " + launch->launch.vm + " VM'ine yönlendirilmiş");
      continue;
    }
    std::string url;
    // Replaces just the double quote: a"b becomes a%22b. Percent signs stay, so sequences already
    // encoded are not encoded twice.
    for (char c : text) url += c == '"' ? std::string("%22") : std::string(1, c);
    const int64_t seq = ++seq_;
    // The entry and timer are made only after a successful send, so a link that never left gives
    // the "not connected" toast and no timeout later. Its number is used up all the same.
    if (agent_.ready(4) && agent_.send(urlMessage({davoz::URLSchemeMessage::Open{seq, url}}))) {
      pendingOpens_[seq] = scheme;
      base::logInfo(base::LogTag::url, "#" + std::to_string(seq) + " " + scheme + ": konuğa iletildi");
      std::weak_ptr<GuestURLRouter> weak = std::static_pointer_cast<GuestURLRouter>(shared_from_this());
      // Each link has its own timer, which is not cancelled when the answer arrives; it then finds
      // no entry and does nothing.
      runloop::DispatchQueue::main()->asyncAfter(openTimeout, [weak, seq] {
        if (auto r = weak.lock()) r->openTimedOut(seq);
      });
    } else {
      toast("Windows araçları bağlı değil");
    }
  }
}

void GuestURLRouter::openTimedOut(int64_t seq) {
  if (pendingOpens_.erase(seq)) toast("Windows araçları bağlantıya yanıt vermedi (araçları güncelleyin)");
}

// Takes the state before the click. The table is saved first, and if that fails neither the shims
// nor the Mac's default handler are touched.
void GuestURLRouter::setRoute(const std::string& scheme, bool wasOn) {
  const bool enable = !wasOn;
  try {
    davoz::URLSchemeRoutingTable::update(tableURL_, [&](davoz::URLSchemeRoutingTable& table) {
      table.setEnabled(enable, scheme, vm_);
    });
  } catch (const std::exception& e) {
    toast(std::string("Bağlantı ayarı kaydedilemedi: ") + e.what());
    return;
  }
  base::logInfo(base::LogTag::url, scheme + ": " + (enable ? "açıldı" : "kapatıldı") + " (kullanıcı)");
  std::weak_ptr<GuestURLRouter> weak = std::static_pointer_cast<GuestURLRouter>(shared_from_this());
  if (auto owner = owner_.lock())
    owner->resyncURLShims([weak, enable, scheme] {
      // Runs once the owner reports the shims done. Only switching on claims the scheme on the
      // Mac; switching off ends with the resync.
      if (auto r = weak.lock(); r && enable) r->makeDefaultHandler(scheme);
    });
}

void GuestURLRouter::makeDefaultHandler(const std::string& scheme) {
  auto owner = owner_.lock();
  const std::string app = owner ? owner->openerApp() : std::string();
  std::weak_ptr<GuestURLRouter> weak = std::static_pointer_cast<GuestURLRouter>(shared_from_this());
  workspace_->setDefaultApplication(app, scheme, [weak, scheme](std::optional<std::string> error) {
    // The completion may arrive on another thread, so the work moves to the main queue before the
    // router is used. A failure is reported, but the route stays enabled in the table.
    runloop::DispatchQueue::main()->async([weak, scheme, error] {
      auto r = weak.lock();
      if (!r) return;
      if (!error) {
        r->toast(scheme + ": bağlantıları artık " + r->vm_ + " içinde açılır", "link");
      } else {
        base::logInfo(base::LogTag::url, scheme + ": varsayılan işleyici yapılamadı: " + *error);
        r->toast(scheme + ": Mac'te varsayılan yapılamadı");
      }
    });
  });
}

}  // namespace pivla
