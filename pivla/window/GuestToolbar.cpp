/*
 * Supplies the guest window's toolbar: an activity indicator, drop-down menus for power, keys and
 * discs, and a group of three window buttons. attach() connects it to a window and makes it the
 * toolbar's delegate; the toolbar then requests items by identifier, and itemForItemIdentifier()
 * builds each one. Commands are sent to the window controller, which is held weakly. Every item
 * except the indicator also carries a menu form, which stands in for it when the toolbar has no
 * room. The indicator listens to the same kind of activity monitor as the status bar, and
 * full-screen notifications keep one button's text and picture current.
 */
#include "pivla/window/GuestToolbar.h"

#include "platform/ui/SymbolImage.h"

#include "pivla/window/GuestWindowController.h"
#include "pivla/window/SendKeysMenu.h"
#include "pivla/window/WindowColors.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Window.h"

namespace pivla {

// Nothing is subscribed here; the glyphs start to follow the monitor at the first resubscribe()
// with a window or host. The monitor must not be null by then.
std::shared_ptr<ActivityIndicatorView> ActivityIndicatorView::make(std::shared_ptr<GuestActivityMonitor> monitor) {
  auto v = std::shared_ptr<ActivityIndicatorView>(new ActivityIndicatorView());
  v->monitor_ = std::move(monitor);
  v->init(CGRect(0, 0, 50, 24));
  v->disk = ActivityGlyph::make("internaldrive", kAccent, "Disk etkinliği");
  v->net = ActivityGlyph::make("network", kGreen, "Ağ etkinliği");
  v->disk->setFrame(CGRect(4, 4, 16, 16));
  v->net->setFrame(CGRect(28, 4, 16, 16));
  v->addSubview(v->disk);
  v->addSubview(v->net);
  v->setToolTip("Disk ve ağ etkinliği");
  v->setAccessibilityRole(ui::NSAccessibilityRole::group);
  v->setAccessibilityLabel("Disk ve ağ etkinliği");
  return v;
}

ActivityIndicatorView::~ActivityIndicatorView() {
  // The observer's closure is weak and would do nothing after this point, but without the removal
  // its entry would stay in the monitor.
  if (token_ && monitor_) monitor_->removeObserver(*token_);
}

// Drops the old subscription before deciding on a new one, so repeated calls never leave two.
// Either the view's own window or a live host is enough: a toolbar item's view may not be in the
// window yet when attach() calls this. With neither, the indicator stays unsubscribed.
void ActivityIndicatorView::resubscribe() {
  if (token_) {
    monitor_->removeObserver(*token_);
    token_.reset();
  }
  if (!window() && !host.lock()) return;
  std::weak_ptr<ActivityIndicatorView> weak = std::static_pointer_cast<ActivityIndicatorView>(shared_from_this());
  token_ = monitor_->addObserver([weak](const GuestStatusBar::State& state) {
    if (auto v = weak.lock()) v->apply(state);
  });
}

void ActivityIndicatorView::apply(const GuestStatusBar::State& state) {
  disk->setActive(state.disk);
  net->setActive(state.net);
}

std::shared_ptr<GuestToolbar> GuestToolbar::make(std::weak_ptr<GuestWindowController> controller,
                                                 std::shared_ptr<GuestActivityMonitor> activity) {
  auto t = std::shared_ptr<GuestToolbar>(new GuestToolbar());
  t->controller = std::move(controller);
  t->activity = ActivityIndicatorView::make(std::move(activity));
  return t;
}

GuestToolbar::~GuestToolbar() {
  for (auto token : observers_) notify::NotificationCenter::defaultCenter().removeObserver(token);
}

// toolbar_ is stored and its delegate set before the window receives it, because the window may
// request items at once and the view group dereferences toolbar_. The toolbar must already be
// owned by a shared_ptr.
void GuestToolbar::attach(const std::shared_ptr<ui::NSWindow>& w, const std::string& subtitle) {
  window = w;
  toolbar_ = ui::NSToolbar::make(identifier);
  toolbar_->allowsUserCustomization = false;
  toolbar_->autosavesConfiguration = false;
  toolbar_->setDisplayMode(ui::NSToolbarDisplayMode::iconOnly);
  toolbar_->setDelegate(std::dynamic_pointer_cast<ui::NSToolbarDelegate>(shared_from_this()));
  w->setToolbar(toolbar_);
  w->setSubtitle(subtitle);
  // The host goes in first; resubscribe() would otherwise find no window and leave without
  // listening.
  activity->host = w;
  activity->resubscribe();
  std::weak_ptr<GuestToolbar> weak = std::static_pointer_cast<GuestToolbar>(shared_from_this());
  // Both notifications are limited to this window, so another window going full screen does not
  // touch the button. The tokens are kept until the destructor removes them.
  for (const char* name : {ui::NSWindowDidEnterFullScreenNotification, ui::NSWindowDidExitFullScreenNotification}) {
    observers_.push_back(notify::NotificationCenter::defaultCenter().addObserver(
        name, w.get(), runloop::DispatchQueue::main(), [weak](const notify::Notification&) {
          if (auto t = weak.lock()) t->updateFullScreenItem();
        }));
  }
}

// Each of the "pivla." names here needs a matching branch in itemForItemIdentifier(), which
// returns null for names it does not know.
std::vector<std::string> GuestToolbar::toolbarDefaultItemIdentifiers(ui::NSToolbar&) {
  return {ui::NSToolbarFlexibleSpaceItemIdentifier, "pivla.activity", ui::NSToolbarSpaceItemIdentifier,
          "pivla.power", "pivla.keyboard", "pivla.cd", ui::NSToolbarSpaceItemIdentifier, "pivla.viewGroup"};
}

std::vector<std::string> GuestToolbar::toolbarAllowedItemIdentifiers(ui::NSToolbar& t) {
  auto ids = toolbarDefaultItemIdentifiers(t);
  // The three buttons of the view group are also allowed singly, though by default they appear
  // inside the group.
  for (const char* id : {"pivla.config", "pivla.coherence", "pivla.fullscreen"}) ids.push_back(id);
  return ids;
}

// An empty symbol gives an entry without a picture, and a controller that is gone gives one
// without a target.
std::shared_ptr<ui::NSMenuItem> GuestToolbar::entry(const std::string& title, const ui::Selector& action,
                                                    const std::string& symbol) {
  auto i = ui::NSMenuItem::make(title, action);
  if (!symbol.empty()) i->image = ui::systemSymbolImage(symbol, title, {13, ui::NSSymbolWeight::medium});
  if (auto c = controller.lock()) i->target = c;
  return i;
}

namespace {
// The toolbar's pictures: 15 points, medium weight, named by the item's label.
std::shared_ptr<ui::NSImage> toolbarSymbol(const std::string& symbol, const std::string& label) {
  return ui::systemSymbolImage(symbol, label, {15, ui::NSSymbolWeight::medium});
}
}  // namespace

std::shared_ptr<ui::NSToolbarItem> GuestToolbar::button(const std::string& id, const std::string& symbol,
                                                        const std::string& label, const std::string& tooltip,
                                                        const ui::Selector& action) {
  auto item = ui::NSToolbarItem::make(id);
  item->label = item->paletteLabel = label;
  item->toolTip = tooltip;
  item->image = toolbarSymbol(symbol, label);
  item->isBordered = true;
  item->action = action;
  if (auto c = controller.lock()) item->target = c;
  // The same label, action and symbol as the button, so the command stays reachable from the
  // overflow menu.
  item->menuFormRepresentation = entry(label, action, symbol);
  return item;
}

// Builds two menus from one list: itemMenu for the button and form for the overflow menu. When
// space runs short, items with a lower priority give way first; power uses 1000, the activity
// indicator -1000 and the others the default of 0.
std::shared_ptr<ui::NSToolbarItem> GuestToolbar::menuItem(const std::string& id, const std::string& symbol,
                                                          const std::string& label, const std::string& tooltip,
                                                          const std::vector<std::shared_ptr<ui::NSMenuItem>>& items,
                                                          int priority) {
  auto item = ui::NSToolbarItem::make(id);
  item->label = item->paletteLabel = label;
  item->toolTip = tooltip;
  item->image = toolbarSymbol(symbol, label);
  item->isBordered = true;
  item->showsIndicator = true;
  item->visibilityPriority = priority;
  item->itemMenu = ui::NSMenu::make(label);
  auto form = ui::NSMenu::make(label);
  for (auto& i : items) {
    item->itemMenu->addItem(i);
    if (i->isSeparatorItem()) {
      form->addItem(ui::NSMenuItem::separatorItem());
    } else {
      // A menu item can belong to one menu at a time, so the form gets a copy. Just the properties
      // listed here carry over; anything else set on an entry has to be copied here too to appear
      // in the overflow menu.
      auto copy = ui::NSMenuItem::make(i->title, i->action);
      copy->target = i->target;
      copy->setEnabled(i->isEnabled());
      copy->representedObject = i->representedObject;
      copy->image = i->image;
      form->addItem(copy);
    }
  }
  item->menuFormRepresentation = ui::NSMenuItem::make(label);
  item->menuFormRepresentation->image = ui::systemSymbolImage(symbol, label, {13, ui::NSSymbolWeight::medium});
  item->menuFormRepresentation->setSubmenu(form);
  return item;
}

std::shared_ptr<ui::NSToolbarItem> GuestToolbar::itemForItemIdentifier(ui::NSToolbar&, const std::string& id,
                                                                       bool) {
  // This strong reference lives until the method returns, so the nested calls for the view group
  // also find the controller.
  auto c = controller.lock();
  if (!c) return nullptr;
  if (id == "pivla.activity") {
    auto item = ui::NSToolbarItem::make(id);
    item->label = "Etkinlik";
    item->paletteLabel = "Disk ve Ağ Etkinliği";
    item->toolTip = "Disk ve ağ etkinliği";
    item->view = activity;
    item->visibilityPriority = -1000;
    return item;
  }
  if (id == "pivla.power") {
    return menuItem(id, "power", "Güç", "Askıya al, kapat, yeniden başlat veya zorla kapat",
                    {entry("Askıya Al", "suspendGuest:", "moon.zzz"), ui::NSMenuItem::separatorItem(),
                     entry("Kapat…", "shutdownGuest:", "power"), entry("Yeniden Başlat…", "reboot:", "arrow.clockwise"),
                     ui::NSMenuItem::separatorItem(), entry("Zorla Kapat…", "powerOff:", "xmark.octagon")},
                    1000);
  }
  if (id == "pivla.keyboard") {
    // Both menus start empty and are filled by the two fillers below, one for the button's menu
    // and one for the overflow form. fillers_ holds on to them beyond this call.
    auto item = menuItem(id, "keyboard", "Klavye", "Özel tuş birleşimleri gönder", {}, 0);
    std::weak_ptr<GuestWindowController> weak = c;
    // A function rather than a finished entry, since the two menus cannot share one item. The
    // controller is captured weakly, so the menus do not keep it alive.
    auto trailing = [weak]() -> std::vector<std::shared_ptr<ui::NSMenuItem>> {
      auto i = ui::NSMenuItem::make("Mac kısayollarını Windows'a çevir", "toggleMacShortcuts:");
      i->target = weak.lock();
      return {i};
    };
    fillers_.push_back(SendKeysMenuFiller::install(item->itemMenu, weak, true, trailing));
    fillers_.push_back(SendKeysMenuFiller::install(item->menuFormRepresentation->submenu(), weak, true, trailing));
    return item;
  }
  // The disc entries are taken once, when the item is built, whereas the status bar asks the
  // controller on each click.
  if (id == "pivla.cd") return menuItem(id, "opticaldisc", "CD/DVD", "CD/DVD sürücüsü", c->cdMenuItems(), 0);
  if (id == "pivla.config") {
    return button(id, "gearshape", "Yapılandırma", "Sanal makineyi yapılandır (⌘;)", "openConfiguration:");
  }
  if (id == "pivla.coherence") {
    return button(id, "macwindow.on.rectangle", "Kesintisiz",
                  "Kesintisiz Mod: Windows pencerelerini Mac masaüstünde ayrı pencereler olarak göster (⌃⌘C)",
                  "toggleCoherence:");
  }
  if (id == "pivla.fullscreen") {
    fullItem = button(id, "arrow.up.left.and.arrow.down.right", "Tam Ekran", "Tam ekrana geç (⌃⌘F)", "fullScreen:");
    // The button is created with its windowed look; this corrects it at once if the window is
    // already full screen.
    updateFullScreenItem();
    return fullItem;
  }
  if (id == "pivla.viewGroup") {
    auto group = ui::NSToolbarItem::make(id);
    group->label = "Görünüm";
    group->paletteLabel = "Yapılandırma, Kesintisiz ve Tam Ekran";
    auto form = ui::NSMenu::make("Görünüm");
    for (const char* sub : {"pivla.config", "pivla.coherence", "pivla.fullscreen"}) {
      // Calls back into this method for each button, so a grouped button is the same as a single
      // one and fullItem is set on this path too. The result is not null, as all three names are
      // known and c keeps the controller alive.
      auto s = itemForItemIdentifier(*toolbar_, sub, true);
      group->subitems.push_back(s);
      form->addItem(s->menuFormRepresentation);
    }
    group->menuFormRepresentation = ui::NSMenuItem::make("Görünüm");
    group->menuFormRepresentation->setSubmenu(form);
    return group;
  }
  return nullptr;
}

// Does nothing until the button has been built. A window that is gone counts as not full screen.
void GuestToolbar::updateFullScreenItem() {
  if (!fullItem) return;
  auto w = window.lock();
  const bool full = w && (w->styleMask() & ui::NSWindowStyle::fullScreen);
  fullItem->label = full ? "Tam Ekrandan Çık" : "Tam Ekran";
  fullItem->toolTip = full ? "Tam ekrandan çık (⌃⌘F)" : "Tam ekrana geç (⌃⌘F)";
  // The picture takes its description from the label, so the label has to be changed first.
  fullItem->image =
      toolbarSymbol(full ? "arrow.down.right.and.arrow.up.left" : "arrow.up.left.and.arrow.down.right", fullItem->label);
  fullItem->refresh();
}

}  // namespace pivla
