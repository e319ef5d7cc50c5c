#pragma once
// The application's effective appearance, light or dark, and the dynamic system colours in it.
//
// The appearance is the one the application set (a setting such as "dark" or "light"), or else
// the host's: dark when Qt's application palette has a dark window colour. A set appearance also
// gives Qt's widgets the palette of that appearance, so the toolkit's own controls match the
// colours the views resolve. Whenever the effective appearance changes (the application sets
// another one, or the host's palette changes while none is set) the default notification centre
// carries NSApplicationDidChangeEffectiveAppearanceNotification, on which views recolour.
//
// Main thread only.
#include <optional>
#include <string>

#include "platform/graphics/CGColor.h"
#include "platform/ui/Layer.h"

namespace ui {

enum class NSAppearanceName { aqua, darkAqua };

// Posted on the default centre (no object) when the effective appearance changes.
inline constexpr const char* NSApplicationDidChangeEffectiveAppearanceNotification =
    "NSApplicationDidChangeEffectiveAppearanceNotification";

NSAppearanceName effectiveAppearance();
bool effectiveAppearanceIsDark();

// The application's appearance; nothing follows the host again.
void setAppearance(std::optional<NSAppearanceName> appearance);
void setEffectiveAppearanceDark(bool dark);
// A setting's value: "dark" and "light" name an appearance (exactly so written); any other
// value, or none, leaves it to the host.
std::optional<NSAppearanceName> appearanceFromSetting(const std::optional<std::string>& value);

// A dynamic system colour resolved in the effective appearance, or in the one given.
NSColor systemColor(graphics::SystemColor color);
NSColor systemColor(graphics::SystemColor color, NSAppearanceName appearance);

}  // namespace ui
