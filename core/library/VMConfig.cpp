/*
 * Converts a VM's settings between config.json text and a VMConfig, and gives the setting enums
 * their stored and displayed spellings. Reading goes from decode, which parses the text, to
 * fromJSON, which starts from a default VMConfig and overwrites it key by key; writing goes from
 * toJSON to encode, which produces the final text. A missing or null key keeps its default, except
 * for the required name, while a value of the wrong type either refuses the whole file or is
 * ignored, depending on the key. One table per enum serves both directions, so a stored spelling
 * can only be changed at the cost of files already written with it. The fixed environment sets for
 * the graphics modes stand at the end.
 */
#include "core/library/VMConfig.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/library/JSONValues.h"
#include "core/library/LibraryText.h"

namespace kelto {

namespace {

// One enum value with its two texts: `raw` is what toJSON writes and fromJSON matches, `display`
// is what displayName returns. Only `raw` has to stay stable between saves; `display` is never
// parsed.
template <typename E>
struct EnumRow {
  E value;
  const char* raw;
  const char* display;
};

template <typename E, size_t N>
const char* rawOf(const std::array<EnumRow<E>, N>& rows, E v) {
  for (const auto& r : rows)
    if (r.value == v) return r.raw;
  // A value without a row borrows the first row's text, so an out-of-range VMNetworkMode would be
  // written as "none". The first row of each table is therefore also its fallback.
  return rows[0].raw;
}

template <typename E, size_t N>
const char* displayOf(const std::array<EnumRow<E>, N>& rows, E v) {
  for (const auto& r : rows)
    if (r.value == v) return r.display;
  return rows[0].display;
}

// The match is exact and case-sensitive: "shared" gives VMNetworkMode::shared, "Shared" gives
// nothing. The caller decides whether nothing means a refusal or the default.
template <typename E, size_t N>
std::optional<E> parseRow(const std::array<EnumRow<E>, N>& rows, std::string_view raw) {
  for (const auto& r : rows)
    if (raw == r.raw) return r.value;
  return std::nullopt;
}

// Keeps the table's order, which SharedProfileFolder::parse passes on to its result.
template <typename E, size_t N>
std::vector<E> casesOf(const std::array<EnumRow<E>, N>& rows) {
  std::vector<E> all;
  for (const auto& r : rows) all.push_back(r.value);
  return all;
}

// The array size must equal the number of rows in this and the following tables. A larger size
// would still compile, but would add rows with null texts, which parseRow would then compare
// against.
const std::array<EnumRow<VMNetworkMode>, 3> kNetwork{{
    {VMNetworkMode::none, "none", "Ağ yok"},
    {VMNetworkMode::shared, "shared", "Paylaşımlı (NAT)"},
    {VMNetworkMode::host, "host", "Yalnızca ana makine"},
}};
const std::array<EnumRow<VMStartupView>, 4> kStartup{{
    {VMStartupView::last, "last", "Son kullanılan"},
    {VMStartupView::window, "window", "Pencere"},
    {VMStartupView::fullScreen, "fullScreen", "Tam Ekran"},
    {VMStartupView::coherence, "coherence", "Kesintisiz"},
}};
const std::array<EnumRow<VMWindowCloseAction>, 4> kClose{{
    {VMWindowCloseAction::ask, "ask", "Sor"},
    {VMWindowCloseAction::shutdown, "shutdown", "Windows'u kapat"},
    {VMWindowCloseAction::forceStop, "forceStop", "Zorla durdur"},
    {VMWindowCloseAction::keepRunning, "keepRunning", "Arka planda çalışmaya devam et"},
}};
const std::array<EnumRow<VMGuestOS>, 2> kGuest{{
    {VMGuestOS::windows, "windows", "Windows"},
    {VMGuestOS::linux, "linux", "Linux"},
}};
// The stored word is "auto", which differs from the enumerator's name because `auto` is a C++
// keyword.
const std::array<EnumRow<VMDisplayAdapter>, 2> kDisplay{{
    {VMDisplayAdapter::autoAdapter, "auto", "Otomatik (Tavrin VDisplay)"},
    {VMDisplayAdapter::basic, "basic", "Basit (Microsoft Basic Display)"},
}};
const std::array<EnumRow<VMSharedProfileFolder>, 6> kProfile{{
    {VMSharedProfileFolder::desktop, "desktop", "Masaüstü"},
    {VMSharedProfileFolder::documents, "documents", "Belgeler"},
    {VMSharedProfileFolder::downloads, "downloads", "İndirilenler"},
    {VMSharedProfileFolder::pictures, "pictures", "Resimler"},
    {VMSharedProfileFolder::music, "music", "Müzik"},
    {VMSharedProfileFolder::movies, "movies", "Filmler"},
}};

}  // namespace

// Generates the four public functions of one enum from its table. The list function's name is the
// type's name with "all" before it and "s" after it, as in allVMSharedProfileFolders; its vector
// is built on the first call and lives until the process ends, so callers may keep the reference.
#define KELTO_SETTING_ENUM_IMPL(Type, rows)                                                     \
  std::string toString(Type v) { return rawOf(rows, v); }                                     \
  std::optional<Type> parse##Type(std::string_view raw) { return parseRow(rows, raw); }       \
  std::string displayName(Type v) { return displayOf(rows, v); }                              \
  const std::vector<Type>& all##Type##s() {                                                   \
    static const std::vector<Type> all = casesOf(rows);                                       \
    return all;                                                                               \
  }
