#include "core/creation/NewVMRequest.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/creation/DiskGuestSystem.h"
#include "core/creation/DiskImport.h"
#include "core/creation/ExistingDiskImport.h"
#include "core/creation/GuestSystemGuess.h"
#include "core/library/KeltoCoreError.h"
#include "core/library/LibraryText.h"
#include "base/PathRules.h"
#include "core/library/VMStore.h"

namespace kelto {

namespace fs = std::filesystem;

namespace {

bool existsAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string stem(const std::string& path) { return fs::path(path).stem().string(); }

std::string extensionOf(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return ext;
}

}  // namespace

std::optional<std::string> NewVMSource::url() const {
  if (kind == Kind::blank) return std::nullopt;
  return path;
}

NewVMRequest::NewVMRequest(std::string name, NewVMSource source, bool autoInstall,
                           std::optional<std::string> setupISO, int64_t cpus, int64_t memoryMB, int64_t diskGB,
                           VMNetworkMode network, std::optional<std::string> diskFolder, bool attachTools,
                           std::optional<std::string> toolsISO, bool autostart, bool convertExistingDisk)
    : name(std::move(name)),
      source(std::move(source)),
      autoInstall(autoInstall),
      setupISO(std::move(setupISO)),
      cpus(cpus),
      memoryMB(memoryMB),
      diskGB(diskGB),
      network(network),
      diskFolder(std::move(diskFolder)),
      attachTools(attachTools),
      toolsISO(std::move(toolsISO)),
      autostart(autostart),
      convertExistingDisk(convertExistingDisk) {}

std::string NewVMRequest::trimmedName() const { return text::trimWhitespace(name); }

bool NewVMRequest::convertsExistingDisk() const {
  return source.kind == NewVMSource::Kind::existingDisk && convertExistingDisk;
}

bool NewVMRequest::effectiveAutoInstall() const {
  return source.kind == NewVMSource::Kind::iso && autoInstall && setupISO.has_value();
}

bool NewVMRequest::effectiveAttachTools() const {
  return attachTools && toolsISO.has_value() && !effectiveAutoInstall();
}

std::string NewVMRequest::diskPath() const {
  if (source.kind == NewVMSource::Kind::existingDisk) return convertExistingDisk ? "disk.raw" : source.path;
  if (!diskFolder) return "disk.raw";
  return base::paths::append(*diskFolder, trimmedName() + ".raw");
}

std::string NewVMRequest::varsPath(const std::string& existingDisk) {
  std::error_code ec;
  fs::path disk = fs::absolute(existingDisk, ec);
  if (ec) disk = existingDisk;
  fs::path candidate = disk.parent_path() / (disk.stem().string() + "-vars.fd");
  if (existsAt(candidate.string())) return candidate.string();
  return "vars.fd";
}

VMConfig NewVMRequest::makeConfig() const {
  std::vector<std::string> isos;
  if (source.kind == NewVMSource::Kind::iso) {
    isos.push_back(source.path);
    if (autoInstall && setupISO) isos.push_back(*setupISO);
  }
  if (effectiveAttachTools()) isos = {isos.empty() ? std::string() : isos.front(), *toolsISO};
  std::string vars = source.kind == NewVMSource::Kind::existingDisk && !convertExistingDisk ? varsPath(source.path)
                                                                                            : "vars.fd";
  VMConfig config(trimmedName(), cpus, memoryMB, diskPath(), vars, isos, network, {});
  config.autostart = autostart;
  // A Linux installer makes a Linux guest: the runner then offers no Windows tools or drivers.
  config.guestOS = guessedGuestOS(config.name, config.isoPaths);
  // A disk used in place says itself what it holds, whatever the VM is called.
  if (source.kind == NewVMSource::Kind::existingDisk && !convertExistingDisk)
    if (auto os = DiskGuestSystem::detectFile(source.path)) config.guestOS = *os;
  return config;
}

std::optional<std::string> NewVMRequest::validationError(const VMStore& store) const {
  VMConfig config = makeConfig();
  if (auto error = config.validationError()) return error;
  if (existsAt(store.bundleURL(config.name))) return "Bu adda bir VM zaten var: " + config.name;
  auto newDiskChecks = [&]() -> std::optional<std::string> {
    if (diskGB < 1) return std::string("Disk boyutu 0'dan büyük olmalı.");
    if (diskFolder && existsAt(diskPath())) return "Disk dosyası zaten var: " + diskPath();
    return std::nullopt;
  };
  switch (source.kind) {
    case NewVMSource::Kind::iso:
      if (!existsAt(source.path)) return "ISO bulunamadı: " + source.path;
      return newDiskChecks();
    case NewVMSource::Kind::blank:
      return newDiskChecks();
    case NewVMSource::Kind::existingDisk: {
      if (!existsAt(source.path)) return "Disk bulunamadı: " + source.path;
      if (convertExistingDisk) return std::nullopt;
      if (auto other = store.vmUsingDisk(source.path))
        return "Bu disk zaten '" + other->config.name + "' VM'si tarafından kullanılıyor.";
      return std::nullopt;
    }
  }
  return std::nullopt;
}

VMBundle NewVMRequest::create(const VMStore& store, const Progress& progress, std::optional<int64_t> freeBytes,
                              const NVRAMReport& nvram, GuestCredentials::Store* credentials,
                              const GuestCredentials::Log& log) const {
  if (auto error = validationError(store)) throw KeltoCoreError(*error);
  VMConfig config = makeConfig();

  if (source.kind != NewVMSource::Kind::existingDisk) {
    VMBundle bundle = store.create(config, diskGB);
    if (!effectiveAutoInstall()) return bundle;
    GuestCredentials::KeychainStore systemKeychain;
    GuestCredentials::Store& keychain = credentials ? *credentials : systemKeychain;
    return GuestCredentials::provision(bundle, *setupISO, store, keychain, log ? log : GuestCredentials::defaultLog());
  }

  if (convertExistingDisk) {
    ExistingDiskDecision decision = ExistingDiskImport::classify(source.path);
    if (decision.isRefused()) throw KeltoCoreError(decision.message);
    if (!decision.needsConversion()) throw KeltoCoreError("Bu disk çevrilmeden kullanılabilir; çevirme gerekmiyor.");
    std::optional<int64_t> free = freeBytes ? freeBytes : ExistingDiskImport::freeBytes(store.root());
    if (auto issue = ExistingDiskImport::spaceIssue(decision.virtualSize, decision.sourceBytes, free);
        issue && issue->isError())
      throw KeltoCoreError(issue->message);
    std::string folder = store.bundleURL(config.name);
    if (existsAt(folder)) throw KeltoCoreError("Bu adda bir VM zaten var: " + config.name);
    // Made exclusively: a failed conversion removes the whole folder, which must be this call's.
    std::error_code rootError;
    fs::create_directories(store.root(), rootError);
    if (::mkdir(folder.c_str(), 0755) != 0) {
      if (errno == EEXIST) throw KeltoCoreError("Bu adda bir VM zaten var: " + config.name);
      throw std::system_error(errno, std::generic_category(), folder);
    }
    VMBundle bundle(folder, config);
    bundle.save();
    try {
      DiskImport::convert(source.path, bundle.diskURL(), false, progress);
    } catch (...) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      throw;
    }
    if (importNVRAM && nvram)
      nvram(EFIVarsImport::importVars(source.path, bundle.varsURL(), EFIVarsLayout::tavrin, false));
    // Only the converted raw disk can be read for the system it holds.
    if (auto os = DiskGuestSystem::detectFile(bundle.diskURL()); os && *os != bundle.config.guestOS) {
      VMConfig detected = bundle.config;
      detected.guestOS = *os;
      return store.save(bundle, detected);
    }
    return bundle;
  }

