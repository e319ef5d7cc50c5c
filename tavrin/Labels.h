#pragma once
// The words and colours the application shows for a VM in several places: the status text with
// its colour (cards, Dock, VM and status menus), the guessed guest system (cards and the
// library search) and the memory text (cards).
#include <optional>
#include <string>

#include "core/library/VMConfig.h"
#include "core/runner-control/VMRunner.h"
#include "platform/ui/Layer.h"

namespace tavrin {

// The system colours the status tones use (light appearance).
namespace SystemColors {
inline constexpr ui::NSColor gray{0.557, 0.557, 0.576, 1};
inline constexpr ui::NSColor green{0.204, 0.780, 0.349, 1};
inline constexpr ui::NSColor orange{1.0, 0.584, 0.0, 1};
inline constexpr ui::NSColor yellow{1.0, 0.800, 0.0, 1};
inline constexpr ui::NSColor teal{0.188, 0.690, 0.780, 1};
inline constexpr ui::NSColor indigo{0.345, 0.337, 0.839, 1};
inline constexpr ui::NSColor red{1.0, 0.231, 0.188, 1};
inline constexpr ui::NSColor secondaryLabel{0.235, 0.235, 0.263, 0.6};
// The control accent colour (the default blue).
inline constexpr ui::NSColor accent{0.0, 0.478, 1.0, 1};
}  // namespace SystemColors

struct StatusPresentation {
  std::string text;
  ui::NSColor color;
  bool operator==(const StatusPresentation&) const = default;
};

StatusPresentation statusPresentation(kelto::RunnerProcessState state, bool hasSavedState,
                                      std::optional<kelto::VMActivity> activity);
std::string guestSystemLabel(const kelto::VMConfig& config);
std::string memoryText(int64_t megabytes);

}  // namespace tavrin
