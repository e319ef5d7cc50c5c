#pragma once
// Internal: the pango layout both measuring and drawing use, so the two agree.
#include <pango/pangocairo.h>

#include <string>

#include "platform/graphics/NSFont.h"

namespace graphics::detail {

// A layout of `text` in `font` on `cr`, with hinting off so sizes do not depend on the scale.
// The caller releases it with g_object_unref.
PangoLayout* makeLayout(cairo_t* cr, const std::string& text, const NSFont& font);

}  // namespace graphics::detail
