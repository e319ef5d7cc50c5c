#pragma once
// Controls over Qt widgets: each sends its action (to its target, or along the responder chain
// when it has none) when the user changes it, as the platform's controls do.
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Font.h"
#include "platform/ui/Formatter.h"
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

enum class NSButtonType { momentaryPushIn, toggle, switchButton, radio };

class NSButton : public NSControl {
 public:
  static std::shared_ptr<NSButton> make(const std::string& title, const Selector& action = {});
  static std::shared_ptr<NSButton> checkbox(const std::string& title, const Selector& action = {});
  static std::shared_ptr<NSButton> radio(const std::string& title, const Selector& action = {});
  std::string title() const { return stringValue(); }
  void setTitle(const std::string& title) { setStringValue(title); }
  void setStringValue(const std::string& value) override;
  NSControlStateValue state() const { return state_; }
  void setState(NSControlStateValue state);
  NSButtonType buttonType() const { return type_; }
  std::string keyEquivalent;
  std::shared_ptr<NSImage> image;
  // Sets `image` and shows it beside the title (alone when the title is empty).
  void setImage(std::shared_ptr<NSImage> image);
  // The label given to the button, else its title, else (an image-only button) its image's
  // accessibility description.
  std::string accessibilityLabel() const override;
  // A user click: toggles a check box, then sends the action.
  void performClick();
  // A borderless button draws no bezel or background of its own, only what it holds.
  bool isBordered() const { return bordered_; }
  void setBordered(bool bordered);
  // A button that destroys something draws its title in the system red.
  bool hasDestructiveAction() const { return destructive_; }
  void setHasDestructiveAction(bool destructive);
  // The fill of a bordered button's bezel (an accent-coloured default button); none: the
  // platform's own.
  std::optional<NSColor> bezelColor() const { return bezelColor_; }
  void setBezelColor(std::optional<NSColor> color);
  // The colour of the title and of a template image (a link's text); none: the platform's own.
  std::optional<NSColor> contentTintColor() const { return contentTint_; }
  void setContentTintColor(std::optional<NSColor> color);

 protected:
  // Subclasses: construct, hold in a shared pointer, then wire.
  explicit NSButton(NSButtonType type);
  static std::shared_ptr<NSButton> wire(std::shared_ptr<NSButton> button, const std::string& title,
                                        const Selector& action);

 private:
  NSButtonType type_;
  // The style sheet of the border and the bezel colour together.
  void applyLook();
  // The title colour of the destructive flag and the tint together.
  void applyTitleColour();
  bool bordered_ = true;
  bool destructive_ = false;
  std::optional<NSColor> bezelColor_;
  std::optional<NSColor> contentTint_;
  NSControlStateValue state_ = NSControlStateValue::off;
};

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

class NSPopUpButton : public NSControl {
 public:
  static std::shared_ptr<NSPopUpButton> make(const std::vector<std::string>& titles = {});
  void addItemWithTitle(const std::string& title);
  void addItemsWithTitles(const std::vector<std::string>& titles);
  void removeAllItems();
  int numberOfItems() const;
  int indexOfSelectedItem() const { return selected_; }
  std::string titleOfSelectedItem() const;
  void selectItemAtIndex(int index);
  void selectItemWithTitle(const std::string& title);
  // Separators are listed with an empty title (tests read the list back).
  std::vector<std::string> itemTitles() const;
  std::string stringValue() const override { return titleOfSelectedItem(); }
  // A user choice: selects and sends the action; a separator cannot be chosen.
  void chooseItemAtIndex(int index);
  // A line between groups of items: it takes an index like an item but is never selected.
  void addSeparatorItem();
  // Whether an index holds a separator (tests read it back).
  bool isSeparatorItemAtIndex(int index) const;
  // The picture drawn before an item's title (none by default); an index past the items or on
  // a separator does nothing. Templates are painted in the list's text colour. Tests read the
  // picture back.
  void setImageOfItemAtIndex(int index, std::shared_ptr<NSImage> image);
  std::shared_ptr<NSImage> imageOfItemAtIndex(int index) const;
  // Tab reaches an enabled list as it reaches every control of a dialog on this desktop, so a
  // form's fields follow each other in the key view loop.
  bool acceptsFirstResponder() const override { return isEnabled(); }

