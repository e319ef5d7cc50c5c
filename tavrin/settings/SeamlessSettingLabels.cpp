/*
 * Maps two setting enums to their Turkish titles through small static tables that one shared
 * template searches.
 */
#include "tavrin/settings/SeamlessSettingLabels.h"

#include <utility>
#include <vector>

namespace tavrin {

using kelto::CoherenceSettings;

namespace {
template <typename Case>
using LabelTable = std::vector<std::pair<Case, std::string>>;

// Returns a copy of the first label whose case matches. Case needs == and a
// CoherenceSettings::toString overload, because the fall-through calls it.
template <typename Case>
std::string lookup(const LabelTable<Case>& table, Case c) {
  for (const auto& [k, label] : table)
    if (k == c) return label;
  return CoherenceSettings::toString(c);
}
}  // namespace

std::string cursorStyleLabel(CoherenceSettings::CursorStyle style) {
  // Built on the first call and kept for later ones; a further title is just another pair here.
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
