/*
 * Copies the seamless-mode settings into a set of check boxes and popups, and back again. fill
 * writes a settings object into the controls, and apply writes the controls into an object the
 * caller already holds. Check boxes map straight to booleans. Two popups carry list positions as
 * tags, so fill and apply have to read the same lists in the same order. Settings with no control
 * here pass through apply untouched.
 */
#include "tavrin/settings/CoherenceSettingsControls.h"

#include <algorithm>
#include <map>

#include "tavrin/settings/SeamlessSettingLabels.h"

namespace tavrin {

namespace {
using Settings = kelto::CoherenceSettings;

// The width is 420 or the title's own need, whichever is larger: a title needing 380 gets 420, one
// needing 510 gets 510.
std::shared_ptr<ui::NSButton> box(const std::string& title) {
  auto b = ui::NSButton::checkbox(title);
  // As wide as its title needs: a longer one is not cut at the box's edge.
  b->setFrameSize(CGSize{std::max(420.0, b->fittingSize().width), 22});
  return b;
}

// A value missing from the list, or an empty list, gives 0, so fill then asks for the first entry.
template <typename Case>
int64_t indexOf(const std::vector<Case>& cases, Case c) {
  auto it = std::find(cases.begin(), cases.end(), c);
  return it == cases.end() ? 0 : int64_t(it - cases.begin());
}

// The tag is the position that fill stored. With no selection, or a position outside the list, the
// field keeps its old value.
template <typename Case>
void applyIndex(const ValuedPopup<int64_t>& popup, const std::vector<Case>& cases, Case& field) {
  const int64_t* tag = popup.selected();
  if (tag && *tag >= 0 && *tag < int64_t(cases.size())) field = cases[size_t(*tag)];
}

bool isOn(const std::shared_ptr<ui::NSButton>& b) { return b->state() == ui::NSControlStateValue::on; }
void setOn(const std::shared_ptr<ui::NSButton>& b, bool on) {
  b->setState(on ? ui::NSControlStateValue::on : ui::NSControlStateValue::off);
}
}  // namespace

CoherenceSettingsControls::CoherenceSettingsControls()
    : taskbar(box("Windows görev çubuğunu göster")),
      tray(box("Windows sistem tepsisi simgeleri Mac menü çubuğunda")),
      workArea(box("Büyütülen pencereler menü çubuğu ve Dock'un altına girmesin")),
      fullscreen(box("Tam ekran Windows uygulamalarında Mac'te de tam ekrana geç")),
      shadow(box("Pencere gölgesi")),
      border(box("İnce pencere kenarlığı")),
      animation(box("Giriş ve çıkışta geçiş animasyonu")),
      dockIcons(box("Dock simgesinde öndeki Windows uygulamasının simgesini göster")),
      dockGroup(box("Dock menüsünde pencereleri uygulamaya göre grupla")),
      bounce(box("Windows dikkat istediğinde Dock simgesini zıplat ve rozet göster")),
      notifications(box("Windows bildirimlerini Mac'te göster")),
      appShims(box("Windows uygulamalarını Launchpad, Spotlight ve \"Birlikte Aç\"ta göster")) {
  for (auto* p : {&retries, &integrationScope, &cursorStyle}) p->popup->setFrameSize(CGSize{300, 26});
}

// One failure has its own wording; other values put the number in front, so 3 reads "3 başarısız
// denemeden sonra".
std::string CoherenceSettingsControls::retriesTitle(int64_t value) {
  return value == 1 ? std::string("İlk başarısız denemeden sonra")
                    : std::to_string(value) + " başarısız denemeden sonra";
}

void CoherenceSettingsControls::fill(const Settings& s) {
  setOn(taskbar, s.showTaskbar);
  setOn(tray, s.trayInMenuBar);
  setOn(workArea, s.reserveMacBars);
  setOn(fullscreen, s.autoFullscreen);
  setOn(shadow, s.windowShadow);
  setOn(border, s.windowBorder);
  setOn(animation, s.animation);
  setOn(dockIcons, s.dockAppIcons);
  setOn(dockGroup, s.groupDockWindows);
  setOn(bounce, s.bounceOnFlash);

  retries.clear();
  // A stored count outside the usual five is sorted in so that it can be shown and survives a
  // save: 7 gives 1, 2, 3, 5, 7, 10.
  std::vector<int64_t> values{1, 2, 3, 5, 10};
  if (std::find(values.begin(), values.end(), s.maxStartFailures) == values.end()) {
    values.push_back(s.maxStartFailures);
    std::sort(values.begin(), values.end());
  }
  for (int64_t v : values) retries.add(retriesTitle(v), v);
  retries.select(s.maxStartFailures);

  setOn(notifications, s.guestNotifications);

  // Emptied first because fill can run again, and the entries would otherwise be listed twice.
  integrationScope.clear();
  const auto& scopes = Settings::allGuestIntegrationScopes();
  for (size_t i = 0; i < scopes.size(); ++i)
    integrationScope.add(integrationScopeLabel(scopes[i]), int64_t(i));
  integrationScope.select(indexOf(scopes, s.guestIntegrationScope));

  setOn(appShims, s.macAppShims);

  cursorStyle.clear();
  const auto& styles = Settings::allCursorStyles();
  for (size_t i = 0; i < styles.size(); ++i)
    cursorStyle.add(cursorStyleLabel(styles[i]), int64_t(i));
  cursorStyle.select(indexOf(styles, s.cursorStyle));
}

// Only the fields named here are overwritten, so pass in the current settings rather than a fresh
// object if the others matter.
void CoherenceSettingsControls::apply(Settings& s) const {
  s.showTaskbar = isOn(taskbar);
  s.trayInMenuBar = isOn(tray);
  s.reserveMacBars = isOn(workArea);
  s.autoFullscreen = isOn(fullscreen);
  s.windowShadow = isOn(shadow);
  s.windowBorder = isOn(border);
  s.animation = isOn(animation);
  s.dockAppIcons = isOn(dockIcons);
  s.groupDockWindows = isOn(dockGroup);
  s.bounceOnFlash = isOn(bounce);
  // Without a selection, or with a tag below 1, the stored limit stays.
  if (const int64_t* tag = retries.selected(); tag && *tag > 0) s.maxStartFailures = *tag;
  s.guestNotifications = isOn(notifications);
  applyIndex(integrationScope, Settings::allGuestIntegrationScopes(), s.guestIntegrationScope);
  s.macAppShims = isOn(appShims);
  applyIndex(cursorStyle, Settings::allCursorStyles(), s.cursorStyle);
}

std::vector<std::shared_ptr<ui::NSControl>> CoherenceSettingsControls::all() const {
  return {taskbar,   tray,      workArea,       fullscreen,       shadow,         border,
          animation, dockIcons, dockGroup,      bounce,           retries.popup,  notifications,
          integrationScope.popup, appShims, cursorStyle.popup};
}

}  // namespace tavrin
