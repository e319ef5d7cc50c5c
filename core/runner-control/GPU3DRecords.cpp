/*
 * Turns the launch guard's small JSON records into values and back, and reads and writes them in a
 * VM bundle. A read goes from a bundle path through readFile into a decode function, and the
 * outcome is either a complete value or nothing, so callers never see a half-filled record. The
 * driver report is a second, looser format carried as text inside the guest record: it is split
 * into a map of packages, which the readiness check and the signature then work from. Only the
 * guard record is written here, and encode must use the same keys that decode reads.
 */
#include "core/runner-control/GPU3DRecords.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/AtomicFile.h"
#include "core/library/JSONValues.h"
#include "core/library/LibraryText.h"
#include "base/PathRules.h"

namespace kelto {

namespace {

using nlohmann::json;

std::optional<std::string> detail(const std::map<std::string, std::string>& packages, const char* key) {
  auto it = packages.find(key);
  if (it == packages.end()) return std::nullopt;
  return it->second;
}

// Exceptions are turned off for the parse, so malformed text comes back as a discarded value
// instead of a throw. Arrays, numbers and null are refused as well, which lets the decoders call
// find and compare with end without further checks.
std::optional<json> parseObject(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Reads an optional member: absent is fine, present with the wrong type refuses the record.
template <typename T, typename Read>
bool optionalMember(const json& object, const char* key, std::optional<T>& out, Read read) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  auto value = read(*it);
  if (!value) return false;
  out = *value;
  return true;
}

// Whole numbers are accepted too and widened to double, so 5 and 5.0 read alike; a number in
// quotes is refused.
std::optional<double> number(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

}  // namespace

GPU3DDriverReport GPU3DDriverReport::parse(std::string_view text) {
  GPU3DDriverReport report;
  size_t start = 0;
  // The bound is inclusive because start may equal the size, for empty text or after a trailing
  // semicolon; that pass sees an empty piece and then moves start past the end.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::vector<std::string_view> parts;
    // Only the first equals sign separates, so "a=b=c" gives the key "a" with details "b=c".
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      parts.push_back(piece);
    } else {
      if (eq > 0) parts.push_back(piece.substr(0, eq));
      if (eq + 1 < piece.size()) parts.push_back(piece.substr(eq + 1));
    }
    if (parts.empty()) continue;
    std::string key = text::trimWhitespace(parts[0]);
    if (key.empty()) continue;
    std::string details = parts.size() > 1 ? text::trimWhitespace(parts[1]) : std::string();
    // Keys are stored in lower case because the lookups below use lower-case names. " Sorvan3D =
    // 1.2 " is stored as "sorvan3d" with "1.2", and a repeated name keeps the last details.
    report.packages[text::lowercased(key)] = details;
    if (end == text.size()) break;
  }
  return report;
}

std::optional<std::string> GPU3DDriverReport::stock() const { return detail(packages, "sorvando"); }
std::optional<std::string> GPU3DDriverReport::display() const { return detail(packages, "sorvanblob"); }
std::optional<std::string> GPU3DDriverReport::render() const { return detail(packages, "sorvan3d"); }
std::optional<std::string> GPU3DDriverReport::quellinProfile() const { return detail(packages, "quellin"); }

// Only the presence of a package counts: one listed with empty details still satisfies display or
// render, and still rules the report out when it is the stock one.
bool GPU3DDriverReport::isReady() const { return display() && render() && !stock(); }

// Reports that differ only in order, case of names or outer spaces give the same text: "B=2; a=1"
// becomes "a=1;b=2". A package without details keeps its equals sign, as in "a=".
std::string GPU3DDriverReport::signature() const {
  // std::map orders its keys by bytes, which is code-point order for UTF-8.
  std::string out;
  for (const auto& [key, value] : packages) {
    if (!out.empty()) out += ';';
    out += key + "=" + value;
  }
  return out;
}