KELTO_SETTING_ENUM_IMPL(VMNetworkMode, kNetwork)
KELTO_SETTING_ENUM_IMPL(VMStartupView, kStartup)
KELTO_SETTING_ENUM_IMPL(VMWindowCloseAction, kClose)
KELTO_SETTING_ENUM_IMPL(VMGuestOS, kGuest)
KELTO_SETTING_ENUM_IMPL(VMDisplayAdapter, kDisplay)
KELTO_SETTING_ENUM_IMPL(VMSharedProfileFolder, kProfile)
#undef KELTO_SETTING_ENUM_IMPL

namespace SharedProfileFolder {

// Capitalised folder names, separate from the lowercase spellings stored in config.json. The
// switch has no default case, so a compiler can warn when a new enumerator is not handled; the
// empty string after it is reached only by a value outside the enumerators.
std::string macName(VMSharedProfileFolder f) {
  switch (f) {
    case VMSharedProfileFolder::desktop: return "Desktop";
    case VMSharedProfileFolder::documents: return "Documents";
    case VMSharedProfileFolder::downloads: return "Downloads";
    case VMSharedProfileFolder::pictures: return "Pictures";
    case VMSharedProfileFolder::music: return "Music";
    case VMSharedProfileFolder::movies: return "Movies";
  }
  return "";
}

// Walks the known folders rather than the given names, so the result has table order and no
// duplicates, and unknown names drop out. For example {"Music", "desktop", "music", "x"} gives
// desktop, then music.
std::vector<VMSharedProfileFolder> parse(const std::vector<std::string>& names) {
  std::vector<std::string> lowered;
  for (const auto& n : names) lowered.push_back(text::lowercased(n));
  std::vector<VMSharedProfileFolder> out;
  for (auto f : allVMSharedProfileFolders())
    if (std::find(lowered.begin(), lowered.end(), toString(f)) != lowered.end()) out.push_back(f);
  return out;
}

}  // namespace SharedProfileFolder

// Sets only these eight fields; the others keep the defaults of their declarations.
VMConfig::VMConfig(std::string name, int64_t cpus, int64_t memoryMB, std::string diskPath,
                   std::string varsPath, std::vector<std::string> isoPaths, VMNetworkMode network,
                   std::map<std::string, std::string> extraEnv)
    : name(std::move(name)),
      cpus(cpus),
      memoryMB(memoryMB),
      diskPath(std::move(diskPath)),
      varsPath(std::move(varsPath)),
      isoPaths(std::move(isoPaths)),
      network(network),
      extraEnv(std::move(extraEnv)) {}

// Choices to offer, not a limit: fromJSON accepts any string as a resolution. The two integer
// lists below are likewise not enforced on load, so 7 minutes in a file is kept as 7.
const std::vector<std::string>& VMConfig::resolutionChoices() {
  static const std::vector<std::string> choices{"1024x768", "1920x1080", "2560x1600"};
  return choices;
}

const std::vector<int64_t>& VMConfig::autoPauseMinuteChoices() {
  static const std::vector<int64_t> choices{1, 5, 15, 30, 60};
  return choices;
}

const std::vector<int64_t>& VMConfig::autoSnapshotHourChoices() {
  static const std::vector<int64_t> choices{0, 1, 6, 12, 24};
  return choices;
}

