/*
 * Draws one row per virtual machine and the list that stacks these rows. A card keeps the last
 * state, activity and hover flags it was given. update() stores the state first and then pushes it
 * into the labels, tips, button enablement, preview and overlay, while hover and selection changes
 * touch only the overlay and the colours. Presses leave through optional callbacks, so the card
 * itself never starts or stops anything. Preview pictures are decoded on a background queue and
 * applied on the main queue, where the file date tells whether a result is still wanted. Values
 * from setExternalControl() have to be in place before update() reads them.
 */
#include "tavrin/VMCardView.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "VMBrand/AppIcon.h"
#include "core/library/SuspendState.h"
#include "core/library/VMMemoryRange.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/ImageIO.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/Window.h"
#include "tavrin/Labels.h"
#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

using kelto::RunnerProcessState;
using kelto::VMActivity;
namespace fs = std::filesystem;

namespace {

constexpr double kButton = 32, kGap = 8;

// Set once the process has begun to exit: a decode that finishes then must not reach for the
// main queue, which is being torn down.
std::atomic<bool> exiting{false};

// One serial queue serves all cards, so pictures are decoded one after another. The function-local
// static is set up on first use and only once, so the exit hook is registered once too, and not at
// all if no preview was ever decoded.
std::shared_ptr<runloop::DispatchQueue> decodeQueue() {
  static auto queue = [] {
    runloop::DispatchQueue::main();  // made first, so it is torn down after the hook below runs
    std::atexit([] { exiting = true; });
    return runloop::DispatchQueue::makeSerial("kelto.preview-decode", base::QoS::utility);
  }();
  return queue;
}

// The picture scaled so that its longer edge is at most `maxPixels`.
std::shared_ptr<ui::NSImage> decodePreview(const std::string& path, int maxPixels) {
  // A file that cannot be opened or has no first image gives null, which applyPreview turns into
  // the placeholder.
  auto source = graphics::CGImageSource::createWithURL(path);
  if (!source) return nullptr;
  auto image = source->createImageAtIndex(0);
  if (!image) return nullptr;
  // Capped at 1, so a small picture is never enlarged. A 1920 by 1080 picture with maxPixels 384
  // gets scale 0.2 and becomes 384 by 216. The lower bound of 1 on each side matters for extreme
  // shapes: 4000 by 3 would otherwise come out 0 pixels high.
  double scale = std::min(1.0, double(maxPixels) / std::max(image->width(), image->height()));
  int w = std::max(1, int(image->width() * scale)), h = std::max(1, int(image->height() * scale));
  auto bitmap = graphics::CGBitmapContext::create(w, h, graphics::PixelLayout::premultipliedBGRA);
  if (!bitmap) return nullptr;
  bitmap->setInterpolationQuality(graphics::CGInterpolationQuality::high);
  bitmap->drawImage(*image, CGRect(0, 0, w, h));
  return vmbrand::AppIcon::imageFrom(*bitmap->makeImage());
}

// The action buttons' symbols, 13 points medium; the play overlay's, 16 points semibold in white.
std::shared_ptr<ui::NSImage> actionSymbol(const std::string& symbol, const std::string& help) {
  return ui::systemSymbolImage(symbol, help, {13, ui::NSSymbolWeight::medium});
}
std::shared_ptr<ui::NSImage> overlaySymbol(const std::string& symbol, const std::string& tip) {
  return ui::tintedImage(ui::systemSymbolImage(symbol, tip, {16, ui::NSSymbolWeight::semibold}), ui::NSColor::white());
}

// The pointer's enter and exit over the whole bounds of `view`, reported to `owner`.
void trackEnterAndExit(ui::NSView& view, const std::shared_ptr<ui::NSResponder>& owner) {
  // The area holds its owner weakly. The buttons and the card pass themselves as owner, so a
  // strong reference here would keep each of them alive through its own tracking area.
  ui::NSTrackingArea area;
  area.options = ui::NSTrackingArea::mouseEnteredAndExited | ui::NSTrackingArea::inVisibleRect;
  area.owner = owner;
  view.addTrackingArea(area);
}

}  // namespace

RowActionButton::RowActionButton() : ui::NSButton(ui::NSButtonType::momentaryPushIn) {}

// The button sits inside its round face, so callers place face() in the view tree and not the
// button itself. layoutParts() counts on the button being the face's first subview. refreshLook()
// comes last because it needs face_ to exist.
std::shared_ptr<RowActionButton> RowActionButton::make(const std::string& symbol, const std::string& help) {
  auto b = std::shared_ptr<RowActionButton>(new RowActionButton());
  wire(b, "", {});
  b->setBordered(false);
  b->setImage(actionSymbol(symbol, help));
  b->setToolTip(help);
  b->setAccessibilityLabel(help);
  b->keyEquivalent.clear();
  b->setFrame(CGRect(0, 0, kButton, kButton));
  b->face_ = ui::NSView::make(CGRect(0, 0, kButton, kButton));
  b->face_->setWantsLayer(true);
  b->face_->layer()->cornerRadius = kButton / 2;
  b->face_->addSubview(b);
  trackEnterAndExit(*b, b);
  b->refreshLook();
  return b;
}

