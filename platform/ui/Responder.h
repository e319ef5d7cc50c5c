#pragma once
// The root object and the responder: every window, view, menu item and application object is an
// NSObject held by shared_ptr; responders form the chain that events and actions travel along.
// Actions are named by selector strings ("copy:", "toggleFullScreen:") and registered per
// object with the code that performs them.
//
// Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Event.h"

namespace ui {

using Selector = std::string;

class NSMenuItem;
class NSToolbarItem;

class NSObject : public std::enable_shared_from_this<NSObject> {
 public:
  virtual ~NSObject() = default;
  // The actions this object performs: `sender` is the control, menu item or toolbar item that
  // sent it (valid during the call).
  using Action = std::function<void(NSObject* sender)>;
  void setActionHandler(const Selector& selector, Action action);
  bool respondsToSelector(const Selector& selector) const;
  // Runs the action; false when the object does not respond to it.
  bool perform(const Selector& selector, NSObject* sender);

  // Menu and toolbar item validation: none means the object does not validate, so every item
  // it responds to is enabled.
  using ItemValidator = std::function<bool(NSMenuItem&)>;
  using ToolbarValidator = std::function<bool(NSToolbarItem&)>;
  void setMenuItemValidator(ItemValidator validator) { menuValidator_ = std::move(validator); }
  void setToolbarItemValidator(ToolbarValidator v) { toolbarValidator_ = std::move(v); }
  std::optional<bool> validateMenuItem(NSMenuItem& item);
  std::optional<bool> validateToolbarItem(NSToolbarItem& item);

 private:
  std::map<Selector, Action> actions_;
  ItemValidator menuValidator_;
  ToolbarValidator toolbarValidator_;
};

class NSResponder : public NSObject {
 public:
  std::shared_ptr<NSResponder> nextResponder() const { return next_.lock(); }
  void setNextResponder(std::weak_ptr<NSResponder> next) { next_ = std::move(next); }

  virtual bool acceptsFirstResponder() const { return false; }
  virtual bool becomeFirstResponder() { return true; }
  virtual bool resignFirstResponder() { return true; }

  // Each default passes the event on to the next responder; the end of the chain drops it.
  virtual void keyDown(const NSEvent& event);
  virtual void keyUp(const NSEvent& event);
  virtual void flagsChanged(const NSEvent& event);
  virtual void mouseDown(const NSEvent& event);
  virtual void mouseUp(const NSEvent& event);
  virtual void mouseDragged(const NSEvent& event);
  virtual void rightMouseDown(const NSEvent& event);
  virtual void rightMouseUp(const NSEvent& event);
  virtual void rightMouseDragged(const NSEvent& event);
  virtual void otherMouseDragged(const NSEvent& event);
  virtual void otherMouseDown(const NSEvent& event);
  virtual void otherMouseUp(const NSEvent& event);
  virtual void mouseMoved(const NSEvent& event);
  virtual void mouseEntered(const NSEvent& event);
  virtual void mouseExited(const NSEvent& event);
  virtual void scrollWheel(const NSEvent& event);

  // Walks the chain from this responder and runs the action on the first that responds.
  bool tryToPerform(const Selector& selector, NSObject* sender);
  // Hands an event to the handler its type names.
  void dispatchEvent(const NSEvent& event);

 private:
  std::weak_ptr<NSResponder> next_;
};

}  // namespace ui
