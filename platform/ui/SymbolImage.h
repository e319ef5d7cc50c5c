#pragma once
// System symbol images: small vector drawings looked up by name ("play.fill", "gearshape",
// "exclamationmark.triangle"), drawn at a point size and stroke weight for the screen's scale.
// The result is a template image: black, its alpha the drawing; whoever shows it paints it in
// the colour of its place (menus, toolbars and buttons use their text colour), or the caller
// tints it first with tintedImage.
//
// Main thread only (the drawing needs the Qt application).
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Font.h"
#include "platform/ui/Layer.h"

namespace ui {

// A symbol takes the weights of the text it sits in.
using NSSymbolWeight = NSFontWeight;

struct NSImageSymbolConfiguration {
  double pointSize = 13;
  NSSymbolWeight weight = NSSymbolWeight::regular;
  bool operator==(const NSImageSymbolConfiguration&) const = default;
};

// The symbol's image, or none for a name the system does not know. `scale` is the number of
// pixels per point; 0 takes the main screen's backing scale. The image is square, a little
// larger than the point size, as a symbol set in text of that size would be.
std::shared_ptr<NSImage> systemSymbolImage(const std::string& name, const std::string& accessibilityDescription = {},
                                           NSImageSymbolConfiguration configuration = {}, double scale = 0);

// Every name systemSymbolImage draws, sorted (tests draw each one).
const std::vector<std::string>& systemSymbolNames();

// A template image painted in `color` (its alpha scales the template's); any other image, or
// none, comes back as it is.
std::shared_ptr<NSImage> tintedImage(const std::shared_ptr<NSImage>& image, NSColor color);

}  // namespace ui
