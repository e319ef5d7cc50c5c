#include "platform/ui/Presentation.h"

#include <QGuiApplication>
#include <QPalette>
#include <optional>

#include "platform/notify/NotificationCenter.h"

namespace ui {

namespace {
uint64_t options = NSApplicationPresentation::defaultOptions;
std::optional<bool> dark;
}  // namespace

uint64_t presentationOptions() { return options; }
void setPresentationOptions(uint64_t o) { options = o; }

bool effectiveAppearanceIsDark() {
  if (dark) return *dark;
  if (!QGuiApplication::instance()) return false;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void setEffectiveAppearanceDark(bool d) {
  const bool was = effectiveAppearanceIsDark();
  dark = d;
  if (was != d) notify::NotificationCenter::defaultCenter().post(NSApplicationDidChangeEffectiveAppearanceNotification);
}

}  // namespace ui