std::optional<GPU3DGuestState> GPU3DGuestState::decode(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return std::nullopt;
  auto gpu = object->find("gpu");
  auto at = object->find("reportedAt");
  // The types are checked before the reads below because get throws on a mismatch.
  if (gpu == object->end() || at == object->end() || !gpu->is_string() || !at->is_number()) return std::nullopt;
  return GPU3DGuestState{gpu->get<std::string>(), at->get<double>()};
}

std::optional<GPU3DGuardState> GPU3DGuardState::decode(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return std::nullopt;
  GPU3DGuardState s;
  // The chain stops at the first member of a wrong type; whatever was already filled in is dropped
  // with the local value.
  bool ok = optionalMember(*object, "blockedGpu", s.blockedGpu, jsonvalue::string) &&
            optionalMember(*object, "crashLoopAt", s.crashLoopAt, number) &&
            optionalMember(*object, "splitOnlyGpu", s.splitOnlyGpu, jsonvalue::string) &&
            optionalMember(*object, "splitAt", s.splitAt, number) &&
            optionalMember(*object, "splitCause", s.splitCause, jsonvalue::string) &&
            optionalMember(*object, "blockedCause", s.blockedCause, jsonvalue::string);
  if (!ok) return std::nullopt;
  return s;
}

// A state with no fields gives "{}", which decodes to an empty state and not to an absent one.
std::string GPU3DGuardState::encode() const {
  json object = json::object();
  if (blockedGpu) object["blockedGpu"] = *blockedGpu;
  if (crashLoopAt) object["crashLoopAt"] = *crashLoopAt;
  if (splitOnlyGpu) object["splitOnlyGpu"] = *splitOnlyGpu;
  if (splitAt) object["splitAt"] = *splitAt;
  if (splitCause) object["splitCause"] = *splitCause;
  if (blockedCause) object["blockedCause"] = *blockedCause;
  return object.dump();
}

std::optional<GPU3DDesktopFailure> GPU3DDesktopFailure::decode(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return std::nullopt;
  auto layout = object->find("layout");
  if (layout == object->end() || !layout->is_string()) return std::nullopt;
  GPU3DDesktopFailure f;
  f.layout = layout->get<std::string>();
  if (!optionalMember(*object, "starts", f.starts, jsonvalue::integer) ||
      !optionalMember(*object, "at", f.at, number))
    return std::nullopt;
  return f;
}

namespace GPU3DFiles {

std::string guestURL(const VMBundle& bundle) { return base::paths::append(bundle.url, guestFileName); }
std::string guardURL(const VMBundle& bundle) { return base::paths::append(bundle.url, guardFileName); }
std::string desktopFailureURL(const VMBundle& bundle) { return base::paths::append(bundle.url, desktopFailureFileName); }

// An empty file gives an empty string, not nothing; the decoders then refuse it because it is not
// a JSON object.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

std::optional<GPU3DGuestState> guestState(const VMBundle& bundle) {
  auto bytes = readFile(guestURL(bundle));
  return bytes ? GPU3DGuestState::decode(*bytes) : std::nullopt;
}

std::optional<GPU3DGuardState> guardState(const VMBundle& bundle) {
  auto bytes = readFile(guardURL(bundle));
  return bytes ? GPU3DGuardState::decode(*bytes) : std::nullopt;
}

void writeGuardState(const VMBundle& bundle, const GPU3DGuardState& state) {
  try {
    // encode runs inside the try as well, since dump throws on text that is not valid UTF-8.
    base::writeFileAtomically(guardURL(bundle), state.encode());
  } catch (const std::exception&) {
    // A step-down that cannot be remembered is tried again after the next crash loop.
  }
}

// The results of unlink are ignored, so a file that is already gone is no error and a second call
// does no harm.
void resetGPU3DGuard(const VMBundle& bundle) {
  ::unlink(guardURL(bundle).c_str());
  ::unlink(desktopFailureURL(bundle).c_str());
}

}  // namespace GPU3DFiles

}  // namespace kelto
