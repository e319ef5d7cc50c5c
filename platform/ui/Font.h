#pragma once
// Fonts as the programs name them: the system font of a size and weight, its bold form, the
// system font with monospaced digits, the monospaced system font and the menu font. A font is a
// plain value; controls draw with it and measure their text in it. Sizes are in points, one
// pixel per point as everything else in the layer.
//
// Main thread only where a font is measured (measuring needs the Qt application).
#include <string>

#include "platform/geometry/CGGeometry.h"

namespace ui {

// How large a control is drawn: its text and its bezel.
enum class NSControlSize { regular, small, mini, large };

enum class NSFontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

class NSFont {
 public:
  enum class Design {
    system,
    // The system face whose digits are all one width, so changing numbers do not jitter.
    monospacedDigit,
    // Every character one width.
    monospaced,
    menu,
  };

  // The size body text has when nobody names one (13 points).
  static double systemFontSize();
  // The size of a control's text at each control size: 13, 11, 9 and 13 points (large controls
  // grow their bezel, not their text).
  static double systemFontSizeForControlSize(NSControlSize size);
  static NSFont systemFontOfSize(double size, NSFontWeight weight = NSFontWeight::regular);
  static NSFont boldSystemFontOfSize(double size);
  static NSFont monospacedDigitSystemFontOfSize(double size, NSFontWeight weight = NSFontWeight::regular);
  static NSFont monospacedSystemFontOfSize(double size, NSFontWeight weight = NSFontWeight::regular);
  // Size 0 (or less) takes the standard size.
  static NSFont menuFontOfSize(double size);

  double pointSize() const { return pointSize_; }
  NSFontWeight weight() const { return weight_; }
  Design design() const { return design_; }
  bool operator==(const NSFont&) const = default;

  // The height of one line of text (ascent, descent and leading).
  double lineHeight() const;
  // The size of the text set on one line (lines broken at "\n" stack).
  CGSize sizeOfString(const std::string& text) const;

 private:
  NSFont(double size, NSFontWeight weight, Design design);
  double pointSize_;
  NSFontWeight weight_;
  Design design_;
};

// How a text that does not fit is broken or shortened: wrapped at words or characters, or kept on
// one line and shortened with "…" at its end, start or middle, or cut off (clipping).
enum class NSLineBreakMode { byWordWrapping, byCharWrapping, byClipping, byTruncatingHead, byTruncatingTail, byTruncatingMiddle };

}  // namespace ui
