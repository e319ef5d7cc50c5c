#pragma once
// Labels and editable text fields.
//
// Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Control.h"
#include "platform/ui/Formatter.h"

namespace ui {

class NSTextField : public NSControl {
 public:
  // An editable field; the action goes out on Return and when editing ends.
  static std::shared_ptr<NSTextField> make(const std::string& value = {});
  // A read-only label.
  static std::shared_ptr<NSTextField> labelWithString(const std::string& text);
  std::string stringValue() const override;
  void setStringValue(const std::string& value) override;
  bool isEditable() const { return editable_; }
  std::string placeholderString;
  bool acceptsFirstResponder() const override { return editable_ && isEnabled(); }
  bool becomeFirstResponder() override;
  // Called on every change while typing.
  std::function<void(const std::string&)> onTextChange;
  // A label whose text breaks into lines at its width (a wrapping label); fields stay one line.
  bool wraps() const { return wraps_; }
  void setWraps(bool wraps);
  // The colour the text is drawn in; the label colour until one is set.
  NSColor textColor() const { return textColor_; }
  void setTextColor(NSColor color);
  // Where the text lies across the field (natural: the start of the line in the text's
  // direction; left and right whatever the direction).
  enum class Alignment { natural, left, center, right };
  Alignment alignment() const { return alignment_; }
  void setAlignment(Alignment alignment);
  // How text that does not fit is broken or shortened (clipped until set). A wrapping mode
  // makes a label wrap; a truncating mode shortens its single line, or, on a wrapping label,
  // the last line it shows.
  NSLineBreakMode lineBreakMode() const { return lineBreakMode_; }
  void setLineBreakMode(NSLineBreakMode mode);
  // At most this many lines are shown (0: as many as fit).
  int maximumNumberOfLines() const { return maximumNumberOfLines_; }
  void setMaximumNumberOfLines(int lines);
  // The width a wrapping label breaks its lines at for its fitting size (0: none, one line).
  double preferredMaxLayoutWidth() const { return preferredMaxLayoutWidth_; }
  void setPreferredMaxLayoutWidth(double width);
  // A label: its text in its font, wrapped at the preferred width and limited in lines, plus
  // the cell's inset; a field: one line of text (or its placeholder) in a bezel.
  CGSize fittingSize() const override;
  // A label centres its lines down its height when they fit, else starts them at its top.
  double firstBaselineOffsetFromTop() const override;
  // The lines a label draws at its current size, after wrapping and truncation (tests and
  // real-display checks read them). A field gives its one line, shortened as its mode says
  // while it is not being edited.
  std::vector<std::string> displayedLines() const;
  // A field's number formatter (Formatter.h): keys that cannot lead to an accepted number are
  // refused, and a text it does not accept when editing ends (Return, or the focus leaving)
  // gives way to the value the field held before, with a beep. Text set by code is not checked.
  std::shared_ptr<NSNumberFormatter> formatter() const { return formatter_; }
  void setFormatter(std::shared_ptr<NSNumberFormatter> formatter);
  // A selectable label: the person selects its text with the mouse, the selection is drawn and
  // can be copied; it stays a label that takes no typing and no first responder. A shortened
  // or wrapped text draws any selection over its whole line.
  bool isSelectable() const { return selectable_; }
  void setSelectable(bool selectable);
  // What is selected in a selectable label now (tests read it).
  std::string selectedText() const;

 private:
  NSTextField(bool editable);
  void applyTextLayout();
  bool editable_;
  bool wraps_ = false;
  NSLineBreakMode lineBreakMode_ = NSLineBreakMode::byClipping;
  int maximumNumberOfLines_ = 0;
  double preferredMaxLayoutWidth_ = 0;
  NSColor textColor_ = NSColor::black();
  Alignment alignment_ = Alignment::natural;
  std::shared_ptr<NSNumberFormatter> formatter_;
  bool selectable_ = false;
};

}  // namespace ui