// Being disabled wins over the pointer: a disabled button stays at 0.04 even while hovered.
// Nothing here watches isEnabled(), so whoever changes it has to call this afterwards, as
// updateActionEnablement() does through refreshActionLook().
void RowActionButton::refreshLook() {
  // The toolkit greys a disabled button's symbol itself; the face is ours.
  const double alpha = !isEnabled() ? 0.04 : over_ ? 0.16 : 0.08;
  face_->layer()->backgroundColor = SystemColor::withAlpha(SystemColor::label, alpha);
  face_->layer()->setNeedsDisplay();
}

void RowActionButton::mouseEntered(const ui::NSEvent&) {
  over_ = true;
  refreshLook();
}

void RowActionButton::mouseExited(const ui::NSEvent&) {
  over_ = false;
  refreshLook();
}

OverlayButton::OverlayButton() : ui::NSButton(ui::NSButtonType::momentaryPushIn) {}

std::shared_ptr<ThumbView> ThumbView::make() {
  auto thumb = std::shared_ptr<ThumbView>(new ThumbView());
  thumb->init({});
  thumb->setWantsLayer(true);
  // The picture fills the box and the overflow is cut off by masksToBounds. In the 192 by 120 box
  // a 16:9 picture is drawn about 213 points wide and loses about 21 points of width.
  thumb->layer()->contentsGravity = ui::kCAGravityResizeAspectFill;
  thumb->layer()->masksToBounds = true;
  return thumb;
}

void ThumbView::setImage(std::shared_ptr<ui::NSImage> image) {
  image_ = std::move(image);
  if (image_)
    layer()->setContents(image_);
  else
    layer()->setContents({});
}

// Unlike RowActionButton, the disc here is a sibling and not a parent. The caller must add disc()
// before the button, so that it lies underneath, and keep frame, alpha and hidden state of the two
// in step.
std::shared_ptr<OverlayButton> OverlayButton::make() {
  auto b = std::shared_ptr<OverlayButton>(new OverlayButton());
  wire(b, "", {});
  b->setBordered(false);
  b->keyEquivalent.clear();
  // The toolkit's buttons draw their own face and no layer of ours, so the white symbol would
  // sit on a light face: the disc is a view of its own under the button.
  b->disc_ = ui::NSView::make(CGRect(0, 0, 40, 40));
  b->disc_->setWantsLayer(true);
  b->disc_->layer()->cornerRadius = 20;
  b->disc_->layer()->borderWidth = 0.5;
  b->disc_->layer()->borderColor = ui::NSColor{1, 1, 1, 0.25};
  b->recolour();
  trackEnterAndExit(*b, b);
  return b;
}

void OverlayButton::recolour() {
  disc_->layer()->backgroundColor = ui::NSColor{0, 0, 0, over_ ? 0.68 : 0.48};
  disc_->layer()->setNeedsDisplay();
}

void OverlayButton::mouseEntered(const ui::NSEvent&) {
  over_ = true;
  recolour();
}

void OverlayButton::mouseExited(const ui::NSEvent&) {
  over_ = false;
  recolour();
}

VMCardView::VMCardView(std::string url, bool isCompact) : compact(isCompact), bundleURL(std::move(url)) {}

// build() uses shared_from_this(), which works only once a shared_ptr owns the card, so it cannot
// run from the constructor.
std::shared_ptr<VMCardView> VMCardView::make(std::string bundleURL, bool compact) {
  auto card = std::shared_ptr<VMCardView>(new VMCardView(std::move(bundleURL), compact));
  card->init(CGRect(0, 0, 600, compact ? compactRowHeight : rowHeight));
  card->build();
  return card;
}

