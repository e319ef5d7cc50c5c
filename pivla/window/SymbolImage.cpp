#include "pivla/window/SymbolImage.h"

namespace pivla {

std::shared_ptr<ui::NSImage> symbolImage(const std::string& name, int side) {
  // A rounded-off outline is not worth drawing here: a filled template square in the text
  // colour marks the place; menus tint template images themselves.
  auto image = ui::NSImage::filled(side, side, ui::NSColor{0, 0, 0, 1});
  image->isTemplate = true;
  image->accessibilityDescription = name;
  return image;
}

std::string symbolNameOf(const std::shared_ptr<ui::NSImage>& image) {
  return image ? image->accessibilityDescription : std::string();
}

}  // namespace pivla
