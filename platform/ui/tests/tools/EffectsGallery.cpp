// A window with the layer's effects, in the light appearance: a card casting a shadow on white, a
// box with a dashed border, a sidebar material, and two red squares that start on a click: one
// fades out eased in over 6 s, the other moves 300 points to the right over 6 s; and a red picture
// that a click dissolves into a blue one over 6 s. Prints "rect <name> <x> <y> <w> <h>" (screen
// areas), then "ready"; "faded", "moved" and "dissolved" when the animations are over.
#include <QWidget>
#include <cstdio>

#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/VisualEffectView.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/tools/GalleryOutput.h"

using namespace ui;

namespace {

using gallery::say;
using gallery::screenRect;

std::shared_ptr<NSView> filled(CGRect frame, NSColor colour) {
  auto v = NSView::make(frame);
  v->setWantsLayer(true);
  v->layer()->backgroundColor = colour;
  return v;
}

// Starts its animation on a click.
class ClickToStart : public NSView {
 public:
  static std::shared_ptr<ClickToStart> make(CGRect frame, std::function<void(NSView&)> start) {
    auto v = std::shared_ptr<ClickToStart>(new ClickToStart());
    v->init(frame);
    v->setWantsLayer(true);
    v->layer()->backgroundColor = NSColor{0.9, 0.05, 0.05, 1};
    v->start_ = std::move(start);
    return v;
  }
  void mouseDown(const NSEvent&) override {
    if (start_) start_(*this);
    start_ = nullptr;
  }

 private:
  std::function<void(NSView&)> start_;
};

}  // namespace

int main() {
  auto& app = NSApplication::shared();
  setAppearance(NSAppearanceName::aqua);
  auto window = NSWindow::make(CGRect(40, 200, 760, 420), NSWindowStyle::titled | NSWindowStyle::closable);
  window->setTitle("Efekt galerisi");
  auto content = window->contentView();

  auto sidebar = NSVisualEffectView::make(CGRect(0, 0, 140, 420));
  sidebar->setMaterial(NSVisualEffectMaterial::sidebar);
  sidebar->setState(NSVisualEffectState::active);
  content->addSubview(sidebar);

  auto paper = filled(CGRect(160, 210, 280, 190), NSColor::white());
  auto card = filled(CGRect(60, 70, 160, 80), NSColor{0.2, 0.45, 0.85, 1});
  card->layer()->shadowOpacity = 0.7f;
  card->layer()->shadowRadius = 8;
  card->layer()->shadowOffset = CGSize{0, -10};
  paper->addSubview(card);
  content->addSubview(paper);

  auto dashed = filled(CGRect(460, 230, 280, 150), NSColor::white());
  dashed->layer()->borderWidth = 3;
  dashed->layer()->borderColor = NSColor::black();
  dashed->layer()->borderDashPattern = {12, 8};
  content->addSubview(dashed);

  auto fading = ClickToStart::make(CGRect(160, 40, 120, 90), [](NSView& v) {
    NSAnimationContext::runAnimationGroup(
        [&v](NSAnimationContext& context) {
          context.duration = 6;
          context.timingFunction = CAMediaTimingFunction::named(CAMediaTimingFunction::Name::easeIn);
          v.animator()->setAlphaValue(0);
        },
        [] { say("faded"); });
  });
  content->addSubview(fading);
  auto moving = ClickToStart::make(CGRect(300, 40, 90, 90), [](NSView& v) {
    NSAnimationContext::runAnimationGroup(
        [&v](NSAnimationContext& context) {
          context.duration = 6;
          v.animator()->setFrame(CGRect(600, 40, 90, 90));
        },
        [] { say("moved"); });
  });
  content->addSubview(moving);
  // A picture, not a colour: the transition dissolves the layer's contents.
  auto dissolving = ClickToStart::make(CGRect(460, 140, 120, 80), [](NSView& v) {
    CATransition fade;
    fade.duration = 6;
    v.layer()->addAnimation(fade, "fade");
    v.layer()->setContents(NSImage::filled(12, 8, NSColor{0.1, 0.2, 0.95, 1}));
    runloop::DispatchQueue::main()->asyncAfter(6, [] { say("dissolved"); });
  });
  dissolving->layer()->backgroundColor.reset();
  dissolving->layer()->setContents(NSImage::filled(12, 8, NSColor{0.9, 0.05, 0.05, 1}));
  content->addSubview(dissolving);
  window->makeKeyAndOrderFront();

  runloop::DispatchQueue::main()->asyncAfter(1.0, [&] {
    say("rect sidebar " + screenRect(*sidebar));
    say("rect paper " + screenRect(*paper));
    say("rect card " + screenRect(*card));
    say("rect dashed " + screenRect(*dashed));
    say("rect fading " + screenRect(*fading));
    say("rect moving " + screenRect(*moving));
    say("rect dissolving " + screenRect(*dissolving));
    say("ready");
  });
  app.run();
  return 0;
}