// All parts are made and added before the first calls to layoutParts(), updateOverlay(),
// updateActionEnablement() and refreshAppearance(), since those dereference them without checks.
void VMCardView::build() {
  setWantsLayer(true);
  layer()->cornerRadius = compact ? 8 : 10;
  thumbBox_ = ui::NSView::make();
  thumbBox_->setWantsLayer(true);
  thumbBox_->layer()->cornerRadius = compact ? 4 : 8;
  thumbBox_->layer()->masksToBounds = true;
  thumbBox_->layer()->borderWidth = 1;
  thumbBox_->layer()->backgroundColor = ui::NSColor{0.1, 0.105, 0.12, 1};
  thumb_ = ThumbView::make();
  // White at 0.28: the view's alpha dims the white symbol over the dark preview box.
  placeholder_ = ui::NSImageView::make(ui::tintedImage(
      ui::systemSymbolImage("desktopcomputer", {}, {compact ? 14.0 : 32.0, compact ? ui::NSSymbolWeight::light : ui::NSSymbolWeight::ultraLight}),
      ui::NSColor::white()));
  placeholder_->setAlphaValue(0.28);
  playButton_ = OverlayButton::make();
  playSymbol_ = "play.fill";
  playButton_->setImage(overlaySymbol(playSymbol_, "Başlat"));
  playButton_->setToolTip("Başlat");
  playButton_->setAccessibilityLabel("Başlat");
  playButton_->setHidden(compact);
  std::weak_ptr<VMCardView> weak = std::static_pointer_cast<VMCardView>(shared_from_this());
  // The card owns the buttons that store these handlers, so the handlers hold the card weakly. A
  // strong pointer would form a cycle, and a press that arrives after the card is gone does
  // nothing.
  auto bind = [weak](void (VMCardView::*method)()) {
    return [weak, method](ui::NSObject*) {
      if (auto self = weak.lock()) (self.get()->*method)();
    };
  };
  // The button is its own target, so the action name and the name the handler is registered under
  // must be the same string.
  playButton_->action = "playPressed";
  playButton_->setActionHandler("playPressed", bind(&VMCardView::playPressed));
  playButton_->target = playButton_;
  // Later siblings draw over earlier ones: the picture at the bottom, then the placeholder, the
  // disc and the play symbol on top.
  thumbBox_->addSubview(thumb_);
  thumbBox_->addSubview(placeholder_);
  thumbBox_->addSubview(playButton_->disc());
  thumbBox_->addSubview(playButton_);

  nameLabel_ = ui::NSTextField::labelWithString("");
  osLabel_ = ui::NSTextField::labelWithString("");
  osLabel_->setHidden(compact);
  stateLabel_ = ui::NSTextField::labelWithString("");
  nameLabel_->setFont(ui::NSFont::systemFontOfSize(compact ? 13 : 15, ui::NSFontWeight::semibold));
  osLabel_->setFont(ui::NSFont::systemFontOfSize(12));
  stateLabel_->setFont(ui::NSFont::systemFontOfSize(12, ui::NSFontWeight::medium));
  for (auto& text : {nameLabel_, osLabel_, stateLabel_}) text->setLineBreakMode(ui::NSLineBreakMode::byTruncatingTail);
  stateDot_ = ui::NSView::make(CGRect(0, 0, 8, 8));
  stateDot_->setWantsLayer(true);
  // The dot is the circle inscribed in its 8-point square inset by half a point.
  dotFill_ = ui::CALayer::make();
  dotFill_->setFrame(CGRect(0.5, 0.5, 7, 7));
  dotFill_->cornerRadius = 3.5;
  stateDot_->layer()->addSublayer(dotFill_);

  startButton_ = RowActionButton::make("play.fill", "Başlat");
  stopButton_ = RowActionButton::make("stop.fill", "Durdur");
  suspendButton_ = RowActionButton::make("moon.zzz", "Askıya Al");
  settingsButton_ = RowActionButton::make("gearshape", "Ayarlar");
  moreButton_ = RowActionButton::make("ellipsis", "Diğer Eylemler");
  struct Wiring {
    std::shared_ptr<RowActionButton> button;
    const char* selector;
    void (VMCardView::*method)();
  };
  actions_ = ui::NSView::make();
  // The order of this list is the order on screen from left to right, because layoutParts() walks
  // actionFaces_ in the order filled here. Adding an entry also means changing the count of five
  // in the row width there.
  for (const Wiring& w : {Wiring{startButton_, "playPressed", &VMCardView::playPressed},
                          Wiring{suspendButton_, "suspendPressed", &VMCardView::suspendPressed},
                          Wiring{stopButton_, "stopPressed", &VMCardView::stopPressed},
                          Wiring{settingsButton_, "settingsPressed", &VMCardView::settingsPressed},
                          Wiring{moreButton_, "morePressed:", &VMCardView::morePressed}}) {
    w.button->action = w.selector;
    w.button->setActionHandler(w.selector, bind(w.method));
    w.button->target = w.button;
    actions_->addSubview(w.button->face());
    actionFaces_.push_back(w.button->face());
  }
  for (const std::shared_ptr<ui::NSView>& v : std::initializer_list<std::shared_ptr<ui::NSView>>{
           thumbBox_, nameLabel_, osLabel_, stateDot_, stateLabel_, actions_})
    addSubview(v);
  trackEnterAndExit(*this, std::static_pointer_cast<ui::NSResponder>(shared_from_this()));
  layoutParts();
  updateOverlay();
  updateActionEnablement();
  refreshAppearance();
  setAccessibilityRole(ui::NSAccessibilityRole::button);
  // The card owns this observation, hence the weak pointer again. The colours are looked up when
  // refreshAppearance() runs, so a change of appearance has to run it anew.
  appearance_ = std::make_unique<AppearanceObservation>([weak] {
    if (auto self = weak.lock()) self->refreshAppearance();
  });
}

