#include "tavrin/Labels.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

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
  std::string text = config.name;
  for (const auto& iso : config.isoPaths) {
    auto slash = iso.find_last_of('/');
    text += " " + (slash == std::string::npos ? iso : iso.substr(slash + 1));
  }
  // ASCII lower case is enough: every word looked for is ASCII.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
  if (has("win10") || has("windows 10") || has("windows10")) return "Windows 10";
  static const std::array<std::pair<const char*, const char*>, 4> linux = {
      {{"ubuntu", "Ubuntu"}, {"debian", "Debian"}, {"fedora", "Fedora"}, {"linux", "Linux"}}};
  for (const auto& [word, label] : linux)
    if (has(word)) return label;
  return "Windows 11";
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
