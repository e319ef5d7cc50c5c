/*
 * Decides when frames are held back and whether App Nap may run, from plain values alone. An
 * active coherence mode overrides every other window flag. suspendReason reports the first cause
 * in the order tested, and must have a value exactly when presentationSuspended is true.
 */
#include "vmm/display/vdisplay/PresentationGate.h"

#include <algorithm>
#include <cctype>

namespace davoz {

bool HostWindowVisibility::presentationSuspended() const {
  if (coherenceActive) return false;
  return appHidden || miniaturized || !ordered || !occlusionVisible;
}

std::optional<std::string> HostWindowVisibility::suspendReason() const {
  if (coherenceActive) return std::nullopt;
  if (appHidden) return "uygulama gizli";
  if (miniaturized) return "küçültülmüş";
  if (!ordered) return "sırasız";
  if (!occlusionVisible) return "örtülü";
  return std::nullopt;
}

// " YES\n" is trimmed and lowercased to "yes", which allows napping; an unset, blank or unlisted
// value refuses it.
bool AppNapPolicy::napAllowed(const std::optional<std::string>& setting) {
  if (!setting) return false;
  std::string s = *setting;
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "1" || s == "allow" || s == "on" || s == "true" || s == "yes";
}

}  // namespace davoz
