// The files a VM bundle carries, read from bytes: the first byte picks "config.json",
// "snapshot.json", the seamless-mode settings object or a snapshot folder's date stamp. A readable
// file must write back to text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/library/CoherenceSettings.h"
#include "core/library/SnapshotDates.h"
#include "core/library/SnapshotInfo.h"
#include "core/library/VMConfig.h"

using namespace kelto;

namespace {

void configFile(const std::string& text) {
  VMConfig config;
  try {
    config = VMConfig::decode(text);
  } catch (const VMConfigReadError&) {
    return;
  }
  if (!(VMConfig::decode(config.encode()) == config)) std::abort();
  (void)config.validationError();
}

void snapshotFile(const std::string& text) {
  auto info = SnapshotInfo::decode(text);
  if (!info) return;
  auto again = SnapshotInfo::decode(info->encode());
  if (!again || !(*again == *info)) std::abort();
}

void coherenceObject(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  CoherenceSettings settings;
  try {
    settings = CoherenceSettings::fromJSON(value);
  } catch (const std::invalid_argument&) {
    if (value.is_object()) std::abort();
    return;
  }
  if (!(CoherenceSettings::fromJSON(settings.toJSON()) == settings)) std::abort();
  (void)settings.environment();
}

void dateStamp(const std::string& text) {
  auto date = snapshotdate::parseStamp(text);
  if (!date) return;
  (void)snapshotdate::turkish(*date);
  (void)snapshotdate::iso8601(*date);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: configFile(text); break;
    case 1: snapshotFile(text); break;
    case 2: coherenceObject(text); break;
    case 3: dateStamp(text); break;
  }
  return 0;
}
