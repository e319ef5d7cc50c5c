#pragma once
// The short hint over the top of the guest view: how to release captured input, or what a window
// command just did. A capsule with a symbol, one line of text and a row of key caps; it fades in,
// and unless persistent, out again after its duration; clicks go through it to the guest view.
//
// Main thread only.
#include <memory>
#include <string>
#include <vector>

#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"
#include "platform/ui/VisualEffectView.h"

namespace pivla {

// One key cap: a rounded, bordered cap with its text centred.
class KeycapView : public ui::NSView {
 public:
  static std::shared_ptr<KeycapView> make(const std::string& text);
  const std::string& text() const { return text_; }
  // Background and border for the current appearance.
  void refreshColours();

 protected:
  KeycapView() = default;

 private:
  std::string text_;
  std::shared_ptr<ui::NSTextField> label_;
};

class CaptureToast : public ui::NSVisualEffectView {
 public:
  static std::shared_ptr<CaptureToast> make();
  ~CaptureToast() override;
  // Adds the toast above the container's other subviews, centred, 14 points below its top.
  void install(const std::shared_ptr<ui::NSView>& container);
  void show(const std::string& text, const std::string& symbol, const std::vector<std::string>& keys,
            double duration, bool persistent);
  void hide();
  // Centres the toast 14 points below the top of its container, as wide as its row; also when
  // the container changes size.
  void place();
  std::shared_ptr<ui::NSView> hitTest(CGPoint) override { return nullptr; }

  const std::string& text() const { return text_; }
  const std::string& symbol() const { return symbol_; }
  const std::vector<std::string>& keys() const { return keys_; }
  // The text and the keys, as a screen reader says it.
  std::string accessibilityLabel() const override;
  bool isShown() const { return alphaValue() > 0; }
  // The border (white in the dark, black in the light) and the text colour for the current
  // appearance (the material follows it by itself).
  void refreshBorder();

  std::shared_ptr<ui::NSImageView> icon;
  std::shared_ptr<ui::NSTextField> label;
  std::shared_ptr<ui::NSStackView> keyRow;

 protected:
  CaptureToast() = default;

 private:
  void fade(double alpha, double duration, ui::CAMediaTimingFunction::Name timing);
  std::string text_, symbol_;
  std::vector<std::string> keys_;
  uint64_t generation_ = 0;
  notify::ObserverToken appearanceObserver_ = 0;
};

}  // namespace pivla