VMCardView::~VMCardView() { stopObservingKey(); }

// The token list is emptied after removal, so the destructor may call this again after
// viewDidMoveToWindow() without removing a token twice.
void VMCardView::stopObservingKey() {
  auto& center = notify::NotificationCenter::defaultCenter();
  for (auto token : keyObservers_) center.removeObserver(token);
  keyObservers_.clear();
}

void VMCardView::viewDidMoveToWindow() {
  // A selected card looks different in a key and in a background window.
  stopObservingKey();
  // Only notifications sent by the card's own window are observed. A card that moves to another
  // window has dropped the old observers just above, and a card taken out of its window ends up
  // with none.
  if (auto w = window()) {
    std::weak_ptr<VMCardView> weak = std::static_pointer_cast<VMCardView>(shared_from_this());
    auto& center = notify::NotificationCenter::defaultCenter();
    for (const char* name : {ui::NSWindowDidBecomeKeyNotification, ui::NSWindowDidResignKeyNotification})
      keyObservers_.push_back(center.addObserver(name, w.get(), nullptr, [weak](const notify::Notification&) {
        if (auto self = weak.lock()) self->refreshAppearance();
      }));
  }
  refreshAppearance();
}

// The frame can be set before build() has made the parts, so the layout is skipped until thumbBox_
// exists.
void VMCardView::setFrame(CGRect frame) {
  ui::NSView::setFrame(frame);
  if (thumbBox_) layoutParts();
}

// Places every part by hand, with y growing upwards, so the column of texts is filled from its top
// edge down.
void VMCardView::layoutParts() {
  const CGRect b = bounds();
  const double tw = compact ? 48 : 192, th = compact ? 30 : 120;
  thumbBox_->setFrame(CGRect(margin, b.height() - margin - th, tw, th));
  thumb_->setFrame(CGRect(0, 0, tw, th));
  const double icon = compact ? 14 : 32;
  placeholder_->setFrame(CGRect((tw - icon) / 2, (th - icon) / 2, icon, icon));
  playButton_->setFrame(CGRect((tw - 40) / 2, (th - 40) / 2, 40, 40));
  playButton_->disc()->setFrame(playButton_->frame());
  // Five buttons of 32 points and four gaps of 8 make 192 points.
  const double rowWidth = 5 * kButton + 4 * kGap;
  // Twice the margin between the preview and the texts, the texts and the row, the row and the edge.
  const double gap = 2 * margin;
  actions_->setFrame(CGRect(std::max(0.0, b.width() - gap - rowWidth), (b.height() - kButton) / 2, rowWidth, kButton));
  double x = 0;
  for (const auto& face : actionFaces_) {
    face->setFrame(CGRect(x, 0, kButton, kButton));
    // Face and button share one size, so the whole disc can be pressed.
    face->subviews().front()->setFrame(CGRect(0, 0, kButton, kButton));
    x += kButton + kGap;
  }
  const double left = margin + tw + gap;
  // The room for the action row is kept even while the row is hidden, so the texts do not shift or
  // get cut differently when the pointer enters. On a card too narrow for both, the width ends at
  // 0 and not below.
  const double textWidth = std::max(0.0, actions_->frame().minX() - gap - left);
  // The name, the system line and the status row stand as one column centred on the card: 4
  // points below the name, 8 below the system line; the dot and its text share one centre line.
  const double nameHeight = nameLabel_->fittingSize().height, osHeight = osLabel_->fittingSize().height;
  const double stateHeight = stateLabel_->fittingSize().height, rowHeight = std::max(8.0, stateHeight);
  const double column = nameHeight + 4 + (compact ? 0 : osHeight + 8) + rowHeight;
  double top = b.midY() + column / 2;
  nameLabel_->setFrame(CGRect(left, top - nameHeight, textWidth, nameHeight));
  top -= nameHeight + 4;
  if (!compact) {
    osLabel_->setFrame(CGRect(left, top - osHeight, textWidth, osHeight));
    top -= osHeight + 8;
  }
  const double rowMiddle = top - rowHeight / 2;
  stateDot_->setFrame(CGRect(left, rowMiddle - 4, 8, 8));
  stateLabel_->setFrame(CGRect(left + 8 + 8, rowMiddle - stateHeight / 2, std::max(0.0, textWidth - 16), stateHeight));
}

