/*
 * Builds the send-keys menus from the list file and keeps them current. A filler is its menu's
 * delegate and rebuilds the whole menu on each update; a notification from another process refills
 * the live fillers listed in the controller. Items target the window controller and carry their
 * key codes with them. Menu, controller and fillers are linked weakly here, so each step first
 * checks that its partner still exists.
 */
#include "pivla/window/SendKeysMenu.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "pivla/window/GuestWindowController.h"
#include "pivla/window/SymbolImage.h"
#include "platform/runloop/DispatchQueue.h"

namespace pivla {

std::shared_ptr<SendKeysMenuFiller> SendKeysMenuFiller::install(const std::shared_ptr<ui::NSMenu>& menu,
                                                                std::weak_ptr<GuestWindowController> controller,
                                                                bool symbols, Trailing trailing) {
  auto f = std::shared_ptr<SendKeysMenuFiller>(new SendKeysMenuFiller());
  f->controller = std::move(controller);
  f->symbols = symbols;
  f->trailing = std::move(trailing);
  f->menu_ = menu;
  // The controller is set before this point because the fill below needs it: without a live
  // controller, fill returns and leaves the menu as it was.
  menu->delegate = std::static_pointer_cast<ui::NSMenuDelegate>(f);
  if (auto c = f->controller.lock()) c->sendKeysMenus.push_back(f);
  f->fill(*menu);
  return f;
}

SendKeysMenuFiller::~SendKeysMenuFiller() = default;

std::shared_ptr<void> SendKeysMenuFiller::observeChanges(
    std::shared_ptr<notify::DistributedNotificationCenter> center, std::weak_ptr<GuestWindowController> controller) {
  // An open menu, or one shown without an update (a toolbar's overflow), follows the control
  // centre's save at once. Only this user's processes may ask for it.
  const uid_t uid = ::getuid();
  const uint64_t token = center->addObserver(
      vmnetd::SendKeyList::changedNotification, std::nullopt, runloop::DispatchQueue::main(),
      [uid, controller](const notify::DistributedNotification& note) {
        if (note.senderUID != uid) return;
        auto c = controller.lock();
        if (!c) return;
        auto& all = c->sendKeysMenus;
        std::erase_if(all, [](const auto& w) { return w.expired(); });
        // Walks a copy, so a refill that changes the controller's list can't invalidate the loop.
        // Expired entries were dropped just before.
        for (auto live : std::vector<std::weak_ptr<SendKeysMenuFiller>>(all)) {
          auto f = live.lock();
          if (!f) continue;
          if (auto m = f->menu_.lock()) f->fill(*m);
        }
      });
  // A shared pointer with a custom deleter runs it even for a null pointer, so releasing the last
  // copy removes the observer. The handle itself tests as false, so don't use its truth value to
  // tell whether the observation is active.
  return std::shared_ptr<void>(nullptr, [center, token](void*) { center->removeObserver(token); });
}

void SendKeysMenuFiller::fill(ui::NSMenu& menu) {
  auto c = controller.lock();
  if (!c) return;
  // Clearing comes after the controller check, so a menu that can't be rebuilt keeps its old
  // items.
  menu.removeAllItems();
  const auto loaded = vmnetd::SendKeyList::load(c->settings().sendKeysFile);
  for (const auto& combo : loaded.list.items) {
    auto item = ui::NSMenuItem::make(combo.menuTitle());
    if (auto codes = combo.codes()) {
      item->action = "sendShortcut:";
      item->target = c;
      item->representedObject = *codes;
    } else {
      // Left without an action, the item shows disabled; the tooltip says why.
      item->toolTip = combo.validationError().value_or("");
    }
    if (symbols) item->image = symbolImage(symbolName(combo));
    menu.addItem(item);
  }
  if (loaded.list.items.empty()) menu.addItem(ui::NSMenuItem::make("Liste boş"));
  // A load can give a message as well as items, so the warning follows whatever was listed instead
  // of replacing it.
  if (loaded.message) {
    auto warning = ui::NSMenuItem::make(*loaded.message);
    warning->image = symbolImage("exclamationmark.triangle");
    menu.addItem(warning);
  }
  menu.addItem(ui::NSMenuItem::separatorItem());
  auto edit = ui::NSMenuItem::make("Klavye Menüsünü Düzenle…", "editSendKeys:");
  edit->target = c;
  if (symbols) edit->image = symbolImage("slider.horizontal.3");
  menu.addItem(edit);
  if (trailing) {
    auto extra = trailing();
    // The separator is added only when there are extra items, so the menu doesn't end in a bare
    // line.
    if (!extra.empty()) {
      menu.addItem(ui::NSMenuItem::separatorItem());
      for (auto& i : extra) menu.addItem(i);
    }
  }
}

// Matches the lower-cased key names against the table, order included: "Ctrl", "Alt", "Delete"
// gives "command.square", while "Alt", "Ctrl", "Delete" finds no row and falls back to "keyboard".
std::string SendKeysMenuFiller::symbolName(const vmnetd::SendKeyCombo& combo) {
  std::vector<std::string> names;
  for (auto name : combo.keys) {
    // The unsigned char parameter matters: tolower is undefined for negative char values, which
    // non-ASCII bytes can be.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    names.push_back(name);
  }
  using Names = std::vector<std::string>;
  static const std::vector<std::pair<Names, const char*>> table = {
      {{"ctrl", "alt", "delete"}, "command.square"},
      {{"win"}, "square.grid.2x2"},
      {{"win", "l"}, "lock"},
      {{"win", "d"}, "menubar.dock.rectangle"},
      {{"win", "e"}, "folder"},
      {{"alt", "tab"}, "rectangle.on.rectangle"},
      {{"alt", "f4"}, "xmark.square"},
      {{"printscreen"}, "camera.viewfinder"},
      {{"alt", "printscreen"}, "camera.viewfinder"},
      {{"shift", "win", "s"}, "camera.viewfinder"},
      {{"ctrl", "shift", "esc"}, "chart.bar.xaxis"},
  };
  for (const auto& [keys, symbol] : table) {
    if (keys == names) return symbol;
  }
  return "keyboard";
}

}  // namespace pivla
