#pragma once
// The view that fills the guest window: it hosts the guest picture (FrameView) and turns the
// host's keyboard, mouse and wheel events into guest input for the virtio keyboard and tablet
// or the USB keyboard and tablet: each event to one of them (davoz::InputRoute), the virtio
// device while its guest driver is up, else the USB one, so a guest that drives both hears each
// key once.
//
// Keys: plain typing reaches the guest whenever the view has the keys; Command shortcuts reach
// it only while input is captured (entered by a click, left with Control+Option, focus loss or
// on request). The pointer is mapped into the guest's absolute range through the fitted
// rectangle; seamless mode and game mode take the pointer over through two roles the view holds
// weakly while they run (ScreenTakeover, RelativePointer), and the boot splash hears the user's
// keys through a third (KeyPresses). The callback members are event sinks of one setter
// each, set once: the window controller (guest size, capture) and a test or benchmark that
// watches the pictures (contents).
//
// Main thread only. The devices take their own locks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "pivla/window/GuestInput.h"
#include "platform/graphics/CGImage.h"
#include "platform/ui/View.h"
#include "vmm/display/policies/DisplayFit.h"
#include "vmm/display/vdisplay/PresentationGate.h"
#include "vmm/input/HostKeyboard.h"
#include "vmm/input/InputRoute.h"
#include "vmm/input/ShortcutRemapper.h"
#include "vmm/machine/HVPerf.h"

namespace davoz {
class PointerLayoutStore;
}

namespace pivla {

// A picture of what the view shows, made on demand.
using SnapshotFn = std::function<std::shared_ptr<const graphics::CGImage>()>;

// The guest picture's layer host: draws nothing itself and never takes part in hit testing, so
// mouse events fall through to the guest view.
class FrameView : public ui::NSView {
 public:
  static std::shared_ptr<FrameView> make(CGRect frame);
  std::shared_ptr<ui::NSView> hitTest(CGPoint) override { return nullptr; }

  // Set while a surface is shown: a picture of it.
  SnapshotFn surfaceSnapshot;
  // What the view shows now, or nothing before the first frame.
  std::shared_ptr<const graphics::CGImage> currentImage() const;

 protected:
  FrameView() = default;
};

class GuestView : public ui::NSView {
 public:
  using Surface = std::shared_ptr<surface::IOSurface>;
  struct StashedFrame {
    std::shared_ptr<ui::NSImage> image;  // the image road
    Surface surface;                     // or the surface road
    int width = 0, height = 0;
    SnapshotFn snapshot;
  };
  struct Contents {
    ui::CALayer::Contents contents;
    int width = 0, height = 0;
  };
  using KeyEvent = davoz::MacShortcutRemapper::Event;

  // Seamless mode while it runs: the pointer lands where the host screen says, and each picture
  // shown goes to its windows.
  class ScreenTakeover {
   public:
    virtual ~ScreenTakeover() = default;
    // Where a pointer at `screen` (host screen coordinates) lands in the guest's absolute range;
    // none: it goes nowhere.
    virtual std::optional<std::pair<int64_t, int64_t>> absolutePointer(CGPoint screen) const = 0;
    virtual void contentsShown(const Contents& contents) = 0;
  };
  // The host cursor mirror: told each capture change and each pointer move over the view (the
  // window layer sends no cursor-update events of its own).
  class CursorMirror {
   public:
    virtual ~CursorMirror() = default;
    virtual void captureChanged(GuestView& view, bool captured) = 0;
    virtual void pointerMoved(GuestView& view) = 0;
  };
  // Told of each key press the view takes, repeats and captured Command shortcuts too (the boot
  // splash leaves at the user's first key).
  class KeyPresses {
   public:
    virtual ~KeyPresses() = default;
    virtual void keyPressed() = 0;
  };
  // Game mode while it runs: relative mouse motion of a captured pointer.
  class RelativePointer {
   public:
    virtual ~RelativePointer() = default;
    // Takes the event when it can; false leaves it to the view's own road.
    virtual bool relativePointer(const ui::NSEvent& event, uint8_t buttons) = 0;
    // Told after the view's own capture change sink.
    virtual void captureChanged(bool captured) = 0;
  };

  // `macShortcuts`: the remapper's starting state (the preference).
  static std::shared_ptr<GuestView> make(CGRect frame, bool macShortcuts = true);

