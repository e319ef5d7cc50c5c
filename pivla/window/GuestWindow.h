#pragma once
// The guest's window: turns the runner into an application with one window that shows the
// running guest, wires the display and input devices to it, lets the boot thread go and runs the
// event loop.
//
// Frames travel two roads, chosen once per process. The surface road (a FrameSurfacePresenter):
// the device thread copies the pixels into a pooled surface and the presenter hands finished
// surfaces to the view on the main thread. The image road: the device thread copies the pixels
// into a pooled buffer and hops to the main queue with at most one hop pending, so a burst of
// frames shows only the newest. The paravirtual display's presenter has priority over both
// whenever it reports a size.
//
// Threads: assemble/run on the main thread; deliverFrame on the device's thread (a vCPU or the
// framebuffer's scan thread), touching the hand-off only under its lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pivla/window/FramePacing.h"
#include "pivla/window/FramePool.h"
#include "pivla/window/GuestInput.h"
#include "pivla/window/GuestView.h"
#include "pivla/window/RunExit.h"
#include "pivla/settings/WindowCloseAction.h"
#include "pivla/settings/WindowSettings.h"
#include "platform/ui/Window.h"
#include "vmm/machine/HVPerf.h"
#include "vmm/display/PresentingFrameSink.h"
#include "vmm/display/vdisplay/FrameSurfacePresenter.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"

