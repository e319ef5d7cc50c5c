#include "vmm/integration/ToolsKeyboardInstall.h"

#include <cmath>

#include "base/Graphemes.h"
#include "vmm/integration/JSONFields.h"
#include "vmm/integration/TextRules.h"

namespace davoz {

using Steps = ToolsKeyboardInstall::Steps;
using Step = ToolsKeyboardInstall::Step;

namespace {
void append(Steps& to, const Steps& more) { to.insert(to.end(), more.begin(), more.end()); }
}  // namespace

Steps ToolsKeyboardInstall::tap(const std::vector<uint16_t>& keys, int gapMs) {
  Steps s;
  for (uint16_t k : keys) {
    s.push_back(Step::key(k, true));
    if (gapMs > 0) s.push_back(Step::sleep(gapMs));
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    s.push_back(Step::key(*it, false));
    if (gapMs > 0) s.push_back(Step::sleep(gapMs));
  }
  return s;
}

std::optional<Steps> ToolsKeyboardInstall::altCode(const std::string& character) {
  auto cps = textrules::scalars(character);
  if (cps.size() != 1 || cps[0] < 32 || cps[0] > 126) return std::nullopt;
  Steps s = {Step::key(ToolsKey::leftAlt, true)};
  for (char d : std::to_string(unsigned(cps[0]))) {
    const uint16_t code = ToolsKey::keypad[d - '0'];
    s.push_back(Step::key(code, true));
    s.push_back(Step::key(code, false));
  }
  s.push_back(Step::key(ToolsKey::leftAlt, false));
  return s;
}

std::optional<Steps> ToolsKeyboardInstall::type(const std::string& text, std::optional<bool> numLockOn, int gapMs) {
  if (!numLockOn) return std::nullopt;
  Steps s;
  if (!*numLockOn) {
    append(s, tap({ToolsKey::numLock}, 20));
    s.push_back(Step::sleep(150));
  }
  // Every character is one user-perceived character; CR LF or a letter with marks is refused.
  std::string rest = text;
  while (!rest.empty()) {
    std::string ch = base::graphemePrefix(rest, 1);
    auto code = altCode(ch);
    if (!code) return std::nullopt;
    append(s, *code);
    if (gapMs >= 1) s.push_back(Step::sleep(gapMs));
    rest.erase(0, ch.size());
  }
  if (!*numLockOn) {
    s.push_back(Step::sleep(100));
    append(s, tap({ToolsKey::numLock}, 20));
  }
  return s;
}

Steps ToolsKeyboardInstall::openRun() {
  Steps s = tap({ToolsKey::leftShift}, 20);
  s.push_back(Step::sleep(300));
  append(s, tap({ToolsKey::leftMeta, ToolsKey::r}, 20));
  return s;
}

std::optional<Steps> ToolsKeyboardInstall::typeCommand(const std::string& text, std::optional<bool> numLockOn) {
  if (base::graphemeCount(text) > maxCommandLength) return std::nullopt;
  auto typing = type(text, numLockOn, 5);
  if (!typing) return std::nullopt;
  Steps s = tap({ToolsKey::end}, 20);
  append(s, tap({ToolsKey::leftShift, ToolsKey::home}, 20));
  append(s, tap({ToolsKey::backspace}, 20));
  s.push_back(Step::sleep(100));
  append(s, *typing);
  return s;
}

Steps ToolsKeyboardInstall::submitElevated() { return tap({ToolsKey::leftCtrl, ToolsKey::leftShift, ToolsKey::enter}, 20); }

Steps ToolsKeyboardInstall::acceptUAC() {
  Steps s = tap({ToolsKey::left}, 20);
  s.push_back(Step::sleep(400));
  append(s, tap({ToolsKey::enter}, 20));
  return s;
}

Steps ToolsKeyboardInstall::cancelRun() { return tap({ToolsKey::esc}, 20); }

std::string ToolsKeyboardInstall::command(bool gpu) {
  return std::string("powershell -w h -c \"") +
         "Get-Volume|?{$_.FileSystemLabel -match '^(TAVRIN|KELTO)_TOOLS$'}|select -f 1|" +
         "%{cmd /c ([string]$_.DriveLetter+':\\kelto-setup.cmd') " + (gpu ? "auto gpu" : "auto") + "}\"";
}

ToolsKeyboardInstallPolicy::Decision ToolsKeyboardInstallPolicy::decide(const Inputs& in) const {
  using K = Decision::Kind;
  if (!in.windowsGuest) return {K::never, "Windows değil"};
  if (in.agentConnected) return {K::never, "ajan bağlı"};
  if (!in.toolsCDAttached) return {K::never, "araç CD'si takılı değil"};
  if (!in.numLockKnown) return {K::never, "klavye LED durumu okunamıyor (USB klavye yok)"};
  if (in.attemptedThisBoot) return {K::never, "bu açılışta denendi"};
  if (!in.userRequested && !in.autoAllowed) return {K::never, "otomatik araç kurulumu kapalı"};
  if (!in.userRequested && in.autoAttempts >= maxAutoAttempts) return {K::never, "bu araç CD'siyle daha önce denendi"};
  if (in.paused || in.shuttingDown) return {K::wait, "duraklatıldı/kapanıyor"};
  if (in.uptime < minUptime) return {K::wait, "açılış sürüyor"};
  if (in.sinceUserInput < userIdle) return {K::wait, "kullanıcı yazıyor"};
  if (in.desktopStreak < desktopStreak) return {K::wait, "masaüstü bekleniyor"};
  return {K::start, ""};
}

nlohmann::json ToolsKeyboardInstallRecord::toJSON() const {
  return {{"isoKey", isoKey}, {"autoAttempts", autoAttempts}, {"lastResult", lastResult}};
}

std::optional<ToolsKeyboardInstallRecord> ToolsKeyboardInstallRecord::fromJSON(const nlohmann::json& j) {
  auto key = jsonfields::requiredString(j, "isoKey");
  auto attempts = jsonfields::requiredInt(j, "autoAttempts", INT64_MIN, INT64_MAX);
  auto result = jsonfields::requiredString(j, "lastResult");
  if (!key || !attempts || !result) return std::nullopt;
  return ToolsKeyboardInstallRecord{*key, *attempts, *result};
}

std::string ToolsKeyboardInstallRecord::isoKeyOf(uint64_t size, double mtime) {
  return std::to_string(size) + "-" + std::to_string(static_cast<int64_t>(std::trunc(mtime)));
}

int64_t ToolsKeyboardInstallRecord::attempts(const std::optional<ToolsKeyboardInstallRecord>& record,
                                             const std::string& key) {
  return record && record->isoKey == key ? record->autoAttempts : 0;
}

bool ToolsInputShield::swallows(const Event& e, bool active) {
  if (!active) return false;
  switch (e.kind) {
    case Event::Kind::flags:
    case Event::Kind::pointer:
      return true;
    case Event::Kind::key:
      return !e.command;
    case Event::Kind::click:
      return false;
  }
  return false;
}

ToolsISOReplies::Action ToolsISOReplies::received(bool ok, const std::string& message) {
  using K = Action::Kind;
  if (done) return {K::ignore, false, "", 0};
  if (ok) {
    done = true;
    return {K::show, true, message, 0};
  }
  if (!failure) {
    failure = message;
    return {K::wait, false, "", grace};
  }
  return {K::ignore, false, "", 0};
}

std::optional<std::string> ToolsISOReplies::expired() {
  if (done) return std::nullopt;
  done = true;
  return failure;
}

}  // namespace davoz
