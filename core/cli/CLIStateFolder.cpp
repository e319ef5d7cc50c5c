/*
 * Derives the paths of the state folder, converts the supervisor and application records to and
 * from single lines, and turns a start view into VM configuration. The per-VM paths are built from
 * the bundle's folder name, not its configured name. Both record parsers share words() and
 * decimal(), and give an empty result for malformed text. Nothing here touches the disk: the
 * functions only compute strings and values, and creating folders or files is left to callers.
 */
#include "core/cli/CLIStateFolder.h"

#include <charconv>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/PathRules.h"

namespace kelto {

std::string CLIPaths::vmName(const VMBundle& bundle) {
  std::string folder = base::paths::lastComponent(bundle.url);
  size_t dot = folder.rfind('.');
  // A dot at the very start is not taken as an extension, so a folder called ".vm" keeps its full
  // name instead of becoming empty.
  if (dot != std::string::npos && dot > 0) folder.resize(dot);
  return folder;
}

std::string CLIPaths::base() const { return base::paths::append(root, ".dravo"); }
std::string CLIPaths::runDir() const { return base::paths::append(base(), "run"); }
std::string CLIPaths::tmpDir() const { return base::paths::append(base(), "tmp"); }
std::string CLIPaths::transferDir(const VMBundle& b) const {
  return base::paths::append(base::paths::append(base(), "transfer"), vmName(b));
}
std::string CLIPaths::defaultFIFO(const VMBundle& b) const { return base::paths::append(runDir(), vmName(b) + ".fifo"); }
std::string CLIPaths::supervisorFile(const VMBundle& b) const {
  return base::paths::append(runDir(), vmName(b) + ".supervisor");
}
std::string CLIPaths::appOwnerFile(const VMBundle& b) const { return base::paths::append(runDir(), vmName(b) + ".app"); }

// Callers that need the control pipe should ask here rather than defaultFIFO(), since a VM's own
// configuration may name another path.
std::string CLIPaths::fifo(const VMBundle& b) const {
  auto it = b.config.extraEnv.find("HV_CONTROL");
  if (it != b.config.extraEnv.end() && !it->second.empty()) return it->second;
  return defaultFIFO(b);
}

namespace {

// Pieces between runs of Unicode white space.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // Moves i past one code point and gives a negative c for malformed UTF-8. Such bytes are kept
    // as part of the word, so the bytes from start to i are copied unchanged.
    U8_NEXT(bytes, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      current.clear();
    } else {
      current.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

template <typename T>
std::optional<T> decimal(std::string_view s) {
  // std::from_chars does not accept a leading plus, so one is removed by hand: "+7" gives 7. The
  // second sign check is needed because "+-7" would otherwise be read as -7.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole word and fit in T, so "12a" and a value too large for the type
  // are both refused.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string CLISupervisorRecord::line() const {
  return std::to_string(pid) + " " + std::to_string(started) + " " + view + "\n";
}

std::optional<CLISupervisorRecord> CLISupervisorRecord::parse(std::string_view text) {
  auto w = words(text);
  if (w.size() < 2) return std::nullopt;
  auto pid = decimal<int32_t>(w[0]);
  auto started = decimal<int64_t>(w[1]);
  if (!pid || *pid <= 0 || !started) return std::nullopt;
  // A line with only two words, such as "812 1700", gets the view "default". The view word is
  // stored as text and is not compared with the known views.
  return CLISupervisorRecord{*pid, *started, w.size() > 2 ? w[2] : "default"};
}

std::string CLIAppOwnerRecord::line() const {
  return std::to_string(appPid) + " " + std::to_string(pivlaPid) + " " + std::to_string(started) + " " + marker +
         "\n";
}

std::optional<CLIAppOwnerRecord> CLIAppOwnerRecord::parse(std::string_view text) {
  auto w = words(text);
  if (w.size() < 3) return std::nullopt;
  auto app = decimal<int32_t>(w[0]);
  auto pivla = decimal<int32_t>(w[1]);
  auto started = decimal<int64_t>(w[2]);
  // Both process ids must be positive, while the start value may be any 64-bit number. For "300
  // 301 1700 kelto-app" the result is appPid 300, pivlaPid 301 and started 1700.
  if (!app || *app <= 0 || !pivla || *pivla <= 0 || !started) return std::nullopt;
  return CLIAppOwnerRecord{*app, *pivla, *started};
}

const char* cliStartViewText(CLIStartView view) {
  switch (view) {
    case CLIStartView::defaultView: return "default";
    case CLIStartView::headless: return "headless";
    case CLIStartView::coherence: return "coherence";
    case CLIStartView::window: return "window";
    case CLIStartView::fullscreen: return "fullscreen";
  }
  return "default";
}

std::optional<CLIStartView> cliStartViewFromText(std::string_view text) {
  // Compares against the texts cliStartViewText() produces, so the two directions cannot drift
  // apart. A new view has to be added to this list as well as to the switch.
  for (auto v : {CLIStartView::defaultView, CLIStartView::headless, CLIStartView::coherence, CLIStartView::window,
                 CLIStartView::fullscreen})
    if (text == cliStartViewText(v)) return v;
  return std::nullopt;
}

CLIStartView cliStartViewFromFlags(const std::set<std::string>& flags) {
  // Flags are looked up without their leading dashes, and the order of this list settles
  // conflicts: "window" together with "headless" gives headless.
  for (auto v : {CLIStartView::headless, CLIStartView::coherence, CLIStartView::window, CLIStartView::fullscreen})
    if (flags.count(cliStartViewText(v))) return v;
  return CLIStartView::defaultView;
}

std::optional<std::string> cliStartViewFlag(CLIStartView view) {
  if (view == CLIStartView::defaultView) return std::nullopt;
  return std::string("--") + cliStartViewText(view);
}

// The configuration is taken by value, so the changes reach only the returned copy and not the
// caller's own.
VMConfig applyCLIStartView(CLIStartView view, VMConfig config, const std::string& fifo,
                           const std::optional<std::string>& transferDir) {
  switch (view) {
    case CLIStartView::defaultView: break;
    // Headless is expressed through the environment alone and leaves startupView as configured;
    // the three views after it set startupView and leave HV_WINDOW untouched.
    case CLIStartView::headless: config.extraEnv["HV_WINDOW"] = "0"; break;
    case CLIStartView::coherence: config.startupView = VMStartupView::coherence; break;
    case CLIStartView::window: config.startupView = VMStartupView::window; break;
    case CLIStartView::fullscreen: config.startupView = VMStartupView::fullScreen; break;
  }
  // Replaces any HV_CONTROL already configured. To keep a VM's own pipe, the caller has to pass
  // the path that CLIPaths::fifo() returns.
  config.extraEnv["HV_CONTROL"] = fifo;
  if (transferDir) {
    bool present = false;
    for (const auto& s : config.sharedFolders) present = present || s.name == "dravo-transfer";
    // An existing share of this name is kept with its own path, so applying the function twice
    // does not add a second one.
    if (!present) config.sharedFolders.push_back(VMSharedFolder{"dravo-transfer", *transferDir, false, true});
  }
  return config;
}

}  // namespace kelto
