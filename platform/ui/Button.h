#pragma once
// Push buttons, checkboxes and radio buttons.
//
// Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Control.h"

namespace ui {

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

}  // namespace ui
