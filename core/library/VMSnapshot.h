#pragma once
// One snapshot folder of a VM bundle, known by its name alone: a local time stamp followed by
// the suffix of the kind of snapshot ("" by hand, "-otomatik", "-guncelleme").
#include <optional>
#include <string>

#include "core/library/SnapshotDates.h"

namespace kelto {

struct VMSnapshot {
  static constexpr const char* autoSuffix = "-otomatik";
  static constexpr const char* updateSuffix = "-guncelleme";

  std::string name;
  std::string url;

  VMSnapshot() = default;
  VMSnapshot(std::string name, std::string url) : name(std::move(name)), url(std::move(url)) {}

  bool isAutomatic() const;
  bool isUpdateGuard() const;
  // The stamp in the first 19 characters of the name, read in local time.
  std::optional<SnapshotTime> date() const;
  // Bytes allocated to the regular files below the folder, shared blocks counted in full; 0
  // when the folder cannot be walked.
  int64_t allocatedSize() const;

  // The folder name for a take at `date`.
  static std::string folderName(SnapshotTime date, const std::string& suffix);

  bool operator==(const VMSnapshot&) const = default;
};

}  // namespace kelto
