#pragma once
// Carries the firmware variables of another product's VM into a new VM's variable file: finds
// the foreign variable file around the chosen disk or package, decides whether it can be copied
// as it is, must be rebuilt into our layout or cannot be used, writes the result and reports in
// Turkish. Nothing here throws; every problem ends in the returned report.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/creation/UEFIBootOptions.h"
#include "core/creation/UEFIVariableStore.h"

namespace kelto {

struct EFIVarsLocation {
  std::string origin;                       // "dosya", "UTM", "Parallels", "Hyper-V", ...
  std::optional<std::filesystem::path> url; // the variable file; absent when unusable
  std::optional<std::string> note;          // why `url` is absent

  bool operator==(const EFIVarsLocation&) const = default;
};

struct EFIVarsPlan {
  enum class Case { incompatible, copy, rebuild };
  Case kind = Case::incompatible;
  std::string reason;  // for `incompatible` only

  static EFIVarsPlan incompatible(std::string reason) { return {Case::incompatible, std::move(reason)}; }
  static EFIVarsPlan copy() { return {Case::copy, {}}; }
  static EFIVarsPlan rebuild() { return {Case::rebuild, {}}; }

  bool operator==(const EFIVarsPlan& other) const {
    return kind == other.kind && (kind != Case::incompatible || reason == other.reason);
  }
};

struct EFIVarsImportReport {
  enum class Outcome { copied, rebuilt, fresh };
  static std::string toString(Outcome outcome);
  // The inverse of toString: exactly "copied", "rebuilt", "fresh". No product code reads an
  // outcome back from text today; kept for the round trip the tests check.
  static std::optional<Outcome> parseOutcome(std::string_view text);

  Outcome outcome = Outcome::fresh;
  std::optional<std::string> origin;
  std::optional<std::filesystem::path> source;
  std::string message;
  std::vector<std::string> warnings;
  int64_t variableCount = 0;
  std::vector<EFIBootEntry> bootEntries;

  bool carried() const { return outcome != Outcome::fresh; }

  bool operator==(const EFIVarsImportReport&) const = default;
};

namespace EFIVarsImport {

// Free room a rebuilt store must keep.
inline constexpr int64_t minFreeAfterRebuild = 16384;

std::optional<EFIVarsLocation> locate(const std::filesystem::path& chosen);

EFIVarsPlan plan(const EFIVarStoreInfo& info, int64_t sourceSize, const EFIVarsLayout& layout);

struct Conversion {
  std::optional<std::vector<uint8_t>> bytes;  // present for copy and rebuild only
  std::optional<EFIVarStoreInfo> info;        // absent when the parse failed
  EFIVarsPlan plan;
};
Conversion convert(std::span<const uint8_t> source, const EFIVarsLayout& layout);

// Locates the variables of `chosen`, then imports them into `destination`.
EFIVarsImportReport importVars(const std::filesystem::path& chosen,
                               const std::filesystem::path& destination,
                               const EFIVarsLayout& layout, bool overwrite);

// Imports the variable file `source` of the given origin into `destination`.
EFIVarsImportReport importVars(const std::filesystem::path& source,
                               const std::optional<std::string>& origin,
                               const std::filesystem::path& destination,
                               const EFIVarsLayout& layout, bool overwrite);

}  // namespace EFIVarsImport
}  // namespace kelto