void VMCardView::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  refreshAppearance();
  updateOverlay(true);
}

void VMCardView::setHovering(bool hovering) {
  // The area's record of the pointer is what the next move is compared with: a hover set
  // without the pointer must look entered to it, or the exit never comes.
  for (auto& area : trackingAreas())
    if (area.owner.lock().get() == this) area.inside = hovering;
  // The tracking areas are corrected before this early return, so their record is put right even
  // when the card's own flag already has the wanted value.
  if (hovering == hovering_) return;
  hovering_ = hovering;
  updateOverlay(true);
  refreshAppearance();
}

// The flag counts only while the VM's state is external, where canStop() returns it.
void VMCardView::setExternallyControllable(bool value) {
  if (value == externallyControllable_) return;
  externallyControllable_ = value;
  updateActionEnablement();
}

// Only stores the values and redraws nothing. The paused flag and the refusal show at the next
// update(), and the suspend permission at the next updateActionEnablement(), so call this before
// update().
void VMCardView::setExternalControl(bool paused, bool suspendable, std::optional<std::string> refusal) {
  externallyPaused_ = paused;
  externallySuspendable_ = suspendable;
  externalRefusal_ = std::move(refusal);
}

void VMCardView::update(const kelto::VMBundle& bundle, const kelto::VMRunner::State& state,
                        std::optional<VMActivity> activity) {
  // Stored before anything else, because canStop(), updateActionEnablement() and updateOverlay()
  // read the members and not the arguments.
  state_ = state;
  activity_ = activity;
  const auto& config = bundle.config;
  nameLabel_->setStringValue(config.name);
  hasSavedState_ = kelto::SuspendState::hasSavedState(bundle.url);
  // A guest paused elsewhere is paused: its runner says so, whoever runs it.
  const bool pausedElsewhere = state.kind == RunnerProcessState::external && externallyPaused_;
  auto status = statusPresentation(pausedElsewhere ? RunnerProcessState::paused : state.kind, hasSavedState_, activity);
  std::string system = guestSystemLabel(config);
  // The memory the VM runs with: the runner starts a size it cannot take with its own default.
  const int64_t memory = kelto::VMMemoryRange::runnerUses(config.memoryMB, kelto::hostPhysicalMemoryMB());
  // If the size the runner uses differs from the configured one, the line shows the size in use
  // and names the configured one in brackets.
  osLabel_->setStringValue(system + " · " + std::to_string(config.cpus) + " CPU · " + memoryText(memory) + " RAM" +
                           (memory != config.memoryMB ? " (ayardaki " + memoryText(config.memoryMB) + " kullanılamaz)" : ""));
  std::string text = status.text;
  if (config.disposable) text += state.kind == RunnerProcessState::stopped ? " · Deneme modu açık" : " · Deneme modu";
  stateLabel_->setStringValue(text);
  dotColor_ = status.color;
  dotFill_->backgroundColor = status.color;
  stateDot_->setNeedsDisplay();

  std::string tip;
  switch (pausedElsewhere ? RunnerProcessState::paused : state.kind) {
    case RunnerProcessState::running:
    case RunnerProcessState::external:
    case RunnerProcessState::shuttingDown:
    case RunnerProcessState::restarting: tip = "Pencereyi Öne Getir"; break;
    case RunnerProcessState::paused: tip = "Sürdür"; break;
    case RunnerProcessState::stopped: tip = hasSavedState_ ? "Devam Et" : "Başlat"; break;
  }
  // The tip text also selects the symbol. If the wording changes in the switch above but not here,
  // running VMs get the play symbol in place of the window one.
  const std::string symbol = tip == "Pencereyi Öne Getir" ? "macwindow" : "play.fill";
  playButton_->setToolTip(tip);
  playButton_->setAccessibilityLabel(tip);
  startButton_->setToolTip(tip);
  startButton_->setAccessibilityLabel(tip);
  // New images are made only when the symbol changes. The overlay and the row's first button share
  // playSymbol_, so both must be set together, as build() does with "play.fill".
  if (symbol != playSymbol_) {
    playSymbol_ = symbol;
    playButton_->setImage(overlaySymbol(symbol, tip));
    startButton_->setImage(actionSymbol(symbol, tip));
  }
  startButton_->setEnabled(state.kind != RunnerProcessState::restarting);
  const std::string stopHelp = state.kind == RunnerProcessState::shuttingDown ? "Hemen Kapat" : "Durdur";
  // A dimmed button of a VM run elsewhere tells why this window cannot steer it.
  const bool refused = state.kind == RunnerProcessState::external && externalRefusal_;
  stopButton_->setToolTip(refused ? stopHelp + " (başka süreçte çalışıyor): " + *externalRefusal_ : stopHelp);
  stopButton_->setAccessibilityLabel(stopHelp);
  suspendButton_->setToolTip(refused ? "Askıya Al (başka süreçte çalışıyor): " + *externalRefusal_ : "Askıya Al");
  updateActionEnablement();
  thumb_->setAlphaValue(state.kind == RunnerProcessState::running || state.kind == RunnerProcessState::external ? 1.0 : 0.6);
  reloadPreview(bundle.previewURL());
  updateOverlay();
  setToolTip(config.name + ", " + system + ", " + status.text);
  setAccessibilityLabel(config.name + ", " + system + ", " + status.text);
}

