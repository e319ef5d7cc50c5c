// The control center's menus: the Dock menu, the view items shared by the main menu and the
// "view" toolbar item, the card context menu and the toolbar's items.
#include "core/library/SuspendState.h"
#include "platform/ui/KeyEquivalent.h"
#include "platform/ui/SymbolImage.h"
#include "tavrin/ControlCenter.h"
#include "tavrin/Labels.h"

namespace tavrin {

using kelto::RunnerProcessState;

namespace {
// The empty third argument leaves the item without a key equivalent. The target travels as a weak
// pointer, so building a menu item does not by itself keep the receiving object alive.
std::shared_ptr<ui::NSMenuItem> item(const std::string& title, const std::string& action,
                                     const std::weak_ptr<ui::NSObject>& target) {
  auto i = ui::NSMenuItem::make(title, action, "");
  i->target = target;
  return i;
}
}  // namespace

// One row per tool button. toolbarAllowedItemIdentifiers offers the ids and itemForItemIdentifier
// looks a row up by id to build the button, so a new row reaches both without further code. The
// table is built on the first call and then reused, which also fixes the shortcut texts inside the
// tips at that moment.
const std::vector<ControlCenter::ToolSpec>& ControlCenter::tools() {
  static const std::vector<ToolSpec> table = {
      {"new", "Yeni VM", "plus", "newVM:", "Yeni sanal makine oluştur (" + ui::shortcutText("n") + ")"},
      {"start", "Başlat", "play.fill", "startVM:", "Başlat (çalışıyorsa pencereyi öne getir)"},
      {"pause", "Duraklat", "pause.fill", "pauseVM:", "Duraklat / Sürdür"},
      {"suspend", "Askıya Al", "moon.zzz", "suspendVM:",
       "Askıya al: durum diske kaydedilir, VM kapanır; Başlat kaldığı yerden sürer"},
      {"stop", "Durdur", "stop.fill", "stopVM:", "Durdur (NVRAM kaydedilir)"},
      {"restart", "Yeniden Başlat", "arrow.clockwise", "restartVM:", "Yeniden başlat"},
      {"settings", "Ayarlar", "gearshape", "settings:", "Ayarlar (" + ui::shortcutText(";") + ")"},
      {"clone", "Klonla", "plus.square.on.square", "cloneVM:", "Durdurulmuş VM'i klonla"},
      {"snapshots", "Anlık Görüntüler", "camera.on.rectangle", "snapshots:", "Anlık Görüntü Yöneticisi (" + ui::shortcutText("s", ui::NSEventModifierFlag::command | ui::NSEventModifierFlag::shift) + ")"},
  };
  return table;
}

// The flexible space comes first and takes up the spare width, pushing the other items to the
// trailing end. Every other id must be one that itemForItemIdentifier can resolve: "view" and
// "search" have their own branches there, "snapshots" and "new" come from tools().
std::vector<std::string> ControlCenter::toolbarDefaultItemIdentifiers(ui::NSToolbar&) {
  return {ui::NSToolbarFlexibleSpaceItemIdentifier, "view", "snapshots", "new", "search"};
}

std::vector<std::string> ControlCenter::toolbarAllowedItemIdentifiers(ui::NSToolbar&) {
  std::vector<std::string> ids;
  for (const auto& t : tools()) ids.push_back(t.id);
  // These ids have no row in tools(). "view" and "search" are built by special branches, while the
  // two space identifiers match nothing in itemForItemIdentifier, which returns null for them.
  for (const char* id : {"view", "search", ui::NSToolbarFlexibleSpaceItemIdentifier, ui::NSToolbarSpaceItemIdentifier})
    ids.push_back(id);
  return ids;
}

std::shared_ptr<ui::NSToolbarItem> ControlCenter::itemForItemIdentifier(ui::NSToolbar&, const std::string& id, bool) {
  // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns this object, so the
  // toolbar must not ask for items from within the constructor.
  auto self = std::static_pointer_cast<ui::NSObject>(ui::NSWindowDelegate::shared_from_this());
  if (id == "search") {
    // The search item is a single member handed out on each request, unlike the other items, which
    // are made anew. Only its target is set here.
    searchItem_->target = self;
    return searchItem_;
  }
  if (id == "view") return viewToolbarItem();
  for (const auto& t : tools()) {
    if (t.id != id) continue;
    auto i = ui::NSToolbarItem::make(id);
    i->label = i->paletteLabel = t.label;
    i->toolTip = t.tip;
    i->image = ui::systemSymbolImage(t.symbol, t.label);
    i->isBordered = true;
    i->target = self;
    i->action = t.action;
    return i;
  }
  return nullptr;
}

// The caller supplies the target and the three action names, so the receiver need not be this
// object. Each VM becomes a submenu holding a status line, a separator, the actions that fit its
// state and a show entry. A paused VM, for example, gets five entries after its title, counting
// the separator.
std::shared_ptr<ui::NSMenu> ControlCenter::dockMenu(const std::weak_ptr<ui::NSObject>& target, const std::string& start,
                                                    const std::string& stop, const std::string& show) {
  auto menu = ui::NSMenu::make();
  auto entries = entriesWithState();
  if (entries.empty()) {
    menu->addItem(ui::NSMenuItem::make("Sanal makine yok"));
    return menu;
  }
  for (const auto& entry : entries) {
    const kelto::VMBundle& bundle = entry.first;
    const State& s = entry.second;
    auto top = ui::NSMenuItem::make(bundle.config.name);
    top->image = ui::systemSymbolImage("desktopcomputer");
    auto sub = ui::NSMenu::make(bundle.config.name);
    const bool saved = kelto::SuspendState::hasSavedState(bundle.url);
    // The status text is based on shownState, whereas the switch below works on s.kind directly.
    sub->addItem(ui::NSMenuItem::make(statusPresentation(shownState(bundle.url, s.kind), saved, activity(bundle.url)).text));
    sub->addItem(ui::NSMenuItem::separatorItem());
    auto add = [&](const std::string& title, const std::string& action, const char* symbol) {
      auto i = item(title, action, target);
      // The bundle URL is what tells the action handler which VM was picked, since the same action
      // names are used for every submenu.
      i->representedObject = bundle.url;
      i->image = ui::systemSymbolImage(symbol);
      sub->addItem(i);
    };
    // start doubles as resume for a paused VM and for a stopped one with saved state; only the
    // title changes. During shutdown the ordinary stop action is offered again as "Hemen Kapat".
    // External and restarting VMs get no control entry, just the show entry added afterwards.
    switch (s.kind) {
      case RunnerProcessState::stopped: add(saved ? "Devam Et (Askıda)" : "Başlat", start, "play.fill"); break;
      case RunnerProcessState::running: add("Durdur", stop, "stop.fill"); break;
      case RunnerProcessState::paused:
        add("Sürdür", start, "playpause.fill");
        add("Durdur", stop, "stop.fill");
        break;
      case RunnerProcessState::shuttingDown: add("Hemen Kapat", stop, "stop.fill"); break;
      case RunnerProcessState::external:
      case RunnerProcessState::restarting: break;
    }
    add(s.kind == RunnerProcessState::stopped ? "Kontrol Merkezi'nde Göster" : "Pencereyi Öne Getir", show, "macwindow");
    top->setSubmenu(sub);
    menu->addItem(top);
  }
  return menu;
}

// Builds new items on each call because an AppKit menu item can belong to only one menu at a time,
// and both the main menu and the toolbar item need a set.
std::vector<std::shared_ptr<ui::NSMenuItem>> ControlCenter::viewMenuItems() {
  std::weak_ptr<ui::NSObject> self = std::static_pointer_cast<ui::NSObject>(ui::NSWindowDelegate::shared_from_this());
  std::vector<std::shared_ptr<ui::NSMenuItem>> items;
  auto header = [](const std::string& title) {
    auto h = ui::NSMenuItem::make(title);
    h->setEnabled(false);
    return h;
  };
  items.push_back(header("Görünüm"));
  auto large = item("Büyük Önizleme", "toggleCompactList:", self);
  // The tag carries the choice to toggleCompactList: 1 means compact, any other value means large.
  large->tag = 0;
  large->image = ui::systemSymbolImage("rectangle.grid.1x2");
  auto compact = item("Sıkışık Liste", "toggleCompactList:", self);
  compact->tag = 1;
  compact->image = ui::systemSymbolImage("list.bullet");
  items.push_back(large);
  items.push_back(compact);
  items.push_back(ui::NSMenuItem::separatorItem());
  items.push_back(header("Sırala"));
  static const std::map<kelto::VMSortOrder, std::pair<std::string, std::string>> titles = {
      {kelto::VMSortOrder::name, {"Ada Göre", "textformat"}},
      {kelto::VMSortOrder::state, {"Duruma Göre", "circle.lefthalf.filled"}},
      {kelto::VMSortOrder::lastUsed, {"Son Kullanıma Göre", "clock"}}};
  // at() throws std::out_of_range for an order without a title, so a value added to allCases also
  // needs an entry in the map above.
  for (auto order : kelto::VMSortOrders::allCases) {
    auto i = item(titles.at(order).first, "setSortOrder:", self);
    i->image = ui::systemSymbolImage(titles.at(order).second);
    // setSortOrder reads this back with an any_cast to std::string, which needs exactly that type;
    // a const char* stored here would make the click do nothing.
    i->representedObject = kelto::VMSortOrders::rawValue(order);
    items.push_back(i);
  }
  return items;
}

std::shared_ptr<ui::NSToolbarItem> ControlCenter::viewToolbarItem() {
  auto i = ui::NSToolbarItem::make("view");
  i->itemMenu = ui::NSMenu::make("Görünüm");
  for (auto& m : viewMenuItems()) i->itemMenu->addItem(m);
  i->showsIndicator = true;
  i->label = "Görünüm";
  i->paletteLabel = "Görünüm ve Sıralama";
  i->toolTip = "Görünüm ve sıralama";
  i->image = ui::systemSymbolImage("line.3.horizontal.decrease.circle", "Görünüm ve sıralama");
  return i;
}

// A sender that is null or no menu item, a represented object that is not a string, and an unknown
// raw value all end here without changing the order or refreshing the list.
void ControlCenter::setSortOrder(ui::NSObject* sender) {
  auto* menuItem = dynamic_cast<ui::NSMenuItem*>(sender);
  if (!menuItem) return;
  const auto* raw = std::any_cast<std::string>(&menuItem->representedObject);
  if (!raw) return;
  if (auto order = kelto::VMSortOrders::fromRawValue(*raw)) applySortOrder(*order);
}

// While viewOverride is set it takes the new order and the stored preference stays untouched. The
// refresh follows either write, so it runs with the new order in place.
void ControlCenter::applySortOrder(kelto::VMSortOrder order) {
  if (viewOverride)
    viewOverride->order = order;
  else
    prefs_->defaults()->set(kelto::VMSortOrders::rawValue(order), sortOrderKey);
  refreshList();
}

// A menu item selects a mode, any other sender flips the current one. With the compact list
// already on, the item tagged 1 leaves it on, while a sender that is not a menu item switches to
// the large previews.
void ControlCenter::toggleCompactList(ui::NSObject* sender) {
  bool compact;
  if (auto* menuItem = dynamic_cast<ui::NSMenuItem*>(sender))
    compact = menuItem->tag == 1;
  else
    compact = !compactList();
  if (viewOverride)
    viewOverride->compact = compact;
  else
    prefs_->defaults()->set(compact, compactListKey);
  refreshList();
}

// Unlike the Dock entries, these items carry no represented object, so the handlers must find out
// which VM is meant by other means. Titles are fixed and do not follow the VM's state.
std::shared_ptr<ui::NSMenu> ControlCenter::makeContextMenu() {
  std::weak_ptr<ui::NSObject> self = std::static_pointer_cast<ui::NSObject>(ui::NSWindowDelegate::shared_from_this());
  auto menu = ui::NSMenu::make();
  struct Row {
    const char* title;  // null: separator
    const char* action;
    const char* symbol;  // null: no image
  };
  // Several action names, such as "startVM:" and "cloneVM:", also appear in tools(), so renaming a
  // handler means changing both tables.
  const Row rows[] = {
      {"Başlat", "startVM:", "play.fill"},
      {"Duraklat", "pauseVM:", "pause.fill"},
      {"Askıya Al", "suspendVM:", "moon.zzz"},
      {"Durdur", "stopVM:", "stop.fill"},
      {"Zorla Kapat", "forceStopVM:", "xmark.octagon"},
      {"Yeniden Başlat", "restartVM:", "arrow.clockwise"},
      {nullptr, nullptr, nullptr},
      {"Ayarlar…", "settings:", "gearshape"},
      {"Anlık Görüntü Yöneticisi…", "snapshots:", "camera.on.rectangle"},
      {"Anlık Görüntü Al", "takeSnapshot:", nullptr},
      {"Anlık Görüntüye Geri Dön…", "revertSnapshot:", nullptr},
      {"Deneme Modu", "toggleDisposable:", "arrow.uturn.backward.circle"},
      {nullptr, nullptr, nullptr},
      {"Klonla…", "cloneVM:", "plus.square.on.square"},
      {"Sil…", "deleteVM:", "trash"},
      {nullptr, nullptr, nullptr},
      {"Finder'da Göster", "revealInFinder:", "folder"},
      {"Günlüğü Aç", "openLog:", "doc.text"},
  };
  for (const Row& row : rows) {
    // Separator rows must be caught before item() is called: their action is null too, and
    // building a std::string from a null pointer is undefined behaviour.
    if (!row.title) {
      menu->addItem(ui::NSMenuItem::separatorItem());
      continue;
    }
    auto i = item(row.title, row.action, self);
    if (row.symbol) i->image = ui::systemSymbolImage(row.symbol);
    menu->addItem(i);
  }
  return menu;
}

}  // namespace tavrin
