/*
 * Gives windows and panels keyboard shortcuts for their buttons by looking at events before the
 * normal dispatch. sendEvent passes the event to the KeyEquivalentTable, which goes through its
 * entries in the order of add and acts on the first that fits; what it does not take goes on to
 * the base class. A KeyedWindow may also close on Escape in between.
 */
#include "tavrin/assistant/KeyedWindow.h"

#include "platform/ui/TextView.h"
#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

namespace {
// The key as the event carries it: Return and keypad Enter are "\r", Escape "\x1b", letters and
// signs by their unmodified character.
std::string keyOf(const ui::NSEvent& event) {
  switch (event.keyCode) {
    case 36:
    case 76:
      return "\r";
    case 53:
      return "\x1b";
    // Key 33 counts as "[" whatever character the keyboard layout puts on it.
    case 33:
      return "[";
    default:
      break;
  }
  if (!event.charactersIgnoringModifiers.empty()) return event.charactersIgnoringModifiers;
  // Synthetic events may carry no characters: the letter keys by their position (ANSI).
  static const uint16_t letters[26] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                       45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
  for (int i = 0; i < 26; ++i)
    if (letters[i] == event.keyCode) return std::string(1, char('a' + i));
  return {};
}

// Shift and Caps Lock are left out, so Shift+Return still matches an entry for plain Return.
constexpr ui::NSEventModifierFlags kRelevant =
    ui::NSEventModifierFlag::command | ui::NSEventModifierFlag::option | ui::NSEventModifierFlag::control;
}  // namespace

void KeyEquivalentTable::add(const std::shared_ptr<ui::NSButton>& button, const std::string& key,
                             ui::NSEventModifierFlags modifiers) {
  button->keyEquivalent = key;
  entries_.push_back({key, modifiers, button});
}

bool KeyEquivalentTable::perform(const ui::NSEvent& event, const std::shared_ptr<ui::NSResponder>& firstResponder) {
  if (event.type != ui::NSEventType::keyDown) return false;
  std::string key = keyOf(event);
  auto mods = event.modifierFlags & kRelevant;
  // Plain Return in an editable text view is left to the text; with Command held it can still
  // press a button.
  if (key == KeyEquivalent::returnKey && mods == 0)
    if (auto text = std::dynamic_pointer_cast<ui::NSTextView>(firstResponder); text && text->isEditable()) return false;
  for (auto& e : entries_) {
    auto b = e.button.lock();
    if (!b || e.key != key || e.modifiers != mods) continue;
    // A button that is hidden or in no window is passed over, so another entry with the same key
    // gets its turn.
    if (!b->window() || b->isHiddenOrHasHiddenAncestor()) continue;
    // A confirming key while the button is disabled is refused audibly, not passed on.
    if (!b->isEnabled()) {
      beep();
      return true;
    }
    b->performClick();
    return true;
  }
  return false;
}

std::shared_ptr<KeyedWindow> KeyedWindow::make(CGRect contentRect, ui::NSWindowStyleMask style) {
  auto w = std::shared_ptr<KeyedWindow>(new KeyedWindow(contentRect, style, false));
  w->init();
  return w;
}

void KeyedWindow::sendEvent(const ui::NSEvent& event) {
  if (keys.perform(event, firstResponder())) return;
  // Comes after the table, so a button registered for Escape wins over closing.
  if (closesOnEscape && event.type == ui::NSEventType::keyDown && keyOf(event) == KeyEquivalent::escapeKey &&
      !(event.modifierFlags & kRelevant)) {
    performClose();
    return;
  }
  NSWindow::sendEvent(event);
}

std::shared_ptr<KeyedPanel> KeyedPanel::make(CGRect contentRect, ui::NSWindowStyleMask style) {
  auto w = std::shared_ptr<KeyedPanel>(new KeyedPanel(contentRect, style));
  w->init();
  return w;
}

void KeyedPanel::sendEvent(const ui::NSEvent& event) {
  if (keys.perform(event, firstResponder())) return;
  NSPanel::sendEvent(event);
}

}  // namespace tavrin
