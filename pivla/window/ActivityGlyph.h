#pragma once
// One activity light: a symbol shown dim (tertiary label colour) or lit (its own tint), the two
// crossing over in a short fade when the state changes. The status bar's device items and the
// toolbar's activity indicator are made of these.
//
// Main thread only.
#include <memory>
#include <string>

#include <optional>

#include "platform/graphics/CGColor.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Controls.h"

namespace pivla {

class ActivityGlyph : public ui::NSView {
 public:
  static constexpr double side = 16;
  // `label` is the tooltip, the accessibility label and the symbol's description.
  static std::shared_ptr<ActivityGlyph> make(const std::string& symbol, ui::NSColor tint, const std::string& label);
  // Lit in a system colour, which follows the appearance as the dim picture does.
  static std::shared_ptr<ActivityGlyph> make(const std::string& symbol, graphics::SystemColor tint,
                                             const std::string& label);
  ~ActivityGlyph() override;
  std::shared_ptr<ui::NSImageView> dim, lit;
  bool active() const { return active_; }
  // Fades lit in quickly (0.12 s) or out slowly (0.5 s); nothing when the state is unchanged.
  void setActive(bool active);
  // "Etkin" or "Boşta".
  const std::string& accessibilityValue() const { return value_; }
  // Both pictures for the current appearance.
  void refreshAppearance();

 protected:
  ActivityGlyph() = default;

 private:
  static std::shared_ptr<ActivityGlyph> build(const std::string& symbol, ui::NSColor tint,
                                              std::optional<graphics::SystemColor> systemTint,
                                              const std::string& label);
  bool active_ = false;
  std::string value_ = "Boşta";
  std::string symbol_, label_;
  ui::NSColor tint_;
  std::optional<graphics::SystemColor> systemTint_;
  notify::ObserverToken appearanceObserver_ = 0;
};

}  // namespace pivla
