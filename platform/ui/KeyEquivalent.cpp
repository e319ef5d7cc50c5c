/*
 * Swaps the control and command modifiers when Ctrl acts as the command key, and writes shortcuts
 * as text. keyEquivalentText finds the toolkit's key, maps the mask back to host keys and lets
 * QKeySequence word it; a key the toolkit lacks is written with symbols instead. shortcutText does
 * the same with the application's current setting.
 */
#include "platform/ui/KeyEquivalent.h"

#include <QKeySequence>
#include <QString>

#include "platform/ui/Application.h"

namespace ui {

NSEventModifierFlags commandKeyFlags(NSEventModifierFlags keys, CommandKey commandKey) {
  if (commandKey == CommandKey::super) return keys;
  constexpr NSEventModifierFlags both = NSEventModifierFlag::control | NSEventModifierFlag::command;
  // Both bits are cleared first and then each is set from the other in the untouched input, so
  // control with shift becomes command with shift.
  NSEventModifierFlags out = keys & ~both;
  if (keys & NSEventModifierFlag::control) out |= NSEventModifierFlag::command;
  if (keys & NSEventModifierFlag::command) out |= NSEventModifierFlag::control;
  return out;
}

namespace {

// The toolkit's key for an equivalent; none for one it has no key for.
int qtKeyForEquivalent(const std::string& key) {
  if (key == "\x08") return Qt::Key_Backspace;
  if (key == "\x7f") return Qt::Key_Delete;
  if (key == "\r") return Qt::Key_Return;
  if (key == "\x1b") return Qt::Key_Escape;
  if (key == "\t") return Qt::Key_Tab;
  if (key == " ") return Qt::Key_Space;
  const QString text = QString::fromUtf8(key.data(), qsizetype(key.size()));
  // Zero is returned for an empty key, for several characters, and for one character that takes
  // two UTF-16 units.
  if (text.size() != 1) return 0;
  // Printable keys are their upper-case character's code.
  return int(text.at(0).toUpper().unicode());
}

// The platform's own signs: control, option, shift, command, then the key.
std::string equivalentSymbolText(const std::string& key, NSEventModifierFlags mask) {
  std::string out;
  if (mask & NSEventModifierFlag::control) out += "\u2303";
  if (mask & NSEventModifierFlag::option) out += "\u2325";
  if (mask & NSEventModifierFlag::shift) out += "\u21E7";
  if (mask & NSEventModifierFlag::command) out += "\u2318";
  if (key == "\x08" || key == "\x7f") out += "\u232B";
  else if (key == "\r") out += "\u21A9";
  else if (key == "\x1b") out += "\u238B";
  else if (key == "\t") out += "\u21E5";
  else if (key == " ") out += "Space";
  else out += QString::fromUtf8(key.data(), qsizetype(key.size())).toUpper().toStdString();
  return out;
}

}  // namespace

std::string keyEquivalentText(const std::string& key, NSEventModifierFlags mask, CommandKey commandKey) {
  std::string k = key;
  // "N" therefore reads as Shift with N. Only A to Z count; other upper-case letters add no Shift.
  if (k.size() == 1 && k[0] >= 'A' && k[0] <= 'Z') mask |= NSEventModifierFlag::shift;
  const int qtKey = qtKeyForEquivalent(k);
  // The symbols name the modifiers of the mask itself, so the mask is passed on before the command
  // key's role is applied.
  if (!qtKey) return equivalentSymbolText(key, mask);
  // For "n" with command, Ctrl as the command key gives control and so "Ctrl+N"; Super keeps
  // command, which Qt words as "Meta+N".
  const NSEventModifierFlags keys = commandKeyFlags(mask, commandKey);
  int modifiers = 0;
  if (keys & NSEventModifierFlag::control) modifiers |= Qt::ControlModifier;
  if (keys & NSEventModifierFlag::option) modifiers |= Qt::AltModifier;
  if (keys & NSEventModifierFlag::shift) modifiers |= Qt::ShiftModifier;
  if (keys & NSEventModifierFlag::command) modifiers |= Qt::MetaModifier;
  // Qt writes Meta ahead of the other modifiers, so testing the start of the text is enough. The
  // replacement below covers the four letters and leaves the plus sign.
  std::string text =
      QKeySequence(QKeyCombination::fromCombined(modifiers | qtKey)).toString(QKeySequence::NativeText).toStdString();
  // With Super as the command key the menus name it as the desktop does; Qt calls it Meta.
  if (commandKey == CommandKey::super && text.rfind("Meta+", 0) == 0) text.replace(0, 4, "Super");
  return text;
}

std::string shortcutText(const std::string& key, NSEventModifierFlags mask) {
  return keyEquivalentText(key, mask, NSApplication::shared().commandKey);
}

}  // namespace ui