 private:
  struct Item {
    std::string title;
    std::shared_ptr<NSImage> image;
    bool separator = false;
  };
  NSPopUpButton();
  void sync();
  bool selectable(int index) const;
  std::vector<Item> items_;
  int selected_ = -1;
};

class NSStepper : public NSControl {
 public:
  static std::shared_ptr<NSStepper> make(double minValue, double maxValue, double increment);
  double doubleValue() const { return value_; }
  void setDoubleValue(double value);
  bool valueWraps = false;
  // A user click on the up or down arrow.
  void step(bool up);

 private:
  NSStepper(double minValue, double maxValue, double increment);
  double min_, max_, increment_, value_;
};

class NSSegmentedControl : public NSControl {
 public:
  enum class Tracking { selectOne, selectAny, momentary };
  static std::shared_ptr<NSSegmentedControl> make(const std::vector<std::string>& labels,
                                                  Tracking tracking = Tracking::selectOne);
  int segmentCount() const { return int(labels_.size()); }
  std::string labelForSegment(int segment) const;
  // Each segment's own tool tip (a segment outside the control takes none); tests read it back.
  void setToolTipForSegment(const std::string& toolTip, int segment);
  std::string toolTipForSegment(int segment) const;
  // A segment's picture, shown instead of its label; the image's accessibility description is
  // what a screen reader reads for the segment. Tests read the picture back.
  void setImageForSegment(std::shared_ptr<NSImage> image, int segment);
  std::shared_ptr<NSImage> imageForSegment(int segment) const;
  // A segment of its own switched off: drawn disabled and deaf to clicks while the rest of the
  // control works. A segment outside the control is never enabled.
  void setEnabledForSegment(bool enabled, int segment);
  bool isEnabledForSegment(int segment) const;
  int selectedSegment() const { return selected_; }
  void setSelectedSegment(int segment);
  // A user click on a segment.
  void clickSegment(int segment);

 private:
  NSSegmentedControl(std::vector<std::string> labels, Tracking tracking);
  std::vector<std::string> labels_;
  std::vector<std::string> toolTips_;
  std::vector<std::shared_ptr<NSImage>> images_;
  std::vector<bool> segmentEnabled_;
  Tracking tracking_;
  int selected_ = -1;
};

class NSProgressIndicator : public NSView {
 public:
  static std::shared_ptr<NSProgressIndicator> make();
  double minValue = 0, maxValue = 100;
  double doubleValue() const { return value_; }
  void setDoubleValue(double value);
  // Whether it shows no amount and whether it turns now: read back by tests.
  bool isIndeterminate() const { return indeterminate_; }
  void setIndeterminate(bool indeterminate);
  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return animating_; }
  // A bar, or the small round spinner of twelve fading spokes that turns while animating.
  enum class Style { bar, spinning };
  Style style() const { return style_; }
  void setStyle(Style style);
  // A spinner draws at its size's diameter (32, 16 or 10 points) centred in a larger frame;
  // sizeToFit gives a spinner that square and a bar its size's thickness, keeping its width.
  NSControlSize controlSize() const { return controlSize_; }
  void setControlSize(NSControlSize size);
  void sizeToFit();

 private:
  NSProgressIndicator();
  void sync();
  NSControlSize controlSize_ = NSControlSize::regular;
  double value_ = 0;
  bool indeterminate_ = true;
  bool animating_ = false;
  Style style_ = Style::bar;
};

// How an image view fits its image into its bounds: shrunk in its proportions when larger (the
// default), stretched to the bounds, at its own size, or grown or shrunk in its proportions.
// Centred whenever it does not fill the bounds.
enum class NSImageScaling { scaleProportionallyDown = 0, scaleAxesIndependently = 1, scaleNone = 2, scaleProportionallyUpOrDown = 3 };

