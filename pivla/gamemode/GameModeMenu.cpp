// The user-facing side of game mode: the "Oyun Modu" menu, the recommended-resources alert and
// the open panel that runs a Windows program.
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "pivla/gamemode/GameModeController.h"
#include "pivla/gamemode/GameModeShared.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/SymbolImage.h"

namespace pivla {

// The item titles are bound to selector strings. installActions() registers a handler for each
// string and validate() compares against the same ones, so renaming one means changing it in those
// places too.
std::shared_ptr<ui::NSMenuItem> GameModeController::makeMenuItem() {
  auto self = shared_from_this();
  auto top = ui::NSMenuItem::make("Oyun Modu");
  top->image = ui::systemSymbolImage("gamecontroller", "Oyun Modu");
  auto menu = ui::NSMenu::make("Oyun Modu");
  auto add = [&](const std::string& title, const ui::Selector& action, const std::string& key = {}) {
    auto item = ui::NSMenuItem::make(title, action, key);
    item->target = self;
    menu->addItem(item);
    return item;
  };
  auto toggle = add("Oyun Modu", "toggleGameMode:", "g");
  toggle->keyEquivalentModifierMask = ui::NSEventModifierFlag::control | ui::NSEventModifierFlag::command;
  menu->addItem(ui::NSMenuItem::separatorItem());
  add("Bu VM'de Oyunlar için Otomatik", "toggleVMPreference:");
  add("Tam Ekran Uygulamada Otomatik", "toggleAutoFullscreen:");
  add("FPS ve Gecikme Göstergesi", "toggleOverlay:");
  add("Önerilen İşlemci ve Bellek…", "showPreset:");
  menu->addItem(ui::NSMenuItem::separatorItem());
  add("Windows Programı Çalıştır…", "runProgram:");
  top->setSubmenu(menu);
  return top;
}

// The handlers are stored on this object, so they capture it weakly; a strong pointer would make
// the controller keep itself alive.
void GameModeController::installActions() {
  std::weak_ptr<GameModeController> weak = std::static_pointer_cast<GameModeController>(shared_from_this());
  auto on = [&](const ui::Selector& sel, std::function<void(GameModeController&)> body) {
    setActionHandler(sel, [weak, body](ui::NSObject*) {
      if (auto c = weak.lock()) body(*c);
    });
  };
  on("toggleGameMode:", [](GameModeController& c) {
    // The new manual value is the opposite of the whole state, not of the manual reason alone:
    // with game mode on only because a game was started, a click passes false. apply() runs only
    // when set() returns true.
    if (c.state.set(Reason::manual, !c.state.active())) c.apply();
  });
  on("toggleVMPreference:", [](GameModeController& c) { c.toggleVMPreference(); });
  on("toggleAutoFullscreen:", [](GameModeController& c) {
    // The preference is stored before it is read back, so the live state follows what was saved.
    UserDefaults::standard()->set(!autoFullscreenPreference(), kAutoFullscreen);
    // The next poll applies it.
    c.state.autoOnFullscreen = autoFullscreenPreference();
  });
  on("toggleOverlay:", [](GameModeController& c) {
    const bool now = !overlayPreference();
    UserDefaults::standard()->set(now, kOverlay);
    // The preference is saved even while game mode is off, but the overlay then stays hidden:
    // turning it on with an inactive state stores true and passes false to setOverlay().
    c.setOverlay(c.state.active() && now);
  });
  on("showPreset:", [](GameModeController& c) { c.showPreset(); });
  on("runProgram:", [](GameModeController& c) { c.runProgram(); });
  setMenuItemValidator([weak](ui::NSMenuItem& item) {
    auto c = weak.lock();
    // Once the controller is gone its items are disabled.
    return c ? c->validate(item) : false;
  });
}

// The return value enables the item, while mark() sets its tick. Only the run-program item can be
// disabled here, when the agent is not ready; an action without a branch is enabled and its tick
// is left alone.
bool GameModeController::validate(ui::NSMenuItem& item) {
  auto mark = [&](bool on) { item.state = on ? ui::NSControlStateValue::on : ui::NSControlStateValue::off; };
  const std::string& a = item.action;
  if (a == "toggleGameMode:") {
    mark(state.active());
  } else if (a == "toggleVMPreference:") {
    mark(vmPreference());
  } else if (a == "toggleAutoFullscreen:") {
    mark(autoFullscreenPreference());
  } else if (a == "toggleOverlay:") {
    mark(overlayPreference());
  } else if (a == "runProgram:") {
    return agentReady();
  }
  return true;
}

// The preference and the state are updated before writeRecord(), because the record carries the
// preference and would otherwise be written with the old one. exe() may create the run host here,
// or return null, and then no record is written.
void GameModeController::toggleVMPreference() {
  const bool now = !vmPreference();
  UserDefaults::standard()->set(now, vmKey());
  state.enabledForVM = now;
  if (auto* host = exe()) host->writeRecord();
  // The devices are chosen when the machine is built.
  if (now && !hasGamepadDevice()) {
    // The hint appears only when the preference was just turned on and the running machine lacks
    // the devices. It is dropped if the window or its toast is gone.
    if (auto c = gwc.lock(); c && c->toast)
      c->toast->show("Göreli fare ve gamepad VM yeniden başlayınca eklenir", "gamecontroller", {}, 4.0, false);
  }
}

void GameModeController::showPreset() {
  // The VM's resources as its window was started with.
  const auto window = gwc.lock();
  const Resources current = window ? window->settings().resources : Resources{};
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf() returns -1 on failure, and the host then counts as having one processor.
  const int64_t hostCPUs = cpus > 0 ? cpus : 1;
  // Bytes of memory: 4194304 pages of 4096 bytes give 17179869184, which the shifts below turn
  // into 16384 MiB for the suggestion and 16 GB for the text.
  const uint64_t physical = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  const auto preset = davoz::GamePreset::suggest(hostCPUs, int64_t(physical >> 20), current.cpus, current.memoryMiB);
  auto alert = ui::NSAlert::make();
  // The division drops the remainder, so 6144 MiB reads as 6 GB and 1536 MiB as 1 GB.
  alert->messageText = preset.differs ? "Oyunlar için önerilen: " + std::to_string(preset.cpus) + " vCPU, " +
                                            std::to_string(preset.memoryMiB / 1024) + " GB bellek"
                                      : "Bu VM'in kaynakları oyunlar için yeterli";
  alert->informativeText = "Şu an: " + std::to_string(current.cpus) + " vCPU, " +
                           std::to_string(current.memoryMiB / 1024) + " GB. Bu Mac: " + std::to_string(hostCPUs) +
                           " çekirdek, " + std::to_string(physical >> 30) +
                           " GB. macOS'a en az 2 çekirdek ve belleğin yarısı bırakılır.\n\n"
                           "Değişiklik VM kapalıyken Yapılandırma'dan yapılır. 3B hızlandırma ayrı bir çalışmadır "
                           "(docs/GAME_MODE.md).";
  auto c = gwc.lock();
  // The configuration button is offered only if the suggestion differs and the VM has a bundle
  // path. Button order matters: the first one added is the one that answers
  // NSAlertFirstButtonReturn. The strong pointer `c` keeps the window controller alive while the
  // alert is open.
  if (preset.differs && c && c->info.bundlePath) {
    alert->addButtonWithTitle("Yapılandırmayı Aç");
    alert->addButtonWithTitle("Kapat");
    if (alert->runModal() == ui::NSAlertFirstButtonReturn) c->perform("openConfiguration:", nullptr);
    return;
  }
  alert->runModal();
}

void GameModeController::runProgram() {
  auto panel = ui::NSOpenPanel::openPanel();
  panel->canChooseFiles = true;
  panel->canChooseDirectories = false;
  panel->allowsMultipleSelection = false;
  // The Windows types come first on the platform, followed by the generic item type, so any
  // file may be chosen: no filter.
  panel->allowedFileTypes.clear();
  panel->message = "Paylaşılan klasördeki bir Windows programını seçin (⌥: yönetici olarak)";
  if (panel->runModal() != ui::NSModalResponseOK) return;
  auto url = panel->URL();
  if (!url) return;
  // The modifier is read after the panel has closed, so Option counts if it is still down at that
  // moment, not if it was held only while browsing.
  const bool elevate = (ui::NSApplication::shared().currentModifierFlags() & ui::NSEventModifierFlag::option) != 0;
  auto c = gwc.lock();
  // If the window is gone, the request still goes out, with an empty VM name and no bundle path.
  davoz::ExeRunRequest request(c ? c->info.name : std::string(), c ? c->info.bundlePath : std::nullopt, *url, "",
                               elevate ? davoz::ExeElevation::always : davoz::ExeElevation::automatic,
                               vmPreference(), secondsSince1970());
  submit(request);
}

}  // namespace pivla
