/*
 * Shows a short message as a capsule near the top of its container: an icon, a text and a row of
 * key caps. After make and install, show swaps in the new content, lays it out through place and
 * makes the toast visible; hide makes it transparent but leaves it in the container. A generation
 * counter shared by show and hide decides whether a delayed hide still applies. Colours are
 * resolved for the current appearance, so an observer renews them when it changes.
 */
#include "pivla/window/CaptureToast.h"

#include <algorithm>

#include "pivla/window/WindowColors.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Presentation.h"
#include "platform/ui/SymbolImage.h"

namespace pivla {

namespace {

constexpr double kHeight = 30;
constexpr double kCapHeight = 20, kCapMinWidth = 22, kCapSpacing = 3;
constexpr double kLeading = 12, kTrailing = 6, kItemSpacing = 7, kAfterLabel = 8;
const ui::NSImageSymbolConfiguration kSymbol{12, ui::NSSymbolWeight::semibold};

// The tint is fixed when the image is made, so callers ask for a new image after an appearance
// change.
std::shared_ptr<ui::NSImage> symbolImage(const std::string& name) {
  return ui::tintedImage(ui::systemSymbolImage(name, {}, kSymbol), secondaryLabelColour(ui::effectiveAppearanceIsDark()));
}

}  // namespace

std::shared_ptr<KeycapView> KeycapView::make(const std::string& text) {
  auto cap = std::shared_ptr<KeycapView>(new KeycapView());
  cap->text_ = text;
  cap->label_ = ui::NSTextField::labelWithString(text);
  cap->label_->setFont(ui::NSFont::systemFontOfSize(11.5, ui::NSFontWeight::semibold));
  cap->label_->setAlignment(ui::NSTextField::Alignment::center);
  // Five points of padding on each side, but never narrower than the minimum: text 9 wide would
  // need 19 and gets 22, text 30 wide gets 40.
  const double width = std::max(kCapMinWidth, cap->label_->fittingSize().width + 2 * 5);
  cap->init(CGRect(0, 0, width, kCapHeight));
  cap->setWantsLayer(true);
  cap->layer()->cornerRadius = 5;
  cap->layer()->borderWidth = 0.5;
  cap->label_->setTextColor(labelColour(ui::effectiveAppearanceIsDark()));
  cap->label_->setFrame(CGRect(5, 2, width - 10, kCapHeight - 4));
  cap->addSubview(cap->label_);
  cap->refreshColours();
  return cap;
}

// The layer holds colours already resolved for one appearance, so they have to be set again when
// it changes.
void KeycapView::refreshColours() {
  const bool dark = ui::effectiveAppearanceIsDark();
  const auto appearance = dark ? ui::NSAppearanceName::darkAqua : ui::NSAppearanceName::aqua;
  layer()->backgroundColor = ui::systemColor(graphics::SystemColor::quaternaryLabel, appearance);
  layer()->borderColor = ui::systemColor(graphics::SystemColor::separator, appearance);
  label_->setTextColor(labelColour(dark));
}

std::shared_ptr<CaptureToast> CaptureToast::make() {
  auto t = std::shared_ptr<CaptureToast>(new CaptureToast());
  t->init(CGRect(0, 0, 200, kHeight));
  t->attach();
  t->setMaterial(ui::NSVisualEffectMaterial::hudWindow);
  t->setBlendingMode(ui::NSVisualEffectBlendingMode::withinWindow);
  t->setState(ui::NSVisualEffectState::active);
  t->layer()->masksToBounds = true;
  t->layer()->borderWidth = 0.5;
  t->icon = ui::NSImageView::make(symbolImage("cursorarrow.rays"));
  t->label = ui::NSTextField::labelWithString("");
  t->label->setFont(ui::NSFont::systemFontOfSize(12, ui::NSFontWeight::medium));
  t->keyRow = ui::NSStackView::make(ui::NSStackView::Orientation::horizontal);
  t->keyRow->spacing = kCapSpacing;
  for (const auto& v : std::initializer_list<std::shared_ptr<ui::NSView>>{t->icon, t->label, t->keyRow}) {
    t->addSubview(v);
  }
  // Starts invisible, so an installed toast shows nothing until the first show.
  t->setAlphaValue(0);
  t->setAccessibilityRole(ui::NSAccessibilityRole::staticText);
  t->refreshBorder();
  std::weak_ptr<CaptureToast> weak = t;
  t->appearanceObserver_ = notify::NotificationCenter::defaultCenter().addObserver(
      ui::NSApplicationDidChangeEffectiveAppearanceNotification, nullptr, runloop::DispatchQueue::main(),
      [weak](const notify::Notification&) {
        auto toast = weak.lock();
        if (!toast) return;
        toast->refreshBorder();
        // symbol_ stays empty until the first show, and until then the icon set by make is kept.
        toast->icon->setImage(symbolImage(toast->symbol_.empty() ? "cursorarrow.rays" : toast->symbol_));
        // The row is read through the toast at this moment because show replaces it; a row
        // captured earlier could be one no longer displayed.
        for (auto& cap : toast->keyRow->arrangedSubviews()) {
          if (auto k = std::dynamic_pointer_cast<KeycapView>(cap)) k->refreshColours();
        }
      });
  return t;
}

CaptureToast::~CaptureToast() {
  if (appearanceObserver_) notify::NotificationCenter::defaultCenter().removeObserver(appearanceObserver_);
}

void CaptureToast::refreshBorder() {
  const bool dark = ui::effectiveAppearanceIsDark();
  layer()->borderColor = dark ? ui::NSColor{1, 1, 1, 0.14} : ui::NSColor{0, 0, 0, 0.10};
  // The text follows the appearance with the border.
  if (label) label->setTextColor(labelColour(dark));
}

// Added first and placed second: place needs the superview to centre the toast.
void CaptureToast::install(const std::shared_ptr<ui::NSView>& container) {
  container->addSubview(std::static_pointer_cast<ui::NSView>(shared_from_this()));
  place();
}

// Worked example: an icon 14 wide, a label 100 wide and two caps of 22 give 12 + 14 + 7 + 100 + 8
// + 47 + 6 = 194. Without caps the 8 and the 47 drop out, leaving 139.
void CaptureToast::place() {
  // icon, 7, label, 8, key caps; 12 before and 6 after; the width follows the row.
  const double iconSide = icon->image() ? icon->image()->size().width : 0;
  const double labelWidth = label->fittingSize().width;
  double keysWidth = 0;
  for (auto& cap : keyRow->arrangedSubviews()) keysWidth += cap->frame().width();
  // There is one gap fewer than caps, so two caps of 22 take 47. The empty check matters because
  // size() is unsigned and 0 - 1 would wrap to a huge number.
  if (!keyRow->arrangedSubviews().empty()) keysWidth += kCapSpacing * double(keyRow->arrangedSubviews().size() - 1);
  double x = kLeading;
  icon->setFrame(CGRect(x, (kHeight - iconSide) / 2, iconSide, iconSide));
  x += iconSide + kItemSpacing;
  const double labelHeight = label->fittingSize().height;
  label->setFrame(CGRect(x, (kHeight - labelHeight) / 2, labelWidth, labelHeight));
  x += labelWidth;
  if (!keyRow->isHidden()) {
    x += kAfterLabel;
    keyRow->setFrame(CGRect(x, (kHeight - kCapHeight) / 2, keysWidth, kCapHeight));
    x += keysWidth;
  }
  const double width = x + kTrailing;
  if (auto container = superview()) {
    // Keeps 14 points from the top in either coordinate system: in an unflipped container 600
    // high, y is 600 - 14 - 30 = 556.
    const double y = container->isFlipped() ? 14 : container->frame().height() - 14 - kHeight;
    setFrame(CGRect((container->frame().width() - width) / 2, y, width, kHeight));
  } else {
    setFrame(CGRect(frame().minX(), frame().minY(), width, kHeight));
  }
  // A capsule at whatever height it has.
  layer()->cornerRadius = frame().height() / 2;
  refreshBorder();
}

// Joins the text and the keys with spaces, so the keys are part of the spoken label and the
// tooltip.
std::string CaptureToast::accessibilityLabel() const {
  std::string out = text_;
  for (auto& k : keys_) out += " " + k;
  return out;
}

void CaptureToast::fade(double alpha, double duration, ui::CAMediaTimingFunction::Name timing) {
  ui::NSAnimationContext::runAnimationGroup([&](ui::NSAnimationContext& context) {
    context.duration = duration;
    context.timingFunction = ui::CAMediaTimingFunction::named(timing);
    setAlphaValue(alpha);
  });
}

void CaptureToast::show(const std::string& text, const std::string& symbol, const std::vector<std::string>& keys,
                        double duration, bool persistent) {
  // Stored before anything else because accessibilityLabel, used for the tooltip below, reads
  // text_ and keys_.
  text_ = text;
  symbol_ = symbol;
  keys_ = keys;
  icon->setImage(symbolImage(symbol));  // an unknown name leaves it empty
  label->setStringValue(text);
  // A fresh row of caps in place of the last one.
  keyRow->removeFromSuperview();
  keyRow = ui::NSStackView::make(ui::NSStackView::Orientation::horizontal);
  keyRow->spacing = kCapSpacing;
  for (const auto& k : keys) keyRow->addArrangedSubview(KeycapView::make(k));
  // A hidden row makes place leave out the gap after the label too.
  keyRow->setHidden(keys.empty());
  addSubview(keyRow);
  setToolTip(accessibilityLabel());
  applyAccessibilityLabel();
  if (auto container = superview()) {
    // Above every sibling that came later.
    container->addSubview(std::static_pointer_cast<ui::NSView>(shared_from_this()));
  }
  // Runs after the icon, text and caps are in, since it measures them to find the width.
  place();
  // Each show takes a new number. If a second show comes 2 s into a 3 s toast, the first timer
  // finds the number changed and leaves the second message up for its own full time.
  const uint64_t g = ++generation_;
  fade(1, 0.2, ui::CAMediaTimingFunction::Name::easeOut);
  // The number has already moved on, so a timer left from an earlier show cannot hide a persistent
  // toast.
  if (persistent) return;
  std::weak_ptr<CaptureToast> weak = std::static_pointer_cast<CaptureToast>(shared_from_this());
  // The duration counts from this call, so it includes the 0.2 s taken to appear.
  runloop::DispatchQueue::main()->asyncAfter(duration, [weak, g] {
    auto toast = weak.lock();
    if (toast && toast->generation_ == g) toast->hide();
  });
}

void CaptureToast::hide() {
  // Cancels the timer of the last show, which would otherwise call hide a second time.
  ++generation_;
  fade(0, 0.35, ui::CAMediaTimingFunction::Name::easeInEaseOut);
}

}  // namespace pivla
