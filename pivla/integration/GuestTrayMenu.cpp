/*
 * Turns the guest's tray icon reports into a status bar menu and sends choices back. A report
 * passes through apply(), where the model accepts or refuses it, and rebuild() then recreates the
 * whole menu from the model's rows. A chosen item carries just its row's id as its tag; the action
 * handlers pass that to click(), which looks the row up again before it sends a TrayClick to the
 * agent. The menu and model live as long as the object, while the status item exists only while
 * shown, so reports taken in while it is hidden still count. The icon cache serves both the menu
 * and snapshot().
 */
#include "pivla/integration/GuestTrayMenu.h"

#include <cstdio>

#include "base/Log.h"
#include "pivla/agent/PrivateFile.h"
#include "pivla/integration/AgentLink.h"
#include "pivla/integration/GuestNotifications.h"
#include "pivla/integration/Images.h"
#include "pivla/log/RunnerLog.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/CGPath.h"
#include "platform/graphics/ImageIO.h"
#include "platform/graphics/NSFont.h"
#include "platform/ui/Application.h"

namespace pivla {
namespace {

// Wraps the image's pixels for snapshot()'s drawing, so they must be premultiplied BGRA. The
// image's own row length is passed on because rows may be padded: 16 pixels take 64 bytes, but a
// row can be longer.
std::shared_ptr<const graphics::CGImage> cgImage(const ui::NSImage& image) {
  return graphics::CGImage::create(image.pixelsWide(), image.pixelsHigh(), image.bytesPerRow(),
                                   graphics::PixelLayout::premultipliedBGRA, image.bytes());
}

}  // namespace

std::shared_ptr<GuestTrayMenu> GuestTrayMenu::make(std::weak_ptr<GuestIntegrations> owner) {
  std::shared_ptr<GuestTrayMenu> menu(new GuestTrayMenu(std::move(owner)));
  // The handlers belong to the menu object itself, so a shared pointer captured in them would keep
  // it alive for good.
  std::weak_ptr<GuestTrayMenu> weak = menu;
  auto tagOf = [](ui::NSObject* sender) -> std::optional<int64_t> {
    if (auto* item = dynamic_cast<ui::NSMenuItem*>(sender)) return item->tag;
    return std::nullopt;
  };
  menu->setActionHandler("choose:", [weak, tagOf](ui::NSObject* sender) {
    auto self = weak.lock();
    auto tag = tagOf(sender);
    if (!self || !tag) return;
    // The platform's menus have no alternate items: Option held while choosing is the right
    // button, as the alternate entry would be.
    const bool option = ui::NSApplication::shared().currentModifierFlags() & ui::NSEventModifierFlag::option;
    self->click(*tag, option ? davoz::GuestTrayButton::right : davoz::GuestTrayButton::left);
  });
  menu->setActionHandler("chooseRight:", [weak, tagOf](ui::NSObject* sender) {
    auto self = weak.lock();
    if (auto tag = tagOf(sender); self && tag) self->click(*tag, davoz::GuestTrayButton::right);
  });
  return menu;
}

GuestTrayMenu::GuestTrayMenu(std::weak_ptr<GuestIntegrations> owner)
    : owner_(std::move(owner)), menu_(ui::NSMenu::make("Windows Sistem Tepsisi")) {
  // With automatic enabling the menu would work out each item's state itself, and the
  // setEnabled(false) of the header, placeholder and hint would not hold.
  menu_->autoenablesItems = false;
}

// Here y grows upwards. The frame spans x 2 to 16 and its stroke is 1.4 wide, so its inner edges
// lie at 2.7 and 15.3, exactly where the dividing line starts and ends. The three dots (y 4.4 to
// 6.6) fit between the frame's lower stroke, which ends at 4.2, and the line, which starts at
// 6.95. Change one of these numbers and the others must follow.
std::shared_ptr<ui::NSImage> GuestTrayMenu::statusIcon() {
  auto bitmap = graphics::CGBitmapContext::create(18, 18, graphics::PixelLayout::premultipliedBGRA);
  if (!bitmap) return nullptr;
  bitmap->setStrokeColor(graphics::CGColor::black());
  bitmap->setFillColor(graphics::CGColor::black());
  graphics::CGPath frame;
  frame.addRoundedRect(CGRect(2, 3.5, 14, 11), 2.5, 2.5);
  bitmap->setLineWidth(1.4);
  bitmap->addPath(frame);
  bitmap->strokePath();
  graphics::CGPath line;
  line.move(CGPoint{2.7, 7.5});
  line.addLine(CGPoint{15.3, 7.5});
  bitmap->setLineWidth(1.1);
  bitmap->addPath(line);
  bitmap->strokePath();
  for (double x : {3.9, 7.9, 11.9}) bitmap->fillEllipse(CGRect(x, 4.4, 2.2, 2.2));
  auto drawn = bitmap->makeImage();
  if (!drawn) return nullptr;
  auto image = integration::nsImage(*drawn);
  // The system takes just the alpha of a template image and tints it to suit a light or dark menu
  // bar, so the black above is not the colour seen.
  image->isTemplate = true;
  image->accessibilityDescription = "Windows sistem tepsisi";
  return image;
}

// Repeating the current state does nothing. Showing rebuilds the menu, which also brings the
// placeholder text up to date with the agent's state.
void GuestTrayMenu::setVisible(bool visible) {
  if (visible && !item_) {
    item_ = ui::NSStatusBar::systemStatusBar().statusItemWithLength(-2);  // square length
    item_->setImage(statusIcon());
    item_->setToolTip("Windows sistem tepsisi");
    item_->setMenu(menu_);
    rebuild();
  } else if (!visible && item_) {
    removeItem();
  }
}

// Can be called again without harm. The model, the icons and menu_ stay, so a later
// setVisible(true) shows the same rows.
void GuestTrayMenu::removeItem() {
  if (!item_) return;
  ui::NSStatusBar::systemStatusBar().removeStatusItem(item_);
  item_.reset();
}

void GuestTrayMenu::apply(int64_t seq, const std::vector<davoz::GuestTrayItem>& items) {
  if (!model_.apply(seq, items)) return;
  base::logInfo(base::LogTag::tray, std::to_string(model_.rows().size()) + " simge (seq " + std::to_string(seq) + ")");
  rebuild();
}

// The rebuild must follow the reset: items left over from the old rows would carry ids that
// click() no longer finds.
void GuestTrayMenu::clear() {
  model_.reset();
  images_.clear();
  rebuild();
}

void GuestTrayMenu::rebuild() {
  menu_->removeAllItems();
  auto header = ui::NSMenuItem::make("Windows Sistem Tepsisi");
  header->setEnabled(false);
  menu_->addItem(header);
  if (model_.rows().empty()) {
    auto owner = owner_.lock();
    // An owner that is gone counts as an agent that is not ready. The text is settled here, so it
    // changes with the next rebuild, not at the moment the agent comes or goes.
    const bool ready = owner && owner->links().agent.ready(5);
    auto none = ui::NSMenuItem::make(ready ? "Simge bulunamadı" : "Konuk ajanı bağlı değil");
    none->setEnabled(false);
    menu_->addItem(none);
    return;
  }
  auto visible = model_.visibleRows();
  auto overflow = model_.overflowRows();
  for (const auto& row : visible) addItems(row, *menu_);
  // Three visible and two overflow rows give the header, six entries (two per row), a separator,
  // the holder "(2)", a separator and the hint. With no visible rows the first separator is left
  // out, as it would directly follow the header.
  if (!overflow.empty()) {
    if (!visible.empty()) menu_->addItem(ui::NSMenuItem::separatorItem());
    auto sub = ui::NSMenu::make("Gizli simgeler");
    sub->autoenablesItems = false;
    for (const auto& row : overflow) addItems(row, *sub);
    auto holder = ui::NSMenuItem::make("Gizli simgeler (" + std::to_string(overflow.size()) + ")");
    holder->image = integration::symbolImage("chevron.up");
    holder->image->accessibilityDescription = "Gizli simgeler";
    holder->setSubmenu(sub);
    menu_->addItem(holder);
  }
  menu_->addItem(ui::NSMenuItem::separatorItem());
  auto hint = ui::NSMenuItem::make("⌥ basılı tutun: sağ tık");
  hint->setEnabled(false);
  menu_->addItem(hint);
}

void GuestTrayMenu::addItems(const davoz::TrayMenuModel::Row& row, ui::NSMenu& into) {
  auto image = icon(row.icon);
  if (!image) image = integration::symbolImage("app.dashed");
  auto self = std::static_pointer_cast<GuestTrayMenu>(shared_from_this());
  auto item = ui::NSMenuItem::make(row.title, "choose:");
  item->target = self;
  item->tag = int(row.id);
  item->image = image;
  item->toolTip = "Sol tık (⌥: sağ tık / bağlam menüsü)";
  into.addItem(item);
  auto alternate = ui::NSMenuItem::make(row.title + " — Bağlam Menüsü", "chooseRight:");
  alternate->target = self;
  alternate->tag = int(row.id);
  alternate->image = image;
  alternate->keyEquivalentModifierMask = ui::NSEventModifierFlag::option;
  // Shown in place of the first item only while Option is held; the platform's menus cannot
  // swap items, so it stays hidden and the first item reads the Option key itself.
  alternate->isHidden = true;
  into.addItem(alternate);
}

// The key is the whole Base64 text, so rows with equal icons share one image and a changed icon
// gets a new entry. Failures are not remembered and are tried again at the next rebuild.
std::shared_ptr<ui::NSImage> GuestTrayMenu::icon(const std::optional<std::string>& base64) {
  if (!base64) return nullptr;
  if (auto it = images_.find(*base64); it != images_.end()) return it->second;
  auto decoded = integration::decodeBase64Image(*base64);
  if (!decoded) return nullptr;
  auto image = integration::sizedImage(*decoded, 16);
  if (!image) return nullptr;
  // The cache is emptied whole rather than by age: with 256 icons held, the next new one leaves a
  // cache of one. Images still used by menu items live on through their shared pointers.
  if (images_.size() >= maxCachedIcons) images_.clear();
  images_[*base64] = image;
  return image;
}

void GuestTrayMenu::click(int64_t id, davoz::GuestTrayButton button) {
  // The rows may have been replaced since the item was built, so an id the model no longer knows
  // is dropped before the window is brought forward.
  if (!model_.row(id)) {
    base::logInfo(base::LogTag::tray, "bilinmeyen simge " + std::to_string(id));
    return;
  }
  // Held to the end, so that the owner cannot go away between activating the window and sending.
  // The window comes forward even when the agent is not ready; the log line then ends in "(ajan
  // yok)", as it does when the send fails.
  auto keep = owner_.lock();
  if (keep) activateGuestWindow(keep->links());
  bool sent = false;
  if (keep && keep->links().agent.ready(5))
    sent = keep->links().agent.send(davoz::AgentMessage{davoz::AgentMessage::NotifyTray{
        davoz::NotifyTrayMessage{davoz::NotifyTrayMessage::TrayClick{id, button}}}});
  base::logInfo(base::LogTag::tray, "tık " + davoz::toString(button) + " → " + std::to_string(id) + (sent ? "" : " (ajan yok)"));
}

// Lists visible and overflow rows alike, for example: görünür=true seq=7 [3 "Ses" simge=true
// gizli]. "simge" says that the row came with icon text, not that the text could be decoded.
std::string GuestTrayMenu::debugSummary() const {
  std::string out = std::string("görünür=") + (item_ ? "true" : "false") + " seq=" + std::to_string(model_.seq()) + " ";
  bool first = true;
  for (const auto& row : model_.rows()) {
    if (!first) out += " ";
    first = false;
    out += "[" + std::to_string(row.id) + " \"" + row.title + "\" simge=" + (row.icon ? "true" : "false") +
           (row.overflow ? " gizli" : "") + "]";
  }
  return out;
}

// Draws from the model, not from menu_, so it needs no status item. The submenu is shown unfolded:
// an entry without a row stands for its title, and the overflow rows follow, indented by 16.
void GuestTrayMenu::snapshot(const std::string& path) {
  struct Entry {
    std::optional<davoz::TrayMenuModel::Row> row;
    double indent = 0;
  };
  std::vector<Entry> entries;
  for (const auto& row : model_.visibleRows()) entries.push_back({row, 0});
  auto overflow = model_.overflowRows();
  if (!overflow.empty()) {
    entries.push_back({std::nullopt, 0});
    for (const auto& row : overflow) entries.push_back({row, 16});
  }
  // One 22-point line per entry, one for the header, and 8 to spare. Two visible rows and one
  // overflow row make four entries, so h is 5 * 22 + 8 = 118, and the last line starts at 4 * 22 +
  // 4 = 92 and ends at 114.
  const int w = 320, h = int(entries.size() + 1) * 22 + 8;
  auto bitmap = graphics::CGBitmapContext::create(w, h, graphics::PixelLayout::premultipliedBGRA);
  if (!bitmap) return;
  // Flipped: y grows downwards.
  bitmap->translateBy(0, h);
  bitmap->scaleBy(1, -1);
  bitmap->setFillColor(graphics::CGColor::white(0.93));
  bitmap->fillRect(CGRect(0, 0, w, h));
  const auto font = graphics::NSFont::systemFont(13);
  const auto secondary = graphics::CGColor::black(0.5);
  const auto label = graphics::CGColor::black(0.85);
  auto drawIcon = [&](const std::shared_ptr<ui::NSImage>& image, double x, double y) {
    auto cg = image ? cgImage(*image) : nullptr;
    if (cg) bitmap->drawImage(*cg, CGRect(x, y, 16, 16));
  };
  bitmap->drawText("Windows Sistem Tepsisi", CGPoint{12, 6}, font, secondary);
  for (size_t i = 0; i < entries.size(); ++i) {
    const double y = double(i + 1) * 22 + 4;
    const auto& e = entries[i];
    if (e.row) {
      auto image = icon(e.row->icon);
      if (!image) image = integration::symbolImage("app.dashed");
      // The offset of 3 centres a 16-point icon in the 22-point line.
      drawIcon(image, 12 + e.indent, y + 3);
      bitmap->drawText(e.row->title + "  [" + std::to_string(e.row->id) + "]", CGPoint{36 + e.indent, y + 3}, font,
                       label);
    } else {
      bitmap->drawText("Gizli simgeler (" + std::to_string(overflow.size()) + ") ›", CGPoint{36, y + 3}, font,
                       secondary);
      drawIcon(integration::symbolImage("chevron.up"), 12, y + 3);
    }
  }
  auto image = bitmap->makeImage();
  auto png = graphics::CGImageDestination::createWithData(graphics::kUTTypePNG);
  // A failure here or in finalize() returns before the file is touched.
  if (!image || !png) return;
  png->addImage(image);
  if (!png->finalize()) return;
  // The path comes from the control FIFO: written afresh, never through a link planted there.
  writePrivateFile(path, std::span<const uint8_t>(png->data()));
  base::logInfo(base::LogTag::v5Test, "tepsi menüsü çizildi: " + path);
}

}  // namespace pivla
