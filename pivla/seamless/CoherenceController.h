#pragma once
// Seamless mode's host side: one controller per runner, made on first use by the VM window's
// controller and kept for the process. It starts and stops the mode, watches the agent channel
// and the host screens, turns every guest window list into one borderless panel per guest window
// (each showing its crop of the shared guest frame), stacks the panels in the guest's z-order,
// and routes the panels' mouse and key input to the guest, holding a press on a back window
// until the guest has brought that window to the front.
//
// The value logic (geometry, plan, occlusion, failures, the press hold) is the seamless engine's
// (vmm/seamless); this class says when it runs and what is done with its answers. The state of
// the screens, frames, drags and underlays is kept in types of their own (members below); the
// "coh" test commands are CoherenceTestCommands.
//
// Main thread only. Every closure it hands out (observers, monitors, timers, animation
// completions) holds it weakly. The window controller is held weakly too (it owns this object).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pivla/log/RunnerNotifications.h"
#include "pivla/agent/GuestToastPoster.h"
#include "pivla/seamless/CoherenceAgent.h"
#include "pivla/seamless/CoherenceDisplay.h"
#include "pivla/seamless/CoherenceDragState.h"
#include "pivla/seamless/CoherenceFrameState.h"
#include "pivla/seamless/CoherenceHost.h"
#include "pivla/seamless/CoherenceSwitches.h"
#include "pivla/seamless/CoherenceScreenState.h"
#include "pivla/seamless/CoherenceUnderlayState.h"
#include "pivla/seamless/CoherenceWindow.h"
#include "pivla/seamless/start/CoherenceDockTile.h"
#include "pivla/seamless/start/DisplayPathNotice.h"
#include "pivla/seamless/start/HiddenWindowKeeper.h"
#include "pivla/window/GuestToolsInstaller.h"
#include "pivla/window/GuestView.h"
#include "pivla/settings/WindowSettings.h"
#include "pivla/window/VMBannerView.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/DisplayLink.h"
#include "platform/ui/Event.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Screen.h"
#include "vmm/agent/AgentMessage.h"
#include "vmm/display/policies/DisplayQuality.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/seamless/CoherenceCaption.h"
#include "vmm/seamless/CoherenceDisplayLayout.h"
#include "vmm/seamless/CoherenceDownHold.h"
#include "vmm/seamless/CoherenceDragPredictor.h"
#include "vmm/seamless/CoherenceDragTaint.h"
#include "vmm/seamless/CoherenceDragTrail.h"
#include "vmm/seamless/CoherenceFailure.h"
#include "vmm/seamless/CoherenceFrameSync.h"
#include "vmm/display/policies/FullScreenPolicies.h"
#include "vmm/seamless/CoherenceFullscreen.h"
#include "vmm/seamless/CoherenceGeometry.h"
#include "vmm/seamless/CoherenceOptions.h"
#include "vmm/seamless/CoherencePacedReplay.h"
#include "vmm/seamless/CoherencePopupCard.h"
#include "vmm/seamless/CoherenceStartup.h"
#include "vmm/seamless/CoherenceToast.h"

