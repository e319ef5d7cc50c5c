#pragma once
// A multi-line plain-text view: Return starts a new line instead of sending an action, the text
// scrolls inside the view, and the view may be read-only. Changes made by typing (not by
// setString) are reported through onTextChange.
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Font.h"
#include "platform/ui/View.h"

namespace ui {

class NSTextView : public NSView {
 public:
  static std::shared_ptr<NSTextView> make(CGRect frame = CGRect(0, 0, 240, 80));

  // The whole text; lines are separated by "\n".
  std::string string() const;
  void setString(const std::string& text);
  // The insertion point goes after the last character, nothing selected.
  void moveToEndOfDocument();
  bool isEditable() const { return editable_; }
  void setEditable(bool editable);
  bool acceptsFirstResponder() const override { return editable_; }
  std::function<void(const std::string&)> onTextChange;
  // The font of the whole text (plain text has one); the system font of the standard size
  // until set.
  NSFont font() const { return font_; }
  void setFont(const NSFont& font);
  // The first line starts below the view's frame and the document's margin.
  double firstBaselineOffsetFromTop() const override;

 private:
  NSFont font_ = NSFont::systemFontOfSize(NSFont::systemFontSize());
  NSTextView();
  bool editable_ = true;
  bool settingText_ = false;
};

}  // namespace ui
