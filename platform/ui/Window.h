#pragma once
// Windows and panels over a window-server model the layer keeps itself: windows are ordered
// front to back within levels, one may be key (receives keys) and one main, each has a number,
// and each knows whether any part of it can be seen (its occlusion state, computed from the
// frames of the windows above it and the screens). The Qt window of each follows the model.
//
// Window notifications go to notify::NotificationCenter::defaultCenter() with the window as
// object; the delegate hears the same events first.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Screen.h"

namespace ui {

class NSView;
class NSToolbar;
class NSWindow;
struct WindowBacking;

using NSWindowStyleMask = uint64_t;
namespace NSWindowStyle {
constexpr NSWindowStyleMask borderless = 0;
constexpr NSWindowStyleMask titled = 1 << 0;
constexpr NSWindowStyleMask closable = 1 << 1;
constexpr NSWindowStyleMask miniaturizable = 1 << 2;
constexpr NSWindowStyleMask resizable = 1 << 3;
constexpr NSWindowStyleMask utilityWindow = 1 << 4;
constexpr NSWindowStyleMask nonactivatingPanel = 1 << 7;
constexpr NSWindowStyleMask fullScreen = 1 << 14;
constexpr NSWindowStyleMask fullSizeContentView = 1 << 15;
constexpr NSWindowStyleMask hudWindow = 1 << 13;
}  // namespace NSWindowStyle

// Where a window shows among the desktops and beside full-screen windows, and whether window
// cycling reaches it.
using NSWindowCollectionBehavior = uint64_t;
namespace NSWindowCollection {
constexpr NSWindowCollectionBehavior defaultBehavior = 0;
constexpr NSWindowCollectionBehavior canJoinAllSpaces = 1 << 0;
constexpr NSWindowCollectionBehavior moveToActiveSpace = 1 << 1;
constexpr NSWindowCollectionBehavior managed = 1 << 2;
constexpr NSWindowCollectionBehavior transient = 1 << 3;
constexpr NSWindowCollectionBehavior stationary = 1 << 4;
constexpr NSWindowCollectionBehavior participatesInCycle = 1 << 5;
constexpr NSWindowCollectionBehavior ignoresCycle = 1 << 6;
constexpr NSWindowCollectionBehavior fullScreenPrimary = 1 << 7;
constexpr NSWindowCollectionBehavior fullScreenAuxiliary = 1 << 8;
constexpr NSWindowCollectionBehavior fullScreenNone = 1 << 9;
}  // namespace NSWindowCollection

using NSWindowLevel = int;
namespace NSWindowLevels {
constexpr NSWindowLevel normal = 0;
constexpr NSWindowLevel floating = 3;
constexpr NSWindowLevel modalPanel = 8;
constexpr NSWindowLevel mainMenu = 24;
constexpr NSWindowLevel status = 25;
constexpr NSWindowLevel popUpMenu = 101;
constexpr NSWindowLevel screenSaver = 1000;
}  // namespace NSWindowLevels

enum class NSWindowTitleVisibility { visible, hidden };
enum class NSWindowButton { closeButton, miniaturizeButton, zoomButton };

enum class NSWindowOrderingMode { below = -1, out = 0, above = 1 };

using NSModalResponse = int;
constexpr NSModalResponse NSModalResponseOK = 1;
constexpr NSModalResponse NSModalResponseCancel = 0;
constexpr NSModalResponse NSModalResponseStop = -1000;
constexpr NSModalResponse NSModalResponseAbort = -1001;

// Notification names.
extern const char* const NSWindowDidBecomeKeyNotification;
extern const char* const NSWindowDidResignKeyNotification;
extern const char* const NSWindowDidBecomeMainNotification;
extern const char* const NSWindowDidResignMainNotification;
extern const char* const NSWindowWillCloseNotification;
extern const char* const NSWindowDidResizeNotification;
// A person's resize of the window began, and ended. The window system here does not say when a
// drag on the window's frame ends: a resize the window system made (not an answer to a size the
// program gave) ends when the mouse button held for it is let go, or, made without one (the
// manager's keyboard resize, a maximize), once its size has stood still for
// `liveResizeQuietSeconds`.
extern const char* const NSWindowWillStartLiveResizeNotification;
extern const char* const NSWindowDidEndLiveResizeNotification;
extern const char* const NSWindowDidMoveNotification;
extern const char* const NSWindowDidMiniaturizeNotification;
extern const char* const NSWindowDidDeminiaturizeNotification;
extern const char* const NSWindowDidChangeOcclusionStateNotification;
extern const char* const NSWindowWillEnterFullScreenNotification;
extern const char* const NSWindowDidEnterFullScreenNotification;
extern const char* const NSWindowWillExitFullScreenNotification;
extern const char* const NSWindowDidExitFullScreenNotification;
extern const char* const NSWindowDidChangeScreenNotification;
extern const char* const NSWindowDidChangeBackingPropertiesNotification;
// The backing-properties notification's user-info key for the scale before the change (a double).
extern const char* const NSBackingPropertyOldScaleFactorKey;

class NSWindowDelegate : public NSResponder {
 public:
  virtual bool windowShouldClose(NSWindow&) { return true; }
  virtual void windowWillClose(NSWindow&) {}
  virtual void windowDidBecomeKey(NSWindow&) {}
  virtual void windowDidResignKey(NSWindow&) {}
  virtual void windowDidBecomeMain(NSWindow&) {}
  virtual void windowDidResignMain(NSWindow&) {}
  virtual void windowDidResize(NSWindow&) {}
  virtual void windowWillStartLiveResize(NSWindow&) {}
  virtual void windowDidEndLiveResize(NSWindow&) {}
  virtual void windowDidMove(NSWindow&) {}
  virtual void windowDidMiniaturize(NSWindow&) {}
  virtual void windowDidDeminiaturize(NSWindow&) {}
  virtual void windowDidChangeOcclusionState(NSWindow&) {}
  virtual void windowWillEnterFullScreen(NSWindow&) {}
  virtual void windowDidEnterFullScreen(NSWindow&) {}
  virtual void windowDidFailToEnterFullScreen(NSWindow&) {}
  virtual void windowWillExitFullScreen(NSWindow&) {}
  virtual void windowDidExitFullScreen(NSWindow&) {}
  virtual void windowDidFailToExitFullScreen(NSWindow&) {}
  // The frame the window takes when zoomed; none: the screen's visible frame.
  virtual std::optional<CGRect> windowWillUseStandardFrame(NSWindow&, CGRect) { return std::nullopt; }
};

class NSWindow : public NSResponder {
 public:
  static constexpr double liveResizeQuietSeconds = 0.25;
  // contentRect in screen coordinates.
  static std::shared_ptr<NSWindow> make(CGRect contentRect, NSWindowStyleMask style);
  ~NSWindow() override;

