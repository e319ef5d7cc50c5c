#pragma once
// Named system symbols for menu items and buttons. This host has no symbol font: a small
// template square stands in for the picture, and its accessibility description carries the
// symbol's name, so the choice of symbol stays visible to assistive tools and tests.
#include <memory>
#include <string>

#include "platform/ui/Layer.h"

namespace pivla {

std::shared_ptr<ui::NSImage> symbolImage(const std::string& name, int side = 13);
// The symbol's name of an image made by symbolImage, or empty for none.
std::string symbolNameOf(const std::shared_ptr<ui::NSImage>& image);

}  // namespace pivla