// Also decides whether a VM run by this process can be suspended. Stopped and restarting fall to
// the default and give false.
bool VMCardView::canStop() const {
  switch (state_.kind) {
    case RunnerProcessState::running:
    case RunnerProcessState::paused:
    case RunnerProcessState::shuttingDown: return true;
    case RunnerProcessState::external: return externallyControllable_;
    default: return false;
  }
}

void VMCardView::updateActionEnablement() {
  // An activity in progress blocks stopping, with one exception: a VM run from here may still be
  // stopped while it suspends. Running with no activity gives true, running while suspending true,
  // external while suspending false even if it is controllable.
  bool stop = canStop() && (!activity_ || (*activity_ == VMActivity::suspending && state_.kind != RunnerProcessState::external));
  stopButton_->setEnabled(stop);
  const bool suspend = state_.kind == RunnerProcessState::external ? externallySuspendable_ : canStop();
  suspendButton_->setEnabled(suspend && !activity_);
  // The faces read isEnabled(), so they are redrawn after both buttons are set.
  refreshActionLook();
}

void VMCardView::refreshActionLook() {
  for (const auto& button : {startButton_, suspendButton_, stopButton_, settingsButton_, moreButton_}) button->refreshLook();
}

// The play button shows on hover and also stays up while the VM is paused; the action row shows on
// hover only. A restarting VM never offers play. Compact cards keep the play button hidden
// whatever its alpha, and use the row's first button instead.
void VMCardView::updateOverlay(bool animated) {
  const bool play = state_.kind != RunnerProcessState::restarting && (hovering_ || state_.kind == RunnerProcessState::paused);
  const bool row = hovering_;
  playButton_->setEnabled(play);
  // The toolkit's buttons take a press even where they draw nothing: out of sight they are out
  // of the way, and the press goes to the card. What fades in shows at once; what fades out is
  // put out of sight once it has faded.
  if (play) {
    playButton_->setHidden(compact);
    playButton_->disc()->setHidden(compact);
  }
  if (row) actions_->setHidden(false);
  auto fade = [this, play, row] {
    playButton_->setAlphaValue(play ? 1 : 0);
    playButton_->disc()->setAlphaValue(play ? 1 : 0);
    actions_->setAlphaValue(row ? 1 : 0);
  };
  if (!animated) {
    fade();
    hideFadedControls();
    return;
  }
  // The completion runs after the animation, when the card may be gone, so it holds the card
  // weakly. The fade lambda captures `this` directly because it is called before this function
  // returns.
  std::weak_ptr<VMCardView> weak = std::static_pointer_cast<VMCardView>(shared_from_this());
  ui::NSAnimationContext::runAnimationGroup(
      [&](ui::NSAnimationContext& context) {
        context.duration = 0.15;
        context.allowsImplicitAnimation = true;
        fade();
      },
      [weak] {
        if (auto self = weak.lock()) self->hideFadedControls();
      });
}

// If the pointer leaves and comes back within the 0.15 seconds, the completion of the fade-out
// already finds the alpha set to 1 again and leaves the controls visible.
void VMCardView::hideFadedControls() {
  // The values set last: a later change may have brought a control back meanwhile.
  const bool play = playButton_->alphaValue() > 0;
  playButton_->setHidden(compact || !play);
  playButton_->disc()->setHidden(compact || !play);
  actions_->setHidden(actions_->alphaValue() == 0);
}

void VMCardView::refreshAppearance() {
  auto w = window();
  // A card without a window counts as being in a key one. Selection wins over hover, and a card
  // that is neither gets an empty background.
  bool key = !w || w->isKeyWindow();
  std::optional<ui::NSColor> background;
  if (selected_)
    background = key ? SystemColor::withAlpha(SystemColor::controlAccent, 0.18) : SystemColor::withAlpha(SystemColor::label, 0.08);
  else if (hovering_)
    background = SystemColor::withAlpha(SystemColor::label, 0.05);
  layer()->backgroundColor = background;
  layer()->setNeedsDisplay();
  thumbBox_->layer()->borderColor = SystemColor::separator;
  thumbBox_->layer()->setNeedsDisplay();
  // The system line is the secondary text of the card, in the shade of the appearance.
  osLabel_->setTextColor(SystemColor::secondaryLabel);
  refreshActionLook();
}

