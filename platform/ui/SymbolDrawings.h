#pragma once
// Private to the layer: the vector drawings behind system symbol images, on a 24 × 24 grid
// with y downwards. A drawing is a list of strokes (lines drawn with the weight's pen) and
// fills, in order; a "clear" step cuts its shape out of what is already drawn, which is how a
// filled circle or triangle carries its inner mark.
#include <QPainterPath>
#include <string>
#include <vector>

namespace ui::symbols {

struct Step {
  enum class Kind { stroke, fill } kind = Kind::stroke;
  QPainterPath path;
  bool clear = false;
  bool dashed = false;
};
using Drawing = std::vector<Step>;

// The drawing of a name, or none.
const Drawing* drawing(const std::string& name);
const std::vector<std::string>& names();

}  // namespace ui::symbols