  int windowNumber() const { return number_; }
  NSWindowStyleMask styleMask() const { return style_; }
  // Only the model's bits, without a transition (tests stand a window in full screen with it).
  void setStyleMask(NSWindowStyleMask style);
  std::string title() const { return title_; }
  void setTitle(const std::string& title);
  std::string subtitle() const { return subtitle_; }
  void setSubtitle(const std::string& subtitle);

  CGRect frame() const { return frame_; }
  void setFrame(CGRect frame, bool display = true);
  void setFrameOrigin(CGPoint origin) { setFrame(CGRect(origin, frame_.size)); }
  void center();
  // The content area: the frame without the toolbar (and menu bar) strip at its top.
  CGRect contentRectForFrameRect(CGRect frame) const;
  CGRect frameRectForContentRect(CGRect content) const;
  CGSize minSize, maxSize{1e9, 1e9};
  CGSize contentMinSize;
  std::optional<double> contentAspectRatio;
  // True while a person resizes the window: from the first new size the window system gives it
  // (not an answer to one the program set) until the button held for it is let go, or, without
  // one, until the size has stood still (the will-start and did-end notifications bracket it).
  // Sizes set by the program are never live.
  bool inLiveResize() const { return inLiveResize_; }

  std::shared_ptr<NSView> contentView() const { return contentView_; }
  void setContentView(const std::shared_ptr<NSView>& view);

