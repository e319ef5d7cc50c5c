/*
 * Builds the pango layout that gives text its font and line breaks, and measures text with it.
 * textSize makes a throwaway cairo context, has makeLayout set the text up on it and converts the
 * layout's extents from pango units to points.
 */
#include "platform/graphics/NSFont.h"

#include <cairo.h>

#include "platform/graphics/PangoText.h"

namespace graphics {

namespace detail {

PangoLayout* makeLayout(cairo_t* cr, const std::string& text, const NSFont& font) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoContext* context = pango_layout_get_context(layout);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  // The layout was created before the font options were set on its context, so it has to be told
  // to drop what it derived from the old ones.
  pango_layout_context_changed(layout);

  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, NSFont::kFamily);
  PangoWeight weight = PANGO_WEIGHT_NORMAL;
  switch (font.weight) {
    case NSFont::Weight::light: weight = PANGO_WEIGHT_LIGHT; break;
    case NSFont::Weight::regular: weight = PANGO_WEIGHT_NORMAL; break;
    case NSFont::Weight::medium: weight = PANGO_WEIGHT_MEDIUM; break;
    case NSFont::Weight::semibold: weight = PANGO_WEIGHT_SEMIBOLD; break;
    case NSFont::Weight::bold: weight = PANGO_WEIGHT_BOLD; break;
  }
  pango_font_description_set_weight(desc, weight);
  // A size of zero, a negative one or NaN falls back to 13. Pango counts in 1/1024 units, so 13 is
  // passed as 13312.
  double size = font.pointSize > 0 ? font.pointSize : 13;
  pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  // Invalid UTF-8 would be refused by pango with a warning; it gets U+FFFD in its place instead.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  pango_layout_set_text(layout, valid, -1);
  g_free(valid);
  return layout;
}

}  // namespace detail

CGSize textSize(const std::string& text, const NSFont& font) {
  // Pango would give an empty layout the height of one line; here empty text takes no room.
  if (text.empty()) return {0, 0};
  // Nothing is drawn on this single pixel; it exists because a layout needs a cairo context.
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  PangoLayout* layout = detail::makeLayout(cr, text, font);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  return {static_cast<CGFloat>(logical.width) / PANGO_SCALE, static_cast<CGFloat>(logical.height) / PANGO_SCALE};
}

}  // namespace graphics
