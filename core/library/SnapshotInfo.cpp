/*
 * Turns a snapshot folder's metadata into what the list shows, and back again.
 * VMBundle::snapshotEntries pairs each folder with SnapshotInfo::load, which reads the text and
 * hands it to decode; an entry whose file fails to load stays in the list without info and takes
 * its title and date from the folder. In the other direction writeSnapshotInfo fills a
 * SnapshotInfo, and save writes what encode returns. A separate marker file in the snapshots
 * folder names the current snapshot and is matched against the listing when read.
 */
#include "core/library/SnapshotInfo.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/AtomicFile.h"
#include "core/library/LibraryText.h"
#include "base/FileBytes.h"
#include "base/PathRules.h"
#include "core/library/VMBundle.h"

namespace kelto {

namespace fs = std::filesystem;

namespace {

// The snapshot's small text files: a pipe, a device or a giant in their place reads as missing.
std::optional<std::string> readText(const std::string& path) {
  constexpr uint64_t maxTextBytes = 1 << 20;
  const base::RegularFile file = base::readRegularFile(path, maxTextBytes);
  if (!file.ok()) return std::nullopt;
  return std::string(file.bytes.begin(), file.bytes.end());
}

// A key that is absent or null gives nothing; a string gives its text; anything else refuses
// the whole file.
bool readOptionalString(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Bytes 0x0A to 0x0D are line feed, vertical tab, form feed and carriage return. The bytes of a
// multi-byte character lie at 0x80 and above, so they miss this range whether char is signed or
// not.
bool hasLineBreak(const std::string& text) {
  for (char c : text)
    if (c >= 0x0A && c <= 0x0D) return true;
  // U+0085, U+2028, U+2029 in UTF-8.
  return text.find("\xC2\x85") != std::string::npos || text.find("\xE2\x80\xA8") != std::string::npos ||
         text.find("\xE2\x80\xA9") != std::string::npos;
}

}  // namespace

std::optional<SnapshotInfo> SnapshotInfo::decode(const std::string& json) {
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into an empty result.
  nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  SnapshotInfo info;
  std::optional<std::string> notes, createdAt;
  if (!readOptionalString(object, "displayName", info.displayName) || !readOptionalString(object, "notes", notes) ||
      !readOptionalString(object, "createdAt", createdAt) || !readOptionalString(object, "parent", info.parent))
    return std::nullopt;
  info.notes = notes.value_or("");
  if (auto it = object.find("diskBytes"); it != object.end() && !it->is_null()) {
    // The parser stores a non-negative whole number as unsigned, so 4096 passes, while -1, 4096.0
    // and "4096" refuse the whole file.
    if (!it->is_number_unsigned()) return std::nullopt;
    info.diskBytes = it->get<uint64_t>();
  }
  if (createdAt) {
    info.createdAt = snapshotdate::parseISO8601(*createdAt);
    if (!info.createdAt) return std::nullopt;
  }
  return info;
}

std::optional<SnapshotInfo> SnapshotInfo::load(const std::string& folder) {
  auto text = readText(base::paths::append(folder, fileName));
  if (!text) return std::nullopt;
  return decode(*text);
}

// Empty optionals are left out instead of written as null, while notes is written even when empty.
// Keys that decode does not know are not kept, so loading and saving a file drops them.
std::string SnapshotInfo::encode() const {
  nlohmann::json object = nlohmann::json::object();
  if (createdAt) object["createdAt"] = snapshotdate::iso8601(*createdAt);
  if (diskBytes) object["diskBytes"] = *diskBytes;
  if (displayName) object["displayName"] = *displayName;
  object["notes"] = notes;
  if (parent) object["parent"] = *parent;
  // Strict: a name that is not UTF-8 refuses the encoding rather than writing a file no reader takes.
  return object.dump(2);
}

void SnapshotInfo::save(const std::string& folder) const {
  // The text is encoded before the write begins, so an encoding that throws leaves the old file as
  // it was.
  base::writeFileAtomically(base::paths::append(folder, fileName), encode());
}

std::optional<SnapshotTime> SnapshotEntry::date() const {
  if (info && info->createdAt) return info->createdAt;
  return snapshot.date();
}

// A name of nothing but white space counts as no title. A true result also guarantees that info
// and displayName are set, which title relies on when it dereferences them.
bool SnapshotEntry::hasCustomTitle() const {
  return info && info->displayName && !text::trimWhitespaceAndNewlines(*info->displayName).empty();
}

std::string SnapshotEntry::title() const {
  if (hasCustomTitle()) return text::trimWhitespaceAndNewlines(*info->displayName);
  return SnapshotNaming::defaultTitle(name(), date());
}

std::string SnapshotEntry::notes() const { return info ? info->notes : std::string(); }

std::string SnapshotEntry::badge() const {
  if (isUpdateGuard()) return "Güncelleme";
  if (isAutomatic()) return "Otomatik";
  return "Elle";
}

std::string SnapshotEntry::thumbnailURL() const { return base::paths::append(snapshot.url, SnapshotInfo::previewFileName); }

namespace SnapshotNaming {

// Gives the message to show, or nothing when the name is acceptable. The tests run on the trimmed
// name, so a trailing newline passes while one in the middle does not; 64 characters pass and 65
// are refused.
std::optional<std::string> nameError(const std::string& name) {
  std::string trimmed = text::trimWhitespaceAndNewlines(name);
  if (trimmed.empty()) return "Ad boş olamaz.";
  if (text::graphemeCount(trimmed) > maxNameLength)
    return "Ad en fazla " + std::to_string(maxNameLength) + " karakter olabilir.";
  if (hasLineBreak(trimmed)) return "Ad satır sonu içeremez.";
  return std::nullopt;
}

// Unlike a name, notes are counted untrimmed and may be empty or hold line breaks.
std::optional<std::string> notesError(const std::string& notes) {
  if (text::graphemeCount(notes) > maxNotesLength)
    return "Açıklama en fazla " + std::to_string(maxNotesLength) + " karakter olabilir.";
  return std::nullopt;
}

std::string formatted(SnapshotTime date) { return snapshotdate::turkish(date); }

std::string defaultTitle(const std::string& name, const std::optional<SnapshotTime>& date) {
  return date ? formatted(*date) : name;
}

}  // namespace SnapshotNaming

std::vector<SnapshotEntry> VMBundle::snapshotEntries() const {
  std::vector<SnapshotEntry> entries;
  for (auto& snapshot : snapshots()) {
    // Loaded before the move below, which may empty snapshot.url.
    auto info = SnapshotInfo::load(snapshot.url);
    entries.push_back(SnapshotEntry{std::move(snapshot), std::move(info)});
  }
  return entries;
}

std::string VMBundle::currentSnapshotMarkerURL() const { return base::paths::append(snapshotsURL(), ".current"); }

std::optional<std::string> VMBundle::currentSnapshotName() const {
  auto list = snapshots();
  auto marker = readText(currentSnapshotMarkerURL());
  // A marker that is not UTF-8 text counts as missing.
  if (marker && !text::hasControlCharacters(text::trimWhitespaceAndNewlines(*marker))) {
    std::string name = text::trimWhitespaceAndNewlines(*marker);
    // An empty marker says that no snapshot is current. That differs from a missing marker or a
    // name no longer listed, which both fall through to the newest snapshot.
    if (name.empty()) return std::nullopt;
    for (const auto& snapshot : list)
      if (snapshot.name == name) return name;
  }
  // The listing is greatest first.
  if (list.empty()) return std::nullopt;
  return list.front().name;
}

void VMBundle::setCurrentSnapshotName(const std::optional<std::string>& name) const {
  std::error_code ignored;
  fs::create_directories(snapshotsURL(), ignored);
  try {
    // No name is stored as an empty marker, which currentSnapshotName reads back as none.
    base::writeFileAtomically(currentSnapshotMarkerURL(), name.value_or(""));
  } catch (const std::exception&) {
    // The marker is a convenience; without it the newest snapshot counts as current.
  }
}

void VMBundle::writeSnapshotInfo(const std::string& folder, Time date, const std::optional<std::string>& parent,
                                 const std::optional<std::string>& displayName, const std::string& notes) const {
  SnapshotInfo info;
  if (displayName) {
    std::string trimmed = text::trimWhitespaceAndNewlines(*displayName);
    // A blank name is stored as absent, so the title falls back to the default one.
    if (!trimmed.empty()) info.displayName = trimmed;
  }
  info.notes = notes;
  info.createdAt = date;
  info.parent = parent;
  // The disk's length, so that a revert can tell a disk cut short since from the one taken.
  std::error_code sizeError;
  const auto diskBytes = fs::file_size(base::paths::append(folder, "disk.raw"), sizeError);
  if (!sizeError) info.diskBytes = diskBytes;
  info.save(folder);
  if (fs::is_regular_file(previewURL())) {
    // The preview is a convenience, but never left half-copied.
    std::string preview = base::paths::append(folder, SnapshotInfo::previewFileName);
    std::error_code failed;
    fs::copy_file(previewURL(), preview, failed);
    if (failed) fs::remove(preview, failed);
  }
}

}  // namespace kelto