  // The run's counters: each input event handed to a guest device is one "input" sample.
  davoz::HVPerf::Counters* perf = nullptr;
  std::shared_ptr<GuestInputDevice> kbd;
  std::shared_ptr<GuestInputDevice> tab;
  std::shared_ptr<GuestInputDevice> usb;
  int guestW = 1280, guestH = 800;
  // The run's guest monitor layout, which the pointer maps through and which learns each new
  // guest size; none: the pointer spans the whole absolute range.
  std::shared_ptr<davoz::PointerLayoutStore> pointerLayout;
  // The window controller's: the guest's size changed (the view mode is applied again).
  std::function<void(int, int)> onGuestSizeChange;
  uint8_t buttons = 0;
  bool captured() const { return captured_; }
  // The window controller's: the capture toast shows or goes.
  std::function<void(bool)> onCaptureChange;
  // The one watcher of key presses, held weakly: one that is gone hears nothing.
  void setKeyPresses(std::weak_ptr<KeyPresses> watcher) { keyPresses_ = std::move(watcher); }
  davoz::MacShortcutRemapper remapper;
  davoz::UncapturedCommandFilter uncapturedCmd;
  std::shared_ptr<FrameView> screen;
  davoz::DisplayFit::Layout fit;
  // Seamless mode takes the screen over until it is handed back (none); one that is gone still
  // holds it, its pointer going nowhere.
  void setScreenTakeover(std::weak_ptr<ScreenTakeover> takeover);
  void endScreenTakeover();
  bool screenTakenOver() const { return screenTakenOver_; }
  // Game mode's relative pointer, from its start on.
  void setRelativePointer(std::weak_ptr<RelativePointer> relative);
  bool hasRelativePointer() const { return relativeSet_; }
  std::optional<CGPoint> testPointerScreen;
  // Told each picture shown: the observer of a test or benchmark (the runner sets none).
  std::function<void(const Contents&)> onContents;
  std::optional<Contents> currentContents;
  davoz::PresentationGate<StashedFrame> gate;
  davoz::HeldKeys held;
  // The window's guest cursor, set once by the window's assembly; none: no mirror.
  std::shared_ptr<CursorMirror> cursorMirror;

  void sendKeys(const std::vector<KeyEvent>& events);
  void sendKey(uint16_t code, bool down);
  void releaseHeldKeys();
  void setCaptured(bool captured);
  void sendPointer(const ui::NSEvent& event);
  void tapCapsLock();

  void setContents(const std::shared_ptr<ui::NSImage>& image);
  void showSurface(const Surface& surface, int width, int height, SnapshotFn snapshot);
  void setPresentationSuspended(bool suspended);
  // The newest guest picture: the frame held back while presentation is suspended when there is
  // one, else what the view shows; nothing before the first frame.
  std::shared_ptr<const graphics::CGImage> picture() const;
  // Adds `view` on top of the others, sized to this view's bounds now and at every resize.
  void addCoveringView(const std::shared_ptr<ui::NSView>& view);
  // Runs `place` after every resize, once the covering views follow: for a subview that keeps a
  // place of its own relative to these bounds.
  void followResizes(std::function<void()> place);
  void relayout();
  void setFrame(CGRect frame) override;

  // Events.
  bool acceptsFirstResponder() const override { return true; }
  void keyDown(const ui::NSEvent& event) override;
  void keyUp(const ui::NSEvent& event) override;
  void flagsChanged(const ui::NSEvent& event) override;
  void mouseMoved(const ui::NSEvent& event) override {
    if (cursorMirror) cursorMirror->pointerMoved(*this);
    sendPointer(event);
  }
  void mouseDragged(const ui::NSEvent& event) override { sendPointer(event); }
  void mouseDown(const ui::NSEvent& event) override;
  void mouseUp(const ui::NSEvent& event) override;
  void rightMouseDown(const ui::NSEvent& event) override;
  void rightMouseUp(const ui::NSEvent& event) override;
  void scrollWheel(const ui::NSEvent& event) override;
  void viewDidMoveToWindow() override;

 protected:
  explicit GuestView(bool macShortcuts) : remapper(macShortcuts) {}

 private:
  std::optional<uint16_t> linuxCode(uint16_t mac) const;
  void keyPressed();
  // The device of `virtio`'s kind that takes the next event: it or the USB controller.
  GuestInputDevice* routed(const std::optional<davoz::InputRoute::Device>& to,
                           const std::shared_ptr<GuestInputDevice>& virtio) const;
  davoz::InputRoute::Board board(const std::shared_ptr<GuestInputDevice>& virtio) const;
  void press(uint8_t bit, const ui::NSEvent& event);
  void noteGuestSize(int width, int height);
  void show(const StashedFrame& frame);
  void installMonitor();
  bool captured_ = false;
  davoz::InputRoute route_;
  std::optional<uint64_t> cmdMonitor_;
  // The surface on screen: its use count is raised while shown, so the presenter never writes
  // into it.
  Surface shownSurface_;
  std::vector<std::weak_ptr<ui::NSView>> covering_;
  std::vector<std::function<void()>> resizeFollowers_;
  std::weak_ptr<KeyPresses> keyPresses_;
  std::weak_ptr<ScreenTakeover> takeover_;
  bool screenTakenOver_ = false;
  std::weak_ptr<RelativePointer> relative_;
  bool relativeSet_ = false;
};

}  // namespace pivla