namespace pivla {

class GuestWindowController;
class GuestView;
}  // namespace pivla
namespace davoz {
class VDisplayPresenter;
}
namespace pivla {

class CoherenceController : public seamless::DisplayPathNotice::Source,
                            public std::enable_shared_from_this<CoherenceController>,
                            public GuestView::ScreenTakeover {
 public:
  using ExitReason = davoz::CoherenceStartup::ExitReason;

  // "pivla.coherenceChanged": posted with no object at every start, activation, stop and failed
  // start.
  static constexpr const char* changedNotification = RunnerNotifications::coherenceChanged;
  // Capabilities the guest announced in its latest "coh-caps" status.
  bool guestHasScreensCapability = false;
  bool guestHasFgAckCapability = false;
  bool guestHasFgPointCapability = false;

  // What the controller needs of the rest of the runner: the five roles it is handed, and the
  // centre and settings it may be given. The roles outlive the controller.
  struct Parts {
    Parts(CoherenceAgent& agent, CoherenceHost& host, CoherenceDisplay& display, GuestToolsInstaller& tools,
          GuestToastPoster& toasts)
        : agent(agent), host(host), display(display), tools(tools), toasts(toasts) {}
    CoherenceAgent& agent;
    CoherenceHost& host;
    CoherenceDisplay& display;
    // Installs or updates the guest tools (the failure banner's first button).
    GuestToolsInstaller& tools;
    // The guest integrations' notifications (the slow display path notice).
    GuestToastPoster& toasts;
    // None: the default notification centre.
    notify::NotificationCenter* center = nullptr;
    // The run's window settings, read once by the runner: the options, the switches and the
    // screens mode of their seamless block, and the no-activate switch; none: every default.
    std::optional<WindowSettings> settings;
  };

  // A mouse event held back while the guest brings a window to the front.
  struct HeldMouse {
    ui::NSEvent event;
    CGPoint point;
    double at = 0;
  };

  static std::shared_ptr<CoherenceController> make(const std::shared_ptr<GuestWindowController>& windowController,
                                                   Parts parts);
  ~CoherenceController();

  // --- Lifecycle ---
  void start();
  // No reason: the mode ended for a cause that the auto-start does not count.
  void stop(bool notifyGuest, std::optional<ExitReason> reason);
  bool active = false;
  bool starting = false;
  std::optional<ExitReason> lastExitReason;
  // Asked when the agent is lost whether to keep the VM window hidden (the auto-start, while it
  // lives); none: the window shows again.
  std::weak_ptr<const seamless::HiddenWindowKeeper> windowKeeper;
  // 0.22 s unless the animation option is off or the host asks for reduced motion.
  double fadeDuration() const;

  // --- Guest messages (Part of the agent bridge's "pivla.integrationMessage") ---
  void handleAgentMessage(const davoz::AgentMessage& message);
  void agentDisconnected();
  void userSessionStarted();
  void screenParametersChanged();

  // --- Failures: log line, banner on the VM window, last reason and the state change ---
  void fail(davoz::CoherenceFailure failure, bool stopping);
  std::optional<davoz::CoherenceFailure> guestFailure;
  // The banner on the VM window (through its overlay coordinator) or, without one, a toast.
  void showFailureBanner(davoz::CoherenceFailure failure);
  void removeFailureBanner();
  void showFailureDetails(davoz::CoherenceFailure failure);
  std::shared_ptr<VMBannerView> failureBanner;
  std::optional<davoz::CoherenceFailure> lastFailure;

  // --- The window list and the panels ---
  void applyWindowList();
  void scheduleApply(double at);
  std::vector<davoz::GuestWindowInfo> windowsNeedingPanels(const std::vector<davoz::GuestWindowInfo>& list) const;
  std::vector<int64_t> panelOrder(const std::vector<davoz::GuestWindowInfo>& list) const;
  void closeWindows(const std::vector<std::shared_ptr<CoherenceWindow>>& panels, double fade);
  void restack(const std::vector<int64_t>& order);
  // The latest guest frame (the guest view's contents hook).
  void frameArrived(const ui::CALayer::Contents& contents, int width, int height);

  std::map<int64_t, std::shared_ptr<CoherenceWindow>> windows;
  // Active, with the pointer over one of the guest windows' panels.
  bool pointerOverWindow() const;
  std::vector<int64_t> order;  // bottom to top
  std::map<int64_t, std::shared_ptr<ui::NSImage>> icons;
  std::optional<davoz::GuestWindowList> lastList;
  std::optional<int64_t> lastForeground;
  ui::CALayer::Contents contents;
  int surfaceW = 0, surfaceH = 0;
  std::optional<davoz::CoherenceGeometry> geometry;
  bool applying = false;
  bool fadeInPending = false;
  std::vector<std::shared_ptr<CoherenceWindow>> unrevealed;
  std::map<int64_t, std::pair<davoz::CoherencePixelRect, double>> hostMoves;
  davoz::CoherenceOptions options;
  // The HV_COHERENCE_ switches, from the settings; the control pipe's "coh" changes them. A
  // switch is read on first use, so const members read them too.
  mutable CoherenceSwitches switches;

  // --- Host screens and the guest display ---
  // The guest display layout, the host-screen mode, relocation and full-screen state.
  CoherenceScreenState screenState;
  using PendingRelocate = CoherenceScreenState::PendingRelocate;
  bool updateLayout();
  std::vector<davoz::CoherenceScreen> hostScreens() const;
  // Several host screens need the paravirtual display and a guest that lays out screens.
  bool multiScreenAllowed() const;
  static std::string layoutText(const davoz::CoherenceDisplayLayout& layout);
  std::optional<davoz::CoherenceGeometry> currentGeometry() const;
  void requestResolution();
  void startTimedOut();
  // Absolute pointer coordinates (0...32767) of a host screen point.
  std::optional<std::pair<int64_t, int64_t>> absolutePointer(CGPoint screen) const override;
  // The guest view's picture while seamless mode runs.
  void contentsShown(const GuestView::Contents& contents) override {
    frameArrived(contents.contents, contents.width, contents.height);
  }
  // The host screen point of a panel-local point (points, top-left origin); with `center` the
  // middle of the panel's first visible rectangle, else of the panel.
  std::optional<CGPoint> screenPoint(const CoherenceWindow& panel, double x, double y, bool center) const;

  // --- Input and focus ---
  void windowPressed(CoherenceWindow& panel);
  void forwardPointerEvent(const ui::NSEvent& event);
  void forwardKeyEvent(const ui::NSEvent& event);
  bool handleKeyEquivalent(const ui::NSEvent& event);
  std::optional<ui::NSEvent> monitorKeyUp(const ui::NSEvent& event);
  void windowBecameKey(CoherenceWindow& panel);
  void windowMoved(CoherenceWindow& panel);
  void sendFocus(int64_t id, bool force, std::optional<std::pair<int64_t, int64_t>> at);
  void releaseHold(std::optional<davoz::CoherenceDownHold<HeldMouse>::Released> released);
  void deliver(const ui::NSEvent& event);
  std::optional<std::pair<int64_t, int64_t>> pointerPixel() const;
  void refreshCursors();
  // The panel lost the keys: the guest must not keep keys pressed.
  void releaseHeldGuestKeys();
  davoz::CoherenceDownHold<HeldMouse> downHold;
  // Released held events go to the guest with the spacing they were made with; a replayed
  // mouse-up (or 2 s of draining) ends the replay.
  davoz::CoherencePacedReplay<HeldMouse> paced{2.0, [](const HeldMouse& h) {
    return h.event.type == ui::NSEventType::leftMouseUp || h.event.type == ui::NSEventType::rightMouseUp;
  }};
  void schedulePacedTick();
  void pacedTick();

  // --- Window commands ---
  // Sends "window-cmd" when the agent is ready at protocol 4 or later; otherwise drops it.
  void sendWindowCommand(const davoz::GuestWindowCommand& command);
  // The key panel's window, else the last foreground one; maximize toggles to restore.
  void commandActiveWindow(davoz::GuestWindowAction action);
  // The Dock menu: its titled app windows by title, and its window and "Yeni pencere" items.
  std::vector<davoz::GuestWindowInfo> dockWindows() const;
  void focusWindow(int64_t id);
  void openNewWindow(int64_t id);

  // --- Full-screen guest applications and the Dock tile ---
  void updateFullscreen(const davoz::GuestWindowList& list);
  void scheduleFullscreenTick();
  void fullscreenTick();
  void applyFullscreen(const davoz::CoherenceFullscreenTracker::Action& action);
  void restorePresentation();
  void refreshDockTile();
  // A guest window asks for attention (on) or stops; the Dock bounces once for a window the
  // user is not working in, and its badge counts the windows that flash.
  void flash(int64_t id, bool on);
  void updateDockBadge();
  davoz::CoherenceAttention attention;
  seamless::CoherenceDockTile dockTile;
  // Read by the seamless start a few seconds after each activation.
  std::shared_ptr<seamless::DisplayPathNotice> displayPathNotice;
  // Active, the presenter and its guest mode, the last frame surface's size.
  seamless::DisplayPathNotice::State displayPathState() const override;

  // --- The guest's work area and screen changes ---
  // Sends "coh-config" (agent protocol 5 or later); none: the target size's side.
  void sendWorkArea(std::optional<int64_t> guestW, std::optional<int64_t> guestH);
  void appearanceChanged();
  std::optional<davoz::CoherenceDisplayLayout::Target> targetResolution() const;
  // The Windows DPI percentage seamless mode wants: none under the quality preset (the guest
  // keeps its own) or without a screen.
  std::optional<int64_t> targetDpi() const;
  // The controller's screen: the VM window's, else the main one.
  std::optional<ui::NSScreen> controllerScreen() const;
  std::optional<davoz::CoherenceDisplayLayout> singleScreenLayout(const ui::NSScreen& screen,
                                                                  std::optional<CGRect> frame) const;
  void relocateWindows(const davoz::CoherenceGeometry& newGeometry);

  // --- Frame synchronisation ---
  bool frameSyncActive() const;
  davoz::CoherencePixelRect shownRect(int64_t id, const davoz::CoherencePixelRect& target, double now,
                                      const std::vector<davoz::CoherencePixelRect>& hidden);
  void scheduleFrameSyncCheck(double now);
  // Frame synchronisation, the last crops and shown rects, reveal and popup cards.
  CoherenceFrameState frameState;
  using CommitNow = CoherenceFrameState::CommitNow;
  using PopupCardEntry = CoherenceFrameState::PopupCardEntry;

  // --- Popup cards ---
  std::map<int64_t, std::vector<davoz::CoherencePixelRect>> popupCardShapes(const std::vector<davoz::GuestWindowInfo>& list,
                                                                            std::optional<int64_t> dpi, double now);
  bool refreshPopupCardsForFrame(const ui::CALayer::Contents& frame);
  static davoz::CoherencePopupCard::Result samplePopupCard(surface::IOSurface& surface,
                                                           const davoz::CoherencePixelRect& rect,
                                                           std::optional<int64_t> dpi);

  // --- Predictive title-bar drags, the trail and the underlays ---
  using VRect = davoz::VDisplayPCI::Rect;
  using DragSnapshot = CoherenceDragState::DragSnapshot;
  using DragSpot = CoherenceDragState::DragSpot;
  using Underlay = CoherenceUnderlayState::Underlay;
  using UnderlayResult = CoherenceUnderlayState::UnderlayResult;
  using UnderlayRefreshJob = CoherenceUnderlayState::UnderlayRefreshJob;
  using UnderlayRefreshItem = CoherenceUnderlayState::UnderlayRefreshItem;
  using UnderlayPrefetch = CoherenceUnderlayState::UnderlayPrefetch;
  using UnderlayCompletion =
      std::function<void(int64_t generation, std::vector<UnderlayResult> results, std::optional<int64_t> seq, double t0)>;

  // Every left press, drag and release of a panel, before it goes on to the guest unchanged.
  void trackDrag(const ui::NSEvent& event, CoherenceWindow& window);
  void settleDragRelease(double now);
  void placeDraggedPanel(CoherenceWindow& window, const davoz::CoherenceGeometry& geometry, std::pair<double, double> at,
                         bool followPredictor, bool usePrefetch);
  void scheduleDragTick();
  void dragTickFired();
  // Paced drags: the panel moves once per display frame instead of once per drag event.
  bool startDragLink(CoherenceWindow& window);
  void dragFrame(runloop::DisplayLink& link);
  void stopDragLink();
  void learnDragCaption();
  std::pair<double, double> pointerInGuest(const davoz::CoherenceGeometry& geometry) const;
  // 1: the guest point lies under a window above the pressed one; 0: not; 2: the list is empty.
  uint8_t pressHidden(const davoz::GuestWindowList& list, const CoherenceWindow& window, double x, double y) const;
  ui::CALayer::Contents takeDragSnapshot(surface::IOSurface& surface, const VRect& rect, int64_t id);
  void refreshDragSnapshot(int64_t id, bool occluded, bool drawn, bool fast, const VRect& shown, double now,
                           const VRect& target, const VRect& full);
  void beginDragTrail(int64_t id);
  std::vector<CGRect> dragTrailRects(const std::vector<davoz::GuestWindowInfo>& list, double now);
  void scheduleTrailTick();
  void endDragTrail();
  bool startUnderlayJob(int64_t id, const ui::CALayer::Contents& contents, const davoz::CoherenceGeometry& geometry,
                        bool bumpGeneration, UnderlayCompletion completion, double now);
  void installUnderlays(int64_t generation, std::vector<UnderlayResult> results, std::optional<int64_t> seq, double t0);
  // The underlays built at a title-bar press (HV_COHERENCE_UNDERLAY_EARLY), ready for the first
  // move; the trail takes them when they are at most half a second old.
  void prefetchUnderlays(int64_t id, double now);
  void prefetchFinished(std::vector<UnderlayResult> results, int64_t generation, std::optional<int64_t> seq,
                        int64_t token, double t0);
  void underlayRefreshFinished(int64_t generation, std::vector<UnderlayRefreshItem> items, int64_t seq, double t0);
  void refreshUnderlays(double now);
  // The background half of the refresh: touches nothing of the controller.
  static std::vector<UnderlayRefreshItem> runUnderlayRefresh(const std::vector<UnderlayRefreshJob>& jobs,
                                                             const std::shared_ptr<surface::IOSurface>& frame,
                                                             const std::shared_ptr<davoz::VDisplayDirtyLog>& log,
                                                             int64_t seq,
                                                             const std::map<int64_t, std::vector<VRect>>& unknown);
  // Whether the press of the current drag was taken while frame tracking was not live.
  bool dragActiveOn(int64_t id) const { return dragState.drag.active() && dragState.drag.id() == id; }

  // The title-bar drag in progress (or the last one) and its caption guess.
  CoherenceDragState dragState;
  // The trail and the underlays of the windows a drag passes over.
  CoherenceUnderlayState underlayState;

  std::shared_ptr<GuestWindowController> windowController() const { return gwc_.lock(); }

 private:
  // The "coh" test commands read and drive the whole controller.
  friend class CoherenceTestCommands;
  CoherenceController(const std::shared_ptr<GuestWindowController>& windowController, Parts parts);
  void install();
  void changed();
  bool agentReady() const;
  std::optional<int64_t> agentVersion() const;
  bool agentAtLeast(int64_t version) const;
  // Whether the message was written to the agent port.
  bool sendToGuest(const davoz::AgentMessage& message);
  std::shared_ptr<GuestView> guestView() const;
  void activate();
  void hideVMWindow();
  void showVMWindow(bool fade);
  void fadeIn(const std::vector<std::shared_ptr<CoherenceWindow>>& panels, double duration);
  void applyPanel(const davoz::GuestWindowInfo& w, const std::optional<davoz::CoherencePixelRect>& target,
                  const std::optional<davoz::CoherencePixelRect>& shown,
                  const std::optional<std::vector<davoz::CoherencePixelRect>>& cards,
                  const std::map<int64_t, std::vector<CGRect>>& occluders, bool& created, double now, bool syncing);
  void detachPanel(int64_t id);
  void deliverAt(const std::vector<HeldMouse>& events);
  void holdExpired();
  void exitFullScreenThenStart();
  void fullScreenExitEnded();

  std::weak_ptr<GuestWindowController> gwc_;
  Parts parts_;
  std::vector<notify::ObserverToken> observers_;
  std::optional<uint64_t> keyMonitor_;
  std::shared_ptr<runloop::WorkItem> startTimeout_;
  std::optional<std::pair<double, std::shared_ptr<runloop::WorkItem>>> applyAt_;
  std::shared_ptr<runloop::WorkItem> holdTimer_;
  std::shared_ptr<runloop::WorkItem> pacedTimer_;
  std::shared_ptr<davoz::VDisplayPresenter> presenter() const;
  davoz::DisplayQuality displayQuality() const;
  // Guest pixels per host point for a screen's backing scale, under the quality preset.
  double guestScaleOf(double backing) const;
  std::shared_ptr<runloop::WorkItem> fullscreenTick_, frameSyncTick_, dragTick_, trailTick_;
  // The trail rects and the windows below the dragged one, for the list application in progress.
  std::vector<CGRect> runTrail_;
  std::optional<std::set<int64_t>> runLower_;
  void dragReconcile(const davoz::GuestWindowInfo& w, const davoz::CoherencePixelRect& target,
                     const davoz::CoherencePixelRect& shown, const std::map<int64_t, std::vector<CGRect>>& occluders,
                     double now, bool syncing, davoz::CoherencePixelRect& crop, bool& place,
                     ui::CALayer::Contents& picture, std::optional<CGRect>& unitRect);
  std::optional<notify::ObserverToken> appearanceObs_;
  struct FocusSent {
    int64_t id;
    double at;
    bool ack;
  };
  std::optional<FocusSent> lastFocusSent_;
  bool listSeenOfOtherSize_ = false;
  // HV_NO_ACTIVATE=1: the runner never brings itself to the front.
  bool noActivate_ = false;
  davoz::FullScreenExitGate fsExitGate_;
};

}  // namespace pivla
