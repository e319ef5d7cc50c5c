#pragma once
// The one banner widget of every runner notice: a symbol (yellow for a warning, blue otherwise),
// a wrapping text of at most two lines and a row of buttons, over a separator line. The overlay
// coordinator stacks banners above the guest view; clicks on a banner never reach the guest.
//
// Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"
#include "platform/ui/VisualEffectView.h"

namespace pivla {

// The title-bar material within the window, always active.
class VMBannerView : public ui::NSVisualEffectView {
 public:
  enum class ButtonStyle { push, secondary, link, close };
  static constexpr double minimumHeight = 40;

  static std::shared_ptr<VMBannerView> make(const std::string& symbol, const std::string& text, bool warning);

  // Appends a button to the row; callers may adjust the button further.
  std::shared_ptr<ui::NSButton> addButton(const std::string& title, ButtonStyle style, std::function<void()> action);
  // Every button's action: runs the callback stored for `sender`; an unknown sender is ignored.
  void pressed(const ui::NSButton& sender);

  std::shared_ptr<ui::NSImageView> icon;
  std::shared_ptr<ui::NSTextField> label;
  std::shared_ptr<ui::NSStackView> buttons;
  std::shared_ptr<ui::NSView> separator;
  std::vector<std::pair<std::weak_ptr<ui::NSButton>, std::function<void()>>> actions;

  const std::string& symbol() const { return symbol_; }
  bool isWarning() const { return warning_; }
  // The symbol's tint (warning or information); read by tests.
  ui::NSColor iconTint() const;
  const std::string& text() const { return text_; }
  ButtonStyle styleOf(const ui::NSButton& button) const;
  std::string accessibilityLabel() const override { return text_; }

  // Its height is the one its text needs at the frame's width: see heightForWidth.
  void setFrame(CGRect frame) override;
  // At least minimumHeight; more when the text wraps to a second line at this width.
  double heightForWidth(double width) const;
  void mouseDown(const ui::NSEvent&) override {}
  void rightMouseDown(const ui::NSEvent&) override {}
  void resetCursorRects() override;

 protected:
  VMBannerView() = default;

 private:
  void layoutRow();
  double labelWidth(double width) const;
  std::string symbol_, text_;
  bool warning_ = false;
  std::vector<std::pair<std::weak_ptr<ui::NSButton>, ButtonStyle>> styles_;
};

}  // namespace pivla
