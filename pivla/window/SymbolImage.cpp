#include "pivla/window/SymbolImage.h"

#include "platform/ui/SymbolImage.h"

namespace pivla {

std::shared_ptr<ui::NSImage> symbolImage(const std::string& name, int side) {
  // The drawing's square is `side` points wide; menus and toolbars paint the template.
  return ui::systemSymbolImage(name, name, {side / 1.2});
}

std::string symbolNameOf(const std::shared_ptr<ui::NSImage>& image) {
  return image ? image->accessibilityDescription : std::string();
}

}  // namespace pivla