namespace {

using nlohmann::json;

// Being noreturn, it lets callers dereference their optional right after the check without an else
// branch. A bad "cpus" yields: config.json: "cpus" is not an integer.
[[noreturn]] void refuse(const std::string& key, const char* expected) {
  throw VMConfigReadError("config.json: \"" + key + "\" is not " + expected);
}

// A present, non-null value of the key, or nothing.
const json* present(const json& object, const char* key) {
  // An explicit null counts as a missing key, so both leave the default. The returned pointer
  // points into `object` and is valid only while that object lives unchanged.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Strict keys: a value of the wrong type refuses the whole file.
void strictBool(const json& o, const char* key, bool& field) {
  if (const json* v = present(o, key)) {
    auto b = jsonvalue::boolean(*v);
    if (!b) refuse(key, "a boolean");
    field = *b;
  }
}

void strictInt(const json& o, const char* key, int64_t& field) {
  if (const json* v = present(o, key)) {
    auto n = jsonvalue::integer(*v);
    if (!n) refuse(key, "an integer");
    field = *n;
  }
}

void strictString(const json& o, const char* key, std::string& field) {
  if (const json* v = present(o, key)) {
    auto s = jsonvalue::string(*v);
    if (!s) refuse(key, "a string");
    field = *s;
  }
}

// Takes the value itself, so the caller deals with a missing key first. One item that is not a
// string refuses the whole file; an empty array is valid and gives an empty list.
std::vector<std::string> strictStringList(const json& v, const char* key) {
  if (!v.is_array()) refuse(key, "a list of strings");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) refuse(key, "a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Lenient keys: a value of the wrong type leaves the default.
void lenientBool(const json& o, const char* key, bool& field) {
  if (const json* v = present(o, key))
    if (auto b = jsonvalue::boolean(*v)) field = *b;
}

void lenientString(const json& o, const char* key, std::string& field) {
  if (const json* v = present(o, key))
    if (auto s = jsonvalue::string(*v)) field = *s;
}

// The field changes only if the key is present, holds a string and the string is known to `parse`.
// An unknown word such as "tab" for startupView thus leaves the default instead of blocking the
// load.
template <typename E, typename Parse>
void lenientEnum(const json& o, const char* key, E& field, Parse parse) {
  if (const json* v = present(o, key))
    if (auto s = jsonvalue::string(*v))
      if (auto e = parse(*s)) field = *e;
}

// A shared folder has no defaults: all four fields must be there with the right type, or the whole
// file is refused.
VMSharedFolder readSharedFolder(const json& v) {
  constexpr const char* key = "sharedFolders";
  if (!v.is_object()) refuse(key, "a list of shared-folder objects");
  // Looks the field up directly instead of through present(), so only an absent key is reported as
  // lacking; a null goes on to the type conversion.
  auto need = [&](const char* field) -> const json& {
    auto it = v.find(field);
    if (it == v.end()) throw VMConfigReadError(std::string("config.json: a shared folder lacks \"") + field + "\"");
    return *it;
  };
  VMSharedFolder f;
  auto name = jsonvalue::string(need("name"));
  auto hostPath = jsonvalue::string(need("hostPath"));
  auto readOnly = jsonvalue::boolean(need("readOnly"));
  auto enabled = jsonvalue::boolean(need("enabled"));
  // Checked after all four lookups, so a lacking field is reported ahead of a wrongly typed one.
  if (!name || !hostPath || !readOnly || !enabled) refuse(key, "a list of well-typed shared folders");
  f.name = *name;
  f.hostPath = *hostPath;
  f.readOnly = *readOnly;
  f.enabled = *enabled;
  return f;
}

}  // namespace

// The first refusal throws, so a caller never receives a half-read configuration. Keys not read
// here are ignored, and since toJSON writes only known settings, they are gone after the next
// save.
VMConfig VMConfig::fromJSON(const json& o) {
  if (!o.is_object()) throw VMConfigReadError("config.json: not a JSON object");
  VMConfig c;
  {
    // The one required top-level key. Unlike the others, an explicit null is refused here too.
    auto it = o.find("name");
    if (it == o.end() || !it->is_string()) throw VMConfigReadError("config.json: \"name\" is missing or not a string");
    c.name = it->get<std::string>();
  }
  strictInt(o, "cpus", c.cpus);
  strictInt(o, "memoryMB", c.memoryMB);
  strictString(o, "diskPath", c.diskPath);
  strictString(o, "varsPath", c.varsPath);
  if (const json* v = present(o, "isoPaths")) c.isoPaths = strictStringList(*v, "isoPaths");
  // The one table enum read strictly: an unknown mode refuses the file, rather than starting the
  // VM with a different network than the file names.
  if (const json* v = present(o, "network")) {
    auto s = jsonvalue::string(*v);
    auto mode = s ? parseVMNetworkMode(*s) : std::nullopt;
    if (!mode) refuse("network", "a network mode");
    c.network = *mode;
  }
  if (const json* v = present(o, "extraEnv")) {
    if (!v->is_object()) refuse("extraEnv", "a map of strings");
    for (const auto& [k, value] : v->items()) {
      if (!value.is_string()) refuse("extraEnv", "a map of strings");
      c.extraEnv[k] = value.get<std::string>();
    }
  }
  if (const json* v = present(o, "sharedFolders")) {
    if (!v->is_array()) refuse("sharedFolders", "a list");
    for (const auto& item : *v) c.sharedFolders.push_back(readSharedFolder(item));
  }
  strictBool(o, "shareHomeFolders", c.shareHomeFolders);
  strictBool(o, "sharedProfile", c.sharedProfile);
  // Strict about the type, lenient about the names: ["music", "x"] loads as music alone, while [1]
  // refuses the file.
  if (const json* v = present(o, "sharedProfileFolders"))
    c.sharedProfileFolders = SharedProfileFolder::parse(strictStringList(*v, "sharedProfileFolders"));
  strictBool(o, "sharedProfileFullHome", c.sharedProfileFullHome);
  strictBool(o, "shareAllMacFiles", c.shareAllMacFiles);
  strictBool(o, "allMacFilesWritable", c.allMacFilesWritable);
  strictBool(o, "sharedClipboard", c.sharedClipboard);
  strictBool(o, "timeSync", c.timeSync);
  strictBool(o, "autostart", c.autostart);
  lenientEnum(o, "onWindowClose", c.onWindowClose, parseVMWindowCloseAction);
  strictBool(o, "autoPause", c.autoPause);
  strictInt(o, "autoPauseMinutes", c.autoPauseMinutes);
  strictInt(o, "autoSnapshotHours", c.autoSnapshotHours);
  strictInt(o, "autoSnapshotKeep", c.autoSnapshotKeep);
  strictString(o, "resolution", c.resolution);
  lenientEnum(o, "startupView", c.startupView, parseVMStartupView);
  strictBool(o, "bootSplash", c.bootSplash);
  strictBool(o, "disposable", c.disposable);
  strictBool(o, "updateGuard", c.updateGuard);
  strictInt(o, "updateGuardKeep", c.updateGuardKeep);
  if (const json* v = present(o, "coherence")) {
    // A throw happens before the assignment, so c.coherence still holds its defaults. Only
    // std::invalid_argument is absorbed; any other exception leaves fromJSON.
    try {
      c.coherence = CoherenceSettings::fromJSON(*v);
    } catch (const std::invalid_argument&) {
      // Not an object: the seamless defaults, as for a missing key.
    }
  }
  strictBool(o, "audioOutput", c.audioOutput);
  strictBool(o, "audioInput", c.audioInput);
  lenientEnum(o, "batterySaver", c.batterySaver, BatterySaver::parse);
  // Accepts 1 to 99 inclusive. 0, 100 or a non-integer leaves the field as it was, without
  // refusing the file.
  if (const json* v = present(o, "batterySaverThreshold"))
    if (auto n = jsonvalue::integer(*v); n && *n >= 1 && *n <= 99) c.batterySaverThreshold = n;
  lenientEnum(o, "displayQuality", c.displayQuality, DisplayQuality::parse);
  lenientBool(o, "reduceGuestEffects", c.reduceGuestEffects);
  lenientBool(o, "gpu3D", c.gpu3D);
  lenientEnum(o, "guestOS", c.guestOS, parseVMGuestOS);
  lenientEnum(o, "display", c.display, parseVMDisplayAdapter);
  lenientBool(o, "autoUpdateTools", c.autoUpdateTools);
  lenientString(o, "portForwards", c.portForwards);
  lenientString(o, "hostLoopback", c.hostLoopback);
  return c;
}

// Syntax errors, empty text included, are rethrown as VMConfigReadError, so callers handle one
// type for both malformed JSON and refused values.
VMConfig VMConfig::decode(std::string_view jsonText) {
  json parsed;
  try {
    parsed = json::parse(jsonText);
  } catch (const json::exception& e) {
    throw VMConfigReadError(std::string("config.json: ") + e.what());
  }
  return fromJSON(parsed);
}

// Must write each key that fromJSON reads, under the same name. A setting added only there is lost
// on the next save; one added only here is never loaded.
json VMConfig::toJSON() const {
  // Starts as an array so that an empty list is written as []. A default-made json is null, which
  // present() would read back as a missing key.
  json folders = json::array();
  for (const auto& f : sharedFolders)
    folders.push_back({{"name", f.name}, {"hostPath", f.hostPath}, {"readOnly", f.readOnly}, {"enabled", f.enabled}});
  json profile = json::array();
  for (auto f : sharedProfileFolders) profile.push_back(toString(f));
  json o = {
      {"name", name},
      {"cpus", cpus},
      {"memoryMB", memoryMB},
      {"diskPath", diskPath},
      {"varsPath", varsPath},
      {"isoPaths", isoPaths},
      {"network", toString(network)},
      {"extraEnv", json(extraEnv)},
      {"sharedFolders", folders},
      {"shareHomeFolders", shareHomeFolders},
      {"sharedProfile", sharedProfile},
      {"sharedProfileFolders", profile},
      {"sharedProfileFullHome", sharedProfileFullHome},
      {"shareAllMacFiles", shareAllMacFiles},
      {"allMacFilesWritable", allMacFilesWritable},
      {"sharedClipboard", sharedClipboard},
      {"timeSync", timeSync},
      {"autostart", autostart},
      {"onWindowClose", toString(onWindowClose)},
      {"autoPause", autoPause},
      {"autoPauseMinutes", autoPauseMinutes},
      {"autoSnapshotHours", autoSnapshotHours},
      {"autoSnapshotKeep", autoSnapshotKeep},
      {"resolution", resolution},
      {"startupView", toString(startupView)},
      {"bootSplash", bootSplash},
      {"disposable", disposable},
      {"updateGuard", updateGuard},
      {"updateGuardKeep", updateGuardKeep},
      {"coherence", coherence.toJSON()},
      {"audioOutput", audioOutput},
      {"audioInput", audioInput},
      {"batterySaver", BatterySaver::toString(batterySaver)},
      {"displayQuality", DisplayQuality::toString(displayQuality)},
      {"reduceGuestEffects", reduceGuestEffects},
      {"gpu3D", gpu3D},
      {"guestOS", toString(guestOS)},
      {"display", toString(display)},
      {"autoUpdateTools", autoUpdateTools},
      {"portForwards", portForwards},
      {"hostLoopback", hostLoopback},
  };
  // When unset, no key is written, and a later load leaves the field at its default.
  if (batterySaverThreshold) o["batterySaverThreshold"] = *batterySaverThreshold;
  return o;
}

// Equal settings give identical text. dump throws on a string that is not valid UTF-8;
// VMBundle::save calls this inside its try block, before the file is touched, so the old
// configuration stays and newly made folders are removed.
std::string VMConfig::encode() const {
  // nlohmann's objects keep their keys sorted; a slash can occur only inside a string, so
  // escaping every slash of the output escapes exactly those in strings.
  std::string compact = toJSON().dump(2);
  std::string out;
  out.reserve(compact.size() + 16);
  // "/vm/a.img" becomes "\/vm\/a.img". JSON reads \/ as a plain slash, so decode gets the original
  // path back.
  for (char ch : compact) {
    if (ch == '/') out += '\\';
    out += ch;
  }
  out += '\n';
  return out;
}

// Both conditions count: a Linux guest gets false even with the automatic adapter.
bool VMConfig::wantsVDisplay() const {
  return guestOS == VMGuestOS::windows && display == VMDisplayAdapter::autoAdapter;
}

const Environment& VMConfig::gpu3DEnvironment() {
  static const Environment env{{"HV_GPU", "both"},       {"HV_GPU3D", "1"},       {"HV_GPU_BLOB", "1"},
                               {"HV_GPU_CLASS", "0380"}, {"HV_GPU3D_SPLIT", "1"}, {"HV_GPU3D_RENDERER", "virgl"}};
  return env;
}

// The general set without HV_GPU_CLASS and HV_GPU3D_SPLIT; a change to one of the shared entries
// has to be considered in both sets.
const Environment& VMConfig::gpu3DLinuxEnvironment() {
  static const Environment env{
      {"HV_GPU", "both"}, {"HV_GPU3D", "1"}, {"HV_GPU_BLOB", "1"}, {"HV_GPU3D_RENDERER", "virgl"}};
  return env;
}

// Sets HV_GPU to a different value than the 3D sets do, so one environment can carry only one of
// the two choices.
const Environment& VMConfig::vdisplayEnvironment() {
  static const Environment env{{"HV_GPU", "vdisplay"}};
  return env;
}

// Any guest other than Linux gets the general set. The call without an argument picks the other
// overload, so this does not recurse.
const Environment& VMConfig::gpu3DEnvironment(VMGuestOS os) {
  return os == VMGuestOS::linux ? gpu3DLinuxEnvironment() : gpu3DEnvironment();
}

}  // namespace kelto
