/*
 * Actions are looked up by selector in each object's own table, and the responder chain is walked
 * until an object has the wanted one. Events take a similar path: dispatchEvent picks the virtual
 * handler for the event's type, and a handler that is not overridden calls the same one on the
 * next responder. An override therefore ends the event's journey unless it passes it on itself.
 * The links are weak, so a destroyed responder simply ends the chain.
 */
#include "platform/ui/Responder.h"

#include "platform/ui/Menu.h"
#include "platform/ui/Toolbar.h"

namespace ui {

void NSObject::setActionHandler(const Selector& selector, Action action) {
  // An empty function removes the entry, so a selector found in the table has code to run.
  if (action)
    actions_[selector] = std::move(action);
  else
    actions_.erase(selector);
}

bool NSObject::respondsToSelector(const Selector& selector) const {
  return actions_.count(selector) > 0;
}

bool NSObject::perform(const Selector& selector, NSObject* sender) {
  auto it = actions_.find(selector);
  if (it == actions_.end()) return false;
  auto action = it->second;  // the action may replace itself
  action(sender);
  return true;
}

std::optional<bool> NSObject::validateMenuItem(NSMenuItem& item) {
  // No validator gives nullopt, which callers can tell from a validator's own false.
  if (!menuValidator_) return std::nullopt;
  return menuValidator_(item);
}

std::optional<bool> NSObject::validateToolbarItem(NSToolbarItem& item) {
  if (!toolbarValidator_) return std::nullopt;
  return toolbarValidator_(item);
}

// `next` holds the responder alive while its handler runs.
#define KELTO_PASS_ON(name)                              \
  void NSResponder::name(const NSEvent& event) {          \
    if (auto next = nextResponder()) next->name(event);   \
  }
KELTO_PASS_ON(keyDown)
KELTO_PASS_ON(keyUp)
KELTO_PASS_ON(flagsChanged)
KELTO_PASS_ON(mouseDown)
KELTO_PASS_ON(mouseUp)
KELTO_PASS_ON(mouseDragged)
KELTO_PASS_ON(rightMouseDown)
KELTO_PASS_ON(rightMouseUp)
KELTO_PASS_ON(rightMouseDragged)
KELTO_PASS_ON(otherMouseDragged)
KELTO_PASS_ON(otherMouseDown)
KELTO_PASS_ON(otherMouseUp)
KELTO_PASS_ON(mouseMoved)
KELTO_PASS_ON(mouseEntered)
KELTO_PASS_ON(mouseExited)
KELTO_PASS_ON(scrollWheel)
#undef KELTO_PASS_ON

bool NSResponder::tryToPerform(const Selector& selector, NSObject* sender) {
  // The responder must already be owned by a shared_ptr, or shared_from_this throws, so this
  // cannot be called from a constructor. The chain must not loop, since the walk ends only at a
  // missing link or a responder that performs the action.
  for (auto r = std::static_pointer_cast<NSResponder>(shared_from_this()); r;
       r = r->nextResponder())
    if (r->perform(selector, sender)) return true;
  return false;
}

void NSResponder::dispatchEvent(const NSEvent& event) {
  switch (event.type) {
    case NSEventType::keyDown: keyDown(event); break;
    case NSEventType::keyUp: keyUp(event); break;
    case NSEventType::flagsChanged: flagsChanged(event); break;
    case NSEventType::leftMouseDown: mouseDown(event); break;
    case NSEventType::leftMouseUp: mouseUp(event); break;
    case NSEventType::leftMouseDragged: mouseDragged(event); break;
    case NSEventType::rightMouseDown: rightMouseDown(event); break;
    case NSEventType::rightMouseUp: rightMouseUp(event); break;
    case NSEventType::rightMouseDragged: rightMouseDragged(event); break;
    case NSEventType::otherMouseDragged: otherMouseDragged(event); break;
    case NSEventType::otherMouseDown: otherMouseDown(event); break;
    case NSEventType::otherMouseUp: otherMouseUp(event); break;
    case NSEventType::mouseMoved: mouseMoved(event); break;
    case NSEventType::mouseEntered: mouseEntered(event); break;
    case NSEventType::mouseExited: mouseExited(event); break;
    case NSEventType::scrollWheel: scrollWheel(event); break;
    // Other event types are dropped here without reaching a handler.
    default: break;
  }
}

}  // namespace ui