void VMCardView::reloadPreview(const std::string& previewURL) {
  std::error_code ec;
  std::optional<std::chrono::file_clock::time_point> date;
  auto t = fs::last_write_time(previewURL, ec);
  if (!ec) date = t;
  // An unchanged date skips the work only if the picture state agrees with it. A missing file that
  // was missing before returns here. A file whose decoding failed has a date but no picture, so
  // each later update tries it again; an update that comes while the first decode is still pending
  // also queues another.
  if (date == previewDate_ && hasPreview_ == date.has_value()) return;
  // Set before the decode starts, since the result is compared with it on the main queue. When the
  // file disappears the date becomes empty, and a decode still under way is dropped on arrival.
  previewDate_ = date;
  if (!date) {
    applyPreview(nullptr);
    return;
  }
  auto w = window();
  // 192 points is the preview's width on a full card, so a window with backing scale 2 asks for
  // 384 pixels. Without a window, scale 2 is assumed.
  int maxPixels = int((w ? w->backingScaleFactor() : 2) * 192);
  std::weak_ptr<VMCardView> weak = std::static_pointer_cast<VMCardView>(shared_from_this());
  // The block works on its captured copies and does not lock the weak pointer on the decode queue.
  // The card is reached only from the main queue, so its views are neither touched nor released on
  // the background thread.
  decodeQueue()->async([weak, previewURL, date, maxPixels] {
    auto image = decodePreview(previewURL, maxPixels);
    if (exiting) return;
    runloop::DispatchQueue::main()->async([weak, date, image] {
      auto self = weak.lock();
      // A later reload started another decode: only the newest one shows.
      if (!self || self->previewDate_ != date) return;
      self->applyPreview(image);
    });
  });
}

void VMCardView::applyPreview(std::shared_ptr<ui::NSImage> image) {
  // False after a failed decode too, which is what lets reloadPreview() try the same file again.
  hasPreview_ = image != nullptr;
  // A new picture over an old one dissolves into it; the first one, or none, shows at once.
  if (thumb_->image() && image) {
    ui::CATransition fade;
    fade.type = ui::kCATransitionFade;
    fade.duration = 0.25;
    thumb_->layer()->addAnimation(fade, "fade");
  }
  thumb_->setImage(image);
  placeholder_->setHidden(image != nullptr);
}

// As in the other press handlers, the card is selected first, so the action's callback runs with
// this card already reported as selected. Either callback may be unset and is then skipped.
void VMCardView::playPressed() {
  if (onSelect) onSelect();
  if (onPrimary) onPrimary();
}
void VMCardView::stopPressed() {
  if (onSelect) onSelect();
  if (onStop) onStop();
}
void VMCardView::suspendPressed() {
  if (onSelect) onSelect();
  if (onSuspend) onSuspend();
}
void VMCardView::settingsPressed() {
  if (onSelect) onSelect();
  if (onSettings) onSettings();
}
// The menu is requested at each press, after the selection, so it can reflect the current state.
// No provider, or a null menu, leaves just the selection.
void VMCardView::morePressed() {
  if (onSelect) onSelect();
  if (!contextMenu) return;
  if (auto menu = contextMenu()) {
    auto self = std::static_pointer_cast<ui::NSView>(moreButton_);
    menu->popUpMenuPositioningItem(nullptr, CGPoint{0, moreButton_->bounds().maxY() + 4}, self);
  }
}

void VMCardView::mouseDown(const ui::NSEvent& event) {
  if (onSelect) onSelect();
  // The test is for exactly 2, so a third quick click selects again but does not run the primary
  // action a second time.
  if (event.clickCount == 2 && onPrimary) onPrimary();
}

void VMCardView::rightMouseDown(const ui::NSEvent& event) {
  if (onSelect) onSelect();
  if (!contextMenu) return;
  if (auto m = contextMenu())
    ui::NSMenu::popUpContextMenu(m, event, std::static_pointer_cast<ui::NSView>(shared_from_this()));
}