  std::shared_ptr<NSWindowDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<NSWindowDelegate> delegate) { delegate_ = std::move(delegate); }

  // Ordering and the window server.
  NSWindowLevel level() const { return level_; }
  void setLevel(NSWindowLevel level);
  void orderFront();
  void orderBack();
  void orderOut();
  void orderFrontRegardless() { orderFront(); }
  void makeKeyAndOrderFront();
  void orderWindow(NSWindowOrderingMode mode, int relativeTo);
  void makeKeyWindow();
  void makeMainWindow();
  bool isVisible() const { return visible_; }
  bool isKeyWindow() const;
  bool isMainWindow() const;
  virtual bool canBecomeKeyWindow() const;
  virtual bool canBecomeMainWindow() const;
  bool isOpaque = true;
  // The title bar: its title shown or not, drawn or see-through over a content that reaches the
  // top of the window, and its three buttons. A window without the titled style, or one whose
  // title bar shows nothing (see-through, no title, every button hidden, content up to the top),
  // has no frame on the host: its window manager draws no decorations around it.
  NSWindowTitleVisibility titleVisibility() const { return titleVisibility_; }
  void setTitleVisibility(NSWindowTitleVisibility visibility);
  bool titlebarAppearsTransparent() const { return titlebarTransparent_; }
  void setTitlebarAppearsTransparent(bool transparent);
  bool isStandardWindowButtonHidden(NSWindowButton button) const;
  void setStandardWindowButtonHidden(NSWindowButton button, bool hidden);
  bool hasHostFrame() const;
  // A press on a part of the window that is no control (mouseDownCanMoveWindow) drags the window
  // along with the pointer, through the window manager (a host that cannot move it leaves the
  // press to the view).
  bool isMovableByWindowBackground = false;
  // The whole window's opacity, 0 to 1 (the window server still counts a window of alpha 0 as
  // ordered in; fades set it inside an animation group, where the drawn opacity follows over its
  // duration while the model lands at once).
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double alpha);
  // The opacity drawn now (tests read it).
  double presentationAlpha() const { return drawnAlpha_; }
  // Hidden while the application is inactive, shown again when it becomes active.
  bool hidesOnDeactivate = false;
  bool isReleasedWhenClosed = false;
  // Whether any part can be seen: visible, on a screen and not fully covered by opaque
  // windows above it.
  bool occlusionStateVisible() const { return occlusionVisible_; }

  // Closing.
  void performClose();
  void close();

  // Responders.
  std::shared_ptr<NSResponder> firstResponder() const;
  bool makeFirstResponder(const std::shared_ptr<NSResponder>& responder);
  // Tab and Shift-Tab: the next or previous view of the key view loop that can take the keys,
  // from the view the keys go to now (the first responder, or the control the toolkit's
  // focus is in).
  void selectNextKeyView();
  void selectPreviousKeyView();
  // Tab (forward) or Shift+Tab out of the tool bar's search field: the loop's first view, or
  // its last.
  void selectKeyViewFromToolbar(bool forward);
  // Builds the key view loop from the content's views that take the keys, in reading order
  // (top to bottom, then left to right by their frames in the window), and gives the toolkit's
  // Tab order the same sequence.
  void recalculateKeyViewLoop();
  // Rebuilds the loop whenever the window is ordered in and before every Tab, so views added or
  // moved since take their place.
  bool autorecalculatesKeyViewLoop = false;
  // Tab (key code 48) moves along the key view loop, Shift-Tab back; other keys go on.
  void keyDown(const NSEvent& event) override;
  std::shared_ptr<NSView> initialFirstResponder() const { return initialFirstResponder_.lock(); }
  void setInitialFirstResponder(const std::shared_ptr<NSView>& view) { initialFirstResponder_ = view; }
  // Delivers an event to its view or responder (mouse: the view hit; keys: the first responder).
  virtual void sendEvent(const NSEvent& event);
  // Offered a key down with Command or Control while this is the key window, before the main
  // menu sees it; true when the window took it (the menu then does not).
  virtual bool performKeyEquivalent(const NSEvent& /*event*/) { return false; }
  // Asked last when nothing in the window, the window itself or its delegate performs an action
  // (a panel hands its menu commands on to the controller of another window this way).
  virtual std::shared_ptr<NSObject> supplementalTargetForAction(const Selector&, NSObject* /*sender*/) {
    return nullptr;
  }
  void invalidateCursorRectsForView(NSView& view);
  bool acceptsMouseMovedEvents = false;
  bool ignoresMouseEvents = false;

  // Sheets: the sheet is shown attached to this window and takes the keys; the handler runs
  // when it ends. A sheet begun while another is attached waits for it.
  void beginSheet(const std::shared_ptr<NSWindow>& sheet,
                  std::function<void(NSModalResponse)> completion = nullptr);
  void endSheet(const std::shared_ptr<NSWindow>& sheet,
                NSModalResponse returnCode = NSModalResponseStop);
  std::shared_ptr<NSWindow> attachedSheet() const;
  std::shared_ptr<NSWindow> sheetParent() const { return sheetParent_.lock(); }
  bool isSheet() const { return !sheetParent_.expired(); }

  // Miniaturize, zoom, full screen.
  void miniaturize();
  void deminiaturize();
  bool isMiniaturized() const { return miniaturized_; }
  void zoom();
  bool isZoomed() const;
  // Full screen takes the screen's frame; a window that is not resizable, a panel, or one whose
  // collection behaviour makes it auxiliary or keeps it out of full screen without making it
  // primary fails to enter and says so.
  void toggleFullScreen();

  // On an X11 desktop the window manager is told what the behaviour means there: a window that
  // joins all spaces is on every desktop (sticky); one that moves to the active space is put on
  // the current desktop whenever it is ordered in; a transient window stays out of pagers and
  // one that ignores cycling out of the task bar and the window cycle. The full-screen bits are
  // the model's (toggleFullScreen): full-screen windows there share their desktop with others.
  NSWindowCollectionBehavior collectionBehavior() const { return collectionBehavior_; }
  void setCollectionBehavior(NSWindowCollectionBehavior behavior);

  // Frames saved under a name in the user defaults and restored from them.
  bool setFrameAutosaveName(const std::string& name);
  std::string frameAutosaveName() const { return autosaveName_; }
  void saveFrameUsingName(const std::string& name) const;
  bool setFrameUsingName(const std::string& name);
  // The frame saved under `name` as it was saved, before any fitting to this screen; nothing
  // when none is saved or it does not read as a frame.
  static std::optional<CGRect> frameSavedUnder(const std::string& name);
  // The frame moved, and made smaller where it must (never below minSize), so that the window
  // with the window manager's frame round a titled window lies wholly in the screen's visible
  // area; the screen the frame is most on, else the main one. Restored and centred frames pass
  // through it: a frame saved on a larger screen would leave its title bar above this one.
  // `keepBorder` false (a centred window): only the title bar must fit, and the thin border
  // gives way rather than the window's size (a guest's 1280-wide frame stays whole on a
  // 1280-wide screen).
  CGRect constrainFrameRect(CGRect frame, std::optional<NSScreen> screen = std::nullopt, bool keepBorder = true) const;
  // Room the window manager's frame takes round a titled window: its title bar above, a border
  // on the other sides.
  static constexpr double kManagerTitleRoom = 32, kManagerBorderRoom = 8;

  std::optional<NSScreen> screen() const;
  double backingScaleFactor() const;

  std::shared_ptr<NSToolbar> toolbar() const { return toolbar_; }
  void setToolbar(const std::shared_ptr<NSToolbar>& toolbar);
  // The application's main menu shows in this window's menu bar (titled, non-panel windows).
  bool showsMainMenu() const;

  // Window-server listing: visible windows front to back, and their numbers.
  static std::vector<std::shared_ptr<NSWindow>> orderedWindows();
  static std::vector<int> windowNumbers();
  static std::shared_ptr<NSWindow> windowWithNumber(int number);
  static std::vector<std::shared_ptr<NSWindow>> allWindows();

  WindowBacking& backing() { return *backing_; }

 protected:
  NSWindow(CGRect contentRect, NSWindowStyleMask style, bool panel);
  void init();

 private:
  // Where Tab starts: the first responder, or the view the toolkit's focus is in.
  std::shared_ptr<NSView> keyViewStart();
  std::weak_ptr<NSView> firstKeyView_;
  friend struct WindowServer;
  friend class NSApplication;
  friend class WindowWidget;
  void notify(const char* name, void (NSWindowDelegate::*method)(NSWindow&));
  void applyFrameToBacking();
  void setFrameQuietly(CGRect frame);
  // The window system reports the window at `size`: an echo of one the program gave, or a
  // person resizing it (a live resize, ended by `checkLiveResizeEnd`).
  void resizedByWindowSystem(CGSize size);
  void checkLiveResizeEnd(uint64_t generation);
  bool inLiveResize_ = false;
  void finishFullScreen(bool entering);
  // The pointer left the window: every tracking area that has it inside is left.
  void pointerLeft();

  std::unique_ptr<WindowBacking> backing_;
  int number_;
  NSWindowStyleMask style_;
  bool panel_;
  std::string title_, subtitle_;
  CGRect frame_;
  NSWindowLevel level_ = NSWindowLevels::normal;
  NSWindowCollectionBehavior collectionBehavior_ = NSWindowCollection::defaultBehavior;
  // The window manager was told a behaviour other than the default (which must then be undone).
  bool collectionHinted_ = false;
  NSWindowTitleVisibility titleVisibility_ = NSWindowTitleVisibility::visible;
  bool titlebarTransparent_ = false;
  bool buttonsHidden_[3] = {false, false, false};
  // The host's window flags follow the style and the title bar.
  void applyHostFrame();
  void applyCollectionHints(bool mapped);
  bool visible_ = false;
  // Ordered out by the application's deactivation and not ordered in or out since: it comes
  // back when the application becomes active.
  bool hiddenByDeactivation_ = false;
  double alpha_ = 1;
  double drawnAlpha_ = 1;
  uint64_t alphaGeneration_ = 0;
  uint64_t liveResizeGeneration_ = 0;
  // Sizes the program gave the window that the window system may still report back, oldest
  // first: such a report is an echo, not a person's resize.
  std::vector<CGSize> programSizes_;
  bool miniaturized_ = false;
  bool occlusionVisible_ = false;
  double backingScale_ = 0;  // the scale last seen on screen; 0 before the window is first shown
  std::optional<CGRect> zoomRestore_, fullScreenRestore_;
  bool inFullScreenTransition_ = false;
  std::string autosaveName_;
  std::shared_ptr<NSView> contentView_;
  std::weak_ptr<NSWindowDelegate> delegate_;
  std::weak_ptr<NSResponder> firstResponder_;
  std::weak_ptr<NSView> initialFirstResponder_;
  std::weak_ptr<NSView> mouseDownView_;
  std::weak_ptr<NSWindow> sheetParent_;
  struct PendingSheet {
    std::shared_ptr<NSWindow> sheet;
    std::function<void(NSModalResponse)> completion;
  };
  std::vector<PendingSheet> sheets_;  // front: the attached one
  std::shared_ptr<NSToolbar> toolbar_;
};

class NSPanel : public NSWindow {
 public:
  static std::shared_ptr<NSPanel> make(CGRect contentRect, NSWindowStyleMask style);
  // A panel becomes key only when a view in it needs the keys (a text field is clicked).
  bool becomesKeyOnlyIfNeeded = false;
  bool isFloatingPanel() const { return level() == NSWindowLevels::floating; }
  void setFloatingPanel(bool floating);
  bool canBecomeKeyWindow() const override;
  bool canBecomeMainWindow() const override { return false; }

 protected:
  NSPanel(CGRect contentRect, NSWindowStyleMask style) : NSWindow(contentRect, style, true) {}
};

}  // namespace ui
