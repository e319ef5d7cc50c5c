#pragma once
// Named system symbols for menu items and buttons: the platform's symbol drawing, with the
// symbol's name as its accessibility description, so the choice of symbol stays visible to
// assistive tools and tests. An unknown name gives no image.
#include <memory>
#include <string>

#include "platform/ui/Layer.h"

namespace pivla {

std::shared_ptr<ui::NSImage> symbolImage(const std::string& name, int side = 13);
// The symbol's name of an image made by symbolImage, or empty for none; read by tests.
std::string symbolNameOf(const std::shared_ptr<ui::NSImage>& image);

}  // namespace pivla
