#pragma once
// The base of every control: its action and target, enabled state, string value, font and
// control size. Controls send their action (to the target, or along the responder chain when
// there is none) when the user changes them, as the platform's controls do.
//
// Main thread only.
#include <memory>
#include <string>

#include "platform/ui/Font.h"
#include "platform/ui/Menu.h"
#include "platform/ui/View.h"

namespace ui {

class NSControl : public NSView {
 public:
  Selector action;
  std::weak_ptr<NSObject> target;
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  virtual std::string stringValue() const { return stringValue_; }
  virtual void setStringValue(const std::string& value);
  // Sends the action as a user change does; false when nobody performs it.
  bool sendAction();
  int tag = 0;
  // The font the control draws its text in; the system font of the standard size until set.
  NSFont font() const { return font_; }
  virtual void setFont(const NSFont& font);
  // The control size. A control whose font nobody set takes the system font of that size's
  // text; a font set before or after it stays. Regular until set.
  NSControlSize controlSize() const { return controlSize_; }
  void setControlSize(NSControlSize size);
  // The smallest size that shows the control's content whole.
  virtual CGSize fittingSize() const;
  // A control draws its one line of text centred down its height.
  double firstBaselineOffsetFromTop() const override;
  bool mouseDownCanMoveWindow() const override { return false; }
  // Gives the control its fitting size, keeping its origin.
  void sizeToFit() { setFrameSize(fittingSize()); }

 protected:
  using NSView::NSView;
  // Hands the current font to the widget (controls call it once their widget exists).
  void applyFont();
  std::string stringValue_;
  bool enabled_ = true;

 private:
  NSFont font_ = NSFont::systemFontOfSize(NSFont::systemFontSize());
  NSControlSize controlSize_ = NSControlSize::regular;
  bool fontSet_ = false;
};

}  // namespace ui
