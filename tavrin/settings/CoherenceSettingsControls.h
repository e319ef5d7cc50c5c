#pragma once
// The fifteen controls of the seamless-mode settings and the moves between them and a
// CoherenceSettings. The popups stay empty until the first fill.
//
// Main thread only.
#include <memory>
#include <vector>

#include "core/library/CoherenceSettings.h"
#include "tavrin/settings/SettingsForm.h"

namespace tavrin {

class CoherenceSettingsControls {
 public:
  CoherenceSettingsControls();

  std::shared_ptr<ui::NSButton> taskbar, tray, workArea, fullscreen, shadow, border, animation, dockIcons, dockGroup,
      bounce;
  ValuedPopup<int64_t> retries;  // tag: the number of failed starts
  std::shared_ptr<ui::NSButton> notifications;
  ValuedPopup<int64_t> integrationScope;  // tag: the index among the scopes
  std::shared_ptr<ui::NSButton> appShims;
  ValuedPopup<int64_t> cursorStyle;  // tag: the index among the cursor styles

  void fill(const kelto::CoherenceSettings& settings);
  void apply(kelto::CoherenceSettings& settings) const;
  // The fifteen in field order.
  std::vector<std::shared_ptr<ui::NSControl>> all() const;

  static std::string retriesTitle(int64_t value);
};

}  // namespace tavrin
