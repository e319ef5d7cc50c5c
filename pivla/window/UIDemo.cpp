#include "pivla/window/UIDemo.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "VMBrand/AppIcon.h"
#include "pivla/RunnerState.h"
#include "pivla/window/GuestStatusBar.h"
#include "pivla/window/GuestView.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Loop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Presentation.h"
#include "platform/ui/Window.h"
#include "vmm/storage/ActivityCounters.h"

namespace pivla {

namespace {

constexpr const char* kFailurePrefix = "cohfail-";
constexpr const char* kIntroPrefix = "cohintro";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The whole text as a decimal integer (an optional sign, then digits only).
std::optional<int64_t> decimal(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars doesn't accept a leading plus, so it is skipped by hand.
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // Requiring the parse to end at the last character rejects partial numbers: "12" gives 12, while
  // "12a", an empty text and a lone "+" give none.
  if (first == last || ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// The seamless failure a "cohfail-" mode names, if any.
std::optional<davoz::CoherenceFailure> failureOf(const std::string& mode) {
  if (!startsWith(mode, kFailurePrefix)) return std::nullopt;
  // The rest of the mode must be a failure's raw value; whether an unknown one yields a result is
  // up to fromRawValue.
  return davoz::CoherenceFailure::fromRawValue(mode.substr(std::char_traits<char>::length(kFailurePrefix)));
}

}  // namespace

const std::vector<std::string>& UIDemo::knownModes() {
  static const std::vector<std::string> modes = [] {
    std::vector<std::string> m{"paused",   "autopaused",     "starting",  "shutdown",          "banner",
                               "autobanner", "bootsplash",   "cohstart",  "cohstart-logon",    "cohbanner",
                               "cohbanner-missing", "cohrepeat"};
    // Taken from the enumeration itself, so a failure added there becomes a known mode without a
    // change here.
    for (const auto& f : davoz::CoherenceFailure::allCases()) m.push_back(kFailurePrefix + f.rawValue());
    return m;
  }();
  return modes;
}

bool UIDemo::isKnownMode(const std::string& mode) {
  for (const auto& m : knownModes())
    if (m == mode) return true;
  return false;
}

// Tells introduction modes from others and turns the page into an index from 0: "cohintro-3" gives
// 2. A mode with no page, or one whose page isn't a number, opens at 0. The separator can be any
// single character, as it is skipped unread.
std::optional<int64_t> UIDemo::introPage(const std::string& mode) {
  if (!startsWith(mode, kIntroPrefix)) return std::nullopt;
  // "cohintro", a separator, then the page counted from 1.
  const size_t skip = std::char_traits<char>::length(kIntroPrefix) + 1;
  if (mode.size() <= skip) return 0;
  auto n = decimal(mode.substr(skip));
  // The smallest int64_t is turned away because subtracting 1 from it would overflow.
  if (!n || *n == INT64_MIN) return 0;
  return *n - 1;
}

GuestWindow::Info UIDemo::windowInfo(const WindowSettings& settings, std::shared_ptr<RunExit> exit) {
  GuestWindow::Info info;
  info.settings = settings;
  // An empty name counts as no name.
  info.name = settings.name && !settings.name->empty() ? *settings.name : "Windows 11";
  info.isoPaths = {"/demo/Win11_24H2_Turkish_Arm64.iso"};
  info.exit = std::move(exit);
  info.bundlePath.reset();
  info.showSplash = false;
  info.onClose = settings.onClose;
  return info;
}

std::shared_ptr<const graphics::CGImage> UIDemo::paintDemoDesktop(int width, int height) {
  using graphics::CGColor;
  auto context = graphics::CGBitmapContext::create(width, height, graphics::PixelLayout::bgrx);
  if (!context) return nullptr;
  // User space has its origin at the lower left: the bar lies along the bottom edge.
  if (auto g = graphics::CGGradient::create({CGColor::rgb(0.02, 0.1, 0.3), CGColor::rgb(0.1, 0.42, 0.8)}, {0, 1})) {
    context->drawLinearGradient(*g, CGPoint{0, 0}, CGPoint{double(width), double(height)}, {});
  }
  // The glow's outer colour has zero alpha, so it fades into the backdrop without an edge. Its
  // centre lies 30 above the middle, as y grows upwards here.
  if (auto g = graphics::CGGradient::create({CGColor::rgb(0.55, 0.8, 1, 0.9), CGColor::rgb(0.2, 0.5, 0.95, 0)},
                                            {0, 1})) {
    const CGPoint centre{double(width / 2), double(height / 2 + 30)};
    context->drawRadialGradient(*g, centre, 0, centre, height * 0.42, {});
  }
  context->setFillColor(CGColor::rgb(0.93, 0.95, 0.98, 0.82));
  context->fillRect(CGRect(0, 0, width, 48));
  context->setFillColor(CGColor::rgb(0.15, 0.45, 0.85));
  // Five squares of 28, 46 apart: the first starts 110 left of the middle and the last ends 102
  // right of it. From y = 10 to 38 they sit centred in the 48-high bar.
  for (int i = 0; i < 5; ++i) context->fillRect(CGRect(width / 2 + i * 46 - 110, 10, 28, 28));
  return context->makeImage();
}

// Walks the tree depth first, adding a view before its subviews. This order is what the number in
// a "status:" menu value counts, so rearranging the subviews changes which item a number opens.
// Views must be owned by a shared pointer, or shared_from_this throws.
void UIDemo::collectStatusItems(ui::NSView& view, std::vector<std::shared_ptr<StatusDeviceItem>>& into) {
  if (auto item = std::dynamic_pointer_cast<StatusDeviceItem>(view.shared_from_this())) into.push_back(item);
  for (const auto& sub : view.subviews()) collectStatusItems(*sub, into);
}

std::shared_ptr<UIDemo> UIDemo::start(const std::string& mode, const WindowSettings& settings,
                                      std::shared_ptr<PauseScenes> pauseScenes,
                                      std::shared_ptr<SeamlessScenes> seamlessScenes,
                                      std::shared_ptr<RunExit> exit,
                                      DisplaySettings* displaySettings, const GuestWindowHooks* hooks,
                                      std::shared_ptr<PreviewWriters> previewWriters,
                                      davoz::HVPerf::Counters* perf) {
  auto demo = std::shared_ptr<UIDemo>(new UIDemo(mode, std::move(pauseScenes), std::move(seamlessScenes)));
  auto info = windowInfo(settings, std::move(exit));
  // This and the hooks and counters are plain pointers that the demonstration doesn't own; they
  // must stay valid for as long as the window uses them.
  info.displaySettings = displaySettings;
  info.hooks = hooks;
  info.previewWriters = std::move(previewWriters);
  info.perf = perf;

  const auto& appearance = settings.appearance;
  // Chosen before the window is assembled. An unset appearance, or any value other than these two,
  // leaves the current one alone.
  if (appearance == std::optional<std::string>("dark")) ui::setEffectiveAppearanceDark(true);
  if (appearance == std::optional<std::string>("light")) ui::setEffectiveAppearanceDark(false);

  // The window as a run makes it, with no devices: its controller's seamless start decides, as in
  // a run, whether the window comes forward now or only once that start reveals it.
  demo->parts = GuestWindow::assemble(GuestWindow::Devices{}, std::move(info));
  demo->window = demo->parts.window;
  demo->view = demo->parts.view;
  demo->controller = demo->parts.controller;

  if (auto desktop = paintDemoDesktop(desktopWidth, desktopHeight)) {
    demo->view->setContents(vmbrand::AppIcon::imageFrom(*desktop));
  }

  // The demonstration's size, once the window has taken its view mode (queued by the assembly).
  auto resize = [](ui::NSWindow& win) {
    // Goes through the content rectangle, so 960 by 600 is the size inside the window's frame, not
    // including it.
    const CGRect content = win.contentRectForFrameRect(win.frame());
    win.setFrame(win.frameRectForContentRect(CGRect(content.origin, CGSize{960, 600})));
    win.center();
  };
  resize(*demo->window);
  std::weak_ptr<ui::NSWindow> weakWindow = demo->window;
  // The main queue runs its blocks in order, so this second resize comes after the view-mode
  // change that the assembly queued; the first alone would be undone by it.
  runloop::DispatchQueue::main()->async([weakWindow, resize] {
    if (auto w = weakWindow.lock()) resize(*w);
  });

  // No guest does any I/O here: the status bar's disk light flickers by itself.
  demo->activityTimer = runloop::Timer::make(activityInterval, true, [](runloop::Timer&) {
    davoz::HVActivity::disk().bump();
  });
  runloop::RunLoop::main().add(demo->activityTimer, runloop::RunLoopMode::common);

  std::weak_ptr<UIDemo> weak = demo;
  auto mainQueue = runloop::DispatchQueue::main();
  mainQueue->asyncAfter(toastDelay, [weak] {
    if (auto d = weak.lock()) d->showUnknownModeToast();
  });
  demo->applyDemoMode();
  // Introduction modes aren't in the known list, so applyDemoMode has skipped them and their page
  // is opened here.
  if (auto page = introPage(mode)) {
    mainQueue->asyncAfter(introDelay, [weak, page = *page] {
      auto d = weak.lock();
      if (d) d->seamlessScenes_->intro(page);
    });
  }
  const auto& menu = settings.demoMenu;
  if (menu && !menu->empty()) {
    // The value is copied into the block, since the settings are only a reference and may be gone
    // when the delay ends.
    mainQueue->asyncAfter(menuDelay, [weak, value = *menu] {
      if (auto d = weak.lock()) d->openDemoMenu(value);
    });
  }
  return demo;
}

void UIDemo::runApplication(RunnerState& run) {
  // Returns only when the application's loop stops; the run then ends with status 0.
  ui::NSApplication::shared().run();
  run.exit(0);
}

void UIDemo::showUnknownModeToast() {
  // A "cohfail-" mode is the seamless failure's own, even when it names no failure: it shows
  // that failure or nothing, never the capture hint.
  if (isKnownMode(mode) || introPage(mode) || startsWith(mode, kFailurePrefix)) return;
  // "toolbar" isn't a known mode, so it gets this far, and its toast is the one asked to stay.
  const bool stays = mode == "toolbar";
  controller->toast->show("Bırakmak için", "cursorarrow.rays", {"⌃", "⌥"}, toastDuration, stays);
}

void UIDemo::applyDemoMode() {
  // Without an overlay coordinator on the controller there is nothing to show a scene with, so
  // none is queued.
  if (!isKnownMode(mode) || !VMOverlayCoordinator::attached(controller.get())) return;
  std::weak_ptr<UIDemo> weak = weak_from_this();
  runloop::DispatchQueue::main()->asyncAfter(sceneDelay, [weak] {
    if (auto d = weak.lock()) d->showScene();
  });
}

void UIDemo::showScene() {
  // Looked up again because the controller's overlays may have gone during the delay.
  auto overlays = VMOverlayCoordinator::attached(controller.get());
  if (!overlays) return;
  if (mode == "paused" || mode == "autopaused") {
    pauseScenes_->pause(mode == "autopaused");
  } else if (mode == "starting") {
    overlays->showStartingHUD();
  } else if (mode == "shutdown") {
    pauseScenes_->shutdown();
  } else if (mode == "autobanner") {
    overlays->showAutoPauseBanner();
  } else if (mode == "cohstart" || mode == "cohstart-logon") {
    seamlessScenes_->startIndicator(mode == "cohstart" ? "Windows başlatılıyor…" : "Kesintisiz Mod açılıyor…");
  } else if (mode == "cohbanner" || mode == "cohbanner-missing" || mode == "cohrepeat") {
    // Only three modes reach this point, so the last branch stands for "cohrepeat".
    const SeamlessBanner banner = mode == "cohbanner"           ? SeamlessBanner::outdated
                                  : mode == "cohbanner-missing" ? SeamlessBanner::missing
                                                                : SeamlessBanner::repeated;
    seamlessScenes_->startBanner(banner);
  } else if (auto failure = failureOf(mode)) {
    seamlessScenes_->failure(*failure);
  }
  // "banner" and "bootsplash": their components read the mode themselves.
}

// Opens either a status bar item or a submenu of the main menu. "status:2" opens the third item
// collected; a negative or too large number opens nothing. If the text after "status:" isn't a
// number, the whole value is treated as a menu path.
void UIDemo::openDemoMenu(const std::string& value) {
  static const std::string statusPrefix = "status:";
  if (startsWith(value, statusPrefix)) {
    if (auto n = decimal(value.substr(statusPrefix.size()))) {
      std::vector<std::shared_ptr<StatusDeviceItem>> items;
      if (auto content = window->contentView()) collectStatusItems(*content, items);
      // The sign is tested before the cast, which would turn a negative number into a huge index.
      if (*n >= 0 && uint64_t(*n) < items.size()) items[size_t(*n)]->showMenu();
      return;
    }
  }
  auto menu = ui::NSApplication::shared().mainMenu();
  size_t from = 0;
  // Follows titles split at '>'. For "A>B", the first pass takes "A" and moves to 2, the second
  // takes "B" and moves to 4, past the size of 3, which ends the loop. Empty parts are skipped, so
  // a trailing '>' changes nothing. A title that isn't found clears the menu, and then nothing
  // pops up.
  while (menu && from <= value.size()) {
    size_t to = value.find('>', from);
    if (to == std::string::npos) to = value.size();
    const std::string title = value.substr(from, to - from);
    from = to + 1;
    if (title.empty()) continue;
    auto item = menu->itemWithTitle(title);
    menu = item ? item->submenu() : nullptr;
  }
  if (menu) menu->popUpMenuPositioningItem(nullptr, CGPoint{16, 8}, view);
}

}  // namespace pivla
