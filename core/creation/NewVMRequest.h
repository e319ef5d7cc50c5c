#pragma once
// Everything the user chose for a new VM, as one plain value: it becomes the VM's
// configuration, checks itself against the VM library and creates the bundle (a new sparse
// disk, an existing disk used where it lies, or an existing disk converted into the bundle).
// Also the proposed name of a new VM and the installer images found in a folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/creation/GuestCredentials.h"
#include "core/creation/UEFIVariableImport.h"
#include "core/library/VMBundle.h"
#include "core/library/VMConfig.h"

namespace kelto {

class VMStore;

struct NewVMSource {
  enum class Kind { iso, existingDisk, blank };
  Kind kind = Kind::blank;
  std::string path;  // the image or disk; empty for `blank`

  static NewVMSource iso(std::string path) { return {Kind::iso, std::move(path)}; }
  static NewVMSource existingDisk(std::string path) { return {Kind::existingDisk, std::move(path)}; }
  static NewVMSource blank() { return {Kind::blank, {}}; }

  std::optional<std::string> url() const;
  bool createsDisk() const { return kind != Kind::existingDisk; }
  bool operator==(const NewVMSource&) const = default;
};

struct NewVMRequest {
  // (bytes done, bytes total); false cancels the conversion.
  using Progress = std::function<bool(uint64_t, uint64_t)>;
  using NVRAMReport = std::function<void(const EFIVarsImportReport&)>;

  std::string name;
  NewVMSource source;
  bool autoInstall = false;
  std::optional<std::string> setupISO;
  int64_t cpus = 0;
  int64_t memoryMB = 0;
  int64_t diskGB = 0;
  VMNetworkMode network = VMNetworkMode::shared;
  std::optional<std::string> diskFolder;
  bool attachTools = false;
  std::optional<std::string> toolsISO;
  bool autostart = false;
  bool convertExistingDisk = false;
  bool importNVRAM = true;  // not a parameter: on unless the caller clears it

  NewVMRequest(std::string name, NewVMSource source, bool autoInstall, std::optional<std::string> setupISO,
               int64_t cpus, int64_t memoryMB, int64_t diskGB, VMNetworkMode network,
               std::optional<std::string> diskFolder, bool attachTools, std::optional<std::string> toolsISO,
               bool autostart, bool convertExistingDisk);

  // Blanks and tabs removed at both ends; line breaks stay.
  std::string trimmedName() const;
  bool convertsExistingDisk() const;
  bool effectiveAutoInstall() const;
  // The set-up ISO takes the second drive during an unattended installation.
  bool effectiveAttachTools() const;
  std::string diskPath() const;
  // "<disk without extension>-vars.fd" beside the disk when it exists (absolute), else "vars.fd".
  static std::string varsPath(const std::string& existingDisk);

  VMConfig makeConfig() const;
  std::optional<std::string> validationError(const VMStore& store) const;

  // Throws KeltoCoreError for what it refuses itself and passes the library's and the
  // conversion's errors on. `credentials` and `log` replace the user's secret store and the
  // standard-error log of the unattended set-up (tests).
  VMBundle create(const VMStore& store, const Progress& progress = nullptr,
                  std::optional<int64_t> freeBytes = std::nullopt, const NVRAMReport& nvram = nullptr,
                  GuestCredentials::Store* credentials = nullptr, const GuestCredentials::Log& log = nullptr) const;

  static std::string suggestedName(const std::optional<NewVMSource>& source, const std::set<std::string>& existing);

  bool operator==(const NewVMRequest&) const = default;
};

// The installer images (".iso", any case) directly in the folder, Windows images first, then
// newest first, then by name; empty when the folder cannot be read.
std::vector<std::string> detectISOs(const std::string& folder);

}  // namespace kelto
