/*
 * Builds a banner row and places its pieces by hand, letting the text decide the height. `make`
 * creates the pieces and one shared "pressed:" handler; `addButton` files each button's callback
 * and style under a weak pointer, and `pressed` finds the callback again by the sender's address.
 * `setFrame` takes its height from `heightForWidth` and then has `layoutRow` place everything.
 * Both measure the label through `labelWidth`, so the height and the placing agree on where the
 * text wraps. A button added later narrows the label at once, but the height follows at the next
 * `setFrame`.
 */
#include "pivla/window/VMBannerView.h"

#include <algorithm>
#include <cmath>

#include "pivla/window/WindowColors.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Presentation.h"
#include "platform/ui/Cursor.h"
#include "platform/ui/SymbolImage.h"

namespace pivla {

namespace {

constexpr double kLeadingInset = 14, kTrailingInset = 10, kVerticalInset = 7;
constexpr double kIconSize = 15, kIconGap = 10, kLabelGap = 16, kButtonSpacing = 8;

// Button widths for the row: the label wraps before the buttons shrink.
double buttonWidth(const ui::NSButton& button, VMBannerView::ButtonStyle style) {
  // The close mark has a fixed width. The others get their title's width plus 16, so a title 50
  // wide makes a button of 66; the font must be set before this is called.
  if (style == VMBannerView::ButtonStyle::close) return 18;
  return 16 + button.font().sizeOfString(button.title()).width;
}

}  // namespace

std::shared_ptr<VMBannerView> VMBannerView::make(const std::string& symbol, const std::string& text, bool warning) {
  auto b = std::shared_ptr<VMBannerView>(new VMBannerView());
  b->init(CGRect(0, 0, 600, minimumHeight));
  b->attach();
  b->setMaterial(ui::NSVisualEffectMaterial::titlebar);
  b->setBlendingMode(ui::NSVisualEffectBlendingMode::withinWindow);
  b->setState(ui::NSVisualEffectState::active);
  // The text has to be stored before the accessibility label is applied, since
  // `accessibilityLabel` returns it, and `warning_` before the icon is made, since `iconTint`
  // reads it.
  b->symbol_ = symbol;
  b->text_ = text;
  b->applyAccessibilityLabel();
  b->warning_ = warning;
  b->setWantsLayer(true);
  // An unknown symbol name leaves the icon empty; the text and buttons still show.
  b->icon = ui::NSImageView::make(
      ui::tintedImage(ui::systemSymbolImage(symbol, {}, {kIconSize, ui::NSSymbolWeight::semibold}), b->iconTint()));
  b->label = ui::NSTextField::labelWithString(text);
  b->label->setWraps(true);
  b->label->setFont(ui::NSFont::systemFontOfSize(12.5, ui::NSFontWeight::medium));
  b->label->setMaximumNumberOfLines(2);
  b->label->setTextColor(labelColour(ui::effectiveAppearanceIsDark()));
  b->buttons = ui::NSStackView::make(ui::NSStackView::Orientation::horizontal);
  b->buttons->spacing = kButtonSpacing;
  b->separator = ui::NSView::make(CGRect(0, 0, 600, 1));
  b->separator->setWantsLayer(true);
  b->separator->layer()->backgroundColor = ui::NSColor{0, 0, 0, 0.1};
  for (const auto& v : std::vector<std::shared_ptr<ui::NSView>>{b->icon, b->label, b->buttons, b->separator}) {
    b->addSubview(v);
  }
  // The handler belongs to the banner itself, so it holds the banner weakly; a strong pointer
  // would make a cycle that keeps the banner alive for good.
  b->setActionHandler("pressed:", [weak = std::weak_ptr<VMBannerView>(b)](ui::NSObject* sender) {
    auto self = weak.lock();
    auto* button = dynamic_cast<ui::NSButton*>(sender);
    if (self && button) self->pressed(*button);
  });
  b->layoutRow();
  return b;
}

ui::NSColor VMBannerView::iconTint() const {
  // System yellow for a warning, system blue otherwise.
  return warning_ ? ui::NSColor{1.0, 0.8, 0.0, 1} : ui::NSColor{0.0, 0.48, 1.0, 1};
}

std::shared_ptr<ui::NSButton> VMBannerView::addButton(const std::string& title, ButtonStyle style,
                                                      std::function<void()> action) {
  auto button = ui::NSButton::make(style == ButtonStyle::close ? std::string() : title, "pressed:");
  button->target = shared_from_this();
  if (style == ButtonStyle::push) button->keyEquivalent.clear();  // Return does not press it
  if (style == ButtonStyle::push || style == ButtonStyle::secondary) button->setControlSize(ui::NSControlSize::small);
  // A link and the close mark are bare text and image, without a bezel.
  if (style == ButtonStyle::link || style == ButtonStyle::close) button->setBordered(false);
  if (style == ButtonStyle::close) {
    // The title is not shown: it names the "xmark" for the tool tip and screen readers.
    button->setToolTip(title);
    button->setAccessibilityLabel(title);
    button->setImage(ui::tintedImage(ui::systemSymbolImage("xmark", title, {11, ui::NSSymbolWeight::semibold}),
                                     secondaryLabelColour(ui::effectiveAppearanceIsDark())));
  }
  if (style == ButtonStyle::push) {
    button->setFont(ui::NSFont::systemFontOfSize(12, ui::NSFontWeight::semibold));
    button->setBezelColor(ui::systemColor(graphics::SystemColor::controlAccent));
  }
  if (style == ButtonStyle::link) button->setContentTintColor(ui::systemColor(graphics::SystemColor::systemBlue));
  if (style == ButtonStyle::secondary || style == ButtonStyle::link) button->setFont(ui::NSFont::systemFontOfSize(12));
  // Measured after the fonts above are set, because the width comes from the title in the button's
  // own font.
  button->setFrameSize(CGSize{buttonWidth(*button, style), 22});
  buttons->addArrangedSubview(button);
  // Weak entries: the lists do not keep a button alive, and an expired entry locks to null, which
  // matches no sender.
  actions.emplace_back(button, std::move(action));
  styles_.emplace_back(button, style);
  layoutRow();
  return button;
}

void VMBannerView::pressed(const ui::NSButton& sender) {
  for (auto& [button, action] : actions) {
    if (button.lock().get() != &sender) continue;
    // Copied: the action may remove this banner and its buttons.
    auto run = action;
    // A button made with an empty callback is found but does nothing.
    if (run) run();
    return;
  }
}

VMBannerView::ButtonStyle VMBannerView::styleOf(const ui::NSButton& button) const {
  for (const auto& [b, style] : styles_) {
    if (b.lock().get() == &button) return style;
  }
  // A button that `addButton` did not make counts as a push button.
  return ButtonStyle::push;
}

void VMBannerView::setFrame(CGRect frame) {
  // As tall as its text needs at this width (up to two lines), never below the minimum: a
  // wrapped second line must not be cut off.
  frame.size.height = heightForWidth(frame.width());
  NSVisualEffectView::setFrame(frame);
  layoutRow();
}

// What is left for the text between the icon and the buttons. For a width of 600 with one close
// button of 18, the buttons start at 600 - 10 - 18 = 572 and the label at 14 + 15 + 10 = 39, which
// leaves 572 - 16 - 39 = 517. In a row too narrow for its buttons the result is 0, not negative.
double VMBannerView::labelWidth(double width) const {
  double buttonsWidth = 0;
  for (const auto& b : buttons->arrangedSubviews()) buttonsWidth += b->frame().width();
  if (buttons->arrangedSubviews().size() > 1) {
    buttonsWidth += kButtonSpacing * static_cast<double>(buttons->arrangedSubviews().size() - 1);
  }
  const double buttonsX = std::max(0.0, width - kTrailingInset - buttonsWidth);
  const double labelX = kLeadingInset + kIconSize + kIconGap;
  return std::max(0.0, buttonsX - kLabelGap - labelX);
}

double VMBannerView::heightForWidth(double width) const {
  // A frame can be set before `make` has created the label; the minimum height serves until then.
  if (!label) return minimumHeight;
  label->setPreferredMaxLayoutWidth(std::max(1.0, labelWidth(width)));
  // A text 31.2 high gives 32 + 14 = 46; one 16 high gives 30 and is lifted to the minimum of 40.
  return std::max(minimumHeight, std::ceil(label->fittingSize().height) + 2 * kVerticalInset);
}

void VMBannerView::resetCursorRects() { addCursorRect(bounds(), ui::NSCursor::arrowCursor()); }

void VMBannerView::layoutRow() {
  // The icon is the first piece `make` creates, so without it there is nothing to place.
  if (!icon) return;
  const double w = frame().width(), h = frame().height();
  double buttonsWidth = 0;
  for (const auto& b : buttons->arrangedSubviews()) buttonsWidth += b->frame().width();
  if (buttons->arrangedSubviews().size() > 1) {
    buttonsWidth += kButtonSpacing * static_cast<double>(buttons->arrangedSubviews().size() - 1);
  }
  // The same sum as in `labelWidth`. The two must change together, or the label runs under the
  // buttons.
  const double buttonsX = std::max(0.0, w - kTrailingInset - buttonsWidth);
  icon->setFrame(CGRect(kLeadingInset, (h - kIconSize) / 2, kIconSize, kIconSize));
  const double labelX = kLeadingInset + kIconSize + kIconGap;
  const double labelW = labelWidth(w);
  label->setFrame(CGRect(labelX, kVerticalInset, labelW, std::max(0.0, h - 2 * kVerticalInset)));
  buttons->setFrame(CGRect(buttonsX, (h - 22) / 2, buttonsWidth, 22));
  separator->setFrame(CGRect(0, 0, w, 1));
}

}  // namespace pivla
