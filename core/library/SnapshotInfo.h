#pragma once
// What the user sees of a snapshot: its "snapshot.json" (title, notes, creation time, parent),
// the list entry built from folder and file, and the rules for snapshot names and notes.
#include <cstddef>
#include <optional>
#include <string>

#include "core/library/VMSnapshot.h"

namespace kelto {

struct SnapshotInfo {
  static constexpr const char* fileName = "snapshot.json";
  static constexpr const char* previewFileName = "preview.png";

  std::optional<std::string> displayName;
  std::string notes;
  std::optional<SnapshotTime> createdAt;
  std::optional<std::string> parent;
  // The length of the snapshot's "disk.raw" when it was taken ("diskBytes"); a revert refuses a
  // disk of another length. Snapshots written before it was kept have none.
  std::optional<uint64_t> diskBytes = std::nullopt;

  // Nothing on any fault of the file: missing, not JSON, not an object, a key of the wrong
  // type, a date that is not an internet date-time to the second with a zone.
  static std::optional<SnapshotInfo> load(const std::string& folder);
  static std::optional<SnapshotInfo> decode(const std::string& json);
  // Pretty-printed, keys ascending, dates in UTC with "Z"; the one encoding of every writer.
  std::string encode() const;
  // Replaces "snapshot.json" in `folder` atomically; throws the file system's error.
  void save(const std::string& folder) const;

  bool operator==(const SnapshotInfo&) const = default;
};

struct SnapshotEntry {
  VMSnapshot snapshot;
  std::optional<SnapshotInfo> info;

  const std::string& name() const { return snapshot.name; }
  std::optional<SnapshotTime> date() const;
  std::string title() const;
  bool hasCustomTitle() const;
  std::string notes() const;
  bool isAutomatic() const { return snapshot.isAutomatic(); }
  bool isUpdateGuard() const { return snapshot.isUpdateGuard(); }
  std::string badge() const;
  std::string thumbnailURL() const;

  bool operator==(const SnapshotEntry&) const = default;
};

namespace SnapshotNaming {

inline constexpr size_t maxNameLength = 64;
inline constexpr size_t maxNotesLength = 2000;

std::optional<std::string> nameError(const std::string& name);
std::optional<std::string> notesError(const std::string& notes);
std::string formatted(SnapshotTime date);
std::string defaultTitle(const std::string& name, const std::optional<SnapshotTime>& date);

}  // namespace SnapshotNaming
}  // namespace kelto
