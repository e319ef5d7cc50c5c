#pragma once
// The pictures at the top of the seamless-mode introduction, one per page, drawn in code from
// rectangles, ovals, paths, gradients, shadows and text: a VM window beside a Mac desktop, the
// menu bar with its menus and a notification, the keys beside the View menu, and the settings
// window's start-and-stop tab. Colours follow the light or dark appearance and the accent colour.
//
// The view lays out in flipped coordinates (y down from the top edge). A symbol the system lacks
// leaves its place empty.
//
// Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/CGColor.h"
#include "platform/ui/Font.h"
#include "platform/ui/View.h"
#include "vmm/seamless/CoherenceIntro.h"

namespace pivla::seamless {

class CoherenceIntroArt : public ui::NSView {
 public:
  static std::shared_ptr<CoherenceIntroArt> make(CGRect frame = CGRect(0, 0, 600, 230));

  davoz::CoherenceIntro::Page page = davoz::CoherenceIntro::Page::windows;
  // The effective appearance; a change redraws at once.
  graphics::Appearance appearance() const { return appearance_; }
  void setAppearance(graphics::Appearance appearance);
  // The user's accent colour; none: the system's.
  std::optional<graphics::CGColor> accentColor;

  bool isFlipped() const override { return true; }
  void setFrame(CGRect frame) override;
  // Paints the whole picture again into the view's layer.
  void redraw();
  // The picture as last drawn (premultiplied BGRA, `bounds` in pixels, row 0 at the top).
  std::shared_ptr<ui::NSImage> picture() const { return picture_; }

  // Draws the picture of `page` into `context`, whose user space this call flips itself.
  void draw(graphics::CGContext& context, CGSize size) const;

  // The system symbol `name` at `pointSize` and `weight`, painted in `colour` at its own size
  // centred in `rect` of a flipped context of one pixel per point; nothing for a symbol the
  // system lacks.
  static void drawSymbol(graphics::CGContext& context, const std::string& name, graphics::CGColor colour, CGRect rect,
                         double pointSize, ui::NSFontWeight weight);

 protected:
  CoherenceIntroArt() = default;

 private:
  graphics::Appearance appearance_ = graphics::Appearance::aqua;
  std::shared_ptr<ui::NSImage> picture_;
};

}  // namespace pivla::seamless
