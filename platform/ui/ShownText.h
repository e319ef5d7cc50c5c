#pragma once
// What a view draws of its own text, for checks of what a person sees (a walk over the windows
// that every text is whole where it is meant to be): the text, the width it takes on one line,
// the width the view leaves it, and whether the view shortens or wraps a longer one by design.
//
// Main thread only.
#include <optional>
#include <string>

namespace ui {

class NSView;

struct ShownText {
  std::string text;
  double needed = 0;      // the text's width on one line (with the image drawn beside it)
  double room = 0;        // the width the view leaves for it
  double lineHeight = 0;  // the height of one line
  double height = 0;      // the height the view leaves for its lines
  bool shortens = false;  // a longer text is shortened with an ellipsis or wrapped, by design
  bool whole = true;      // every character of the text is among the lines drawn
};

// None for a view that draws no text of its own or whose text scrolls (an editable field, a
// text view); labels, buttons, check boxes, radio buttons and pop-up buttons say.
std::optional<ShownText> shownText(const NSView& view);

}  // namespace ui