// Every hit inside the card is returned as the card itself, except on a visible action button or
// the play button. This is why clicks on labels and the picture reach mouseDown() here. A point
// outside stays null.
std::shared_ptr<ui::NSView> VMCardView::hitTest(CGPoint point) {
  auto hit = ui::NSView::hitTest(point);
  if (!hit) return hit;
  // Invisible controls take no clicks: they fall through to the card; the preview and the labels
  // never take them.
  auto self = std::static_pointer_cast<ui::NSView>(shared_from_this());
  // The alpha is tested as well as the hidden flag's effect on the hit, because during a fade-out
  // the controls are not hidden yet although their alpha is already set to 0.
  if (hit->isDescendantOf(*actions_) && actions_->alphaValue() < 0.01) return self;
  if (hit->isDescendantOf(*playButton_) && playButton_->alphaValue() < 0.01) return self;
  if (hit->isDescendantOf(*actions_) || hit->isDescendantOf(*playButton_)) return hit;
  return self;
}

void VMCardView::mouseEntered(const ui::NSEvent&) { setHovering(true); }
void VMCardView::mouseExited(const ui::NSEvent&) { setHovering(false); }

// ---------------------------------------------------------------------------------------------

std::shared_ptr<CardListView> CardListView::make() {
  auto list = std::shared_ptr<CardListView>(new CardListView());
  // The height of 16 is what contentHeight() gives for an empty list: the margins of 8 above and
  // below.
  list->init(CGRect(0, 0, 600, 16));
  list->setFlipped(true);
  return list;
}

// Old cards are taken out before the new ones go in, so a card present in both lists is simply
// added again at its new place. The layout follows at once.
void CardListView::setCards(std::vector<std::shared_ptr<VMCardView>> cards) {
  for (auto& c : cards_) c->removeFromSuperview();
  cards_ = std::move(cards);
  for (auto& c : cards_) addSubview(c);
  layout();
}

double CardListView::contentHeight(size_t n, bool isCompact) {
  double row = isCompact ? VMCardView::compactRowHeight : VMCardView::rowHeight;
  // Rows, a margin of 8 at each end and 8 between neighbours: three rows add 16 + 16 = 32 points
  // to their own height. The test for n > 0 keeps the unsigned n - 1 from wrapping round to a huge
  // number. The spacing must match the one used in layout().
  return row * double(n) + 2 * 8 + double(n > 0 ? n - 1 : 0) * 8;
}

double CardListView::layout() {
  auto sv = superview();
  double width = std::max(0.0, (sv ? sv->bounds().width() : bounds().width()) - 2 * 16);
  double row = compact ? VMCardView::compactRowHeight : VMCardView::rowHeight;
  for (size_t i = 0; i < cards_.size(); ++i) cards_[i]->setFrame(CGRect(16, 8 + (row + 8) * double(i), width, row));
  contentHeight_ = contentHeight(cards_.size(), compact);
  // The list is at least as tall as its superview, so clicks below the last card still land on it.
  // The return value is the height of the cards alone, without this stretch.
  double height = std::max(contentHeight_, sv ? sv->bounds().height() : 0.0);
  // The list's top edge stays on its superview's top edge, so a list taller than the scrolling
  // area shows its first card and runs on below the bottom.
  CGRect wanted(frame().origin, CGSize{sv ? sv->bounds().width() : frame().width(), height});
  // In an unflipped superview 400 points high, a list of 600 gets y = -200, which puts its top
  // edge at 400.
  if (sv) wanted.origin = CGPoint{0, sv->isFlipped() ? 0 : sv->bounds().height() - height};
  if (std::abs(frame().height() - height) > 0.5 || frame() != wanted) setFrame(wanted);
  return contentHeight_;
}

// Codes 123 and 126 move one card back, 124 and 125 one forward. These and the return codes count
// as handled even if their callback is unset, so they do not go on to the base class.
void CardListView::keyDown(const ui::NSEvent& event) {
  switch (event.keyCode) {
    case 36:
    case 76:
      if (onReturn) onReturn();
      return;
    case 123:
    case 126:
      if (onMove) onMove(-1);
      return;
    case 124:
    case 125:
      if (onMove) onMove(+1);
      return;
    case 51:   // BackSpace
    case 117:  // Delete
      // Command, Option or Control held down, or no callback, sends the key on to the base class.
      // Shift is not tested, so it does not prevent the deletion.
      if (onDelete && !(event.modifierFlags & (ui::NSEventModifierFlag::command | ui::NSEventModifierFlag::option |
                                               ui::NSEventModifierFlag::control))) {
        onDelete();
        return;
      }
      break;
    default: break;
  }
  ui::NSView::keyDown(event);
}

void CardListView::mouseDown(const ui::NSEvent&) {
  // Takes the keyboard focus so that keyDown() gets the keys. Clicks on a card end in the card's
  // own mouseDown(), which does not pass them on, so the callback below stands for the empty area.
  if (auto w = window()) w->makeFirstResponder(std::static_pointer_cast<ui::NSResponder>(shared_from_this()));
  if (onBackgroundClick) onBackgroundClick();
}

}  // namespace tavrin
