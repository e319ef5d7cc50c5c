#include "vmm/integration/ToolsProbe.h"

#include <charconv>
#include <vector>

#include "base/Graphemes.h"
#include "vmm/integration/TextRules.h"

namespace davoz {

namespace {
const std::string kToolsFolder = "%SystemDrive%\\Program Files\\kelto\\tools";

std::vector<std::string> outputLines(const std::string& output) {
  std::vector<std::string> lines;
  std::u32string current;
  auto flush = [&] {
    std::string t = textrules::trimHorizontal(textrules::utf8(current));
    if (!t.empty()) lines.push_back(std::move(t));
    current.clear();
  };
  for (char32_t c : textrules::scalars(output)) {
    if (textrules::isLineBreak(c)) {
      flush();
    } else {
      current.push_back(c);
    }
  }
  flush();
  return lines;
}

std::optional<int64_t> part(std::string_view p) {
  // One optional sign, then digits only: "+-5" or "--5" is not a number.
  const size_t first = !p.empty() && (p[0] == '+' || p[0] == '-') ? 1 : 0;
  if (p.size() <= first || p[first] < '0' || p[first] > '9') return std::nullopt;
  // The reader takes a minus itself, not a plus.
  if (p[0] == '+') p.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Runs of digits compare by their value, everything else character by character.
int numericCompare(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      std::string_view x(a.data() + i, ie - i), y(b.data() + j, je - j);
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
      i = ie, j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i, ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}
}  // namespace

const std::string& ToolsProbe::command() {
  static const std::string c =
      "(echo @ver& type \"" + kToolsFolder + "\\tools-version.txt\"& echo.& echo @state& type \"" + kToolsFolder +
      "\\tools-state.txt\"& echo.& echo @vd& dir /b "
      "\"%SystemRoot%\\System32\\DriverStore\\FileRepository\\keltovd.inf_*\"& echo @cd& "
      "for %d in (D E F G H I J K L M N O P Q R) do @if exist %d:\\tools-version.txt (echo %d:& type "
      "%d:\\tools-version.txt& echo.)) 2>nul";
  return c;
}

const std::string& ToolsProbe::stateCommand() {
  static const std::string c = "type \"" + kToolsFolder + "\\tools-state.txt\" 2>nul";
  return c;
}

ToolsProbe ToolsProbe::parse(const std::string& output) {
  ToolsProbe p;
  std::string section;
  struct Drive {
    std::string name;
    std::optional<std::string> version;
    bool usable = true;
  };
  std::vector<Drive> drives;
  for (const auto& line : outputLines(output)) {
    if (line[0] == '@') {
      section = line.substr(1);
      continue;
    }
    if (section == "ver") {
      if (!p.installed) p.installed = line;
    } else if (section == "state") {
      if (!p.state) p.state = line;
    } else if (section == "vd") {
      if (textrules::startsWith(textrules::lower(line), "keltovd.inf_")) p.vdisplay = true;
    } else if (section == "cd") {
      if (base::graphemeCount(line) == 2 && line.back() == ':') {
        // The drive is later put in front of a command, so only a letter can be chosen. Any
        // other drive line still opens an entry, so that the version after it is not taken for
        // the drive before it.
        std::string name = line;
        if (name[0] >= 'a' && name[0] <= 'z') name[0] = char(name[0] - 'a' + 'A');
        drives.push_back({name, std::nullopt, ToolsUpdatePolicy::isDriveText(line)});
        continue;
      }
      if (!drives.empty() && !drives.back().version) drives.back().version = line;
    }
  }
  const Drive* chosen = nullptr;
  for (const auto& d : drives) {
    if (!d.version || !d.usable) continue;
    if (!chosen || ToolsVersion::isNewer(*d.version, *chosen->version)) chosen = &d;
  }
  if (chosen) {
    p.cdDrive = chosen->name;
    p.cdVersion = chosen->version;
  }
  return p;
}

ToolsProbe::Phase ToolsProbe::phaseOf(const std::optional<std::string>& state) {
  if (!state) return Phase::none();
  const std::string t = textrules::trimWhitespaceAndNewlines(*state);
  if (t.empty()) return Phase::none();
  const std::string l = textrules::lower(t);
  if (l == "installing") return Phase::installing();
  if (l == "reboot") return Phase::reboot();
  if (l == "done") return Phase::done();
  if (textrules::startsWith(l, "error")) {
    // Five characters of the trimmed text; "error" is ASCII, so bytes are characters here.
    return Phase::error(textrules::trimSpacesAndTabs(t.substr(5)));
  }
  return Phase::none();
}

bool ToolsVersion::isNewer(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& s) {
    std::vector<std::optional<int64_t>> out;
    size_t start = 0;
    while (start <= s.size()) {
      size_t dot = s.find('.', start);
      std::string_view piece(s.data() + start, (dot == std::string::npos ? s.size() : dot) - start);
      if (!piece.empty()) out.push_back(part(piece));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  bool readable = true;
  for (const auto& x : pa) readable = readable && x.has_value();
  for (const auto& x : pb) readable = readable && x.has_value();
  if (readable) {
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
      int64_t x = i < pa.size() ? *pa[i] : 0, y = i < pb.size() ? *pb[i] : 0;
      if (x != y) return x > y;
    }
    return false;
  }
  return numericCompare(a, b) > 0;
}

ToolsAction ToolsUpdatePolicy::decide(const ToolsProbe& probe, const ToolsWants& wants, bool requested,
                                      int attempts) {
  using K = ToolsProbe::Phase::Kind;
  const auto phase = probe.phase();
  if (phase.kind == K::installing || phase.kind == K::reboot) return {ToolsAction::Wait{phase}};
  if (phase.kind == K::error && !requested) return {ToolsAction::Failed{phase.message}};
  std::vector<std::string> reasons;
  if (!probe.installed) reasons.push_back("araçlar kurulu değil ya da eski");
  if (probe.installed && probe.cdVersion && ToolsVersion::isNewer(*probe.cdVersion, *probe.installed))
    reasons.push_back("yeni sürüm " + *probe.cdVersion);
  if (wants.vdisplay && !probe.vdisplay) reasons.push_back("VDisplay sürücüsü yok");
  if (wants.gpuMissing) reasons.push_back("3D sürücüleri yok");
  if (requested || (!reasons.empty() && wants.autoInstall && attempts < maxAutoAttempts)) {
    if (reasons.empty()) reasons.push_back("kullanıcı isteği");
    std::string reason;
    for (size_t i = 0; i < reasons.size(); ++i) reason += (i ? ", " : "") + reasons[i];
    if (probe.cdDrive && isDriveText(*probe.cdDrive)) return {ToolsAction::Install{*probe.cdDrive, wants.gpu, reason}};
    return {ToolsAction::NeedCD{reason}};
  }
  return {ToolsAction::None{}};
}

bool ToolsUpdatePolicy::isDriveText(const std::string& d) {
  return d.size() == 2 && ((d[0] >= 'A' && d[0] <= 'Z') || (d[0] >= 'a' && d[0] <= 'z')) && d[1] == ':';
}

std::optional<std::string> ToolsUpdatePolicy::installCommand(const std::string& drive, bool gpu) {
  if (!isDriveText(drive)) return std::nullopt;
  return drive + "\\kelto-setup.cmd auto" + (gpu ? " gpu" : "");
}

std::optional<std::string> ToolsUpdatePolicy::statusText(const ToolsProbe::Phase& phase) {
  using K = ToolsProbe::Phase::Kind;
  switch (phase.kind) {
    case K::installing:
      return "Tavrin Araçları kuruluyor\u2026";
    case K::reboot:
      return "Tavrin Araçları: kurulumu bitirmek için Windows yeniden başlatılıyor\u2026";
    case K::error:
      return phase.message.empty() ? "Tavrin Araçları kurulamadı" : "Tavrin Araçları kurulamadı: " + phase.message;
    default:
      return std::nullopt;
  }
}

}  // namespace davoz