namespace pivla {

class DisplaySettings;
class GuestCursor;
class GuestWindowController;
struct GuestWindowHooks;
class PreviewWriters;
class BootSplashSlot;
class RunnerState;

// Looks at each frame before the window shows it (the boot splash).
using FrameWatcher = std::function<void(std::span<const uint8_t> pixels, int width, int height)>;

struct FrameHandOff {
  std::mutex lock;
  std::shared_ptr<ui::NSImage> latest;  // the newest image not yet shown
  bool pending = false;                 // a main-queue hop is scheduled
  std::atomic<uint64_t> hops{0};        // hops scheduled so far
  // The image road's pixel buffers; an image still alive keeps the pool alive.
  std::shared_ptr<FramePool> pool = std::make_shared<FramePool>();
  // The paravirtual display's presenter once the window hooked it (under `lock`): frames of the
  // other roads are not shown while it reports a size.
  std::shared_ptr<davoz::VDisplayPresenter> vdisplay;
  // The run's preview writers, which every frame road offers its pictures to (none: no pictures);
  // set by assemble before any frame arrives and not changed after.
  std::shared_ptr<PreviewWriters> previews;
  // The window controller's boot splash slot, which the paravirtual display's surfaces feed; set
  // by assemble like `previews`.
  std::shared_ptr<BootSplashSlot> splash;
  // The run's frame-path counters the roads time their frames and presents into (none: not
  // timed); set by assemble like `previews`, and they outlive the window.
  davoz::HVPerf::Counters* perf = nullptr;
  void setVDisplay(std::shared_ptr<davoz::VDisplayPresenter> presenter);
  bool vdisplayShowing();
};

namespace GuestWindow {

struct Info {
  std::string name = "DAVoz Guest";
  std::vector<std::string> isoPaths;
  // The runner's orderly exit (none: the process ends at once).
  std::shared_ptr<RunExit> exit;
  std::optional<std::string> bundlePath;
  bool showSplash = false;
  // The splash only covers the window until the guest's first picture of any kind (a start from
  // an installer onto a blank disk, whose first screen asks for a key).
  bool splashUntilFirstPicture = false;
  // The battery saver's shortest time between presented frames; none: not capped.
  std::shared_ptr<const FramePacing> pacing;
  // What closing the window does; the runner's settings give it.
  WindowCloseAction onClose = WindowCloseAction::ask;
  // The run's display settings, which outlive the window; none: the window keeps its own.
  DisplaySettings* displaySettings = nullptr;
  // The run's preview writers, which the frame roads and the boot splash offer pictures to;
  // none: no pictures are written.
  std::shared_ptr<PreviewWriters> previewWriters;
  // The machine's vCPU count, against which the window's activity monitor measures CPU use.
  int vcpus = 2;
  // The guest's cursor as the host cursor, which the agent bridge also feeds; none: the window
  // makes its own.
  std::shared_ptr<GuestCursor> cursor;
  // The run's pointer layout store, which the agent bridge fills; none: the pointer is unmapped.
  std::shared_ptr<davoz::PointerLayoutStore> pointerLayout;
  // What the window reaches of the runner's other parts (seamless mode, pause, suspend, the
  // agent, tools, integration), all made before the window and fixed from then on, by an owner
  // that keeps them for longer than the window; none: every part absent.
  const GuestWindowHooks* hooks = nullptr;
  // What the window and its parts are made with, read once by the runner.
  WindowSettings settings;
  // The run's frame-path counters, which outlive the window; none: frames are not timed.
  davoz::HVPerf::Counters* perf = nullptr;
};

// The default of a run without Info: a close ends the process (the runner's modes set exit).
Info defaultInfo();

// Everything the window is made of; its runner keeps it until the process ends.
struct Parts {
  std::shared_ptr<ui::NSWindow> window;
  std::shared_ptr<GuestView> view;
  std::shared_ptr<GuestWindowController> controller;
  std::shared_ptr<davoz::FrameSurfacePresenter> presenter;
  std::shared_ptr<FrameHandOff> handoff;
  std::shared_ptr<davoz::VDisplayPresenter> vdisplayPresenter;
  std::shared_ptr<void> scanout;  // the vsync display link, when set up
  uint64_t closeObserver = 0;
  // The send-key menus' subscription to the control centre's change notice.
  std::shared_ptr<void> sendKeysObserver;
};

// The devices the window drives; any may be absent.
struct Devices {
  // The sink the displays hand their frames to; the window presents from it.
  std::shared_ptr<davoz::PresentingFrameSink> frames;
  std::shared_ptr<GuestInputDevice> keyboard;
  std::shared_ptr<GuestInputDevice> tablet;
  std::shared_ptr<GuestInputDevice> usb;
};

// Steps 1 to 16 of the start: the window, its view and controller, the frame road, the
// paravirtual display and the close observer. The window and the parts above it read
// Info::settings.
Parts assemble(const Devices& devices, std::optional<Info> info);

// assemble into `parts` (which its caller keeps until the process ends), then `windowReady`,
// then the event loop, whose end ends the run through the exit of `run`; never returns.
[[noreturn]] void run(Parts& parts, const Devices& devices, std::optional<Info> info,
                      const std::function<void()>& windowReady, RunnerState& run);

// The window's presenter body (the frame sink's thread). Frames are packed BGRX rows.
void deliverFrame(std::span<const uint8_t> pixels, int width, int height, const FrameWatcher& splash,
                  const std::shared_ptr<davoz::FrameSurfacePresenter>& presenter,
                  const std::shared_ptr<FrameHandOff>& handoff, const std::weak_ptr<GuestView>& view);
// The main-queue half of the image road.
void applyLatestFrame(FrameHandOff& handoff, GuestView& view);
// The presenter's onPresent body (main thread): whether the surface was shown (not while the
// hand-off's paravirtual display shows).
bool presentSurface(const davoz::FrameSurfacePresenter::Frame& frame, const SnapshotFn& snapshot,
                    GuestView* view, FrameHandOff& handoff);

// Hooks the paravirtual display `device` (when the board has one) to the view: its pictures, its
// display going off, and its hardware cursor when it has one; the window's other roads (through
// `handoff`) give way to it while it shows.
std::shared_ptr<davoz::VDisplayPresenter> attachVDisplay(const std::shared_ptr<davoz::VDisplayPCI>& device,
                                                         const std::shared_ptr<GuestView>& view,
                                                         FrameHandOff& handoff,
                                                         const WindowSettings::Presenter& settings,
                                                         const std::shared_ptr<GuestCursor>& cursor,
                                                         std::shared_ptr<const FramePacing> pacing = nullptr);
void attachVDisplayDevice(const std::shared_ptr<davoz::VDisplayPresenter>& presenter,
                          const std::shared_ptr<davoz::VDisplayPCI>& device,
                          const std::shared_ptr<GuestView>& view, const std::shared_ptr<GuestCursor>& cursor);

// Shows the presenter's surfaces in the view (newest first, one main-queue job at a time, no
// closer together than `pacing`'s frame interval when it gives a positive time) and offers them to the
// preview writers at most every 2 s; the hand-off's other roads give way to it while it shows.
void hookVDisplayPresenter(const std::shared_ptr<davoz::VDisplayPresenter>& presenter,
                           const std::shared_ptr<GuestView>& view, FrameHandOff& handoff,
                           std::shared_ptr<const FramePacing> pacing = nullptr);

// Shows black at the display's last mode size when the guest has turned the display off and
// `presenter` (none: no presenter) shows nothing; true when it did.
bool showBlackIfDisplaySleeping(const std::shared_ptr<GuestView>& view, const davoz::VDisplayPCI& device,
                                davoz::VDisplayPresenter* presenter);

// The device's cursor pixels (blue, green, red, alpha; rows packed) as PNG; nothing when the size
// is not positive or the pixels are short.
std::optional<std::vector<uint8_t>> cursorPNG(std::span<const uint8_t> pixels, int width, int height);

// A picture of a surface's pixels (opaque BGRX).
std::shared_ptr<const graphics::CGImage> imageOfSurface(const surface::IOSurface& surface, int width,
                                                        int height);

}  // namespace GuestWindow
}  // namespace pivla