  VMBundle bundle = store.importExisting(config.name, config.diskPath, config.varsPath, config.cpus, config.memoryMB,
                                         config.isoPaths, config.network, config.guestOS);
  if (importNVRAM && config.varsPath == "vars.fd" && nvram && EFIVarsImport::locate(source.path))
    nvram(EFIVarsImport::importVars(source.path, bundle.varsURL(), EFIVarsLayout::tavrin, false));
  if (autostart) return store.save(bundle, config);
  return bundle;
}

std::string NewVMRequest::suggestedName(const std::optional<NewVMSource>& source, const std::set<std::string>& existing) {
  std::string base;
  if (!source) {
    base = "Windows 11";
  } else if (source->kind == NewVMSource::Kind::blank) {
    base = "Sanal Makine";
  } else if (source->kind == NewVMSource::Kind::existingDisk) {
    base = stem(source->path);
    if (text::lowercased(base).starts_with("win11")) base = "Windows 11";
  } else {
    std::string file = text::lowercased(base::paths::lastComponent(source->path));
    auto has = [&](const char* part) { return file.find(part) != std::string::npos; };
    if (has("windows10") || has("win10")) base = "Windows 10";
    else if (has("windows11") || has("win11")) base = "Windows 11";
    else if (has("windows")) base = "Windows 11";
    else base = stem(source->path);
  }
  if (!existing.count(base)) return base;
  for (int n = 2;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")";
    if (!existing.count(candidate)) return candidate;
  }
}

std::vector<std::string> detectISOs(const std::string& folder) {
  struct Entry {
    std::string path;
    std::string name;
    bool windows;
    std::optional<fs::file_time_type> modified;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    if (text::lowercased(extensionOf(name)) != "iso") continue;
    std::error_code statError;
    fs::file_status status = it->symlink_status(statError);
    if (statError || !fs::is_regular_file(status)) continue;
    Entry entry{it->path().string(), name, text::lowercased(name).find("win") != std::string::npos, std::nullopt};
    std::error_code timeError;
    auto time = fs::last_write_time(it->path(), timeError);
    if (!timeError) entry.modified = time;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.windows != b.windows) return a.windows;
    auto at = a.modified.value_or(fs::file_time_type::min()), bt = b.modified.value_or(fs::file_time_type::min());
    if (at != bt) return at > bt;
    return a.name < b.name;
  });
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(std::move(e.path));
  return out;
}

}  // namespace kelto
