#pragma once
// A number formatter a text field can carry: it says which texts stand for a number it accepts
// (whole or with a fraction, within a minimum and a maximum). A field with one refuses, as it
// is typed, a character that cannot lead to such a number (a letter, a fraction's separator
// when fractions are not allowed, a digit that takes the number past the maximum), and, when
// editing ends on a text it does not accept (a number below the minimum, a lone sign), puts
// back the value it held before and beeps.
//
// Main thread only.
#include <memory>
#include <optional>
#include <string>

namespace ui {

class NSNumberFormatter {
 public:
  static std::shared_ptr<NSNumberFormatter> make() { return std::make_shared<NSNumberFormatter>(); }
  bool allowsFloats = true;
  std::optional<double> minimum, maximum;

  // The number the whole text stands for: an optional sign (minus only when the minimum allows
  // a negative), digits, and with allowsFloats one decimal separator ("," or ".") followed by
  // digits; within the minimum and the maximum. None for anything else, the empty text too.
  std::optional<double> numberFromString(const std::string& text) const;
  // Whether a text being typed can still become an accepted number by typing on: the empty
  // text, a lone sign, digits, and a separator only with allowsFloats, as long as the digits
  // so far are not already past the maximum (more digits only take them further). The minimum
  // is checked only when editing ends, since "5" on the way to "50" is below a minimum of 10.
  bool isPartialStringValid(const std::string& text) const;
};

}  // namespace ui
