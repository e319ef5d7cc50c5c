/*
 * Turns a named system colour into fixed RGBA components for the light or dark appearance, and
 * into a name string. Both lookups are plain switches over the same enumerators and keep no state,
 * so neither depends on the other having run. A colour added to the enumeration needs a case in
 * each of them, or it ends at the value returned after the switch.
 */
#include "platform/graphics/CGColor.h"

namespace graphics {

CGColor resolve(SystemColor color, Appearance appearance) {
  const bool dark = appearance == Appearance::darkAqua;
  switch (color) {
    // Text colours are translucent so they sit on any background of their appearance.
    case SystemColor::label: return dark ? CGColor::white(1, 0.85) : CGColor::black(0.85);
    case SystemColor::secondaryLabel: return dark ? CGColor::white(1, 0.55) : CGColor::black(0.5);
    case SystemColor::tertiaryLabel: return dark ? CGColor::white(1, 0.25) : CGColor::black(0.26);
    case SystemColor::quaternaryLabel: return dark ? CGColor::white(1, 0.1) : CGColor::black(0.1);
    case SystemColor::disabledControlText: return dark ? CGColor::white(1, 0.25) : CGColor::black(0.25);
    case SystemColor::windowBackground:
      // The bytes are divided by 255, so 236 becomes about 0.925 and 50 about 0.196.
      return dark ? CGColor::rgb8(50, 50, 50) : CGColor::rgb8(236, 236, 236);
    case SystemColor::controlBackground:
      return dark ? CGColor::rgb8(30, 30, 30) : CGColor::white(1);
    case SystemColor::separator: return dark ? CGColor::white(1, 0.1) : CGColor::black(0.1);
    // Shares the blue of the next case, so the two resolve to equal colours while toString still
    // tells them apart.
    case SystemColor::controlAccent:
    case SystemColor::systemBlue:
      return dark ? CGColor::rgb8(10, 132, 255) : CGColor::rgb8(0, 122, 255);
    case SystemColor::systemRed:
      return dark ? CGColor::rgb8(255, 69, 58) : CGColor::rgb8(255, 59, 48);
    case SystemColor::systemGreen:
      return dark ? CGColor::rgb8(48, 209, 88) : CGColor::rgb8(52, 199, 89);
    case SystemColor::systemOrange:
      return dark ? CGColor::rgb8(255, 159, 10) : CGColor::rgb8(255, 149, 0);
    case SystemColor::systemYellow:
      return dark ? CGColor::rgb8(255, 214, 10) : CGColor::rgb8(255, 204, 0);
  }
  // Reached when the value matches no enumerator, as after a cast from an integer; the result is
  // then opaque black in both appearances.
  return CGColor::black();
}

std::string toString(SystemColor color) {
  switch (color) {
    case SystemColor::label: return "labelColor";
    case SystemColor::secondaryLabel: return "secondaryLabelColor";
    case SystemColor::tertiaryLabel: return "tertiaryLabelColor";
    case SystemColor::quaternaryLabel: return "quaternaryLabelColor";
    case SystemColor::disabledControlText: return "disabledControlTextColor";
    case SystemColor::windowBackground: return "windowBackgroundColor";
    case SystemColor::controlBackground: return "controlBackgroundColor";
    case SystemColor::separator: return "separatorColor";
    case SystemColor::controlAccent: return "controlAccentColor";
    case SystemColor::systemBlue: return "systemBlue";
    case SystemColor::systemRed: return "systemRed";
    case SystemColor::systemGreen: return "systemGreen";
    case SystemColor::systemOrange: return "systemOrange";
    case SystemColor::systemYellow: return "systemYellow";
  }
  return "";
}

}  // namespace graphics