class NSImageView : public NSView {
 public:
  static std::shared_ptr<NSImageView> make(std::shared_ptr<NSImage> image = nullptr);
  std::shared_ptr<NSImage> image() const { return image_; }
  void setImage(std::shared_ptr<NSImage> image);
  NSImageScaling imageScaling() const { return scaling_; }
  void setImageScaling(NSImageScaling scaling);
  // Where the image is drawn in the view's bounds (tests read it).
  CGRect imageRect() const;
  void setFrame(CGRect frame) override;
  // The label given to the view, else its image's accessibility description.
  std::string accessibilityLabel() const override;

 private:
  NSImageView();
  void applyImage();
  std::shared_ptr<NSImage> image_;
  NSImageScaling scaling_ = NSImageScaling::scaleProportionallyDown;
};

// Arranges its views in a row or a column with spacing and edge insets, in order.
class NSStackView : public NSView {
 public:
  enum class Orientation { horizontal, vertical };
  static std::shared_ptr<NSStackView> make(Orientation orientation = Orientation::horizontal);
  Orientation orientation;
  double spacing = 8;
  struct Insets {
    double top = 0, left = 0, bottom = 0, right = 0;
  } edgeInsets;
  // Where the arranged views lie across the stack: centred (the default), or at its leading
  // (left, top) or trailing edge.
  enum class Alignment { center, leading, trailing };
  Alignment alignment = Alignment::center;
  // gravityAreas: every view keeps its length; fill: the views with the lowest hugging priority
  // (when not all hug alike) take the length the stack has beyond the others, shared equally,
  // and give it back when the stack shrinks, down to the length they had when they were arranged.
  enum class Distribution { gravityAreas, fill };
  Distribution distribution = Distribution::gravityAreas;
  void addArrangedSubview(const std::shared_ptr<NSView>& view);
  const std::vector<std::shared_ptr<NSView>>& arrangedSubviews() const { return arranged_; }
  // The space after one arranged view instead of `spacing`.
  void setCustomSpacing(double spacing, const NSView& afterView);
  double customSpacingAfterView(const NSView& view) const;
  // How strongly an arranged view keeps its length along the stack (750 until set; 250 is low);
  // read by the fill distribution. It stands in for the view's own content-hugging priority.
  void setHuggingPriority(float priority, const NSView& view);
  float huggingPriority(const NSView& view) const;
  // An arranged view as wide (vertical stack) or as high (horizontal) as the stack within its
  // edge insets, following the stack when it resizes; it stands in for that constraint.
  void setFillsAcross(bool fills, const NSView& view);
  // Places the arranged views from the top (vertical) or the left (horizontal), across the
  // stack as `alignment` says.
  void layout();
  void setFrame(CGRect frame) override;

 private:
  NSStackView(Orientation orientation);
  struct Arranged {
    const NSView* view;
    std::optional<double> spacingAfter;
    float hugging = 750;
    bool fillsAcross = false;
    double minimumLength = 0;  // along the stack, when it was arranged
  };
  Arranged* arrangedEntry(const NSView& view);
  const Arranged* arrangedEntry(const NSView& view) const;
  std::vector<std::shared_ptr<NSView>> arranged_;
  std::vector<Arranged> entries_;
};

// Shows part of a larger document view, with scroll bars. The document's top edge starts at the
// top of the visible area; the wheel (reaching the scroll view through the responder chain) and
// the scroll bars move it, and its frame follows, so hit testing and point conversion see what
// the screen shows.
class NSScrollView : public NSView {
 public:
  static std::shared_ptr<NSScrollView> make(CGRect frame = {});
  std::shared_ptr<NSView> documentView() const { return document_; }
  // The document (again the same one too) shows from its top.
  void setDocumentView(const std::shared_ptr<NSView>& view);
  bool hasVerticalScroller = true;
  bool hasHorizontalScroller = false;
  void scrollWheel(const NSEvent& event) override;
  // Where a document of that size lies at the current scroll position, in this view's
  // coordinates.
  CGPoint documentOrigin(CGSize documentSize) const;
  // Scrolls as little as needed for a rectangle of the document view (in its coordinates) to
  // show, as far as the document reaches.
  bool scrollDocumentRectToVisible(CGRect rect);

 private:
  NSScrollView();
  std::shared_ptr<NSView> document_;
};

}  // namespace ui
