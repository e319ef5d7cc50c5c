#include "tavrin/Labels.h"

#include <utility>
#include <vector>

#include "core/creation/GuestSystemGuess.h"
#include "core/runner-control/VMStatusLabel.h"

namespace tavrin {

using kelto::CoherenceSettings;

StatusPresentation statusPresentation(kelto::RunnerState state, bool hasSavedState,
                                      std::optional<kelto::VMActivity> activity) {
  auto label = kelto::VMStatusLabel::resolve(state, hasSavedState, activity);
  using Tone = kelto::VMStatusLabel::Tone;
  ui::NSColor color = SystemColors::gray;
  switch (label.tone) {
    case Tone::stopped: color = SystemColors::gray; break;
    case Tone::running: color = SystemColors::green; break;
    case Tone::paused: color = SystemColors::orange; break;
    case Tone::busy: color = SystemColors::yellow; break;
    case Tone::external: color = SystemColors::teal; break;
    case Tone::suspended: color = SystemColors::indigo; break;
  }
  return {label.text, color};
}

std::string guestSystemLabel(const kelto::VMConfig& config) {
  return kelto::guessedGuestSystem(config.name, config.isoPaths);
}

std::string memoryText(int64_t megabytes) {
  if (megabytes % 1024 == 0) return std::to_string(megabytes / 1024) + " GB";
  return std::to_string(megabytes) + " MB";
}

namespace {
template <typename Case>
using LabelTable = std::vector<std::pair<Case, std::string>>;

template <typename Case>
std::string lookup(const LabelTable<Case>& table, Case c) {
  for (const auto& [k, label] : table)
    if (k == c) return label;
  return CoherenceSettings::toString(c);
}
}  // namespace

std::string cursorStyleLabel(CoherenceSettings::CursorStyle style) {
  static const LabelTable<CoherenceSettings::CursorStyle> table = {
      {CoherenceSettings::CursorStyle::mac, "Mac görünümü"},
      {CoherenceSettings::CursorStyle::windows, "Windows görünümü"}};
  return lookup(table, style);
}

std::string integrationScopeLabel(CoherenceSettings::GuestIntegrationScope scope) {
  static const LabelTable<CoherenceSettings::GuestIntegrationScope> table = {
      {CoherenceSettings::GuestIntegrationScope::coherenceOnly, "Yalnız Kesintisiz Mod'da"},
      {CoherenceSettings::GuestIntegrationScope::always, "Her zaman (pencere görünümünde de)"}};
  return lookup(table, scope);
}

}  // namespace tavrin
