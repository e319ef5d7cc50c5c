#pragma once
// Counters of the 3D layer and the text of its periodic summary line.
#include <cstdint>
#include <map>
#include <string>

namespace davoz {

struct GPU3DStats {
  std::map<uint32_t, int64_t> ok;      // answered with success, by command code
  std::map<uint32_t, int64_t> failed;  // refused by the command handler, by command code
  int64_t fencesCreated = 0;
  int64_t fencesRetired = 0;
  int64_t submitBytes = 0;
  int64_t blobBackingIgnored = 0;
  int64_t hostVisibleMapped = 0;
  int64_t hostVisiblePeak = 0;
  bool operator==(const GPU3DStats&) const = default;

  void record(uint32_t type, bool succeeded, bool fenced, int64_t submitted);
  // Adds a signed byte count to the mapped total, which never goes below 0.
  void mapped(int64_t bytes);
  std::string summary() const;
  // "ctx_create", ...; "0x%x" for codes outside the table.
  static std::string name(uint32_t code);
};

}  // namespace davoz
