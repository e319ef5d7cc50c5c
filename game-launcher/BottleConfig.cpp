/*
 * Converts a bottle's settings between the BottleConfig record, its JSON text and single key=value
 * edits. decode starts from a default record and overwrites what the JSON holds, encode writes the
 * record back, and apply changes one setting. All three share the enum spellings from toString and
 * its parsers, and the creation date passes through iso8601 and parseISO8601. Bad JSON ends in
 * BottleDecodingError, while a bad edit ends in GameLauncherError.
 */
#include "game-launcher/BottleConfig.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "game-launcher/GameLauncherError.h"
#include "game-launcher/JsonText.h"
#include "game-launcher/Text.h"

namespace gamelauncher {

using nlohmann::json;

// These spellings are the stored form as well as what apply accepts. Renaming one makes decode
// treat existing files that use it as unknown and fall back to dxvk.
std::string toString(GraphicsBackend b) {
  switch (b) {
    case GraphicsBackend::wined3d: return "wined3d";
    case GraphicsBackend::dxvk: return "dxvk";
    case GraphicsBackend::d3dmetal: return "d3dmetal";
  }
  return {};
}

std::string toString(WineSyncMode m) {
  switch (m) {
    case WineSyncMode::msync: return "msync";
    case WineSyncMode::esync: return "esync";
    case WineSyncMode::none: return "none";
  }
  return {};
}

// Compares with toString for each listed value, so the match is exact and case-sensitive: "dxvk"
// parses, "DXVK" does not.
std::optional<GraphicsBackend> parseGraphicsBackend(std::string_view raw) {
  for (auto b : allGraphicsBackends())
    if (toString(b) == raw) return b;
  return std::nullopt;
}

std::optional<WineSyncMode> parseWineSyncMode(std::string_view raw) {
  for (auto m : allWineSyncModes())
    if (toString(m) == raw) return m;
  return std::nullopt;
}

std::string displayName(GraphicsBackend b) {
  switch (b) {
    case GraphicsBackend::wined3d: return "WineD3D (OpenGL)";
    case GraphicsBackend::dxvk: return "DXVK + MoltenVK (Vulkan\u2192Metal)";
    case GraphicsBackend::d3dmetal: return "D3DMetal (Apple GPTK)";
  }
  return {};
}

// The parser and the "one of" error text both walk this list, so a new enumerator must be added
// here as well as in toString. The order is the one shown in that error.
const std::vector<GraphicsBackend>& allGraphicsBackends() {
  static const std::vector<GraphicsBackend> all{GraphicsBackend::wined3d, GraphicsBackend::dxvk,
                                                GraphicsBackend::d3dmetal};
  return all;
}

const std::vector<WineSyncMode>& allWineSyncModes() {
  static const std::vector<WineSyncMode> all{WineSyncMode::msync, WineSyncMode::esync,
                                             WineSyncMode::none};
  return all;
}

// Rounds down to whole seconds, also before 1970: half a second before the epoch becomes
// 1969-12-31T23:59:59Z, where plain truncation would give 1970-01-01T00:00:00Z.
std::string iso8601(Timestamp t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // Six ints of at most 11 characters, six separators and the terminator need 73 bytes, so even
  // extreme values fit.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Checks the fixed 19-character date and time by position, then reads the zone behind it. Each
// failure gives nullopt, never an exception, so decode can report it under its own key.
std::optional<Timestamp> parseISO8601(std::string_view s) {
  // Reads exactly n decimal digits at pos and refuses signs, spaces and positions past the end, so
  // out can never be negative.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test must stand before the first s[4]: it guarantees that every separator index
  // exists and that at least one zone character follows the seconds.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  // Second 60 is let through for leap seconds. The sum further down carries it over, so 23:59:60
  // becomes 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Catches days the month does not have, such as 30 February, or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  long offset = 0;
  std::string_view zone = s.substr(19);
  if (zone == "Z") {
    offset = 0;
  } else if ((zone.size() == 6 && zone[3] == ':') || zone.size() == 5) {
    // Both "+02:00" and "+0200" get here. The minutes start at index 23 of the whole text in the
    // first form and at 22 in the second.
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    int oh, om;
    if (!digits(20, 2, oh) || !digits(zone.size() == 6 ? 23 : 22, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00:00+02:00
    // gives 7200 and ends as 10:00:00 UTC.
    offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  auto days = std::chrono::sys_days(ymd);
  auto t = days + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se) -
           std::chrono::seconds(offset);
  // Only what the clock can hold (nanoseconds: years 1678 to 2261).
  using namespace std::chrono;
  // The comparison is made in whole seconds, before the cast to the clock's finer unit, because
  // that cast could overflow. The bounds themselves are excluded, as the limits were cut to whole
  // seconds.
  const auto secs = t.time_since_epoch();
  if (secs <= duration_cast<seconds>(Timestamp::min().time_since_epoch()) ||
      secs >= duration_cast<seconds>(Timestamp::max().time_since_epoch()))
    return std::nullopt;
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(t.time_since_epoch()));
}

// Takes no schema argument: a record built here carries currentSchema. Only decode sets another
// number, read from the file.
BottleConfig::BottleConfig(std::string name_, std::string runtime_, GraphicsBackend backend_,
                           WineSyncMode sync_, bool retinaMode_, std::string windowsVersion_,
                           bool showHUD_, std::optional<std::string> wineDebug_,
                           std::optional<std::string> d3dMetalPath_,
                           std::map<std::string, std::string> dllOverrides_,
                           std::map<std::string, std::string> extraEnvironment_, Timestamp created_)
    : schema(currentSchema), name(std::move(name_)), runtime(std::move(runtime_)), backend(backend_),
      sync(sync_), retinaMode(retinaMode_), windowsVersion(std::move(windowsVersion_)),
      showHUD(showHUD_), wineDebug(std::move(wineDebug_)), d3dMetalPath(std::move(d3dMetalPath_)),
      dllOverrides(std::move(dllOverrides_)), extraEnvironment(std::move(extraEnvironment_)),
      created(created_) {}

namespace {
// Must never return: the readers below use the value straight after the check, and decode
// dereferences the parsed date the same way.
[[noreturn]] void typeMismatch(const std::string& key, const char* expected) {
  throw BottleDecodingError("bottle.json: \"" + key + "\" is not " + expected);
}

// A key that is missing or null keeps its default.
const json* present(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The readers share one pattern: an absent or null key leaves out as it was, which in decode means
// the member's default, and a value of another type throws.
void readString(const json& obj, const char* key, std::string& out) {
  if (const json* v = present(obj, key)) {
    if (!v->is_string()) typeMismatch(key, "a string");
    out = v->get<std::string>();
  }
}

void readOptionalString(const json& obj, const char* key, std::optional<std::string>& out) {
  if (const json* v = present(obj, key)) {
    if (!v->is_string()) typeMismatch(key, "a string");
    out = v->get<std::string>();
  }
}

void readBool(const json& obj, const char* key, bool& out) {
  if (const json* v = present(obj, key)) {
    if (!v->is_boolean()) typeMismatch(key, "a boolean");
    out = v->get<bool>();
  }
}

void readMap(const json& obj, const char* key, std::map<std::string, std::string>& out) {
  if (const json* v = present(obj, key)) {
    if (!v->is_object()) typeMismatch(key, "an object of strings");
    // Filled aside and moved over at the end, so out is replaced as a whole, not merged, and stays
    // as it was if one entry is not a string.
    std::map<std::string, std::string> m;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string()) typeMismatch(key, "an object of strings");
      m[it.key()] = it.value().get<std::string>();
    }
    out = std::move(m);
  }
}
}  // namespace

BottleConfig BottleConfig::decode(std::string_view text) {
  json obj;
  try {
    // The library's exceptions are turned into BottleDecodingError here, so callers need to know
    // only one type for unreadable text.
    obj = json::parse(text);
  } catch (const json::exception& e) {
    throw BottleDecodingError(std::string("bottle.json: ") + e.what());
  }
  if (!obj.is_object()) throw BottleDecodingError("bottle.json: not a JSON object");

  BottleConfig c;
  if (const json* v = present(obj, "schema")) {
    if (v->is_number_integer() &&
        v->get<int64_t>() >= std::numeric_limits<int>::min() &&
        v->get<int64_t>() <= std::numeric_limits<int>::max()) {
      c.schema = static_cast<int>(v->get<int64_t>());
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<int>::max()) {
      c.schema = static_cast<int>(v->get<uint64_t>());
    } else {
      typeMismatch("schema", "an integer");
    }
  }
  // Looked up directly and not through present, because a name has no useful default: a null name
  // is a type error here, not a missing key.
  auto nameIt = obj.find("name");
  if (nameIt == obj.end()) throw BottleDecodingError("bottle.json: \"name\" is missing");
  if (!nameIt->is_string()) typeMismatch("name", "a string");
  c.name = nameIt->get<std::string>();
  readString(obj, "runtime", c.runtime);
  // The back end and sync mode are read leniently: anything unusable gives the default.
  if (const json* v = present(obj, "backend"); v && v->is_string())
    c.backend = parseGraphicsBackend(v->get<std::string>()).value_or(GraphicsBackend::dxvk);
  // A string that matches no mode gives msync. A number or other non-string skips the line and
  // leaves the default, which is msync too.
  if (const json* v = present(obj, "sync"); v && v->is_string())
    c.sync = parseWineSyncMode(v->get<std::string>()).value_or(WineSyncMode::msync);
  readBool(obj, "retinaMode", c.retinaMode);
  readString(obj, "windowsVersion", c.windowsVersion);
  readBool(obj, "showHUD", c.showHUD);
  readOptionalString(obj, "wineDebug", c.wineDebug);
  readOptionalString(obj, "d3dMetalPath", c.d3dMetalPath);
  readMap(obj, "dllOverrides", c.dllOverrides);
  readMap(obj, "extraEnvironment", c.extraEnvironment);
  if (const json* v = present(obj, "created")) {
    if (!v->is_string()) typeMismatch("created", "an ISO 8601 date");
    auto t = parseISO8601(v->get<std::string>());
    if (!t) typeMismatch("created", "an ISO 8601 date");
    c.created = *t;
  }
  return c;
}

// Optional settings that are unset are left out, and decode reads them back as unset. The date is
// written in whole seconds, so a record whose created has a fraction does not compare equal after
// a round trip.
std::string BottleConfig::encode() const {
  json obj = json::object();
  obj["schema"] = schema;
  obj["name"] = name;
  obj["runtime"] = runtime;
  obj["backend"] = toString(backend);
  obj["sync"] = toString(sync);
  obj["retinaMode"] = retinaMode;
  obj["windowsVersion"] = windowsVersion;
  obj["showHUD"] = showHUD;
  if (wineDebug) obj["wineDebug"] = *wineDebug;
  if (d3dMetalPath) obj["d3dMetalPath"] = *d3dMetalPath;
  // Set first so that an empty map is still written as {}; the loop alone would leave the key out.
  obj["dllOverrides"] = json::object();
  for (const auto& [k, v] : dllOverrides) obj["dllOverrides"][k] = v;
  obj["extraEnvironment"] = json::object();
  for (const auto& [k, v] : extraEnvironment) obj["extraEnvironment"][k] = v;
  obj["created"] = iso8601(created);
  return prettySortedJSON(obj);
}

namespace {
// Builds the list for error messages, for example ["msync", "esync", "none"].
template <typename E>
std::string rawValueList(const std::vector<E>& all) {
  std::string s = "[";
  for (size_t i = 0; i < all.size(); ++i) {
    if (i) s += ", ";
    s += "\"" + toString(all[i]) + "\"";
  }
  return s + "]";
}

// Ignores case, so "Yes" and "ON" work. Other text, the empty string included, throws with the key
// as the user typed it, short or long form.
bool readBoolean(const std::string& key, const std::string& value) {
  std::string v = text::lowercased(value);
  if (v == "1" || v == "true" || v == "yes" || v == "on" || v == "y") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off" || v == "n") return false;
  throw GameLauncherError::invalidSetting(key + "=" + value + ": expected true/false");
}
}  // namespace

void BottleConfig::apply(const std::string& key, const std::string& value) {
  // Every branch throws before it changes anything.
  if (key == "runtime") {
    // Taken without a check: an unknown runtime is noticed only when a launch tries to locate it.
    runtime = value;
  } else if (key == "backend") {
    auto b = parseGraphicsBackend(value);
    if (!b)
      throw GameLauncherError::invalidSetting("backend=" + value + ": one of " +
                                              rawValueList(allGraphicsBackends()));
    backend = *b;
  } else if (key == "sync") {
    auto m = parseWineSyncMode(value);
    if (!m)
      throw GameLauncherError::invalidSetting("sync=" + value + ": one of " +
                                              rawValueList(allWineSyncModes()));
    sync = *m;
  } else if (key == "retina" || key == "retinaMode") {
    retinaMode = readBoolean(key, value);
  } else if (key == "hud" || key == "showHUD") {
    showHUD = readBoolean(key, value);
  } else if (key == "winver" || key == "windowsVersion") {
    windowsVersion = value;
  } else if (key == "debug" || key == "wineDebug") {
    // An empty value unsets the option, which is how a user gets back to having no debug setting;
    // d3dmetal below works the same way.
    wineDebug = value.empty() ? std::nullopt : std::optional<std::string>(value);
  } else if (key == "d3dmetal" || key == "d3dMetalPath") {
    d3dMetalPath = value.empty() ? std::nullopt : std::optional<std::string>(value);
  } else if (key == "avx") {
    // Has no field of its own: the switch is an entry in extraEnvironment, so it shares its state
    // with the key env.ROSETTA_ADVERTISE_AVX, and the last edit of either wins.
    if (readBoolean(key, value))
      extraEnvironment["ROSETTA_ADVERTISE_AVX"] = "1";
    else
      extraEnvironment.erase("ROSETTA_ADVERTISE_AVX");
  } else if (key.starts_with("env.")) {
    // The rest of the key is the variable name with its case kept. An empty value removes the
    // variable instead of setting it to nothing.
    std::string var = key.substr(4);
    if (value.empty())
      extraEnvironment.erase(var);
    else
      extraEnvironment[var] = value;
  } else if (key.starts_with("dll.")) {
    // Lowercased so that dll.D3D11 and dll.d3d11 edit the same entry, in the spelling
    // BackendResolver uses for its base overrides.
    std::string dll = text::lowercased(key.substr(4));
    if (value.empty())
      dllOverrides.erase(dll);
    else
      dllOverrides[dll] = value;
  } else {
    throw GameLauncherError::invalidSetting("unknown key " + key);
  }
}

}  // namespace gamelauncher
