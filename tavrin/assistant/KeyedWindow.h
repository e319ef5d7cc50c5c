#pragma once
// Windows and panels whose buttons answer their key equivalents (Return, Escape, ⌘[ ...) before
// the first responder sees the key, as dialog buttons do on the platform. A hidden button lets
// the key pass on; a disabled one takes it with the system beep. An editable text view that
// holds the keys keeps a plain Return for its new line; Command-Return still reaches the table.
//
// Main thread only.
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

namespace tavrin {

struct KeyEquivalent {
  static constexpr const char* returnKey = "\r";
  static constexpr const char* escapeKey = "\x1b";
  std::string key;
  ui::NSEventModifierFlags modifiers = 0;
  std::weak_ptr<ui::NSButton> button;
};

// The table and the lookup shared by both classes.
class KeyEquivalentTable {
 public:
  void add(const std::shared_ptr<ui::NSButton>& button, const std::string& key,
           ui::NSEventModifierFlags modifiers = 0);
  // Presses the button the event names; false when none takes it or when `firstResponder` is an
  // editable text view and the key is a plain Return.
  bool perform(const ui::NSEvent& event, const std::shared_ptr<ui::NSResponder>& firstResponder = nullptr);

 private:
  std::vector<KeyEquivalent> entries_;
};

class KeyedWindow : public ui::NSWindow {
 public:
  static std::shared_ptr<KeyedWindow> make(CGRect contentRect, ui::NSWindowStyleMask style);
  KeyEquivalentTable keys;
  // A window without a cancel button that Escape closes as its close box does (no button took
  // the key first).
  bool closesOnEscape = false;
  void sendEvent(const ui::NSEvent& event) override;

 private:
  using NSWindow::NSWindow;
};

class KeyedPanel : public ui::NSPanel {
 public:
  static std::shared_ptr<KeyedPanel> make(CGRect contentRect, ui::NSWindowStyleMask style);
  KeyEquivalentTable keys;
  void sendEvent(const ui::NSEvent& event) override;
  // Sheets take the keys even though panels otherwise wait until a view needs them.
  bool canBecomeKeyWindow() const override { return true; }

 private:
  using NSPanel::NSPanel;
};

}  // namespace tavrin
