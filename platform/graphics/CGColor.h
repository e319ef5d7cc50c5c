#pragma once
// Colours: RGBA components in 0...1 (sRGB and device RGB are treated alike), and the system's
// named colours resolved for the light or dark appearance.
#include <cstdint>
#include <string>

namespace graphics {

struct CGColor {
  double red = 0, green = 0, blue = 0, alpha = 1;

  static CGColor rgb(double r, double g, double b, double a = 1) { return {r, g, b, a}; }
  // From 0...255 components, as the drawings give hex colours.
  static CGColor rgb8(uint8_t r, uint8_t g, uint8_t b, double a = 1) {
    return {r / 255.0, g / 255.0, b / 255.0, a};
  }
  static CGColor white(double level, double a = 1) { return {level, level, level, a}; }
  static CGColor black(double a = 1) { return {0, 0, 0, a}; }
  static CGColor clear() { return {0, 0, 0, 0}; }
  CGColor withAlpha(double a) const { return {red, green, blue, a}; }

  bool operator==(const CGColor&) const = default;
};

// The two appearances a window can have.
enum class Appearance { aqua, darkAqua };

// Named colours whose value depends on the appearance.
enum class SystemColor {
  label,
  secondaryLabel,
  tertiaryLabel,
  quaternaryLabel,
  // The text of a control that is switched off (a label beside disabled controls greys with them).
  disabledControlText,
  windowBackground,
  controlBackground,
  separator,
  controlAccent,
  systemBlue,
  systemRed,
  systemGreen,
  systemOrange,
  systemYellow,
};

CGColor resolve(SystemColor color, Appearance appearance);
std::string toString(SystemColor color);

}  // namespace graphics
