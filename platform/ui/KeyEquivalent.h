#pragma once
// Which key of the host's keyboard is the command key, and how a shortcut is shown. Events and
// menus speak of the command modifier; the application says which key gives it. The Super key
// (the default) leaves Ctrl to a guest that needs it; with Ctrl, as in every Qt program, the
// Super key takes the control modifier's place. Menus show the shortcut in the toolkit's own
// words, naming the keys really pressed ("Ctrl+N"; "Super+N" with the Super key).
#include <string>

#include "platform/ui/Event.h"

namespace ui {

enum class CommandKey { super, control };

// The modifiers an event carries for the host keys held (shift, Ctrl as control, Alt as option,
// Super as command), with the command key's role applied; applied twice it gives the keys back.
NSEventModifierFlags commandKeyFlags(NSEventModifierFlags keys, CommandKey commandKey);
// The text a menu shows after an item's title for its key equivalent and modifier mask (an
// upper-case letter means Shift with it).
std::string keyEquivalentText(const std::string& key, NSEventModifierFlags mask, CommandKey commandKey);
// The same for the application's own command key, for texts that name a shortcut ("⌘N" or
// "Ctrl+N"); the mask is the command modifier unless given.
std::string shortcutText(const std::string& key, NSEventModifierFlags mask = NSEventModifierFlag::command);

}  // namespace ui
