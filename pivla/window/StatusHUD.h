#pragma once
// The small capsule near the bottom of the guest view with a spinner and one line ("Başlatılıyor…",
// "Kapanıyor…"), optionally over a dimmed picture. It never takes a click: the guest view below
// gets them all.
//
// Main thread only.
#include <memory>
#include <string>

#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"
#include "platform/ui/VisualEffectView.h"

namespace pivla {

class StatusHUDView : public ui::NSView {
 public:
  static std::shared_ptr<StatusHUDView> make(CGRect frame);
  ~StatusHUDView() override;
  // The capsule's border and the text colour for the current appearance.
  void refreshAppearance();

  std::shared_ptr<ui::NSView> dimView;
  std::shared_ptr<ui::NSVisualEffectView> capsule;
  std::shared_ptr<ui::NSProgressIndicator> spinner;
  std::shared_ptr<ui::NSTextField> label;

  // Shows the text (and the dimming when asked), fading in over 0.2 s.
  void show(const std::string& text, bool dim);
  // Fades out over 0.25 s; hidden at the end unless a show came in between.
  void hide();
  bool isShown() const { return !isHidden() && alphaValue() > 0; }
  std::string accessibilityLabel() const override { return accessibilityLabel_; }

  std::shared_ptr<ui::NSView> hitTest(CGPoint) override { return nullptr; }
  void setFrame(CGRect frame) override;

 protected:
  StatusHUDView() = default;

 private:
  void layoutCapsule();
  std::string accessibilityLabel_;
  notify::ObserverToken appearanceObserver_ = 0;
};

}  // namespace pivla
