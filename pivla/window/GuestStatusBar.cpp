/*
 * Draws the guest window's device strip and arranges it with the guest view and the banners.
 * GuestDevices condenses the settings into display strings once; the bar turns them into tooltips
 * and lights in refreshDevices(), while activity arrives through a monitor observer that feeds
 * apply(). Each glyph asks its menuProvider for fresh entries on a click, and commands in those
 * menus go to the window controller. The content view is built first and takes in the guest view
 * later, in install(); from then on a resize passes through setFrame() to layoutViews(). Callbacks
 * hold the bar weakly, since the bar owns the objects that store them.
 */
#include "pivla/window/GuestStatusBar.h"
#include "pivla/window/GuestWindow.h"

#include <cstdlib>

#include "pivla/window/GuestWindowController.h"
#include "pivla/window/WindowColors.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/Window.h"

namespace pivla {


namespace {

// Gives what follows the last slash: "/vm/win.iso" becomes "win.iso", and a name without a slash
// comes back whole. A path that ends in a slash gives an empty string.
std::string lastComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Information rows are disabled entries. They stay grey because showMenu() turns off the menu's
// automatic enabling, which would otherwise decide the state itself.
std::shared_ptr<ui::NSMenuItem> inactive(const std::string& title) {
  auto i = ui::NSMenuItem::make(title);
  i->setEnabled(false);
  return i;
}

// When the controller is already gone the entry is still made, but with no target.
std::shared_ptr<ui::NSMenuItem> command(const std::string& title, const ui::Selector& action,
                                        const std::weak_ptr<GuestWindowController>& controller) {
  auto i = ui::NSMenuItem::make(title, action);
  if (auto c = controller.lock()) i->target = c;
  return i;
}

}  // namespace

// MARK: device facts

std::string GuestDevices::modeName(const std::optional<std::string>& mode) {
  // An absent mode counts as shared, so a caller may pass an unset option straight through. A word
  // that is none of the three is shown as it is instead of being hidden.
  if (!mode || *mode == "shared") return "Paylaşılan ağ (NAT)";
  if (*mode == "host") return "Yalnız ana bilgisayar";
  if (*mode == "bridged") return "Köprülü ağ";
  return *mode;
}

// The sources are tried in a fixed order and the first one present wins: the daemon's reply, an
// inherited descriptor, in-process vmnet, then no network. With a daemon reply of mode "host" and
// vmnet set to "shared", the summary reads "Yalnız ana bilgisayar — kelto-netd" and the vmnet
// setting is ignored.
GuestDevices::Network GuestDevices::network(const WindowSettings::Network& settings,
                                            const std::optional<NetdFacts>& netd) {
  Network n;
  if (netd) {
    if (netd->start) n.details.push_back("Başlangıç adresi: " + *netd->start);
    if (netd->subnet) n.details.push_back("Alt ağ maskesi: " + *netd->subnet);
    if (netd->mtu) n.details.push_back("MTU: " + std::to_string(*netd->mtu));
    // The daemon's own mode outranks the configured one; if both are absent, modeName() falls back
    // to shared.
    n.summary = modeName(netd->mode ? netd->mode : settings.mode) + " — kelto-netd";
    n.has = true;
  } else if (settings.descriptor) {
    n.summary = "Dış ağ arka ucu (HV_NET_FD)";
    n.has = true;
  } else if (settings.vmnet) {
    n.summary = modeName(settings.vmnet) + " — süreç içi vmnet";
    n.has = true;
  } else {
    n.summary = "Ağ bağlı değil";
  }
  return n;
}

// Takes a snapshot. The bar keeps the result as a const member, so a later change in the settings
// does not reach a bar that already exists.
GuestDevices GuestDevices::make(const WindowSettings::Devices& settings, const std::optional<NetdFacts>& netd) {
  GuestDevices d;
  d.diskPath = settings.diskPath;
  d.diskReadOnly = settings.diskReadOnly;
  auto n = network(settings.network, netd);
  d.hasNetwork = n.has;
  d.networkSummary = n.summary;
  d.networkDetails = n.details;
  d.clipboardEnabled = settings.clipboard;
  // The same list the machine's virtio-fs device is built from.
  d.shares = settings.shares;
  return d;
}

// MARK: items

std::shared_ptr<StatusDeviceItem> StatusDeviceItem::make(const std::string& symbol, ui::NSColor tint,
                                                         bool isActivity) {
  auto item = std::shared_ptr<StatusDeviceItem>(new StatusDeviceItem(symbol, isActivity));
  // The glyph is made from the item's own copy of the symbol name, so both report the same one.
  item->place(ActivityGlyph::make(item->symbol, tint, ""));
  return item;
}

std::shared_ptr<StatusDeviceItem> StatusDeviceItem::make(const std::string& symbol, graphics::SystemColor tint,
                                                         bool isActivity) {
  auto item = std::shared_ptr<StatusDeviceItem>(new StatusDeviceItem(symbol, isActivity));
  item->place(ActivityGlyph::make(item->symbol, tint, ""));
  return item;
}

// Shared second half of both make() functions. The order matters: init() sets up the view before
// its layer is used, and glyph must be assigned before setLit(), which dereferences it.
void StatusDeviceItem::place(std::shared_ptr<ActivityGlyph> g) {
  init(CGRect(0, 0, 26, 20));
  setWantsLayer(true);
  layer()->cornerRadius = 5;
  glyph = std::move(g);
  // Centres the square glyph in the 26 by 20 item; a side of 16, for instance, would put it at (5,
  // 2).
  glyph->setFrameOrigin({(26 - ActivityGlyph::side) / 2, (20 - ActivityGlyph::side) / 2});
  addSubview(glyph);
  setAccessibilityRole(ui::NSAccessibilityRole::menuButton);
  // Items that are not activity items start available, so lit.
  setLit(!isActivity);
}

// The tooltip doubles as the accessibility label, and the disk and clipboard menus reuse it as
// their heading, so one call keeps all of them in step.
void StatusDeviceItem::setTip(const std::string& tip) {
  tip_ = tip;
  setToolTip(tip);
  setAccessibilityLabel(tip);
}

void StatusDeviceItem::setLit(bool lit) {
  lit_ = lit;
  glyph->setActive(lit);  // the glyph redraws only when its state changes
}

void StatusDeviceItem::showHighlight() {
  // While its menu is open the item sits on a faint label-coloured plate.
  ui::NSColor plate = ui::systemColor(graphics::SystemColor::label);
  plate.alpha = 0.1;
  // With no highlight the layer gets no colour at all, which lets the bar's background show
  // through.
  layer()->backgroundColor = highlighted ? std::optional<ui::NSColor>(plate) : std::nullopt;
  setNeedsDisplay();
}

// Availability and activity are both recorded on every item, but isActivity picks the one that
// drives the light. The network glyph can therefore be available and still dim until traffic is
// reported.
void StatusDeviceItem::setAvailable(bool on) {
  available_ = on;
  if (!isActivity) setLit(on);
}

void StatusDeviceItem::setActive(bool on) {
  active_ = on;
  if (isActivity) setLit(on);
}

// The point is compared with frame(), so it has to be in the superview's coordinates, as is usual
// for hitTest. A hidden item lets the click pass.
std::shared_ptr<ui::NSView> StatusDeviceItem::hitTest(CGPoint point) {
  // Every click inside reaches the item itself, not what it draws with.
  return frame().contains(point) && !isHidden() ? std::static_pointer_cast<ui::NSView>(shared_from_this()) : nullptr;
}

// Entries are requested anew on each click, so they reflect the state at that moment. With no
// provider, or an empty list (the owner is gone), nothing pops up and lastMenu keeps its earlier
// value.
void StatusDeviceItem::showMenu() {
  if (!menuProvider) return;
  auto entries = menuProvider();
  if (entries.empty()) return;
  auto menu = ui::NSMenu::make();
  menu->autoenablesItems = false;
  for (auto& e : entries) menu->addItem(e);
  lastMenu = menu;
  highlighted = true;
  showHighlight();
  // The plate is switched on before this call and off after it. The menu's position is 4 points
  // above the item's top edge, at y 24 for the 20-point item.
  menu->popUpMenuPositioningItem(nullptr, CGPoint{0, frame().height() + 4},
                                 std::static_pointer_cast<ui::NSView>(shared_from_this()));
  highlighted = false;
  showHighlight();
}

// MARK: bar

std::shared_ptr<GuestStatusBar> GuestStatusBar::make(std::weak_ptr<GuestWindowController> controller,
                                                     GuestDevices devices, std::shared_ptr<GuestActivityMonitor> monitor,
                                                     const GuestWindowHooks* hooks) {
  // The monitor must not be null: its vCPU count goes into the CPU tooltip below, and
  // updateMonitoring() calls it without a check.
  auto bar = std::shared_ptr<GuestStatusBar>(
      new GuestStatusBar(std::move(controller), std::move(devices), std::move(monitor), hooks));
  bar->init(CGRect(0, 0, 600, height));
  bar->setWantsLayer(true);
  bar->separator = ui::NSView::make(CGRect(0, height - 1, 600, 1));
  bar->separator->setWantsLayer(true);
  bar->addSubview(bar->separator);
  bar->setAccessibilityRole(ui::NSAccessibilityRole::group);
  bar->setAccessibilityLabel("Aygıt durumu");
  bar->disk = StatusDeviceItem::make("internaldrive", kAccent, true);
  bar->net = StatusDeviceItem::make(bar->devices.hasNetwork ? "network" : "network.slash", kGreen, true);
  bar->cd = StatusDeviceItem::make("opticaldisc", graphics::SystemColor::secondaryLabel, false);
  bar->shared = StatusDeviceItem::make("folder", graphics::SystemColor::secondaryLabel, false);
  bar->clip = StatusDeviceItem::make("list.clipboard", graphics::SystemColor::secondaryLabel, false);
  bar->cpuIcon = ui::NSImageView::make();
  bar->addSubview(bar->cpuIcon);
  bar->cpuLabel = ui::NSTextField::labelWithString("CPU —");
  bar->cpuLabel->setFont(ui::NSFont::monospacedDigitSystemFontOfSize(11, ui::NSFontWeight::regular));
  bar->cpuLabel->setAccessibilityLabel("CPU kullanımı ölçülüyor");
  // The share is of all vCPUs, and idle ones sleep: an idle guest shows about nothing.
  const std::string cpuTip = "Sanal makine sürecinin CPU kullanımı (" + std::to_string(bar->monitor_->vcpus) +
                             " vCPU'ya göre). Boşta vCPU'lar WFI'da uyur, bu yüzden boştaki konuk ≈%0 görünür.";
  bar->cpuIcon->setToolTip(cpuTip);
  bar->cpuLabel->setToolTip(cpuTip);
  bar->addSubview(bar->cpuLabel);
  // Needs the separator, the icon and the label to exist already, as it colours all three.
  bar->refreshAppearance();
  for (auto& item : {bar->disk, bar->net, bar->cd, bar->shared, bar->clip}) bar->addSubview(item);

  // The bar owns the items and the items own these closures, so a strong pointer here would form a
  // cycle and the bar would never be destroyed.
  std::weak_ptr<GuestStatusBar> weak = bar;
  bar->disk->menuProvider = [weak]() -> std::vector<std::shared_ptr<ui::NSMenuItem>> {
    auto b = weak.lock();
    if (!b) return {};
    std::vector<std::shared_ptr<ui::NSMenuItem>> out{inactive(b->disk->tip())};
    if (b->devices.diskPath) {
      out.push_back(inactive(*b->devices.diskPath));
      out.push_back(ui::NSMenuItem::separatorItem());
      out.push_back(command("Finder'da Göster", "revealDisk:", b->controller));
    }
    return out;
  };
  bar->net->menuProvider = [weak]() -> std::vector<std::shared_ptr<ui::NSMenuItem>> {
    auto b = weak.lock();
    if (!b) return {};
    std::vector<std::shared_ptr<ui::NSMenuItem>> out{inactive(b->devices.networkSummary)};
    for (auto& line : b->devices.networkDetails) out.push_back(inactive(line));
    // The address is read from the agent at click time, because it may become known long after the
    // bar was built. Without hooks, an agent or an address the row is left out.
    if (auto ip = b->hooks_ && b->hooks_->agent ? b->hooks_->agent->guestIP() : std::nullopt) {
      out.push_back(inactive("Konuk IP: " + *ip));
    }
    out.push_back(ui::NSMenuItem::separatorItem());
    out.push_back(command("Ağ Durumu…", "showNetworkStatus:", b->controller));
    return out;
  };
  bar->cd->menuProvider = [weak]() -> std::vector<std::shared_ptr<ui::NSMenuItem>> {
    auto b = weak.lock();
    auto c = b ? b->controller.lock() : nullptr;
    // The controller supplies the whole CD menu; once it is gone the list is empty and showMenu()
    // shows nothing.
    return c ? c->cdMenuItems() : std::vector<std::shared_ptr<ui::NSMenuItem>>{};
  };
  bar->shared->menuProvider = [weak]() -> std::vector<std::shared_ptr<ui::NSMenuItem>> {
    auto b = weak.lock();
    if (!b) return {};
    std::vector<std::shared_ptr<ui::NSMenuItem>> out;
    if (b->devices.shares.empty()) {
      out.push_back(inactive("Paylaşılan klasör yok"));
    } else {
      for (auto& s : b->devices.shares) {
        out.push_back(inactive(s.name + " — " + s.path + (s.readOnly ? " (salt okunur)" : "")));
      }
    }
    out.push_back(ui::NSMenuItem::separatorItem());
    out.push_back(command("Yapılandırmada Değiştir…", "openConfiguration:", b->controller));
    return out;
  };
  bar->clip->menuProvider = [weak]() -> std::vector<std::shared_ptr<ui::NSMenuItem>> {
    auto b = weak.lock();
    if (!b) return {};
    // Refreshes the tooltip first, since it becomes the menu's heading and the agent may have
    // connected since the last activity state.
    b->updateClipboardItem();
    std::vector<std::shared_ptr<ui::NSMenuItem>> out{inactive(b->clip->tip())};
    if (b->devices.clipboardEnabled) out.push_back(inactive("Metin, resim ve paylaşılan klasör dosyaları eşitlenir"));
    out.push_back(ui::NSMenuItem::separatorItem());
    out.push_back(command("Yapılandırmada Değiştir…", "openConfiguration:", b->controller));
    out.push_back(inactive("Değişiklik VM kapalıyken uygulanır"));
    return out;
  };
  // Both calls need all five items, so they come after the last one is made.
  bar->refreshDevices();
  bar->layoutItems();
  std::weak_ptr<GuestStatusBar> weakBar = bar;
  bar->appearanceObserver_ = notify::NotificationCenter::defaultCenter().addObserver(
      ui::NSApplicationDidChangeEffectiveAppearanceNotification, nullptr, runloop::DispatchQueue::main(),
      [weakBar](const notify::Notification&) {
        if (auto b = weakBar.lock()) b->refreshAppearance();
      });
  return bar;
}

// Layer colours and the tinted icon are resolved for one appearance and do not change by
// themselves, so this runs once in make() and again whenever the application's appearance changes.
void GuestStatusBar::refreshAppearance() {
  const auto appearance = ui::effectiveAppearanceIsDark() ? ui::NSAppearanceName::darkAqua : ui::NSAppearanceName::aqua;
  layer()->backgroundColor = ui::systemColor(graphics::SystemColor::windowBackground, appearance);
  separator->layer()->backgroundColor = ui::systemColor(graphics::SystemColor::separator, appearance);
  const ui::NSColor secondary = ui::systemColor(graphics::SystemColor::secondaryLabel, appearance);
  cpuIcon->setImage(ui::tintedImage(ui::systemSymbolImage("cpu", "", {11, ui::NSSymbolWeight::medium}), secondary));
  cpuLabel->setTextColor(secondary);
  setNeedsDisplay();
}

// Unlike the other device facts, the ISO list is read from the controller at each call. Whoever
// changes it has to run refreshDevices() for the CD glyph and tooltip to follow.
std::vector<std::string> GuestStatusBar::isoPaths() const {
  auto c = controller.lock();
  return c ? c->info.isoPaths : std::vector<std::string>{};
}

void GuestStatusBar::refreshDevices() {
  disk->setTip("Sabit disk: " + (devices.diskPath ? lastComponent(*devices.diskPath) : std::string("Disk yok")) +
               (devices.diskReadOnly ? " (salt okunur)" : "") + " — etkinlikte yanar");
  net->setTip("Ağ: " + devices.networkSummary);
  // Records availability without lighting the glyph: the network item is an activity item, so its
  // light waits for apply().
  net->setAvailable(devices.hasNetwork);
  const auto isos = isoPaths();
  cd->setAvailable(!isos.empty());
  if (isos.empty()) {
    cd->setTip("CD/DVD: takılı ISO yok");
  } else {
    std::string names;
    // Joins file names with commas: "/a/win.iso" and "/b/tools.iso" give "win.iso, tools.iso".
    for (auto& p : isos) names += (names.empty() ? "" : ", ") + lastComponent(p);
    cd->setTip("CD/DVD: " + names);
  }
  // The shares the machine was built with, not a fixed "not supported".
  shared->setAvailable(!devices.shares.empty());
  if (devices.shares.empty()) {
    shared->setTip("Paylaşılan klasörler: yok");
  } else {
    std::string names;
    for (auto& s : devices.shares) names += (names.empty() ? "" : ", ") + s.name;
    shared->setTip("Paylaşılan klasörler: " + names);
  }
  updateClipboardItem();
}

// Lit when the clipboard is enabled and the agent has reported a version. The disabled case is
// tested first, so a connected agent does not alter the "off" text. It runs from refreshDevices(),
// from every apply() and before the clipboard menu opens.
void GuestStatusBar::updateClipboardItem() {
  const bool ready = hooks_ && hooks_->agentVersion().has_value();
  clip->setAvailable(ready && devices.clipboardEnabled);
  if (!devices.clipboardEnabled) {
    clip->setTip("Ortak pano: kapalı");
  } else if (!ready) {
    clip->setTip("Ortak pano: açık — konuk ajanı (kelto-agent) bekleniyor");
  } else {
    clip->setTip("Ortak pano: açık — konuk ajanı bağlı");
  }
}

GuestStatusBar::~GuestStatusBar() {
  if (token_ && monitor_) monitor_->removeObserver(*token_);
  if (appearanceObserver_) notify::NotificationCenter::defaultCenter().removeObserver(appearanceObserver_);
}

// Brings the subscription in line with isActive and the window, and can be called repeatedly:
// token_ prevents a second observer. isActive is a plain field, so code that sets it must call
// this afterwards. After unsubscribing, the glyphs and the CPU label keep the last state they were
// given.
void GuestStatusBar::updateMonitoring() {
  if (isActive && window()) {
    if (token_) return;
    std::weak_ptr<GuestStatusBar> weak = std::static_pointer_cast<GuestStatusBar>(shared_from_this());
    token_ = monitor_->addObserver([weak](const State& state) {
      if (auto b = weak.lock()) b->apply(state);
    });
  } else if (token_) {
    monitor_->removeObserver(*token_);
    token_.reset();
  }
}

void GuestStatusBar::apply(const State& state) {
  disk->setActive(state.disk);
  net->setActive(state.net);
  // An absent CPU value means no measurement yet and shows a dash; 7 shows as "CPU %7".
  cpuLabel->setStringValue(state.cpu ? "CPU %" + std::to_string(*state.cpu) : "CPU —");
  cpuLabel->setAccessibilityLabel(state.cpu ? "CPU kullanımı yüzde " + std::to_string(*state.cpu)
                                            : "CPU kullanımı ölçülüyor");
  updateClipboardItem();
}

void GuestStatusBar::setFrame(CGRect frame) {
  // The base class has to store the new frame first, because layoutItems() reads it back through
  // frame().
  NSView::setFrame(frame);
  layoutItems();
}

void GuestStatusBar::layoutItems() {
  // A resize that arrives while make() has not yet created the items has nothing to place.
  if (!disk) return;
  const double h = frame().height();
  separator->setFrame(CGRect(0, h - 1, frame().width(), 1));
  // The CPU group: icon, 4 points, then the label wide enough for "CPU %100".
  const CGSize icon = cpuIcon->frame().size;
  cpuIcon->setFrame(CGRect(10, (h - icon.height) / 2, icon.width, icon.height));
  const double labelH = cpuLabel->fittingSize().height;
  cpuLabel->setFrame(CGRect(10 + icon.width + 4, (h - labelH) / 2, 90, labelH));
  // The device group sits 6 points in from the right edge, items 2 points apart.
  double x = frame().width() - 6;
  // Walks from right to left, so the list is the reverse of what is seen. In a bar 600 wide, x
  // starts at 594 and the clipboard lands at 568, shared folders at 540, CD at 512, network at 484
  // and disk at 456.
  for (auto& item : {clip, shared, cd, net, disk}) {
    x -= 26;
    item->setFrame(CGRect(x, (h - 20) / 2, 26, 20));
    x -= 2;
  }
}

// MARK: content view

std::shared_ptr<GuestContentView> GuestContentView::make(CGRect frame, std::shared_ptr<GuestView> guest,
                                                         std::shared_ptr<GuestStatusBar> bar) {
  auto v = std::shared_ptr<GuestContentView>(new GuestContentView());
  v->init(frame);
  v->setWantsLayer(true);
  v->guest = std::move(guest);
  v->bar = std::move(bar);
  // Matches barShown, which starts false. The two are separate: layout reserves room by barShown
  // and ignores the hidden flag, so they have to be changed together, followed by layoutViews().
  v->bar->setHidden(true);
  // The guest view joins in install(): it may still be the window's content view, and the
  // window lets go of its old content view's widget when the content view changes.
  v->addSubview(v->bar);
  return v;
}

// Zero for a stack that is gone, hidden or empty. Otherwise it is the height layoutViews() last
// gave the stack.
double GuestContentView::bannerHeight() const {
  auto stack = banners.lock();
  if (!stack || stack->isHidden() || stack->subviews().empty()) return 0;
  return stack->frame().height();
}

// With reserveBanners off, the banners lie over the guest view instead of pushing it down.
double GuestContentView::bannerReserve() const { return reserveBanners ? bannerHeight() : 0; }

// The height the guest view does not get: with the bar shown and 30 points of reserved banners, 24
// + 30 = 54.
double GuestContentView::chromeHeight() const { return (barShown ? GuestStatusBar::height : 0) + bannerReserve(); }

// Takes a view of 800 by 600 with the bar shown and reserved banners 30 and 40 high: the first
// banner sits at y 40 in the stack, the second at 0, the stack at y 530, and the guest view gets y
// 24 and height 506. Frames are set just where they differ, so a repeated call leaves settled
// views alone.
void GuestContentView::layoutViews() {
  const double barH = barShown ? GuestStatusBar::height : 0;
  const double w = frame().width();
  if (auto stack = banners.lock()) {
    // The banners span the strip: a new width (full screen and back) reaches each of them, or
    // their text and buttons stay where the old width put them. A banner's height follows its
    // width (its text may wrap), so they are stacked again, top to bottom, and the strip with them.
    double height = 0;
    for (const auto& b : stack->subviews()) {
      const CGRect f = b->frame();
      if (f.width() != w) b->setFrame(CGRect(f.minX(), f.minY(), w, f.height()));
      // Read again from the banner, not from f, because setting the width may have changed the
      // height.
      height += b->frame().height();
    }
    double top = height;
    for (const auto& b : stack->subviews()) {
      top -= b->frame().height();
      if (b->frame().minY() != top) b->setFrameOrigin(CGPoint{b->frame().minX(), top});
    }
    const CGRect stackFrame(0, frame().height() - height, w, height);
    if (stack->frame() != stackFrame) stack->setFrame(stackFrame);
  }
  // Must follow the banner pass, since bannerReserve() reads the stack's frame. The floor of zero
  // covers a window shorter than its bar and banners.
  const double h = std::max(0.0, frame().height() - barH - bannerReserve());
  const CGRect guestFrame(0, barH, w, h);
  if (guest->frame() != guestFrame) guest->setFrame(guestFrame);
  const CGRect barFrame(0, 0, w, GuestStatusBar::height);
  if (bar->frame() != barFrame) bar->setFrame(barFrame);
}

void GuestContentView::setFrame(CGRect frame) {
  NSView::setFrame(frame);
  // Before install() the guest view belongs elsewhere, and resizing it from here would disturb its
  // present place.
  if (guest && guest->superview().get() == this) layoutViews();
}

void GuestContentView::install(ui::NSWindow& window) {
  // Asked before the content view changes, as the swap can take the focus away from the guest
  // view.
  const bool wasFirst = window.firstResponder() == guest;
  window.setContentView(std::static_pointer_cast<ui::NSView>(shared_from_this()));
  // The guest view below the bar.
  bar->removeFromSuperview();
  addSubview(guest);
  addSubview(bar);
  layoutViews();
  // The guest view's widget moved: hand it the focus again.
  if (wasFirst) {
    // Clearing the responder first makes the next call a real change, even if the window still
    // records the guest view as first responder.
    window.makeFirstResponder(nullptr);
    window.makeFirstResponder(guest);
  }
}

// The view tree owns the stack; banners is a weak reference to it. Call this after install(),
// which adds the guest view and the bar on top of whatever is already there. After adding or
// removing a banner, layoutViews() has to run again.
void GuestContentView::attachBanners(const std::shared_ptr<ui::NSView>& stack) {
  addSubview(stack);
  banners = stack;
  layoutViews();
}

}  // namespace pivla
